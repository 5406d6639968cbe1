"""ZelvoInterface on scripted serial ports: selection, scan, roll call, binding, shutdown.

The ports here are fakes put in place of serial.Serial and the port listing, which discovery
looks up at each use; test_discovery_chain.py runs the same road over real pyserial on
pseudo-terminals.
"""
import concurrent.futures
import contextlib
import logging
import os
import random
import re
import signal
import threading
import time
import traceback
import types

import pytest
import serial
import serial.tools.list_ports
from serial.tools.list_ports_common import ListPortInfo

from zelvokit import discovery
from zelvokit.discovery import ZelvoInterface, connect
from zelvokit.exceptions import (
    ZelvoConnectionError,
    ZelvoInstrumentMismatchError,
    ZelvoValueError,
)

PROBE = b"<I-99>\n"
HINT = ("USB is not on the head of the instrument chain \u2014 move the cable to the first "
        "instrument and reconnect")
# Short phases so a silent port costs tenths of a second.
FAST = dict(settle_delay=0, announce_timeout=0.1, probe_timeout=0.2, rollcall_timeout=0.3,
            rollcall_retry_interval=0.1)


def port_info(device, vid=0x2341, serial_number=None):
    info = ListPortInfo(device, skip_link_detection=True)
    info.vid = vid
    info.serial_number = serial_number
    return info


class Board:
    """What sits behind one fake port: its listing entry and how it behaves."""

    def __init__(self, device, vid=0x2341, serial_number=None, *, banner=b"", answer=b"",
                 busy=False, opens_closed=False, on_open=None, on_wait=None):
        self.info = port_info(device, vid, serial_number)
        self.banner = banner          # arrives right after the input buffer is discarded
        self.answer = answer          # arrives after each write
        self.busy = busy
        self.opens_closed = opens_closed
        self.on_open = on_open        # called with the port once it is open
        self.on_wait = on_wait        # called with the port at each inWaiting()
        self.ports = []
        self.writes = []

    @property
    def port(self):
        return self.ports[-1]


class FakeSerial:
    registry = {}

    def __init__(self, port, baudrate, timeout=None, write_timeout=None, exclusive=None):
        self.board = board = self.registry[port]
        self.args = (port, baudrate, timeout, write_timeout)
        self.exclusive = exclusive
        self.thread = threading.current_thread()
        self.closed = threading.Event()
        if board.busy:
            raise serial.SerialException(f"could not open port {port}: [Errno 16] busy")
        self.is_open = not board.opens_closed
        self.incoming = bytearray()
        board.ports.append(self)
        if board.on_open:
            board.on_open(self)

    def reset_input_buffer(self):
        self.incoming[:] = self.board.banner

    def reset_output_buffer(self):
        pass

    def inWaiting(self):
        if self.board.on_wait:
            self.board.on_wait(self)
        return len(self.incoming)

    def read(self, size=1):
        data = bytes(self.incoming[:size])
        del self.incoming[:size]
        return data

    def write(self, data):
        self.board.writes.append(data)
        self.incoming += self.board.answer
        return len(data)

    def close(self):
        self.is_open = False
        self.closed.set()


@pytest.fixture
def boards(monkeypatch):
    """Boards listed in insertion order; add(...) returns the new Board."""
    registry = {}
    monkeypatch.setattr(FakeSerial, "registry", registry)
    monkeypatch.setattr(serial, "Serial", FakeSerial)
    monkeypatch.setattr(serial.tools.list_ports, "comports",
                        lambda: [b.info for b in registry.values()])

    def add(device, *args, **kwargs):
        board = Board(device, *args, **kwargs)
        registry[device] = board
        return board

    add.registry = registry
    return add


def interface(**kwargs):
    return ZelvoInterface(**{**FAST, **kwargs})


def empty_interface(monkeypatch):
    """An interface whose scan found nothing: for driving the later steps by hand."""
    monkeypatch.setattr(serial.tools.list_ports, "comports", lambda: [])
    return ZelvoInterface(**FAST)


def opened_ports(add):
    return [p for b in add.registry.values() for p in b.ports]


class Watch(ZelvoInterface):
    """Notes which ports the scan had recorded when the constructor cleans up."""
    recorded = None

    def __init__(self, *args, **kwargs):
        Watch.recorded = None
        super().__init__(*args, **kwargs)

    def _close_ports(self):
        Watch.recorded = list(self.zelvo_ports)
        super()._close_ports()


# -- construction and selection ------------------------------------------------------------


@pytest.mark.parametrize("kwargs, attr, expected", [
    ({"scan_all_ports": "yes"}, "scan_all_ports", True),
    ({"scan_all_ports": 0}, "scan_all_ports", False),
    ({"scan_all_ports": []}, "scan_all_ports", False),
    ({"max_scan_workers": 2.9}, "MAX_SCAN_WORKERS", 2),
    ({"max_scan_workers": True}, "MAX_SCAN_WORKERS", 1),
    ({"max_scan_workers": -3}, "MAX_SCAN_WORKERS", -3),
    ({"settle_delay": 1}, "SETTLE_DELAY", 1.0),
    ({"serial_io_timeout": True}, "SERIAL_IO_TIMEOUT", 1.0),
    ({"rollcall_timeout": 0}, "ROLLCALL_TIMEOUT", 0.0),
])
def test_constructor_coerces_arguments(monkeypatch, kwargs, attr, expected):
    monkeypatch.setattr(serial.tools.list_ports, "comports", lambda: [])
    iface = ZelvoInterface(**kwargs)
    value = getattr(iface, attr)
    assert value == expected and type(value) is type(expected)
    assert attr in vars(iface)


def test_constructor_defaults_and_overrides_stay_per_instance(monkeypatch):
    monkeypatch.setattr(serial.tools.list_ports, "comports", lambda: [])
    plain = ZelvoInterface()
    tuned = ZelvoInterface(probe_timeout=0.5)
    constants = {"BAUDRATE": 115200, "SETTLE_DELAY": 0.4, "ANNOUNCE_TIMEOUT": 1.5,
                 "PROBE_TIMEOUT": 3.0, "ROLLCALL_TIMEOUT": 12.0, "ROLLCALL_RETRY_INTERVAL": 5.0,
                 "SERIAL_IO_TIMEOUT": 0.5, "MAX_SCAN_WORKERS": 8}
    for name, value in constants.items():
        assert getattr(ZelvoInterface, name) == value
        assert name not in vars(plain)
    assert tuned.PROBE_TIMEOUT == 0.5 and ZelvoInterface.PROBE_TIMEOUT == 3.0
    assert (plain.scan_all_ports, plain.vendor_ids, plain.select_ports,
            plain.select_serials) == (False, None, None, None)
    assert (plain.zelvo_ports, plain.zelvo_serials, plain._rollcall_cache, plain.groups,
            plain.instruments_list, plain.rollcall_failures, plain._last_rollcall_readout) == (
        [], [], [], [], [], [], "")


