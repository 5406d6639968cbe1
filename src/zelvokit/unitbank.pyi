"""UnitBank — a set of Zelvo instruments sharing one serial port."""

import logging as logging
from typing import Any, Dict, TypeAlias, overload
from typing import List as List, Union as Union

from zelvokit.exceptions import ZelvoValueError as ZelvoValueError

_RESERVED_CODES: Dict[int, str]
logger: logging.Logger

# A driver object: an instance of the zelvokit.devicecore.Instrument subclass that the type
# code or product name at that position picks, which is known only when the group is built.
# It is Any so that each driver's own operations (a valve's select_port, a pump's run) type-check.
_Driver: TypeAlias = Any

class UnitBank:
    group_number: int
    instrument_name_list: List[Union[int, str]]
    linkhub: Any
    inst: List[_Driver]

    # Type codes, product names or both. List is invariant, so a list[int] or a list[str] is
    # not a List[Union[int, str]]; the constructor takes exactly a list, not a sequence.
    @overload
    def __init__(self, instrument_list: List[int], group_number: int = 0) -> None: ...
    @overload
    def __init__(self, instrument_list: List[str], group_number: int = 0) -> None: ...
    @overload
    def __init__(self, instrument_list: List[Union[int, str]], group_number: int = 0) -> None: ...
    def _build_instruments(self) -> None: ...
    def stop_all(self) -> None: ...
    def __len__(self) -> int: ...
    def __getitem__(self, index: int) -> _Driver: ...
    def __repr__(self) -> str: ...
