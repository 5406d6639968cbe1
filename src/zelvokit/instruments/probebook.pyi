"""Probe registry: sensor probes named by catalogue number."""
from typing import Any, Dict, Mapping, Optional, Union

# Sensor code -> display text ("pH" -> "pH Probe"), in display order.
PARAM_NAMES: Dict[str, str]
# REF# -> entry: "sensor", then "glass", "electrode" or "cap" where the family has one, then
# "a_length_mm", in registry order.
POLILYTE_ARC: Dict[str, Dict[str, Union[str, int]]]
# Article number (the REF# before its first dash) -> sensor code.
ARTICLE_TO_SENSOR: Dict[str, str]

def _build_article_map(registry: Mapping[str, Mapping[str, Any]]) -> Dict[str, Any]: ...

class Probebook:
    PARAM_NAMES: Dict[str, str]
    POLILYTE_ARC: Dict[str, Dict[str, Union[str, int]]]
    ARTICLE_TO_SENSOR: Dict[str, str]
    def lookup(self, sensor_id: str) -> Optional[dict]: ...
    def get_sensor_name(self, sensor_id: str) -> str: ...
    def describe_probe(self, sensor_id: str) -> str: ...