@pytest.mark.parametrize("args, kwargs", [
    ((), {"max_scan_workers": "8"}),
    ((), {"settle_delay": "0.4"}),
    ((), {"probe_timeout": [1]}),
    ((True, 2), {}),
    ((), {"baudrate": 9600}),
])
def test_constructor_type_errors_come_before_any_scan(monkeypatch, args, kwargs):
    listed = []
    monkeypatch.setattr(serial.tools.list_ports, "comports", lambda: listed.append(1) or [])
    with pytest.raises(TypeError):
        ZelvoInterface(*args, **kwargs)
    assert listed == []


def test_declared_types_are_visible():
    import inspect
    import typing
    hints = typing.get_type_hints(ZelvoInterface.__init__)
    assert hints["scan_all_ports"] is bool
    assert hints["max_scan_workers"] == typing.Optional[int]
    assert hints["settle_delay"] == typing.Optional[float]
    assert hints["return"] is type(None)
    assert "port" not in hints and "usb_serial" not in hints
    params = inspect.signature(ZelvoInterface.__init__).parameters
    assert params["scan_all_ports"].kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert params["usb_serial"].kind is inspect.Parameter.KEYWORD_ONLY


@pytest.mark.parametrize("name, expected", [
    ("_normalize_vendor_ids", "(vendor_ids)"),
    ("_normalize_selection", "(single, multiple, what)"),
    ("_describe_ports", "(port_infos)"),
    ("_parse_rollcall", "(readout)"),
    ("_rollcall_failure_reason", "(readout)"),
    ("_matches_selection", "(self, port_info)"),
    ("_probe_port", "(self, port_info)"),
    ("_rollcall", "(self, port)"),
    ("add_group", "(self, group)"),
    ("stop_all", "(self)"),
    ("safe_session", "(self)"),
    ("close", "(self)"),
    ("__exit__", "(self, *args)"),
])
def test_methods_show_their_parameters(name, expected):
    import inspect
    assert str(inspect.signature(getattr(ZelvoInterface, name))) == expected


def test_stub_declares_what_the_module_offers():
    import ast
    import pathlib
    stub = ast.parse(pathlib.Path(discovery.__file__).with_name("discovery.pyi").read_text())
    top = {n.target.id for n in stub.body if isinstance(n, ast.AnnAssign)
           and ast.unparse(n.annotation) != "TypeAlias"}   # aliases exist for the checker only
    top |= {n.name for n in stub.body if isinstance(n, (ast.ClassDef, ast.FunctionDef))}
    imported = {"ThreadPoolExecutor", "as_completed", "logging", "re", "time", "contextmanager",
                "Optional", "serial", "LinkHub", "ZelvoConnectionError",
                "ZelvoInstrumentMismatchError", "ZelvoValueError"}
    assert top == {n for n in vars(discovery) if not n.startswith("__")} - imported
    (cls,) = [n for n in stub.body if isinstance(n, ast.ClassDef) and n.name == "ZelvoInterface"]
    declared = {item.name for item in cls.body if isinstance(item, ast.FunctionDef)}
    offered = {n for n, v in vars(ZelvoInterface).items()
               if callable(v) or isinstance(v, (staticmethod, property))}
    assert declared == offered - {"_pybind11_conduit_v1_", "__new__"}


@pytest.mark.parametrize("value, expected", [
    (None, None),
    (0x2341, {9025}),
    (True, {True}),
    ([0x2341, 0x2341], {9025}),
    ([], set()),
    ("ab", {"a", "b"}),
])
def test_normalize_vendor_ids(value, expected):
    assert ZelvoInterface._normalize_vendor_ids(value) == expected


@pytest.mark.parametrize("value", [3.5, [[1]]])
def test_bad_vendor_ids_suppress_the_type_error(value):
    with pytest.raises(ZelvoValueError) as info:
        ZelvoInterface._normalize_vendor_ids(value)
    assert str(info.value) == f"vendor_ids must be an int or an iterable of ints, got {value!r}"
    assert info.value.__cause__ is None and info.value.__suppress_context__


def test_vendor_ids_iteration_errors_other_than_type_errors_pass_through():
    def broken():
        yield 1
        raise KeyError("x")
    with pytest.raises(KeyError):
        ZelvoInterface._normalize_vendor_ids(broken())


@pytest.mark.parametrize("single, multiple, expected", [
    (None, None, None),
    ("  /dev/ttyACM0 ", None, {"/dev/ttyACM0"}),
    ("COM1", ["COM1", "COM2"], {"COM1", "COM2"}),
    (None, "COM3", {"COM3"}),
    (None, [3], {"3"}),
    (["a", " ", "b"], ("b",), {"a", "b"}),
])
def test_normalize_selection(single, multiple, expected):
    assert ZelvoInterface._normalize_selection(single, multiple, "port/ports") == expected


def test_selection_that_is_not_iterable_keeps_the_type_error_as_context():
    with pytest.raises(ZelvoValueError) as info:
        ZelvoInterface._normalize_selection(5, None, "port/ports")
    assert str(info.value) == "port/ports must be a string or an iterable of strings (got 5)."
    assert info.value.__cause__ is None and not info.value.__suppress_context__
    assert isinstance(info.value.__context__, TypeError)


@pytest.mark.parametrize("kwargs, what", [
    ({"port": ""}, "port/ports"),
    ({"ports": []}, "port/ports"),
    ({"usb_serial": ["  ", "\t"]}, "usb_serial"),
])
def test_selection_naming_no_device_is_refused(monkeypatch, kwargs, what):
    monkeypatch.setattr(serial.tools.list_ports, "comports", lambda: [])
    with pytest.raises(ZelvoValueError) as info:
        ZelvoInterface(**kwargs)
    assert str(info.value) == (f"{what} was given but names no device \u2014 pass None to scan "
                               "every port, or a device that exists.")
    assert info.value.__context__ is None


