"""The syringe pump's valve path, time estimates, verbs and position queries, command by command
against scripted replies."""
import time

import pytest

from support.replies import OK, bad, responder  # noqa: F401  (fixture)
from zelvokit.exceptions import (
    ZelvoCommandRejectedError,
    ZelvoHardwareError,
    ZelvoPositionUnknownError,
    ZelvoTimeoutError,
    ZelvoValueError,
)
from zelvokit.instruments.plungerdrive import ZelvoPlungerdrive

SHORT = 0.2  # acknowledgement timeout for the silent cases, instead of 3.0 s


def pos(line):
    return ("flag_POSITION", line)


@pytest.fixture
def pump(fake_group, responder):
    """A 5 mL pump at address 3 and the firmware that answers it."""
    p = ZelvoPlungerdrive(2, 5000.0, fake_group)
    return p, responder(p)


def wire(*commands):
    return [f"<I3 {c}>" for c in commands]


# ---------------------------------------------------------------------------------------------
# Valve path.


def test_selection_is_sent_only_when_it_changes(pump):
    p, fw = pump
    fw.answer(OK).answer(OK).answer(OK)
    p._select_valve(0)
    assert p._previous_valve == 0
    p._select_valve(0)
    p.select_piston_valves(valve=1)
    assert p._previous_valve == 1
    p._deactivate_valve()  # valves off keeps the selection
    p._select_valve(1)
    assert fw.sent() == wire("G31 X1 Y0", "G31 X0 Y1", "G33 0")
    assert p._previous_valve == 1


# What a caller may pass as the valve, and the valve it selects.
VALVES = [
    ("1", 1), (" 1 ", 1), (1.0, 1), (1.9, 1), (True, 1), (b"1", 1), (1, 1),
    (2, 0), (-1, 0), (0.5, 0), ("abc", 0), ("1.0", 0), ("Y", 0), (None, 0), ([1], 0),
    (2**70, 0), (False, 0),
]


@pytest.mark.parametrize("valve, selected", VALVES, ids=[repr(v) for v, _ in VALVES])
def test_valve_argument_falls_back_to_the_priming_valve(pump, valve, selected):
    p, fw = pump
    fw.answer(OK)
    p._select_valve(valve)
    assert fw.sent() == wire(f"G31 X{1 - selected} Y{selected}")
    assert p._previous_valve == selected
    # With that valve selected, the same value sends nothing more.
    p._select_valve(valve)
    assert len(fw.sent()) == 1


def test_unconvertible_overflow_propagates_and_sends_nothing(pump):
    p, fw = pump
    with pytest.raises(OverflowError):
        p._select_valve(float("inf"))
    assert fw.sent() == [] and p._previous_valve == 9


def interrupt(*args, **kwargs):
    raise KeyboardInterrupt


@pytest.mark.parametrize("failure, error", [
    (lambda p, fw: fw.answer(bad("0x301")), ZelvoCommandRejectedError),
    (lambda p, fw: (setattr(p, "OK_TIMEOUT", SHORT), fw.answer()), ZelvoTimeoutError),
    (lambda p, fw: fw.answer(("flag_NOTOK", "NOTOK")), ZelvoHardwareError),
    (lambda p, fw: setattr(p, "_require_ok", interrupt), KeyboardInterrupt),
], ids=["refused", "silent", "fault", "interrupt"])
def test_unacknowledged_selection_forgets_the_valve(pump, failure, error):
    p, fw = pump
    p._previous_valve = 1
    failure(p, fw)
    with pytest.raises(error):
        p._select_valve(0)
    assert p._previous_valve == 9
    assert fw.sent() == wire("G31 X1 Y0")


def test_selection_not_sent_keeps_the_valve(pump):
    p, fw = pump
    p._previous_valve = 1
    p.flag_NOTOK.put("NOTOK")
    with pytest.raises(ZelvoHardwareError):
        p._select_valve(0)
    assert p._previous_valve == 1 and fw.sent() == []


def test_activation_and_its_refusal_leave_the_selection(pump):
    p, fw = pump
    p._previous_valve = 1
    fw.answer(OK).answer(bad("0x302"))
    assert p.turn_on_piston_valves() is None
    with pytest.raises(ZelvoCommandRejectedError) as info:
        p._activate_valve()
    assert info.value.code == "0x302" and p._previous_valve == 1
    assert fw.sent() == wire("G32 0", "G32 0")


