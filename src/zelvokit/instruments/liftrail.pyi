"""Z-axis linear stage instrument driver."""

import re as re
import warnings as warnings
from typing import Any, ClassVar

from zelvokit.devicecore import Instrument
from zelvokit.exceptions import ZelvoValueError as ZelvoValueError

class ZelvoLiftrail(Instrument):
    _HAS_STOP_AND_RETIRE: ClassVar[bool]
    _HOME_REQUIRED_CODE: ClassVar[str]
    _HOME_REQUIRED_NOUN: ClassVar[str]
    Z_MAX: ClassVar[float]
    RUN_SPEED: ClassVar[float]
    HOMING_SPEED: ClassVar[float]
    MICROSTEPPING: ClassVar[int]
    STEPS_PER_MM: ClassVar[float]

    name: str
    instrument_id_number: int
    primary_axis: str
    all_axes: list[str]
    estimated_run_time: float
    estimated_home_time: float
    _prev_z: float

    def __init__(self, number: int = 0, parent: Any = None) -> None: ...
    def home(self, wait: object = True) -> bool: ...
    def run(self, z: float, speed: float = 4.0, wait: object = False) -> None: ...
    def stop(self) -> None: ...
    def resume(self) -> None: ...
    def reset(self) -> None: ...
    def check_position(self) -> str: ...
    def check_position_mm(self, decimals: int | None = 3) -> float | None: ...
    def estimate_run_time(self, z: float, wait: object = False) -> float: ...
    def estimate_home_time(self, wait: object = True) -> float: ...
