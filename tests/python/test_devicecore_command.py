"""The instrument object, the command envelope and the road of a command to the link."""
import math
import queue
import re
import threading
import time

import pytest

from zelvokit import devicecore
from zelvokit.devicecore import Instrument
from zelvokit.exceptions import ZelvoHardwareError

FAULT_PREVIOUS = ("P1: hardware fault during a previous operation \u2014 "
                  "stepper/TMC5160 reported NOTOK ('NOTOK').")


def test_module_constants():
    assert devicecore._HOMED_RE.pattern == r"([A-Z])\s*HOMED:\s*([01])"
    assert devicecore._HOMED_RE.flags & re.IGNORECASE
    assert devicecore._OK_RE.pattern == r"\bOK\b"
    assert devicecore._BAD_RE.pattern == r"\bBAD\b"
    for pattern in (devicecore._OK_RE, devicecore._BAD_RE):
        assert not pattern.flags & re.IGNORECASE
    assert list(devicecore._LEADERSHIP_CODES) == ["0x10a", "0x10b", "0x10c", "0x10d"]
    assert devicecore._LEADERSHIP_CODES["0x10c"] == "this unit already holds a FOLLOWER address"
    assert devicecore._LEADERSHIP_PROSE == (
        "not the LEADER", "Unauthorized USB connection", "already assigned a FOLLOWER role",
        "upstream neighbor on its IN port")
    assert devicecore.ZelvoHardwareError is ZelvoHardwareError
    assert not hasattr(devicecore, "ZelvoInstrumentMismatchError")


def test_class_constants_and_their_declared_types():
    assert (Instrument.OK_TIMEOUT, Instrument.DONE_TIMEOUT, Instrument.DONE_TIMEOUT_MARGIN,
            Instrument.DONE_TIMEOUT_HEADROOM, Instrument.POLL_INTERVAL) == (3.0, 120.0, 1.25, 30.0, 0.01)
    assert Instrument._HOME_REQUIRED_CODE is None and Instrument._HOME_REQUIRED_NOUN is None
    assert Instrument.__annotations__ == {
        "OK_TIMEOUT": float, "DONE_TIMEOUT": float, "DONE_TIMEOUT_MARGIN": float,
        "DONE_TIMEOUT_HEADROOM": float, "POLL_INTERVAL": float,
        "_HOME_REQUIRED_CODE": str | None, "_HOME_REQUIRED_NOUN": str | None,
        "_HAS_STOP_AND_RETIRE": bool,
    }


CLASS_BODY = [
    "OK_TIMEOUT", "DONE_TIMEOUT", "DONE_TIMEOUT_MARGIN", "DONE_TIMEOUT_HEADROOM", "POLL_INTERVAL",
    "_HOME_REQUIRED_CODE", "_HOME_REQUIRED_NOUN", "__init__", "_clear_flags",
    "_await_read_queue_drain", "send_command", "_query_other", "identify", "homed_axes", "is_homed",
    "_VERSION_RE", "is_leader", "get_firmware_version", "has_fault", "check_fault",
    "_raise_if_notok", "_wait_with_interrupt_guard", "done_timeout_for", "_wait_for_done",
    "_raise_if_late_bad", "_require_ok_or_home_required", "_wait_for_ok", "_require_ok", "_bad_code",
    "stop", "resume", "reset", "pause", "_UNKNOWN_GCODE", "_HAS_STOP_AND_RETIRE", "abort",
    "check_position", "_wait_for_position",
]


def test_class_body_order():
    assert [name for name in vars(Instrument) if name in CLASS_BODY] == CLASS_BODY
    assert [name for name in vars(devicecore) if not name.startswith("__")] == [
        "ZelvoCommandRejectedError", "ZelvoConnectionError", "ZelvoHardwareError",
        "ZelvoNotSupportedError", "ZelvoPositionUnknownError", "ZelvoError", "ZelvoTimeoutError",
        "ZelvoValueError", "_HOMED_RE", "_LEADERSHIP_CODES", "_LEADERSHIP_PROSE", "_OK_RE",
        "_leadership_fault", "_BAD_RE", "Instrument"]