def test_argument_errors_come_in_argument_order(monkeypatch):
    monkeypatch.setattr(serial.tools.list_ports, "comports", lambda: [])
    with pytest.raises(ZelvoValueError, match="^vendor_ids"):
        ZelvoInterface(vendor_ids=1.5, port=5, usb_serial=[])
    with pytest.raises(ZelvoValueError, match="^port/ports"):
        ZelvoInterface(port=5, usb_serial=[])


@pytest.mark.parametrize("selection, info, expected", [
    ({"usb_serial": "a1b2"}, port_info("COM1", serial_number="A1B2"), True),
    ({"usb_serial": " A1B2 "}, port_info("COM1", serial_number="a1b2  "), True),
    ({"usb_serial": "A1B2"}, port_info("COM1", serial_number=None), False),
    ({"usb_serial": "A1B2"}, port_info("COM1", serial_number="   "), False),
    ({"usb_serial": "A1B2"}, types.SimpleNamespace(device="COM1"), False),
    ({"port": "/dev/ttyACM0"}, port_info("/dev/TTYACM0"), False),
    ({"port": "COM1", "usb_serial": "X"}, port_info("COM1"), True),
    ({"port": "COM1", "usb_serial": "X"}, port_info("COM2", serial_number="x"), True),
    ({"port": "COM1", "usb_serial": "X"}, port_info("COM2", serial_number="Y"), False),
])
def test_matches_selection(monkeypatch, selection, info, expected):
    iface = empty_interface(monkeypatch)
    iface.select_ports = iface._normalize_selection(selection.get("port"), None, "port/ports")
    iface.select_serials = iface._normalize_selection(None, selection.get("usb_serial"), "x")
    assert iface._selection_active()
    assert iface._matches_selection(info) is expected


def test_selected_path_matches_the_device_a_symbolic_link_leads_to(monkeypatch, tmp_path):
    """A path selects the listed device when both lead to the same file; the device path
    itself may be a link too, and a link to another device or a dangling one selects nothing."""
    board, other = tmp_path / "ttyACM0", tmp_path / "ttyACM1"
    board.touch()
    other.touch()
    (tmp_path / "by-id").mkdir()
    links = {"rel": tmp_path / "by-id" / "usb-board-if00", "abs": tmp_path / "board",
             "dangling": tmp_path / "gone"}
    links["rel"].symlink_to(os.path.join("..", "ttyACM0"))
    links["abs"].symlink_to(board)
    links["dangling"].symlink_to(tmp_path / "nowhere")
    iface = empty_interface(monkeypatch)

    def selects(selector, device):
        iface.select_ports = {str(selector)}
        return iface._matches_selection(port_info(str(device)))

    assert selects(links["rel"], board) and selects(links["abs"], board)
    assert selects(board, links["rel"]) and selects(links["rel"], links["abs"])
    assert not selects(links["rel"], other)
    assert not selects(links["dangling"], board)
    assert not selects(str(board) + "\0", board)


def test_describe_ports():
    assert ZelvoInterface._describe_ports([]) == "  (no serial ports are visible at all)"
    bare = types.SimpleNamespace(device="COM3")
    assert ZelvoInterface._describe_ports([bare]) == "  COM3  serial=unknown  vid=none"
    assert ZelvoInterface._describe_ports(
        [port_info("COM4", vid=5, serial_number=" s1 "), port_info("COM5", serial_number="")]
    ) == "  COM4  serial= s1   vid=0x0005\n  COM5  serial=unknown  vid=0x2341"


# -- the scan ------------------------------------------------------------------------------


def test_nothing_listed_without_selection_opens_and_logs_nothing(boards, caplog):
    caplog.set_level(logging.DEBUG, logger="zelvokit.discovery")
    iface = interface()
    assert (iface.zelvo_ports, iface.zelvo_serials, iface._rollcall_cache) == ([], [], [])
    assert caplog.records == []


def test_selection_matching_nothing_lists_what_is_visible(boards):
    with pytest.raises(ZelvoConnectionError) as info:
        interface(usb_serial="A")
    assert str(info.value).endswith("\n  (no serial ports are visible at all)")

    boards("COM7", vid=None)
    with pytest.raises(ZelvoConnectionError) as info:
        interface(port="B", usb_serial="A")
    assert str(info.value) == ("None of the requested Zelvo devices are present: 'A', 'B'.\n"
                               "Ports currently visible:\n  COM7  serial=unknown  vid=none")
    assert opened_ports(boards) == []


def test_selection_probes_only_the_selected_ports_whatever_their_vendor(boards, caplog):
    caplog.set_level(logging.DEBUG, logger="zelvokit.discovery")
    wanted = boards("COM1", vid=None, answer=b"I0 1\r\n")
    other = boards("COM2", answer=b"I0 2\r\n")
    by_serial = boards("COM3", vid=0x1234, serial_number="SN3", answer=b"I0 3\r\n")
    iface = interface(ports=["COM1", "COM9"], usb_serial="sn3", vendor_ids=[])
    assert iface.zelvo_ports == ["COM1", "COM3"]
    assert iface.instruments_list == [[1], [3]]
    assert wanted.ports and by_serial.ports and not other.ports
    assert caplog.records == []


def test_vendor_rules_skip_ports_with_debug_lines(boards, caplog):
    caplog.set_level(logging.DEBUG, logger="zelvokit.discovery")
    boards("/dev/ttyS0", vid=None)
    boards("COM2", vid=0x0403)
    boards("COM3", vid=0x2341)
    iface = interface(vendor_ids=[])
    assert iface.zelvo_ports == [] and opened_ports(boards) == []
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
        (logging.DEBUG, "Skipping /dev/ttyS0: no USB vendor id (pass scan_all_ports=True to "
                        "probe it)."),
        (logging.DEBUG, "Skipping COM2: vid 0x0403 not in vendor_ids allowlist."),
        (logging.DEBUG, "Skipping COM3: vid 0x2341 not in vendor_ids allowlist."),
    ]


