"""XY gantry instrument driver."""

from typing import Any, ClassVar

from zelvokit.devicecore import Instrument
from zelvokit.exceptions import ZelvoValueError as ZelvoValueError

class ZelvoGantry(Instrument):
    _HAS_STOP_AND_RETIRE: ClassVar[bool]
    _HOME_REQUIRED_CODE: ClassVar[str]
    _HOME_REQUIRED_NOUN: ClassVar[str]
    X_MAX: ClassVar[float]
    Y_MAX: ClassVar[float]
    RUN_SPEED: ClassVar[float]
    HOMING_SPEED: ClassVar[float]

    name: str
    instrument_id_number: int
    primary_axis: str
    secondary_axis: str
    all_axes: list[str]
    estimated_run_time: float
    estimated_home_time: float
    _prev_x: float
    _prev_y: float

    def __init__(self, number: int = 0, parent: Any = None) -> None: ...
    def home(self, wait: object = True) -> bool: ...
    def run(self, x: float, y: float, wait: object = False) -> None: ...
    def stop(self) -> None: ...
    def resume(self) -> None: ...
    def reset(self) -> None: ...
    def check_position(self) -> str: ...
    def estimate_run_time(self, x: float, y: float, wait: object = False) -> float: ...
    def estimate_home_time(self, wait: object = True) -> float: ...
