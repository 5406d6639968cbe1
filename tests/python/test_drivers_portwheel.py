"""The rotary selector valve: homing, port selection, position reading and time estimates,
command by command against scripted replies."""
import inspect
import os
import random
import re
import signal
import threading

import pytest

from support.replies import responder  # noqa: F401  (fixture)
from zelvokit.exceptions import (
    ZelvoCommandRejectedError,
    ZelvoConnectionError,
    ZelvoHardwareError,
    ZelvoPositionUnknownError,
    ZelvoTimeoutError,
    ZelvoValueError,
)
from zelvokit.instruments.portwheel import ZelvoPortwheel032, ZelvoPortwheel096

OK = ("flag_OK", "OK\r")
DONE = ("flag_DONE", "DONE")
NAME = "Zelvo Portwheel 0.032"
SHORT = 0.2  # acknowledgement, completion and position timeouts for the silent cases


@pytest.fixture
def valve(fake_group):
    """The 0.032 valve at position 2 of the group, so every envelope carries the address 3."""
    v = ZelvoPortwheel032(2, fake_group)
    v.OK_TIMEOUT = v.DONE_TIMEOUT = SHORT
    return v


# A call, the replies to each command it sends, the commands, its result and the tracked port
# afterwards (the valve starts believed at port 4).
MOVES = {
    "home": (lambda v: v.home(), [(OK, DONE)], ["G10 X W1"], True, 1),
    "home-no-wait": (lambda v: v.home(wait=False), [(OK,)], ["G10 X W0"], True, None),
    "home-wait-none": (lambda v: v.home(None), [(OK,)], ["G10 X W0"], True, None),
    "port-1-homes": (lambda v: v.select_port(1), [(OK, DONE)], ["G10 X W1"], None, 1),
    "port-1-no-wait": (lambda v: v.select_port(1, wait=0), [(OK,)], ["G10 X W0"], None, None),
    "half-turn": (lambda v: v.select_port(7), [(OK, DONE)], ["G0 X0.5 W1"], None, 7),
    "port-6-unrounded": (lambda v: v.select_port(port_number=6), [(OK, DONE)],
                         ["G0 X0.41666666666666663 W1"], None, 6),
    "last-port-no-wait": (lambda v: v.select_port(12, wait=False), [(OK,)],
                          ["G0 X0.9166666666666666 W0"], None, None),
    "fraction-truncated": (lambda v: v.select_port(2.9), [(OK, DONE)],
                           ["G0 X0.08333333333333333 W1"], None, 2),
    "same-port-again": (lambda v: v.select_port(4), [(OK, DONE)], ["G0 X0.25 W1"], None, 4),
    "resume": (lambda v: v.resume(), [(OK,)], ["G5 X0"], None, 4),
}


@pytest.mark.parametrize("call, replies, commands, result, port", MOVES.values(), ids=MOVES.keys())
def test_moves_send_their_commands_and_track_the_port(valve, responder, call, replies, commands,
                                                      result, port):
    valve._current_port = 4
    firmware = responder(valve)
    for reply in replies:
        firmware.answer(*reply)
    assert call(valve) is result
    assert firmware.sent() == [f"<I3 {c}>" for c in commands]
    assert valve._current_port == port and type(valve._current_port) in (int, type(None))


def test_port_one_goes_through_the_valves_own_home(fake_group):
    calls = []

    class Valve(ZelvoPortwheel096):
        def home(self, wait=True):
            calls.append(wait)
            return "ignored"

    valve = Valve(0, fake_group)
    assert valve.select_port(1, wait=[]) is None and valve.select_port(1.5) is None
    assert calls == [False, True]


def test_constants_and_axis_are_read_through_the_object(valve, responder):
    valve.NUM_PORTS, valve.PORT_INCREMENT, valve.primary_axis = 16, 1 / 16, "A"
    firmware = responder(valve).answer(OK, DONE)
    valve.select_port(16)
    assert firmware.sent() == ["<I3 G0 A0.9375 W1>"]