def test_scan_all_ports_probes_every_port_without_logging(boards, caplog):
    caplog.set_level(logging.DEBUG, logger="zelvokit.discovery")
    boards("/dev/ttyS0", vid=None, answer=b"I0 1\r\n")
    boards("COM2", vid=0x0403, answer=b"I0 2\r\n")
    iface = interface(scan_all_ports=True, vendor_ids=0x2341)
    assert iface.zelvo_ports == ["/dev/ttyS0", "COM2"]
    assert caplog.records == []


@pytest.mark.parametrize("board, cached", [
    ({"banner": b"\r\n*** ZeLvO controller v2 ***\r\n", "answer": b"I0 1\r\n"}, None),
    ({"answer": b"DONE\r\n"}, "DONE\r\n"),
    ({"answer": b"I0 \xff4 1"}, "I0 4 1"),
])
def test_probe_keeps_a_board_that_made_itself_known(boards, board, cached):
    b = boards("COM1", **board)
    device, port, text = empty_interface_for(boards)._probe_port(b.info)
    assert (device, text, port.is_open) == ("COM1", cached, True)
    assert port.args == ("COM1", 115200, 0.5, 0.5) and port.exclusive is True
    assert b.writes == ([] if board.get("banner") else [PROBE])


@pytest.mark.parametrize("board, writes", [
    ({"answer": b"done\r\n"}, [PROBE]),
    ({"answer": b"I3 BAD 0x10C\r\n"}, [PROBE]),
    ({}, [PROBE]),
    ({"busy": True}, []),
    ({"opens_closed": True}, []),
])
def test_probe_drops_a_port_without_a_board_silently(boards, caplog, board, writes):
    caplog.set_level(logging.DEBUG, logger="zelvokit.discovery")
    b = boards("COM1", **board)
    assert empty_interface_for(boards)._probe_port(b.info) is None
    assert b.writes == writes
    assert all(not p.is_open for p in b.ports)
    assert caplog.records == []


def test_probe_pauses_on_the_interpreters_sleep(boards, monkeypatch):
    """The settle delay, then the fixed poll interval of the announce phase; looked up at each
    use, so a substitute takes effect."""
    sleeps = []
    real = time.sleep
    monkeypatch.setattr(time, "sleep", lambda s: sleeps.append(s) or real(s))
    b = boards("COM1", answer=b"I0 1\r\n")
    iface = empty_interface_for(boards)
    iface.SETTLE_DELAY = 0.25
    assert iface._probe_port(b.info)[2] == "I0 1\r\n"
    assert sleeps[0] == 0.25 and len(sleeps) > 1 and set(sleeps[1:]) == {0.05}


def test_zero_length_phases(boards):
    b = boards("COM1", banner=b"zelvo", answer=b"I0 1\r\n")
    iface = empty_interface_for(boards)
    iface.ANNOUNCE_TIMEOUT = 0
    iface.PROBE_TIMEOUT = 0
    assert iface._probe_port(b.info) is None
    assert b.writes == [PROBE] and not b.port.is_open


def test_probe_errors_close_the_port_and_interrupts_propagate(boards):
    def fail(port):
        raise ValueError("flaky driver")

    def interrupt(port):
        raise KeyboardInterrupt

    failing = boards("COM1", on_wait=fail)
    interrupted = boards("COM2", on_wait=interrupt)
    iface = empty_interface_for(boards)
    assert iface._probe_port(failing.info) is None
    assert not failing.port.is_open
    with pytest.raises(KeyboardInterrupt):
        iface._probe_port(interrupted.info)
    assert not interrupted.port.is_open


def empty_interface_for(boards):
    """An interface built while no port was listed; the boards stay for direct probes."""
    saved = dict(boards.registry)
    boards.registry.clear()
    iface = interface()
    boards.registry.update(saved)
    return iface


@pytest.mark.parametrize("workers", [1, 0, -2])
def test_one_worker_probes_on_the_calling_thread(boards, monkeypatch, workers):
    pools = []
    monkeypatch.setattr(discovery, "ThreadPoolExecutor",
                        lambda *a, **k: pools.append(1))
    for i in range(3):
        boards(f"COM{i}", answer=f"I0 {i + 1}\r\n".encode())
    iface = interface(max_scan_workers=workers)
    assert iface.instruments_list == [[1], [2], [3]]
    assert {p.thread for p in opened_ports(boards)} == {threading.current_thread()}
    assert pools == []


@pytest.mark.parametrize("candidates, max_scan_workers, expected", [(3, None, 3), (5, 2, 2)])
def test_pool_has_as_many_threads_as_probes_can_use(boards, monkeypatch, candidates,
                                                    max_scan_workers, expected):
    sizes = []
    real = concurrent.futures.ThreadPoolExecutor

    def pool(*args, **kwargs):
        sizes.append(kwargs.get("max_workers", args[0] if args else None))
        return real(*args, **kwargs)

    monkeypatch.setattr(discovery, "ThreadPoolExecutor", pool)
    for i in range(candidates):
        boards(f"COM{i}", answer=f"I0 {i}\r\n".encode())
    iface = interface(max_scan_workers=max_scan_workers)
    assert sizes == [expected]
    assert iface.instruments_list == [[i] for i in range(candidates)]
    assert threading.current_thread() not in {p.thread for p in opened_ports(boards)}


def test_pool_probes_eight_ports_at_once(boards):
    """Twelve candidates: eight probes hold their ports open together (the barrier), on eight
    threads, and every port is recorded in listing order."""
    eight_open = threading.Barrier(8, timeout=20)
    lock = threading.Lock()
    opens = []

    def opened(port):
        with lock:
            opens.append(port)
            first_eight = len(opens) <= 8
        if first_eight:
            eight_open.wait()

    for i in range(12):
        boards(f"COM{i}", answer=f"I0 {i}\r\n".encode(), on_open=opened)
    iface = interface()
    assert iface.zelvo_ports == [f"COM{i}" for i in range(12)]
    assert iface.instruments_list == [[i] for i in range(12)]
    assert len({p.thread for p in opens}) == 8


def test_pool_records_in_listing_order_when_the_last_answers_first(boards):
    last_answered = threading.Event()

    def wait_for_last(port):
        assert last_answered.wait(20)

    def note_answer(port):
        if port.incoming:
            last_answered.set()

    boards("COM0", answer=b"I0 1\r\n", on_open=wait_for_last)
    boards("COM1", answer=b"I0 2\r\n", on_open=wait_for_last)
    boards("COM2", answer=b"I0 3\r\n", on_wait=note_answer)
    iface = interface()
    assert iface.zelvo_ports == ["COM0", "COM1", "COM2"]
    assert iface.instruments_list == [[1], [2], [3]]


