"""Syringe pump instrument driver."""

import re
from typing import Any, ClassVar

from zelvokit.devicecore import Instrument
from zelvokit.exceptions import (
    ZelvoCommandRejectedError as ZelvoCommandRejectedError,
    ZelvoConnectionError as ZelvoConnectionError,
    ZelvoPositionUnknownError as ZelvoPositionUnknownError,
    ZelvoTimeoutError as ZelvoTimeoutError,
    ZelvoValueError as ZelvoValueError,
)

_POS_VALUE_TEMPLATE: str
_FIRST_NUMBER_RE: re.Pattern[str]

class ZelvoPlungerdrive(Instrument):
    _HAS_STOP_AND_RETIRE: ClassVar[bool]
    _HOME_REQUIRED_CODE: ClassVar[str]
    _HOME_REQUIRED_NOUN: ClassVar[str]
    _VALVE_PATH_CODES: ClassVar[tuple[str, ...]]
    MAX_SPEED_BY_ID: ClassVar[dict[int, float]]

    name: str
    instrument_id_number: int
    max_speed: float
    primary_axis: str
    all_axes: list[str]
    estimated_run_time: float
    estimated_home_time: float
    piston_volume: float
    homing_speed: float
    _previous_valve: int
    _previous_volume: float | None

    def __init__(
        self, number: int = 0, pump_volume: float = 1000.0, parent: Any = None
    ) -> None: ...
    def stop(self) -> None: ...
    def reset(self) -> None: ...
    def _deactivate_valve(self) -> None: ...
    def turn_off_piston_valves(self) -> None: ...