def test_fresh_instrument_state():
    inst = Instrument()
    assert list(vars(inst)) == ["flag_DONE", "flag_OK", "flag_POSITION", "flag_OTHER", "flag_NOTOK",
                                "_last_bad_reply", "my_group", "instrument_number",
                                "firmware_version"]
    flags = [inst.flag_DONE, inst.flag_OK, inst.flag_POSITION, inst.flag_OTHER, inst.flag_NOTOK]
    assert all(isinstance(q, queue.Queue) and q.maxsize == 1 and q.empty() for q in flags)
    assert len({id(q) for q in flags}) == 5
    assert inst.flag_OK is not Instrument().flag_OK
    assert inst.instrument_number == 0
    assert inst.my_group is inst._last_bad_reply is inst.firmware_version is None
    assert not hasattr(inst, "name")


@pytest.mark.parametrize("args, kwargs, message", [
    ((1,), {}, "Instrument.__init__() takes 1 positional argument but 2 were given"),
    ((1, 2), {}, "Instrument.__init__() takes 1 positional argument but 3 were given"),
    ((), {"number": 1}, "Instrument.__init__() got an unexpected keyword argument 'number'"),
    ((1,), {"number": 1}, "Instrument.__init__() got an unexpected keyword argument 'number'"),
])
def test_init_takes_no_arguments(args, kwargs, message):
    with pytest.raises(TypeError) as excinfo:
        Instrument(*args, **kwargs)
    assert str(excinfo.value) == message


def test_python_subclass_runs_the_base_initialiser():
    class Driver(Instrument):
        def __init__(self, number=0):
            super().__init__()
            self.instrument_number = number

    d = Driver(4)
    assert d.instrument_number == 4 and d.flag_NOTOK.maxsize == 1


# --- send_command --------------------------------------------------------------------------


def test_send_command_frames_each_gcode_in_order(instrument, fake_link):
    assert instrument.send_command("G4 X", "G0 X30 W1") is None
    assert fake_link.sent() == ["<I1 G4 X>", "<I1 G0 X30 W1>"]
    instrument.instrument_number = 2
    instrument.send_command("M115")
    assert fake_link.sent() == ["<I3 M115>"]


@pytest.mark.parametrize("gcode, framed", [
    (12, "<I1 12>"),                        # text form of a non-string
    ("  G4 X\r", "<I1   G4 X\r>"),          # neither trimmed nor escaped
    ("", "<I1 >"),
    ("G1 V5 \u00b5L", "<I1 G1 V5 \u00b5L>"),
    ("\ud800", "<I1 \ud800>"),              # a lone surrogate passes as the interpreter has it
])
def test_envelope_takes_the_gcode_text_unchanged(instrument, fake_link, gcode, framed):
    instrument.send_command(gcode)
    assert fake_link.sent() == [framed]


@pytest.mark.parametrize("number, address", [(True, "2"), (2 ** 70, str(2 ** 70 + 1)), (1.0, "2.0")])
def test_envelope_address_is_number_plus_one_in_text_form(instrument, fake_link, number, address):
    instrument.instrument_number = number
    instrument.send_command("M115")
    assert fake_link.sent() == [f"<I{address} M115>"]


def test_send_command_clears_four_flags_but_never_the_fault(instrument, fake_link):
    for name in ("flag_OK", "flag_DONE", "flag_POSITION", "flag_OTHER"):
        getattr(instrument, name).put("stale")
    instrument.send_command()
    assert fake_link.sent() == []
    assert all(getattr(instrument, n).empty()
               for n in ("flag_OK", "flag_DONE", "flag_POSITION", "flag_OTHER"))
    instrument.flag_NOTOK.put("NOTOK")
    instrument._clear_flags()
    assert instrument.has_fault


def test_clearing_wakes_a_producer_blocked_on_a_full_flag(instrument):
    instrument.flag_OK.put("old")
    producer = threading.Thread(target=instrument.flag_OK.put, args=("new",))
    producer.start()
    instrument._clear_flags()
    producer.join(timeout=30)
    assert not producer.is_alive()
    assert instrument.flag_OK.get_nowait() == "new"


