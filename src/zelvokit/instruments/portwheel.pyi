"""Rotary selector valve instrument drivers."""

import re as re
from typing import Any, ClassVar

from zelvokit.devicecore import Instrument
from zelvokit.exceptions import ZelvoValueError as ZelvoValueError

_POS_VALUE_TEMPLATE: str

class _PortwheelBase(Instrument):
    _HAS_STOP_AND_RETIRE: ClassVar[bool]
    NUM_PORTS: ClassVar[int]
    PORT_INCREMENT: ClassVar[float]
    RUN_SPEED_RPM: ClassVar[int]
    ORIFICE: ClassVar[float | None]
    _HOME_REQUIRED_CODE: ClassVar[str]
    _HOME_REQUIRED_NOUN: ClassVar[str]
    HOME_TIME_FLOOR_S: ClassVar[float]

    name: str
    instrument_id_number: int
    primary_axis: str
    all_axes: list[str]
    estimated_run_time: float
    _current_port: int | None
    estimated_home_time: float

    def __init__(
        self, number: int, instrument_id_number: int, name: str, parent: Any = None
    ) -> None: ...
    def home(self, wait: Any = True) -> bool: ...
    def select_port(self, port_number: int, wait: Any = True) -> None: ...
    def stop(self) -> None: ...
    def resume(self) -> None: ...
    def reset(self) -> None: ...
    def check_position(self) -> int: ...  # type: ignore[override]
    def estimate_run_time(self, port_number: int = 6, wait: Any = True) -> float: ...
    def estimate_home_time(self, wait: Any = True) -> float: ...

class ZelvoPortwheel032(_PortwheelBase):
    def __init__(self, number: int = 0, parent: Any = None) -> None: ...

class ZelvoPortwheel052(_PortwheelBase):
    def __init__(self, number: int = 0, parent: Any = None) -> None: ...

class ZelvoPortwheel096(_PortwheelBase):
    def __init__(self, number: int = 0, parent: Any = None) -> None: ...

ZelvoPortwheel = ZelvoPortwheel032
ZelvoPortwheelXL = ZelvoPortwheel052
