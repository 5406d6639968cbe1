"""Declared types of zelvokit.devicecore (a compiled module)."""

import re
from collections.abc import Callable
from queue import Queue
from typing import Any, ClassVar

from .exceptions import (
    ZelvoCommandRejectedError as ZelvoCommandRejectedError,
    ZelvoConnectionError as ZelvoConnectionError,
    ZelvoError as ZelvoError,
    ZelvoHardwareError as ZelvoHardwareError,
    ZelvoNotSupportedError as ZelvoNotSupportedError,
    ZelvoPositionUnknownError as ZelvoPositionUnknownError,
    ZelvoTimeoutError as ZelvoTimeoutError,
    ZelvoValueError as ZelvoValueError,
)

_HOMED_RE: re.Pattern[str]
_LEADERSHIP_CODES: dict[str, str]
_LEADERSHIP_PROSE: tuple[str, str, str, str]
_OK_RE: re.Pattern[str]

def _leadership_fault(reply: str, code: str | None = None) -> str | None: ...

_BAD_RE: re.Pattern[str]

class Instrument:
    OK_TIMEOUT: ClassVar[float]
    DONE_TIMEOUT: ClassVar[float]
    DONE_TIMEOUT_MARGIN: ClassVar[float]
    DONE_TIMEOUT_HEADROOM: ClassVar[float]
    POLL_INTERVAL: ClassVar[float]
    _HOME_REQUIRED_CODE: ClassVar[str | None]
    _HOME_REQUIRED_NOUN: ClassVar[str | None]

    flag_DONE: Queue[Any]
    flag_OK: Queue[Any]
    flag_POSITION: Queue[Any]
    flag_OTHER: Queue[Any]
    flag_NOTOK: Queue[Any]
    _last_bad_reply: str | None
    my_group: Any
    instrument_number: int
    firmware_version: str | None
    name: str

    def __init__(self) -> None: ...
    def _clear_flags(self) -> None: ...
    def _await_read_queue_drain(self, timeout: float = 0.1) -> None: ...
    def send_command(self, *gcodes: str) -> None: ...
    def _query_other(self, gcode: str, what: str, timeout: float = 2.0) -> str: ...
    @property
    def has_fault(self) -> bool: ...
    def check_fault(self) -> None: ...
    def _raise_if_notok(self, what: str = "command") -> None: ...
    def _wait_with_interrupt_guard(self, loop_fn: Callable[[], Any]): ...
    def done_timeout_for(self, estimate: Any = None) -> float: ...
    def _wait_for_done(self, timeout: float | None = None) -> None: ...
    def _raise_if_late_bad(self) -> None: ...
    def _require_ok_or_home_required(self, what: str = "command", extra_timeout: float = 0.0) -> None: ...
    def _wait_for_ok(self, extra_timeout: float = 0.0, what: str = "command") -> bool: ...
    def _require_ok(self, what: str = "command", extra_timeout: float = 0.0) -> None: ...
    @staticmethod
    def _bad_code(reply: str) -> str | None: ...
    def stop(self) -> None: ...
    def _wait_for_position(self, timeout: float | None = None) -> str: ...
