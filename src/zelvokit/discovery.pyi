"""Discovery of instrument chains on serial ports, and the top-level interface."""
import logging
import re
from collections.abc import Iterable
from contextlib import _GeneratorContextManager
from typing import Any, List, Optional, Sequence, Set, Tuple, TypeAlias, Union

import serial
from serial.tools.list_ports_common import ListPortInfo

from .exceptions import ZelvoConnectionError, ZelvoInstrumentMismatchError, ZelvoValueError
from .linkhub import LinkHub
from .unitbank import UnitBank

logger: logging.Logger

# What the selection keywords take: one device path or USB serial number, or several.
_Selector: TypeAlias = Optional[Union[str, Iterable[str]]]
# The vendor-id allowlist: one USB vendor id, or several.
_VendorIds: TypeAlias = Optional[Union[int, Iterable[int]]]
_HOST_SLOT_RE: re.Pattern[str]
_NOT_CHAIN_HEAD_RE: re.Pattern[str]
_NOT_CHAIN_HEAD_HINT: str

class ZelvoInterface:
    BAUDRATE: int
    SETTLE_DELAY: float
    ANNOUNCE_TIMEOUT: float
    PROBE_TIMEOUT: float
    ROLLCALL_TIMEOUT: float
    ROLLCALL_RETRY_INTERVAL: float
    SERIAL_IO_TIMEOUT: float
    MAX_SCAN_WORKERS: int

    scan_all_ports: bool
    vendor_ids: Optional[Set[Any]]
    select_ports: Optional[Set[str]]
    select_serials: Optional[Set[str]]
    zelvo_ports: List[str]
    zelvo_serials: List[serial.Serial]
    _rollcall_cache: List[Optional[str]]
    groups: List[UnitBank]
    instruments_list: List[List[int]]
    rollcall_failures: List[str]
    _last_rollcall_readout: str

    def __init__(
        self,
        scan_all_ports: bool = False,
        *,
        vendor_ids: _VendorIds = None,
        port: _Selector = None,
        ports: _Selector = None,
        usb_serial: _Selector = None,
        max_scan_workers: Optional[int] = None,
        settle_delay: Optional[float] = None,
        announce_timeout: Optional[float] = None,
        probe_timeout: Optional[float] = None,
        rollcall_timeout: Optional[float] = None,
        rollcall_retry_interval: Optional[float] = None,
        serial_io_timeout: Optional[float] = None,
    ) -> None: ...
    @staticmethod
    def _normalize_vendor_ids(vendor_ids: Any) -> Optional[Set[Any]]: ...
    def _find_zelvo_ports(self) -> None: ...
    @staticmethod
    def _normalize_selection(single: Any, multiple: Any, what: str) -> Optional[Set[str]]: ...
    def _selection_active(self) -> bool: ...
    def _matches_selection(self, port_info: ListPortInfo) -> bool: ...
    @staticmethod
    def _describe_ports(port_infos: Sequence[ListPortInfo]) -> str: ...
    def _is_scan_candidate(self, port_info: ListPortInfo) -> bool: ...
    def _probe_port(
        self, port_info: ListPortInfo
    ) -> Optional[Tuple[str, serial.Serial, Optional[str]]]: ...
    def _get_instruments_list(self) -> None: ...
    @staticmethod
    def _rollcall_failure_reason(readout: str) -> str: ...
    def _rollcall(self, port: serial.Serial) -> Optional[List[int]]: ...
    @staticmethod
    def _parse_rollcall(readout: str) -> Optional[List[int]]: ...
    def add_group(self, group: UnitBank) -> None: ...
    def stop_all(self) -> None: ...
    def emergency_stop(self) -> None: ...
    def safe_session(self) -> _GeneratorContextManager[ZelvoInterface]: ...
    def close(self) -> None: ...
    def _close_ports(self) -> None: ...
    def __enter__(self) -> ZelvoInterface: ...
    def __exit__(self, *args: Any) -> None: ...
    @property
    def ports(self) -> List[str]: ...

# At run time connect() takes **scan_kwargs and hands them to ZelvoInterface(), which accepts
# exactly these keywords: they are spelled out here so that editors complete them and a
# misspelt one is caught before the scan runs.
def connect(
    scan_all_ports: bool = False,
    *,
    vendor_ids: _VendorIds = None,
    port: _Selector = None,
    ports: _Selector = None,
    usb_serial: _Selector = None,
    max_scan_workers: Optional[int] = None,
    settle_delay: Optional[float] = None,
    announce_timeout: Optional[float] = None,
    probe_timeout: Optional[float] = None,
    rollcall_timeout: Optional[float] = None,
    rollcall_retry_interval: Optional[float] = None,
    serial_io_timeout: Optional[float] = None,
) -> ZelvoInterface: ...