@pytest.mark.parametrize("port", [13, 0, -1, 2**70])
def test_port_outside_the_range_is_refused_before_sending(valve, responder, port):
    valve._current_port = 4
    firmware = responder(valve)
    with pytest.raises(ZelvoValueError) as info:
        valve.select_port(port)
    assert str(info.value) == f"{NAME} port number must be between 1 and 12 (got {port})."
    assert firmware.sent() == [] and valve._current_port == 4


@pytest.mark.parametrize("call", [
    lambda v: v.select_port("3"),
    lambda v: v.select_port(None),
    lambda v: v.select_port(),
    lambda v: v.estimate_run_time("6"),
    lambda v: v.home(True, 1),
], ids=["text-port", "none-port", "missing-port", "text-estimate", "extra-argument"])
def test_wrong_argument_types_raise_type_error_before_sending(valve, responder, call):
    valve._current_port = 4
    firmware = responder(valve)
    with pytest.raises(TypeError):
        call(valve)
    assert firmware.sent() == [] and valve._current_port == 4


# Failures of a move: the replies, the error, the text it must contain. The tracked port is
# cleared before sending, so each leaves it unknown.
FAILURES = {
    "move-unhomed": (lambda v: v.select_port(5), [("flag_OK", "BAD 0x210")],
                     ZelvoPositionUnknownError,
                     f"{NAME}: position is not established \u2014 home the valve before moving "
                     "(firmware refused the move with 0x210)."),
    "home-unhomed": (lambda v: v.home(), [("flag_OK", "BAD 0x210")], ZelvoCommandRejectedError,
                     f"{NAME}: firmware rejected command with error 0x210."),
    "move-refused": (lambda v: v.select_port(5), [("flag_OK", "BAD 0x204")],
                     ZelvoCommandRejectedError, "firmware rejected command with error 0x204."),
    "leadership": (lambda v: v.select_port(5), [("flag_OK", "BAD 0x10A")], ZelvoConnectionError,
                   "move the USB cable"),
    "silent": (lambda v: v.select_port(5), [], ZelvoTimeoutError,
               f"{NAME}: no reply to command within 0.2s."),
    "no-done": (lambda v: v.select_port(5), [OK], ZelvoTimeoutError, "no DONE within 0.2s"),
    "fault-while-moving": (lambda v: v.home(), [OK, ("flag_NOTOK", "NOTOK M102")],
                           ZelvoHardwareError, f"{NAME}: hardware fault during"),
}


@pytest.mark.parametrize("call, replies, error, text", FAILURES.values(), ids=FAILURES.keys())
def test_failed_moves_leave_the_port_unknown(valve, responder, call, replies, error, text):
    valve._current_port = 4
    responder(valve).answer(*replies)
    with pytest.raises(error) as info:
        call(valve)
    assert text in str(info.value)
    assert valve._current_port is None


def test_unhomed_move_is_chained_to_the_refusal(valve, responder):
    responder(valve).answer(("flag_OK", "BAD 0x210"))
    with pytest.raises(ZelvoPositionUnknownError) as info:
        valve.select_port(9)
    cause = info.value.__cause__
    assert isinstance(cause, ZelvoCommandRejectedError)
    assert (cause.code, cause.reply) == ("0x210", "BAD 0x210")


def test_pending_fault_raises_before_sending_with_the_port_already_cleared(valve, responder):
    valve._current_port = 4
    valve.flag_NOTOK.put("NOTOK")
    firmware = responder(valve)
    with pytest.raises(ZelvoHardwareError, match="during a previous operation"):
        valve.select_port(3)
    assert firmware.sent() == [] and valve._current_port is None


def test_lost_link_during_a_move(valve, fake_link, responder):
    valve.DONE_TIMEOUT = 60.0
    responder(valve).answer(OK).on("<I3 G0 X0.5 W1>", fake_link.die)
    with pytest.raises(ZelvoConnectionError, match="serial connection was lost"):
        valve.select_port(7)
    assert valve._current_port is None