def test_public_valve_names_are_the_operations_themselves():
    cls = ZelvoPlungerdrive
    assert cls.select_piston_valves is cls._select_valve
    assert cls.turn_on_piston_valves is cls._activate_valve
    assert cls.turn_off_piston_valves is cls._deactivate_valve

    class Quiet(cls):
        def _select_valve(self, valve):
            return "overridden"

    assert Quiet.select_piston_valves is cls._select_valve


# The valve-state reply: the first number's text as the reply holds it, else the whole reply.
VALVE_STATES = [
    ("POS 1 $$$", "1"),
    ("POS V-0.50 $$$\r", "-0.50"),
    ("POS +.5 2 $$$", "+.5"),
    ("POS none $$$", "POS none $$$"),
    ("POS \u00b5 3 $$$", "3"),               # non-ASCII text: the interpreter's pattern
    ("POS \u0663 $$$", "\u0663"),            # whose \d takes any decimal digit
]


@pytest.mark.parametrize("line, state", VALVE_STATES)
def test_valve_state_is_the_first_number_uninterpreted(pump, line, state):
    p, fw = pump
    fw.answer(pos(line))
    assert p.check_valve_states() == state
    assert fw.sent() == wire("M302")


def test_query_timeout_is_a_float_handed_to_the_wait(pump):
    p, fw = pump
    seen = []

    def wait(timeout):
        seen.append(timeout)
        return "POS X7 $$$"

    p._wait_for_position = wait
    assert p.check_valve_states(2) == "7" and p.check_position_ul(3) == 7.0
    assert seen == [2.0, 3.0] and all(type(t) is float for t in seen)


# ---------------------------------------------------------------------------------------------
# Queries that answer none instead of raising, and the errors they let through.

QUERIES = {
    "valve states": lambda p, t: p.check_valve_states(timeout=t),
    "position in ul": lambda p, t: p.check_position_ul(timeout=t),
}


@pytest.mark.parametrize("query", QUERIES.values(), ids=QUERIES.keys())
def test_query_silence_gives_none(pump, query):
    p, fw = pump
    fw.answer(("flag_OTHER", "POS 1 $$$"))  # a data line is not a position reply
    assert query(p, 0.05) is None


@pytest.mark.parametrize("query", QUERIES.values(), ids=QUERIES.keys())
@pytest.mark.parametrize("lose", ["die", "stop"])
def test_query_on_a_lost_or_stopped_link_gives_none_at_once(pump, fake_link, query, lose):
    p, fw = pump
    if lose == "die":
        fake_link.die()
    else:
        fake_link.thread_stop_event.set()
    started = time.monotonic()
    assert query(p, 60.0) is None
    assert time.monotonic() - started < 30.0


@pytest.mark.parametrize("query", QUERIES.values(), ids=QUERIES.keys())
def test_query_raises_a_fault_instead_of_none(pump, query):
    p, fw = pump
    p.flag_NOTOK.put("NOTOK")
    with pytest.raises(ZelvoHardwareError):
        query(p, 0.0)
    assert fw.sent() == []
    fw.answer(("flag_NOTOK", "NOTOK M102"))
    with pytest.raises(ZelvoHardwareError, match="during position query"):
        query(p, 30.0)


@pytest.mark.parametrize("query", QUERIES.values(), ids=QUERIES.keys())
@pytest.mark.parametrize("timeout", [None, "1.0"])
def test_query_timeout_must_be_a_number(pump, query, timeout):
    p, fw = pump
    with pytest.raises(TypeError):
        query(p, timeout)
    assert fw.sent() == []


@pytest.mark.parametrize("query", QUERIES.values(), ids=QUERIES.keys())
def test_query_needs_an_attached_group(query):
    with pytest.raises(AttributeError):
        query(ZelvoPlungerdrive(), 0.1)


# ---------------------------------------------------------------------------------------------
# Position queries.

POSITIONS = [
    ("POS X250.5 $$$", 250.5),
    ("POS X -12 $$$\r", -12.0),
    ("POS X.5 $$$", 0.5),
    ("POS X+3. $$$", 3.0),
    ("POS Y5 $$$", None),
    ("POS X $$$", None),
    ("POS X+-3 X7 X8 $$$", 7.0),
    ("POS 12 $$$", None),
    ("POS \u00b5 X\u0663 $$$", 3.0),   # non-ASCII: the interpreter's pattern and float()
]


@pytest.mark.parametrize("line, volume", POSITIONS)
def test_live_position_is_the_number_after_the_axis(pump, line, volume):
    p, fw = pump
    p._previous_volume = 100.0
    fw.answer(pos(line))
    assert p.check_position_ul() == volume
    assert fw.sent() == wire("M300 X") and p._previous_volume == 100.0


