import logging
import queue
import re
import threading
from concurrent.futures import Executor
from typing import Any, Callable

import serial

logger: logging.Logger
_NOTOK_RE: re.Pattern[str]
_OK_RE: re.Pattern[str]
_BAD_RE: re.Pattern[str]

class LinkHub:
    group: Any
    zelvo_serial: serial.Serial | None
    zelvo_read_queue: queue.Queue[str]
    zelvo_write_queue: queue.Queue[str]
    thread_stop_event: threading.Event
    thread_died: threading.Event
    thread_error: BaseException | None
    executor: Executor
    def __init__(self, serial_port: serial.Serial | None, group: Any) -> None: ...
    def _run_guarded(self, target: Callable[..., object], *target_args: Any) -> None: ...
    def is_alive(self) -> bool: ...
    def _manage_communication(self, zelvo_ser: serial.Serial | None) -> None: ...
    def _distribute_read_data(self) -> None: ...
    def _write(self, port: serial.Serial, command: str) -> None: ...
    def _read(self, port: serial.Serial) -> str: ...
    def _mark_connection_lost(self, exc: BaseException, what: str) -> None: ...
    def stop(self) -> None: ...