def test_pending_fault_stops_the_command_once(instrument, fake_link):
    instrument.flag_OK.put("stale")
    instrument.flag_NOTOK.put("NOTOK")
    with pytest.raises(ZelvoHardwareError) as excinfo:
        instrument.send_command("G4 X")
    assert str(excinfo.value) == FAULT_PREVIOUS
    assert fake_link.sent() == [] and not instrument.flag_OK.empty()  # nothing cleared
    instrument.send_command("G4 X")
    assert fake_link.sent() == ["<I1 G4 X>"]


def test_keyword_argument_is_refused_before_anything(instrument, fake_link):
    instrument.flag_NOTOK.put("NOTOK")
    with pytest.raises(TypeError) as excinfo:
        instrument.send_command("G4 X", wait=True)
    assert str(excinfo.value) == "Instrument.send_command() got an unexpected keyword argument 'wait'"
    assert fake_link.sent() == [] and instrument.has_fault


def test_instrument_outside_a_group_fails_before_clearing(instrument):
    instrument.my_group = None
    instrument.flag_OK.put("stale")
    with pytest.raises(AttributeError):
        instrument.send_command("G4 X")
    assert not instrument.flag_OK.empty()


def test_group_without_link_clears_then_fails_on_the_put(instrument, fake_group):
    fake_group.linkhub = None
    instrument.flag_OK.put("stale")
    instrument.send_command()  # nothing to put: no error
    instrument.flag_OK.put("stale")
    with pytest.raises(AttributeError):
        instrument.send_command("G4 X")
    assert instrument.flag_OK.empty()


def test_a_failing_put_keeps_the_earlier_envelopes(instrument, fake_link):
    class OneSlot(queue.Queue):
        def put(self, item, block=True, timeout=None):
            if self.qsize():
                raise RuntimeError("full")
            super().put(item)

    fake_link.zelvo_write_queue = OneSlot()
    with pytest.raises(RuntimeError):
        instrument.send_command("G4 X", "G0 X1")
    assert fake_link.sent() == ["<I1 G4 X>"]


def test_send_command_uses_the_instance_hooks(instrument, fake_link):
    calls = []
    instrument._raise_if_notok = lambda what: calls.append(("fault", what))
    instrument._await_read_queue_drain = lambda: calls.append(("drain",))
    instrument._clear_flags = lambda: calls.append(("clear",))
    instrument.send_command("M115")
    assert calls == [("fault", "a previous operation"), ("drain",), ("clear",)]
    assert fake_link.sent() == ["<I1 M115>"]


# --- draining the incoming queue -------------------------------------------------------------


def test_drain_returns_at_once_on_an_empty_queue_or_without_one(instrument, fake_link):
    start = time.monotonic()
    instrument._await_read_queue_drain(30.0)
    del fake_link.zelvo_read_queue
    instrument._await_read_queue_drain(30.0)
    assert time.monotonic() - start < 10


@pytest.mark.parametrize("timeout", [0, -1.0, math.nan])
def test_drain_without_time_left_does_not_wait(instrument, fake_link, timeout):
    fake_link.zelvo_read_queue.put("I1 OK")
    start = time.monotonic()
    instrument._await_read_queue_drain(timeout)
    assert time.monotonic() - start < 10
    assert fake_link.zelvo_read_queue.qsize() == 1


def test_drain_gives_up_after_its_timeout_without_taking_the_line(instrument, fake_link):
    fake_link.zelvo_read_queue.put("I2 OK")
    start = time.monotonic()
    instrument._await_read_queue_drain(0.05)
    assert 0.05 <= time.monotonic() - start < 10
    assert fake_link.zelvo_read_queue.get_nowait() == "I2 OK"


def test_drain_ends_when_the_distributor_routes_the_line(instrument, fake_link):
    fake_link.zelvo_read_queue.put("I2 OK")
    router = threading.Timer(0.05, fake_link.zelvo_read_queue.get)
    router.start()
    start = time.monotonic()
    instrument._await_read_queue_drain(60.0)
    assert time.monotonic() - start < 30
    router.join()


