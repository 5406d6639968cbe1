"""UnitBank — a set of Zelvo instruments sharing one serial port."""

import logging as logging
from typing import Any, Dict
from typing import List as List, Union as Union

from zelvokit.devicecore import Instrument
from zelvokit.exceptions import ZelvoValueError as ZelvoValueError

_RESERVED_CODES: Dict[int, str]
logger: logging.Logger

class UnitBank:
    group_number: int
    instrument_name_list: List[Union[int, str]]
    linkhub: Any
    inst: List[Instrument]

    def __init__(self, instrument_list: List[Union[int, str]], group_number: int = 0) -> None: ...
    def _build_instruments(self) -> None: ...
    def stop_all(self) -> None: ...
    def __len__(self) -> int: ...
    def __getitem__(self, index: int) -> Instrument: ...
    def __repr__(self) -> str: ...