def test_interrupt_during_a_move_stops_the_valve_and_propagates(valve, fake_link, responder):
    valve.OK_TIMEOUT, valve.DONE_TIMEOUT = 60.0, 60.0
    firmware = responder(valve).answer(OK).answer(OK)

    def press_ctrl_c():
        fake_link.polling(passes=3)
        os.kill(os.getpid(), signal.SIGINT)

    presser = threading.Thread(target=press_ctrl_c)
    presser.start()
    with pytest.raises(KeyboardInterrupt):
        valve.select_port(7)
    presser.join()
    assert firmware.sent() == ["<I3 G0 X0.5 W1>", "<I3 G3 X0>"]
    assert valve._current_port is None


# The inherited verbs with this valve's stop and reset.
ABORTS = {
    "stop-and-retire": ([(OK,)], ["G6 X"], 4),
    "no-G6-falls-back": ([(("flag_OK", "BAD 0x101"),), (OK,), (OK,)], ["G6 X", "G3 X0", "G4 X"],
                         None),
}


@pytest.mark.parametrize("replies, commands, port", ABORTS.values(), ids=ABORTS.keys())
def test_abort(valve, responder, replies, commands, port):
    valve._current_port = 4
    firmware = responder(valve)
    for reply in replies:
        firmware.answer(*reply)
    valve.abort()
    assert firmware.sent() == [f"<I3 {c}>" for c in commands]
    assert valve._current_port == port


def test_homed_state_is_queried_on_the_valve_axis(valve, responder):
    firmware = responder(valve).answer(("flag_OTHER", "X HOMED:1\r"))
    assert valve.homed_axes() == {"X": True}
    assert firmware.sent() == ["<I3 M304 X>"]


# ---------------------------------------------------------------------------------------------
# Position reading.

# A position line and the port it reads.
READINGS = {
    "just-below-five-steps": ("POS X0.41666 $$$", 6),
    "tie-4.5-to-even": ("POS X0.375 $$$", 5),
    "tie-1.5-to-even": ("POS X0.125 $$$", 3),
    "full-turn-wraps": ("POS X1.0 $$$", 1),
    "small-negative": ("POS X-0.04 $$$", 1),
    "blank-before-number": ("POS X 0.5 $$$", 7),
    "bare-point-and-return": ("POS X.5 $$$\r", 7),
    "no-exponent": ("POS X1e-1 $$$", 1),
    "first-value-counts": ("POS X $$$ X0.25 X0.5", 4),
    "non-ascii-digits": ("POS X\u0660.\u0665 $$$", 7),
    "non-ascii-elsewhere": ("POS\u00a0X0.5 $$$ \u00b5", 7),
}


@pytest.mark.parametrize("line, port", READINGS.values(), ids=READINGS.keys())
def test_check_position_reads_the_port_and_tracks_it(valve, responder, line, port):
    firmware = responder(valve).answer(("flag_POSITION", line))
    assert valve.check_position() == port
    assert valve._current_port == port and type(valve._current_port) is int
    assert firmware.sent() == ["<I3 M300 X>"]


# Replies that give no port; the tracked port keeps its value.
BAD_READINGS = {
    "minus-one-step": ("POS X-0.05 $$$", ZelvoValueError,
                       f"{NAME}: position reply 'POS X-0.05 $$$' is outside one rotation \u2014 "
                       "not a valid port reading."),
    "thirteen-steps": ("POS X1.05 $$$\r", ZelvoValueError,
                       f"{NAME}: position reply 'POS X1.05 $$$\\r' is outside one rotation "
                       "\u2014 not a valid port reading."),
    "other-axis": ("POS Y0.5 $$$", ZelvoValueError,
                   f"{NAME}: malformed position reply: 'POS Y0.5 $$$'"),
    "non-ascii-no-value": ("POS X\u00e9 $$$", ZelvoValueError,
                           f"{NAME}: malformed position reply: 'POS X\u00e9 $$$'"),
    "beyond-double-range": ("POS X" + "9" * 400 + " $$$", OverflowError,
                            "cannot convert float infinity to integer"),
}


@pytest.mark.parametrize("line, error, message", BAD_READINGS.values(), ids=BAD_READINGS.keys())
def test_unusable_position_reply(valve, responder, line, error, message):
    valve._current_port = 4
    responder(valve).answer(("flag_POSITION", line))
    with pytest.raises(error) as info:
        valve.check_position()
    assert str(info.value) == message and type(info.value) is error
    assert valve._current_port == 4


