"""zelvokit: host-side control of chained modular laboratory fluidics instruments."""

from .exceptions import (
    ZelvoCommandRejectedError,
    ZelvoConnectionError,
    ZelvoError,
    ZelvoHardwareError,
    ZelvoInstrumentMismatchError,
    ZelvoNotSupportedError,
    ZelvoPositionUnknownError,
    ZelvoTimeoutError,
    ZelvoValueError,
)

from .discovery import connect
from .unitbank import UnitBank
from . import instruments as instruments

__version__ = "0.1.0"

__all__ = [
    "connect",
    "UnitBank",
    "ZelvoError",
    "ZelvoCommandRejectedError",
    "ZelvoConnectionError",
    "ZelvoHardwareError",
    "ZelvoInstrumentMismatchError",
    "ZelvoNotSupportedError",
    "ZelvoPositionUnknownError",
    "ZelvoTimeoutError",
    "ZelvoValueError",
]