def test_interrupt_on_the_calling_thread_records_earlier_ports_then_closes_them(boards):
    def interrupt(port):
        raise KeyboardInterrupt

    for i in range(5):
        boards(f"COM{i}", answer=b"I0 1\r\n", on_wait=interrupt if i == 2 else None)
    with pytest.raises(KeyboardInterrupt):
        Watch(**FAST, max_scan_workers=1)
    assert Watch.recorded == ["COM0", "COM1"]
    assert [len(boards.registry[f"COM{i}"].ports) for i in range(5)] == [1, 1, 1, 0, 0]
    assert all(not p.is_open for p in opened_ports(boards))


@pytest.fixture(params=["to the process", "to the sending thread"])
def sigusr1_interrupts(request):
    """SIGUSR1 raises KeyboardInterrupt in the main thread, as Ctrl-C does. Sent to the process,
    it cuts short the wait the main thread is blocked in. Sent to the sending thread, it only
    leaves the interrupt pending, as a signal does that lands just before the main thread
    blocks: the main thread acts on it when it next comes back to the interpreter."""
    def handler(signum, frame):
        raise KeyboardInterrupt

    if request.param == "to the process":
        def interrupt():
            os.kill(os.getpid(), signal.SIGUSR1)
    else:
        def interrupt():
            signal.pthread_kill(threading.get_ident(), signal.SIGUSR1)

    previous = signal.signal(signal.SIGUSR1, handler)
    yield interrupt
    signal.signal(signal.SIGUSR1, previous)


@pytest.fixture
def pool_phases(monkeypatch):
    """Events marking when the scan collects probe results and when it shuts its pool down."""
    phases = types.SimpleNamespace(collecting=threading.Event(), in_shutdown=threading.Event())
    as_completed = concurrent.futures.as_completed

    def collecting(futures, *args, **kwargs):
        phases.collecting.set()
        return as_completed(futures, *args, **kwargs)

    class Pool(concurrent.futures.ThreadPoolExecutor):
        def shutdown(self, *args, **kwargs):
            phases.in_shutdown.set()
            super().shutdown(*args, **kwargs)

    monkeypatch.setattr(discovery, "as_completed", collecting)
    monkeypatch.setattr(discovery, "ThreadPoolExecutor", Pool)
    return phases


def test_interrupt_while_waiting_for_pooled_probes(boards, sigusr1_interrupts, pool_phases):
    """The scan waits for every submitted probe, records the detected ports (which the
    constructor then closes) and lets the interrupt through."""
    release = threading.Event()

    def slow(port):
        assert release.wait(20)

    def interrupt(port):
        assert pool_phases.collecting.wait(20)
        sigusr1_interrupts()
        release.set()

    boards("COM0", answer=b"I0 1\r\n", on_open=slow)
    boards("COM1", answer=b"I0 2\r\n", on_open=interrupt)
    boards("COM2")
    with pytest.raises(KeyboardInterrupt):
        Watch(**FAST)
    assert Watch.recorded == ["COM0", "COM1"]
    ports = opened_ports(boards)
    assert len(ports) == 3 and all(not p.is_open for p in ports)


def test_interrupt_among_submissions_leaves_no_port_open(boards, sigusr1_interrupts):
    """The interrupt arrives while probes are still being handed to the pool, possibly inside
    a submission whose probe already runs: that probe closes its port when it ends."""
    release = threading.Event()

    def first(port):
        sigusr1_interrupts()
        assert release.wait(20)

    boards("COM0", answer=b"I0 1\r\n", on_open=first)
    for i in range(1, 4):
        boards(f"COM{i}", answer=b"I0 2\r\n")
    try:
        with pytest.raises(KeyboardInterrupt):
            interface()
    finally:
        release.set()
    for p in opened_ports(boards):
        assert p.closed.wait(20), p.args


def test_second_interrupt_leaves_no_port_open(boards, sigusr1_interrupts, pool_phases):
    """A second interrupt while the pool waits for its probes: the probes still running close
    their ports when they end, and those not started never open one."""
    release = threading.Event()

    def first(port):
        assert pool_phases.collecting.wait(20)
        sigusr1_interrupts()
        assert release.wait(20)

    def second(port):
        assert release.wait(20)

    boards("COM0", answer=b"I0 1\r\n", on_open=first)
    boards("COM1", answer=b"I0 2\r\n", on_open=second)
    boards("COM2", answer=b"I0 3\r\n")

    def interrupt_again():
        if pool_phases.in_shutdown.wait(20):
            sigusr1_interrupts()

    helper = threading.Thread(target=interrupt_again)
    helper.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            Watch(**FAST, max_scan_workers=2)
    finally:
        release.set()
        helper.join(20)
    assert Watch.recorded == []
    ports = opened_ports(boards)
    assert [p.args[0] for p in ports] == ["COM0", "COM1"]
    for p in ports:
        assert p.closed.wait(20), p.args
    assert boards.registry["COM2"].ports == []


# -- roll call -----------------------------------------------------------------------------


def reference_parse(readout):
    """The roll-call parser written with the interpreter's own text operations."""
    text = readout[: readout.rfind("\n") + 1]
    for line in text.splitlines():
        line = line.replace(",", " ")
        if not discovery._HOST_SLOT_RE.search(line):
            continue
        tokens = line.split()
        if "I0" not in tokens:
            continue
        codes = []
        for token in tokens[tokens.index("I0") + 1:]:
            try:
                value = int(token)
            except ValueError:
                continue
            if value != -99:
                codes.append(value)
        if codes:
            return codes
    return None