def test_live_position_uses_the_axis_letter_as_text(pump):
    p, fw = pump
    p.primary_axis = "."
    fw.answer(pos("POS X1 .+2 $$$"))
    assert p.check_position_ul() == 2.0
    assert fw.sent() == wire("M300 .")


@pytest.mark.parametrize("timeout", [0.0, -1])
def test_live_position_with_no_time_reads_nothing(pump, timeout):
    p, fw = pump
    fw.answer(pos("POS X1 $$$"))
    assert p.check_position_ul(timeout) is None


def test_position_line_is_returned_unparsed(pump):
    p, fw = pump
    fw.answer(("flag_POSITION", "POS X250.5 $$$\r"))
    assert p.check_position() == "POS X250.5 $$$\r"
    assert fw.sent() == wire("M300 X")
    with pytest.raises(TypeError):
        p.check_position(1)


# ---------------------------------------------------------------------------------------------
# resume.


def test_resume_continues_and_changes_no_state(pump):
    p, fw = pump
    p._previous_valve, p._previous_volume = 1, 250.0
    fw.answer(OK)
    assert p.resume() is None
    assert fw.sent() == wire("G5 X0")
    assert (p._previous_valve, p._previous_volume) == (1, 250.0)


def test_resume_refused_for_a_pump_not_homed(pump):
    p, fw = pump
    fw.answer(bad("0x210"))
    with pytest.raises(ZelvoPositionUnknownError) as info:
        p.resume()
    assert str(info.value) == (
        "Zelvo Piston 5 mL: position is not established \u2014 home the pump before moving "
        "(firmware refused the move with 0x210).")
    assert isinstance(info.value.__cause__, ZelvoCommandRejectedError)
    assert info.value.__cause__.code == "0x210"


@pytest.mark.parametrize("line, code", [("BAD 0x204", "0x204"), ("BAD", None)])
def test_resume_other_refusals_are_the_rejection(pump, line, code):
    p, fw = pump
    fw.answer(("flag_OK", line))
    with pytest.raises(ZelvoCommandRejectedError) as info:
        p.resume()
    assert info.value.code == code


def test_stop_on_an_unknown_position_leaves_it_unknown(pump):
    p, fw = pump
    p._previous_volume = None
    fw.answer(OK)
    p.pause()
    assert p._previous_volume is None and fw.sent() == wire("G3 X0")


def test_reset_forgets_the_valve_so_the_next_selection_is_sent(pump):
    p, fw = pump
    p._previous_valve = 0
    fw.answer(OK).answer(OK).answer(OK)
    p.reset()
    p._select_valve(0)
    assert fw.sent() == wire("G33 0", "G4 X", "G31 X1 Y0")


# ---------------------------------------------------------------------------------------------
# Time estimates: nothing sent, nothing read; the result is stored.


@pytest.fixture
def detached():
    """A 1 mL pump in no group: an estimate must not need a link."""
    return ZelvoPlungerdrive()


# tracker, call, expected seconds (1 mL pump)
ESTIMATES = [
    (200.0, lambda p: p.estimate_run_time(10000, 800.0), 3.6),
    (None, lambda p: p.estimate_run_time(10000, 800.0), 1.8),
    (0.0, lambda p: p.estimate_run_time(6000, 1000.0), 10.0),
    (450.0, lambda p: p.estimate_run_time(5000, 450.0), 0.0),
    (0.0, lambda p: p.estimate_run_time(-6000, 100.0), -1.0),
    (200.0, lambda p: p.estimate_aspirate_time(10000, 500.0), 3.0),
    (700.0, lambda p: p.estimate_dispense_time(5000, 250.0), 3.0),
    (900.0, lambda p: p.estimate_aspirate_time(speed=10000.0, volume=5000.0, wait=True), 30.0),
    (None, lambda p: p.estimate_dispense_time(6000, 100.0), 1.0),
    (0.0, lambda p: p.estimate_run_time(6000, 100.0, valve="7", wait=[1]), 1.0),
]


@pytest.mark.parametrize("tracker, call, seconds", ESTIMATES)
def test_move_estimate_is_stored_and_returned(detached, tracker, call, seconds):
    detached._previous_volume = tracker
    detached.flag_OK.put("OK")
    got = call(detached)
    assert got == pytest.approx(seconds) and type(got) is float
    assert detached.estimated_run_time == got
    assert detached._previous_volume == tracker and detached.flag_OK.qsize() == 1


def test_unknown_position_counts_as_mid_stroke(detached):
    assert detached._known_or_midpoint_volume() == 0.0
    detached._previous_volume = None
    assert detached._known_or_midpoint_volume() == 500.0


