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

__version__ = "0.1.0"

__all__ = [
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
