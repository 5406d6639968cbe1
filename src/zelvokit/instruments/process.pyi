"""Process/sensor board instrument driver."""
from typing import Any, Optional

from zelvokit.devicecore import Instrument
from zelvokit.instruments.probebook import Probebook

class ZelvoProcess(Instrument):
    name: str
    instrument_id_number: int
    instrument_number: int
    my_group: Any
    probebook: Probebook
    def __init__(self, number: int = 0, parent: Any = None) -> None: ...
    def stop(self) -> None: ...
    def lookup_probe(self, sensor_id: str) -> Optional[dict]: ...
    def get_sensor_name(self, sensor_id: str) -> str: ...
    def describe_probe(self, sensor_id: str) -> str: ...