@pytest.mark.parametrize("call", [
    lambda p: p.estimate_run_time(0, 800.0),
    lambda p: p.estimate_run_time(-0.0, 800.0),
    lambda p: p.estimate_aspirate_time(0, 10.0),
    lambda p: p.estimate_dispense_time(False, 10.0),
])
def test_zero_speed_is_refused_and_stores_nothing(detached, call):
    detached.estimated_run_time = 7.5
    with pytest.raises(ZelvoValueError) as info:
        call(detached)
    assert str(info.value) == "Speed of Zelvo Piston 1 mL set to 0."
    assert info.value.__cause__ is None and detached.estimated_run_time == 7.5


@pytest.mark.parametrize("call", [
    lambda p: p.estimate_run_time("10000", 800.0),
    lambda p: p.estimate_run_time(10000, None),
    lambda p: p.estimate_aspirate_time(10000, "5"),
])
def test_estimate_arguments_must_be_numbers(detached, call):
    with pytest.raises(TypeError):
        call(detached)
    assert detached.estimated_run_time == 0.0


@pytest.mark.parametrize("volume", [100.0, 1000.0, 5000.0])
def test_homing_estimate_is_half_a_stroke_at_homing_speed(volume):
    p = ZelvoPlungerdrive(0, volume)
    p._previous_volume = None
    assert p.estimate_home_time() == 2.5 and p.estimate_home_time(wait=False) == 2.5
    assert p.estimated_home_time == 2.5 and p.estimated_run_time == 0.0


def test_homing_estimate_of_a_zero_stroke_is_refused():
    p = ZelvoPlungerdrive(0, 0.0)
    with pytest.raises(ZelvoValueError, match=r"^Homing speed of Zelvo Piston 1 mL is 0\.$"):
        p.estimate_home_time()
    assert p.estimated_home_time == 0.0


# ---------------------------------------------------------------------------------------------
# Keyword arguments: every parameter by its name, with its default.


@pytest.mark.parametrize("method, params", [
    ("home", "(wait=True)"),
    ("run", "(speed, target_volume, valve=0, wait=False)"),
    ("_send_move", "(speed, target_volume, wait, move_commanded=None)"),
    ("aspirate", "(speed, volume, valve=0, wait=False)"),
    ("dispense", "(speed, volume, valve=1, wait=False)"),
    ("check_position_ul", "(timeout=1.0)"),
    ("check_valve_states", "(timeout=1.0)"),
    ("_select_valve", "(valve)"),
    ("estimate_run_time", "(speed, target_volume, valve=0, wait=False)"),
    ("estimate_aspirate_time", "(speed, volume, wait=False)"),
    ("estimate_home_time", "(wait=True)"),
])
def test_signature_lists_every_parameter(method, params):
    import inspect

    assert str(inspect.signature(getattr(ZelvoPlungerdrive(), method))) == params


def test_stub_declares_every_operation_and_attribute():
    import ast
    import pathlib

    from zelvokit.instruments import plungerdrive

    stub = ast.parse(pathlib.Path(plungerdrive.__file__).with_name("plungerdrive.pyi").read_text())
    (cls,) = [n for n in stub.body if isinstance(n, ast.ClassDef)]
    declared = {item.name for item in cls.body if isinstance(item, ast.FunctionDef)}
    offered = {n for n in vars(ZelvoPlungerdrive) if not n.startswith("__")} | {"__init__"}
    offered -= {"_pybind11_conduit_v1_", "__new__"}
    attributes = {item.target.id for item in cls.body if isinstance(item, ast.AnnAssign)}
    assert declared == offered - attributes
    pump = ZelvoPlungerdrive()
    own = set(vars(pump)) - {"flag_DONE", "flag_OK", "flag_POSITION", "flag_OTHER", "flag_NOTOK",
                             "_last_bad_reply", "my_group", "instrument_number", "firmware_version"}
    assert own <= attributes


def test_module_offers_its_patterns_and_what_it_imports():
    import re

    from zelvokit.instruments import plungerdrive

    offered = {n for n in vars(plungerdrive) if not n.startswith("__")}
    assert offered == {"re", "Instrument", "ZelvoCommandRejectedError", "ZelvoConnectionError",
                       "ZelvoPositionUnknownError", "ZelvoTimeoutError", "ZelvoValueError",
                       "_POS_VALUE_TEMPLATE", "_FIRST_NUMBER_RE", "ZelvoPlungerdrive"}
    assert plungerdrive.re is re
    assert plungerdrive._FIRST_NUMBER_RE.flags == re.compile("").flags
