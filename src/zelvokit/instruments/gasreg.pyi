"""Mass-flow controller board instrument driver."""

import queue
from typing import Any, ClassVar

from zelvokit.devicecore import Instrument, _leadership_fault as _leadership_fault
from zelvokit.exceptions import (
    ZelvoCommandRejectedError as ZelvoCommandRejectedError,
    ZelvoConnectionError as ZelvoConnectionError,
    ZelvoTimeoutError as ZelvoTimeoutError,
    ZelvoValueError as ZelvoValueError,
)

class ZelvoGasreg(Instrument):
    NUM_CHANNELS: ClassVar[int]
    FULL_SCALE: ClassVar[dict[int, float]]
    UNITS_CODE: ClassVar[int]
    UNITS: ClassVar[str]
    GASES: ClassVar[dict[str, int]]
    GAS_NAMES: ClassVar[dict[int, str]]
    REPLY_TIMEOUT: ClassVar[float]
    SETTLE_TOLERANCE: ClassVar[float]
    SETTLE_TIMEOUT: ClassVar[float]
    SETTLE_POLL: ClassVar[float]

    name: str
    instrument_id_number: int
    estimated_run_time: float
    _full_scale: dict[int, float]
    _last_setpoint: dict[int, float]

    def __init__(self, number: int = 0, parent: Any = None) -> None: ...
    def _check_channel(self, channel: int) -> int: ...
    def _wait_for_reply(
        self,
        flags: queue.Queue[Any] | tuple[queue.Queue[Any], ...],
        what: str = "query",
        timeout: float | None = None,
    ) -> str: ...
    def _send_write(self, gcode: str, what: str) -> None: ...
    def _send_setpoint(self, channel: int, value: float) -> None: ...
    def stop(self) -> None: ...
    def reset(self) -> None: ...

ZelvoMFC = ZelvoGasreg