@pytest.mark.parametrize("timeout", [None, "0.1", 1j])
def test_drain_timeout_must_be_a_real_number(instrument, timeout):
    instrument.my_group = None  # the type error comes before the link is read
    with pytest.raises(TypeError):
        instrument._await_read_queue_drain(timeout)


# --- hardware faults -----------------------------------------------------------------------


def test_check_fault_reports_a_pending_fault_once(instrument):
    assert instrument.check_fault() is None and instrument._raise_if_notok() is None
    assert instrument.has_fault is False
    instrument.name = "Pump A"
    instrument.flag_NOTOK.put("NOTOK")
    assert [instrument.has_fault for _ in range(3)] == [True, True, True]
    with pytest.raises(ZelvoHardwareError) as excinfo:
        instrument.check_fault()
    assert str(excinfo.value) == ("Pump A: hardware fault during a previous operation \u2014 "
                                  "stepper/TMC5160 reported NOTOK ('NOTOK').")
    assert excinfo.value.__cause__ is None
    assert instrument.has_fault is False and instrument.check_fault() is None


@pytest.mark.parametrize("entry, shown", [
    ("  NOTOK M102\r", "'NOTOK M102'"),
    ("\t\x1c it's \u00b5 \u2003", "\"it's \u00b5\""),  # the interpreter's strip and repr
    (102, "'102'"),
])
def test_fault_entry_is_shown_stripped_in_literal_form(instrument, entry, shown):
    instrument.flag_NOTOK.put(entry)
    with pytest.raises(ZelvoHardwareError) as excinfo:
        instrument._raise_if_notok("motion")
    assert str(excinfo.value) == (
        f"P1: hardware fault during motion \u2014 stepper/TMC5160 reported NOTOK ({shown}).")


@pytest.mark.parametrize("what", [None, b"motion", type("Text", (str,), {})("motion")])
def test_raise_if_notok_wants_exactly_a_str(instrument, what):
    instrument.flag_NOTOK.put("NOTOK")
    with pytest.raises(TypeError):
        instrument._raise_if_notok(what)
    assert instrument.has_fault


def test_has_fault_is_read_only(instrument):
    with pytest.raises(AttributeError):
        instrument.has_fault = True


def test_two_faults_before_a_report_give_one_error_for_the_newer(instrument):
    instrument.flag_NOTOK.put("NOTOK old")
    # The distributor replaces an unread fault by the newer one.
    instrument.flag_NOTOK.get_nowait()
    instrument.flag_NOTOK.put("NOTOK new")
    with pytest.raises(ZelvoHardwareError, match="'NOTOK new'"):
        instrument.check_fault()
    assert instrument.check_fault() is None


def test_docstrings_and_signatures():
    import inspect

    assert Instrument.__doc__.startswith("Base class of all instruments of the family")
    assert inspect.signature(Instrument._wait_for_ok).parameters["what"].default == "command"
    assert inspect.signature(devicecore._leadership_fault).parameters["code"].default is None
    assert Instrument.stop.__doc__.startswith("Stop the instrument without resetting its position.")
    assert devicecore.__doc__.startswith("The instrument core: Instrument, the base class")


def test_stub_declares_what_the_module_offers():
    import ast
    import pathlib

    stub = ast.parse(pathlib.Path(devicecore.__file__).with_name("devicecore.pyi").read_text())
    top, members, methods = set(), set(), set()
    for node in stub.body:
        if isinstance(node, ast.ImportFrom) and node.module == "exceptions":
            top.update(alias.asname for alias in node.names)
        elif isinstance(node, ast.AnnAssign):
            top.add(node.target.id)
        elif isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            top.add(node.name)
        if isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    members.add(item.name)
                    methods.add(item.name)
                elif isinstance(item, ast.AnnAssign):
                    members.add(item.target.id)
    offered = {name for name in vars(devicecore) if not name.startswith("__")}
    assert top == offered
    in_class = {name for name in vars(Instrument) if not name.startswith("__") or name == "__init__"}
    in_class.discard("_pybind11_conduit_v1_")
    assert in_class <= members and methods <= in_class
