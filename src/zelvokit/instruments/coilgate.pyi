"""Solenoid valve array instrument drivers."""

from typing import Any, ClassVar

from zelvokit.devicecore import Instrument
from zelvokit.exceptions import (
    ZelvoTimeoutError as ZelvoTimeoutError,
    ZelvoValueError as ZelvoValueError,
)

class _SolValBase(Instrument):
    VALVE_AXES: ClassVar[tuple[str, ...]]

    name: str
    instrument_id_number: int
    estimated_run_time: float
    _previous_valve_set: set[Any] | None

    def __init__(
        self, number: int, instrument_id_number: int, name: str, parent: Any = None
    ) -> None: ...
    def stop(self) -> None: ...
    def resume(self) -> None: ...
    def reset(self) -> None: ...
    def initialize(self) -> None: ...
    def turn_on_valves(self, valve_numbers: set[Any]) -> None: ...
    def turn_off_valves(self) -> None: ...
    def estimate_run_time(self, valve_numbers: set[Any] | None = None) -> float: ...

class ZelvoSolVal(_SolValBase):
    def __init__(self, number: int = 0, parent: Any = None) -> None: ...

class ZelvoSolValXL(_SolValBase):
    def __init__(self, number: int = 0, parent: Any = None) -> None: ...