def test_parse_and_not_head_test_match_the_interpreter_on_random_text():
    pieces = ["I0", "I3", "i0", "BAD", "bad", "0x10C", "0x10d", " ", " ", ",", "\n", "\r\n",
              "\r", "\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\x1f", "\t", "4", "12", "-99",
              "+7", "0_1", "1__2", "_", "-", "DONE", "OK", "x", "\x85", "\u2028", "\xa0",
              "\u0663", "9" * 20, "\u0130", "\u212a"]
    rng = random.Random(20260607)
    head = discovery._NOT_CHAIN_HEAD_RE
    for _ in range(20000):
        text = "".join(rng.choice(pieces) for _ in range(rng.randrange(12)))
        assert ZelvoInterface._parse_rollcall(text) == reference_parse(text), repr(text)
        expected = (HINT if text and head.search(text) else
                    "roll-call did not yield a valid type list" if text else
                    "no reply to the roll-call probe")
        assert ZelvoInterface._rollcall_failure_reason(text) == expected, repr(text)


@pytest.mark.parametrize("readout", [None, b"I0 4\n", 4])
def test_parse_refuses_anything_but_text(readout):
    with pytest.raises(TypeError):
        ZelvoInterface._parse_rollcall(readout)


def test_module_patterns():
    assert discovery._HOST_SLOT_RE.pattern == r"(?:^|\s)I0(?:\s|$)"
    assert not discovery._HOST_SLOT_RE.flags & re.IGNORECASE
    assert discovery._NOT_CHAIN_HEAD_RE.pattern == r"(?:^|\s)I\d{1,3}\s+BAD\s+0x10[CD]\b"
    assert discovery._NOT_CHAIN_HEAD_RE.flags & re.IGNORECASE
    assert discovery._NOT_CHAIN_HEAD_HINT == HINT


class RollcallPort:
    """A kept port for the roll call: scripted answers per probe written."""

    def __init__(self, answers=(), pending=b"", fail=None):
        self.answers = list(answers)
        self.incoming = bytearray(pending)
        self.delivered = b""
        self.writes = []
        self.fail = fail
        self.is_open = True

    def write(self, data):
        if self.fail:
            raise self.fail
        self.writes.append(data)
        if self.answers:
            self.incoming += self.answers.pop(0)

    def inWaiting(self):
        return len(self.incoming)

    def read(self, size=1):
        data = bytes(self.incoming[:size])
        del self.incoming[:size]
        self.delivered += data
        return data

    def close(self):
        self.is_open = False


@pytest.mark.parametrize("answer, expected", [
    (b"Zelvo\r\nI0 4 1 3\r\n", [4, 1, 3]),   # a complete line ends the exchange, no DONE
    (b"I0 4\r\nDONE\r\n", [4]),
    (b"DONE\r\n", None),                      # DONE ends it too, with or without an answer
    (b"I0 -99 DONE\r\n", None),
    (b"i3 bad 0x10d\r\n", None),              # so does a not-head refusal
])
def test_rollcall_exchange_ends_on_the_first_decisive_text(monkeypatch, answer, expected):
    iface = empty_interface(monkeypatch)
    iface.ROLLCALL_TIMEOUT = 60.0         # ending at the deadline would time the test out
    port = RollcallPort([answer])
    assert iface._rollcall(port) == expected
    assert port.writes == [PROBE]
    assert iface._last_rollcall_readout == answer.decode()


def test_banner_alone_stops_the_resending(monkeypatch):
    iface = empty_interface(monkeypatch)
    iface.ROLLCALL_RETRY_INTERVAL = 0.05
    port = RollcallPort(pending=b"*** zelvo \xff***\r\n")
    assert iface._rollcall(port) is None
    assert port.writes == [PROBE]
    assert iface._last_rollcall_readout == "*** zelvo ***\r\n"


def test_silent_port_is_probed_again_until_the_deadline(monkeypatch):
    """Resends come at least the retry interval apart and stop at the deadline; how many fit
    depends on the machine's load only through the lower bound, which leaves most of a
    second for one loop pass."""
    iface = empty_interface(monkeypatch)
    iface.ROLLCALL_TIMEOUT = 1.0
    iface.ROLLCALL_RETRY_INTERVAL = 0.2
    port = RollcallPort()
    sent = []
    write = port.write
    port.write = lambda data: sent.append(time.monotonic()) or write(data)
    start = time.monotonic()
    assert iface._rollcall(port) is None
    assert time.monotonic() - start >= 1.0
    assert 2 <= len(port.writes) <= 5
    # timed here a moment after the roll call read its clock: allow for that delay
    assert all(later - earlier > 0.15 for earlier, later in zip(sent, sent[1:]))
    assert iface._last_rollcall_readout == ""