def test_refused_position_query_ends_in_the_timeout(valve, responder):
    valve._current_port = 4
    responder(valve).answer(("flag_OK", "BAD 0x204"))
    with pytest.raises(ZelvoTimeoutError, match=r"no position reply within 0\.2s"):
        valve.check_position()
    assert valve._current_port == 4


def reference_port(line):
    """The reading as the interpreter's own pattern, float() and round() give it."""
    found = re.search(r"X\s*([-+]?(?:\d+\.?\d*|\.\d+))", line)
    if not found:
        return "malformed"
    steps = round(float(found.group(1)) / (1 / 12))
    return "outside" if steps < 0 or steps > 12 else steps % 12 + 1


def test_position_grammar_agrees_with_the_interpreter(fake_group):
    lines = []

    class Valve(ZelvoPortwheel032):
        def send_command(self, *gcodes):
            pass

        def _wait_for_position(self, timeout=None):
            return lines[-1]

    valve = Valve(0, fake_group)
    rng = random.Random(20261214)
    alphabet = "X" * 4 + "Y.+-" + "0123456789" * 2 + " \t\x0be$"
    for _ in range(3000):
        lines.append("".join(rng.choice(alphabet) for _ in range(rng.randint(0, 12))))
        expected = reference_port(lines[-1])
        try:
            got = valve.check_position()
        except ZelvoValueError as e:
            got = "malformed" if "malformed" in str(e) else "outside"
        assert got == expected, repr(lines[-1])


# ---------------------------------------------------------------------------------------------
# Time estimates: no traffic, so the valves here belong to no group at all.

ESTIMATES = {
    "unknown-port-default-target": (None, {}, 0.0),
    "port-1-to-12": (1, {"port_number": 12}, 1.375),
    "unknown-port-to-1": (None, {"port_number": 1}, 0.6249999999999999),
    "beyond-the-range": (1, {"port_number": 40, "wait": False}, 4.875),
    "truncated-target": (None, {"port_number": 2.9, "wait": None}, 0.5),
}


@pytest.mark.parametrize("port, kwargs, seconds", ESTIMATES.values(), ids=ESTIMATES.keys())
def test_run_time_estimate(port, kwargs, seconds):
    valve = ZelvoPortwheel032()
    valve._current_port = port
    assert valve.estimate_run_time(**kwargs) == seconds
    assert valve.estimated_run_time == seconds and valve._current_port == port


@pytest.mark.parametrize("port", [None, 1, 12])
def test_home_estimate_never_below_the_floor(port):
    valve = ZelvoPortwheel032()
    valve._current_port = port
    assert valve.estimate_home_time(wait=False) == 6.0 and valve.estimated_home_time == 6.0


def test_home_estimate_above_a_lowered_floor():
    valve = ZelvoPortwheel032()
    valve.HOME_TIME_FLOOR_S, valve._current_port = 0.5, 12
    assert valve.estimate_home_time() == 1.375
    valve._current_port = 1
    assert valve.estimate_home_time() == 0.5


def test_zero_speed_is_refused_and_nothing_is_stored():
    valve = ZelvoPortwheel032()
    valve.RUN_SPEED_RPM = 0
    for estimate in (valve.estimate_run_time, valve.estimate_home_time):
        with pytest.raises(ZelvoValueError) as info:
            estimate()
        assert str(info.value) == f"Speed of {NAME} set to 0."
    assert valve.estimated_run_time == 0.0 and not hasattr(valve, "estimated_home_time")


@pytest.mark.parametrize("method, expected", [
    ("home", "(wait=True)"),
    ("select_port", "(port_number, wait=True)"),
    ("check_position", "()"),
    ("estimate_run_time", "(port_number=6, wait=True)"),
    ("estimate_home_time", "(wait=True)"),
])
def test_signatures_list_every_parameter(method, expected):
    assert str(inspect.signature(getattr(ZelvoPortwheel032(), method))) == expected
