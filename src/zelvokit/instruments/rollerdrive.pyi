"""Peristaltic pump instrument drivers."""

from typing import Any, ClassVar, Iterable

from zelvokit.devicecore import Instrument
from zelvokit.exceptions import ZelvoValueError as ZelvoValueError

class _RollerdriveBase(Instrument):
    _HAS_STOP_AND_RETIRE: ClassVar[bool]
    CALIBRATION_RPM: ClassVar[int]
    MAX_RPM: ClassVar[float | None]
    ROLLERS: ClassVar[int]
    TUBING_PRESETS: ClassVar[dict[tuple[int, int], float]]
    REV_PER_SEC_TO_G2: ClassVar[float]

    name: str
    instrument_id_number: int
    primary_axis: str
    all_axes: list[str]
    estimated_run_time: float
    calibration_speed: float
    _calibration_rpm: float
    _last_flow_rate: float
    rollers: int

    def __init__(
        self, number: int, instrument_id_number: int, name: str, parent: Any = None
    ) -> None: ...
    def calibrate(self, flow_rate: float, rpm: float = 60.0) -> None: ...
    def calibrate_by_tubing(self, tube_ID_OD: Iterable[float]) -> None: ...
    def _g2_speed_word(self, flow_rate: float) -> float: ...
    def _guard_max_rpm(self, flow_rate: float) -> None: ...
    def set_speed(self, speed: float) -> None: ...
    def run(
        self,
        flow_rate: float,
        volume: float,
        wait: bool = False,
        direction: Any = "cw",
        calibration: Any = None,
    ) -> None: ...
    def run_as_is(self, volume: float, wait: bool = False) -> None: ...
    def stop(self) -> None: ...
    def resume(self) -> None: ...
    def reset(self) -> None: ...
    def set_rollers(self, rollers: Any) -> None: ...
    def check_position(self) -> str: ...
    def estimate_run_time(self, flow_rate: float, volume: float, wait: bool = False) -> float: ...

class ZelvoPeriS(_RollerdriveBase):
    def __init__(self, number: int = 0, parent: Any = None) -> None: ...

class ZelvoPeriT(_RollerdriveBase):
    INSTRUMENT_ID: ClassVar[int]
    DISPLAY_NAME: ClassVar[str]
    TUBING_PRESETS_BY_ROLLERS: ClassVar[dict[int, dict[tuple[float, float], float]]]
    def __init__(self, number: int = 0, parent: Any = None) -> None: ...
    def calibrate_by_tubing(
        self, tube_ID_OD: Iterable[float], rollers: Any = None
    ) -> None: ...

class ZelvoPeriT3Roller(ZelvoPeriT): ...

class ZelvoPeriP(_RollerdriveBase):
    def __init__(self, number: int = 0, parent: Any = None) -> None: ...

class ZelvoRollerdriveXL(_RollerdriveBase):
    def __init__(self, number: int = 0, parent: Any = None) -> None: ...