def test_serial_error_during_rollcall_is_no_reply(monkeypatch, caplog):
    caplog.set_level(logging.DEBUG, logger="zelvokit.discovery")
    iface = empty_interface(monkeypatch)
    iface._last_rollcall_readout = "stale"
    port = RollcallPort(fail=serial.SerialException("write failed"))
    assert iface._rollcall(port) is None
    assert iface._last_rollcall_readout == ""
    (record,) = caplog.records
    assert (record.levelno, record.getMessage()) == (
        logging.DEBUG, "Roll-call failed for a port; treating as no reply.")
    assert isinstance(record.exc_info[1], serial.SerialException)
    assert record.exc_info[2] is not None

    port = RollcallPort(fail=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        iface._rollcall(port)


def test_rollcall_failure_log_names_the_operation_on_the_current_logger(monkeypatch, caplog):
    replacement = logging.getLogger("tests.discovery.replacement")
    caplog.set_level(logging.DEBUG, logger=replacement.name)
    monkeypatch.setattr(discovery, "logger", replacement)
    iface = empty_interface(monkeypatch)
    port = RollcallPort()
    port.write = {}.pop          # fails inside compiled code, with no Python frame of its own
    assert iface._rollcall(port) is None
    (record,) = caplog.records
    assert record.name == replacement.name and isinstance(record.exc_info[1], KeyError)
    assert [frame.name for frame in traceback.extract_tb(record.exc_info[2])] == ["_rollcall"]
    assert "in _rollcall" in caplog.text

    caplog.clear()
    iface.vendor_ids = {0x1A86}
    assert iface._is_scan_candidate(types.SimpleNamespace(device="COM7", vid=0x2341)) is False
    assert [r.name for r in caplog.records] == [replacement.name]


def kept(iface, *entries):
    """Put detected ports on the interface as the scan would: (path, port, cached) each."""
    iface.zelvo_ports = [e[0] for e in entries]
    iface.zelvo_serials = [e[1] for e in entries]
    iface._rollcall_cache = [e[2] for e in entries]


def test_rollcall_pass_keeps_and_drops_ports(monkeypatch, caplog):
    caplog.set_level(logging.DEBUG, logger="zelvokit.discovery")
    iface = empty_interface(monkeypatch)
    silent = RollcallPort()
    refusing = RollcallPort([b"I2 BAD 0x10C\r\n"])
    cached_ok = RollcallPort()
    banner_then_answer = RollcallPort([b"I0 99 -1\r\n"])
    closed = RollcallPort()
    closed.is_open = False
    kept(iface,
         ("COM1", silent, None),
         ("COM2", refusing, None),
         ("COM3", cached_ok, "junk\r\nI0,4,1,3\r\nDONE"),
         ("COM4", banner_then_answer, None),
         ("COM5", closed, ""))
    iface._get_instruments_list()
    assert iface.zelvo_ports == ["COM3", "COM4"]
    assert iface.zelvo_serials == [cached_ok, banner_then_answer]
    assert iface._rollcall_cache == ["junk\r\nI0,4,1,3\r\nDONE", None]
    assert iface.instruments_list == [[4, 1, 3], [99, -1]]
    assert cached_ok.writes == []                 # a usable cached answer costs no exchange
    assert iface.rollcall_failures == [
        "COM1: no reply to the roll-call probe",
        f"COM2: {HINT}",
        "COM5: no reply to the roll-call probe",
    ]
    assert not silent.is_open and not refusing.is_open
    assert iface._last_rollcall_readout == ""     # the last port handled had none
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warnings == [f"Dropping detected port {f}." for f in iface.rollcall_failures]


def test_failed_fresh_rollcall_is_explained_by_the_cached_text(monkeypatch):
    iface = empty_interface(monkeypatch)
    port = RollcallPort([b"I3 BAD 0x10C\r\n"])
    kept(iface, ("COM1", port, "I0 4"))
    iface._get_instruments_list()
    assert port.writes == [PROBE]
    assert iface.rollcall_failures == ["COM1: roll-call did not yield a valid type list"]
    assert iface._last_rollcall_readout == "I3 BAD 0x10C\r\n"


@pytest.mark.parametrize("tail, answers", [
    (b" 1 3\r\nDONE\r\n", []),           # the rest of the line, then the completion word
    (b" 1 3\r\n", []),                   # the rest, and no answer to a second probe
    (b"", [b" 1 3\r\n"]),                # the rest arrives only after the second probe
])
def test_answer_split_between_probe_and_rollcall_is_read_whole(monkeypatch, tail, answers):
    """The scan caught "I0 4" and stopped; the roll call reads on in the same stream. The pass
    calls _rollcall(port) as declared, so an override taking only the port still works."""
    calls = []

    class Counting(ZelvoInterface):
        def _rollcall(self, port):
            calls.append(port)
            return super()._rollcall(port)

    monkeypatch.setattr(serial.tools.list_ports, "comports", lambda: [])
    iface = Counting(**FAST)
    iface.ROLLCALL_TIMEOUT = 5.0
    port = RollcallPort(answers, pending=tail)
    kept(iface, ("COM1", port, "I0 4"))
    iface._get_instruments_list()
    assert iface.instruments_list == [[4, 1, 3]]
    assert iface.rollcall_failures == [] and calls == [port]
    assert iface._last_rollcall_readout == (tail + b"".join(answers)).decode()


def test_rollcall_called_directly_reads_only_its_own_exchange(monkeypatch):
    iface = empty_interface(monkeypatch)
    iface.ROLLCALL_TIMEOUT = 0.3
    assert iface._rollcall(RollcallPort(pending=b" 1 3\r\n")) is None


def test_interrupt_during_rollcall_pass_keeps_lists_and_closes_dropped_ports(monkeypatch):
    iface = empty_interface(monkeypatch)
    dropped = RollcallPort([b"DONE\r\n"])
    interrupted = RollcallPort(fail=KeyboardInterrupt())
    kept(iface, ("COM1", dropped, None), ("COM2", interrupted, None))
    with pytest.raises(KeyboardInterrupt):
        iface._get_instruments_list()
    assert iface.zelvo_ports == ["COM1", "COM2"] and iface.instruments_list == []
    assert not dropped.is_open
    assert iface.rollcall_failures == ["COM1: roll-call did not yield a valid type list"]


# -- groups, shutdown, connect ---------------------------------------------------------------


class FakeLink:
    def __init__(self, port, group):
        self.port, self.group = port, group
        self.stops = 0
        self.port_open_at_stop = []

    def stop(self):
        self.stops += 1
        self.port_open_at_stop.append(self.port.is_open)


def group_of(*codes, stop_all=None):
    inst = [types.SimpleNamespace(instrument_id_number=c) for c in codes]
    return types.SimpleNamespace(inst=inst, linkhub=None, stop_all=stop_all or (lambda: None))


@pytest.fixture
def bound(monkeypatch):
    """An interface with the chains [4, 1, 3] and [7] on two kept ports."""
    monkeypatch.setattr(discovery, "LinkHub", FakeLink)
    iface = empty_interface(monkeypatch)
    kept(iface, ("COM1", RollcallPort(), None), ("COM2", RollcallPort(), None))
    iface.instruments_list = [[4, 1, 3], [7]]
    return iface


@pytest.mark.parametrize("codes, message", [
    ([4, 1, 3, 2], "Group defines more instruments than detected at the port."),
    ([4, 2, 3], "Instrument at position 2 is type 2 in software but type 1 on hardware.  "
                "Check connections and group definition."),
    ([4, 2, 3, 2], "Instrument at position 2 is type 2 in software but type 1 on hardware.  "
                   "Check connections and group definition."),
])
def test_mismatched_group_changes_nothing_and_the_port_stays_free(bound, codes, message):
    bad = group_of(*codes)
    with pytest.raises(ZelvoInstrumentMismatchError) as info:
        bound.add_group(bad)
    assert str(info.value) == message
    assert bound.groups == [] and bad.linkhub is None
    good = group_of(4, 1)
    bound.add_group(good)
    assert bound.groups == [good]
    assert (good.linkhub.port, good.linkhub.group) == (bound.zelvo_serials[0], good)


def test_groups_take_ports_in_order_until_none_is_left(bound):
    first, empty = group_of(4, 1, 3), group_of()
    bound.add_group(first)
    bound.add_group(empty)
    assert empty.linkhub.port is bound.zelvo_serials[1]
    with pytest.raises(ZelvoConnectionError, match=r"^No more Zelvo ports available for group 2\.$"):
        bound.add_group(group_of(7))
    assert bound.groups == [first, empty]


def test_add_group_without_ports(monkeypatch):
    iface = empty_interface(monkeypatch)
    with pytest.raises(ZelvoConnectionError, match=r"^No more Zelvo ports available for group 0\.$"):
        iface.add_group(group_of())


def test_add_group_after_close_is_refused_before_anything_changes(bound):
    bound.close()
    group = group_of(4)
    with pytest.raises(ZelvoConnectionError, match="has been closed"):
        bound.add_group(group)
    assert bound.groups == [] and group.linkhub is None


def test_link_failure_leaves_the_group_listed_without_link(bound, monkeypatch):
    def broken(port, group):
        raise RuntimeError("no threads")
    monkeypatch.setattr(discovery, "LinkHub", broken)
    group = group_of(4)
    with pytest.raises(RuntimeError):
        bound.add_group(group)
    assert bound.groups == [group] and group.linkhub is None


def test_stop_all_stops_groups_in_order_and_stops_at_an_error(bound):
    calls = []

    def failing():
        calls.append("second")
        raise RuntimeError("stop failed")

    assert ZelvoInterface.emergency_stop is ZelvoInterface.stop_all
    bound.stop_all()                       # no groups: nothing to do
    bound.add_group(group_of(4, stop_all=lambda: calls.append("first")))
    bound.add_group(group_of(7, stop_all=failing))
    bound.groups.append(group_of(stop_all=lambda: calls.append("third")))
    with pytest.raises(RuntimeError):
        bound.emergency_stop()
    assert calls == ["first", "second"]


@pytest.mark.parametrize("error", [ValueError("bad volume"), KeyboardInterrupt()])
def test_safe_session_stops_everything_when_an_exception_leaves(bound, error):
    stops = []
    bound.add_group(group_of(4, stop_all=lambda: stops.append(1)))
    with pytest.raises(type(error)) as info:
        with bound.safe_session() as session:
            assert session is bound
            raise error
    assert info.value is error and stops == [1]
    assert all(p.is_open for p in bound.zelvo_serials)
    with bound.safe_session():
        pass
    assert stops == [1]


def test_safe_session_error_while_stopping_replaces_the_first(bound):
    def failing():
        raise RuntimeError("stop failed")
    bound.add_group(group_of(4, stop_all=failing))
    with pytest.raises(RuntimeError) as info:
        with bound.safe_session():
            raise ValueError("first")
    assert isinstance(info.value.__context__, ValueError)


def reentry_error(session):
    with session:
        pass
    with pytest.raises(Exception) as info:
        with session:
            pytest.fail("a second session ran")
    return info.value


def test_safe_session_is_single_use_as_the_interpreter_makes_it(bound):
    stops = []
    bound.add_group(group_of(4, stop_all=lambda: stops.append(1)))

    @contextlib.contextmanager
    def from_a_generator():
        yield

    ours, theirs = reentry_error(bound.safe_session()), reentry_error(from_a_generator())
    assert (type(ours), str(ours)) == (type(theirs), str(theirs))
    assert stops == []


def test_safe_session_decorates_a_function_with_a_session_per_call(bound):
    stops = []
    bound.add_group(group_of(4, stop_all=lambda: stops.append(1)))
    seen = []

    @bound.safe_session()
    def work(fail):
        seen.append(fail)
        if fail:
            raise ValueError("bad volume")
        return "done"

    assert work(False) == "done" and stops == []
    with pytest.raises(ValueError) as info:
        work(True)
    assert stops == [1]
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == "work"
    assert work(False) == "done" and seen == [False, True, False] and stops == [1]


def test_close_stops_links_then_closes_ports_and_keeps_the_record(bound):
    group = group_of(4, 1, 3)
    bound.add_group(group)
    ports = list(bound.zelvo_serials)
    listed = bound.ports
    listed.append("mine")
    bound.close()
    bound.close()
    assert group.linkhub.stops == 2
    assert group.linkhub.port_open_at_stop == [True, False]   # links first, then the ports
    assert all(not p.is_open for p in ports)
    assert bound.zelvo_serials == [] and bound.groups == [group]
    assert bound.ports == ["COM1", "COM2"] and bound.instruments_list == [[4, 1, 3], [7]]
    with pytest.raises(AttributeError):
        bound.ports = []


def test_with_block_closes_and_lets_the_exception_through(bound):
    with pytest.raises(ValueError):
        with bound as iface:
            assert iface is bound
            raise ValueError("x")
    assert bound.zelvo_serials == []
    assert bound.__exit__(None, None, None) is None


def test_close_ports_ignores_errors_of_one_port(bound):
    class Stuck(RollcallPort):
        def close(self):
            raise OSError("stuck")
    stuck = Stuck()
    other = RollcallPort()
    bound.zelvo_serials = [stuck, other]
    bound._close_ports()
    assert not other.is_open and bound.zelvo_serials == []


def test_connect_without_boards(boards):
    with pytest.raises(ZelvoConnectionError) as info:
        connect(**FAST)
    assert str(info.value) == ("No Zelvo devices found. Check USB connections and driver "
                               "installation.")


def test_connect_when_every_rollcall_fails(boards):
    boards("COM1", answer=b"DONE\r\n")
    boards("COM2", banner=b"zelvo")
    with pytest.raises(ZelvoConnectionError) as info:
        connect(**FAST)
    assert str(info.value) == (
        "Found Zelvo hardware but no port completed its roll call:\n"
        "  COM1: roll-call did not yield a valid type list\n"
        "  COM2: no reply to the roll-call probe")   # its banner went to the scan
    assert all(not p.is_open for p in opened_ports(boards))


def test_connect_forwards_its_keywords(boards):
    boards("COM1", vid=None, answer=b"I0 5\r\n")
    iface = connect(1, **FAST)
    assert iface.scan_all_ports is True and iface.instruments_list == [[5]]
    assert iface.PROBE_TIMEOUT == FAST["probe_timeout"]
    iface.close()
    with pytest.raises(TypeError):
        connect(baudrate=9600)
    with pytest.raises(TypeError):
        connect(False, True)
