"""The syringe pump's moves and its position tracker, command by command against scripted
replies: home, the absolute run with its one valve-path retry, and the relative aspirate and
dispense."""
import os
import signal
import threading

import pytest

from support.replies import OK, bad, responder  # noqa: F401  (fixture)
from zelvokit.exceptions import (
    ZelvoCommandRejectedError,
    ZelvoConnectionError,
    ZelvoHardwareError,
    ZelvoPositionUnknownError,
    ZelvoTimeoutError,
    ZelvoValueError,
)
from zelvokit.instruments.plungerdrive import ZelvoPlungerdrive

DONE = ("flag_DONE", "DONE")
MU = "\u00b5"


class Pump(ZelvoPlungerdrive):
    """Records the completion timeout of each wait, and tells when a completion wait begins."""

    def __init__(self, *args):
        super().__init__(*args)
        self.done_timeouts = []
        self.waiting_for_done = threading.Event()

    def _wait_for_done(self, timeout=None):
        self.done_timeouts.append(timeout)
        self.waiting_for_done.set()
        return super()._wait_for_done(timeout)


@pytest.fixture
def pump5(fake_group, responder):
    """The 5 mL pump, third on its chain (address 3), and the firmware that answers it."""
    p = Pump(2, 5000.0, fake_group)
    return p, responder(p)


@pytest.fixture
def pump1(fake_group, responder):
    """The 1 mL pump at address 3 with its tracker at 250.0 and valve 0 selected."""
    p = Pump(2, 1000.0, fake_group)
    p._previous_volume, p._previous_valve = 250.0, 0
    return p, responder(p)


def wire(*commands):
    return [f"<I3 {c}>" for c in commands]


def acknowledge(fw, n):
    for _ in range(n):
        fw.answer(OK)


def test_worked_example_home_aspirate_then_refused_dispense(pump5):
    p, fw = pump5
    p._previous_volume = None
    fw.answer(OK, DONE)
    assert p.home() is True
    assert p._previous_volume == 0.0 and p.done_timeouts == [None]
    acknowledge(fw, 3)
    fw.answer(OK, DONE)
    assert p.aspirate(speed=2000, volume=3000.0, wait=True) is None
    assert fw.sent() == wire("G11 X W1", "G31 X1 Y0", "G32 0", "G2 X2000.0", "G7 X3000.0 W1")
    assert p.estimated_run_time == 90.0 and p.done_timeouts[1] == 142.5
    assert p.current_position == 3000.0 and type(p._previous_volume) is float
    with pytest.raises(ZelvoValueError) as info:
        p.dispense(speed=2000, volume=3500.0)
    assert str(info.value) == f"Dispense 3.5e+03 {MU}l would go below 0 (current position 3e+03 {MU}l)."
    assert len(fw.sent()) == 5 and p._previous_volume == 3000.0


def during_completion(action):
    """Set-up that runs action(p) as the completion wait begins, once the command has been
    acknowledged."""
    def setup(p, link):
        def wait(timeout=None):
            action(p)
            return ZelvoPlungerdrive._wait_for_done(p, timeout)
        p._wait_for_done = wait
    return setup


def interrupt(p):
    raise KeyboardInterrupt


# wait, replies to G11, set-up, error, tracker afterwards, whether G11 was queued. The tracker
# claims home only once the pump has taken the command (non-blocking) or finished (blocking);
# from the moment the command is handed to send_command, any failure makes it unknown.
HOMES = {
    "waits for the completion": (True, (OK, DONE), None, None, 0.0, True),
    "does not wait": (False, (OK,), None, None, 0.0, True),
    "refused": (True, (bad("0x204"),), None, ZelvoCommandRejectedError, None, True),
    "refused without waiting": (False, (bad("0x204"),), None, ZelvoCommandRejectedError, None, True),
    "silent": (False, (), lambda p, link: setattr(p, "OK_TIMEOUT", 0.2), ZelvoTimeoutError, None, True),
    "leadership refusal": (True, (bad("0x10A"),), None, ZelvoConnectionError, None, True),
    "lost link": (True, (), lambda p, link: link.die(), ZelvoConnectionError, None, True),
    "fault pending at the send": (True, (), lambda p, link: p.flag_NOTOK.put("NOTOK"),
                                  ZelvoHardwareError, None, False),
    "fault while homing": (True, (OK,), during_completion(lambda p: p.flag_NOTOK.put("NOTOK")),
                           ZelvoHardwareError, None, True),
    "late refusal": (True, (OK,), during_completion(lambda p: p.flag_OK.put("BAD 0x205")),
                     ZelvoCommandRejectedError, None, True),
    "interrupted while homing": (True, (OK,), during_completion(interrupt), KeyboardInterrupt, None,
                                 True),
}


@pytest.mark.parametrize("tracker", [750.0, None])
@pytest.mark.parametrize("wait, replies, setup, error, after, queued", HOMES.values(), ids=HOMES.keys())
def test_home_tracker(pump5, fake_link, tracker, wait, replies, setup, error, after, queued):
    p, fw = pump5
    p._previous_volume, p._previous_valve = tracker, 1
    if setup:
        setup(p, fake_link)
    fw.answer(*replies)
    if error is None:
        assert p.home(wait=wait) is True
    else:
        with pytest.raises(error):
            p.home(wait=wait)
    assert p._previous_volume == after and p._previous_valve == 9
    assert fw.sent() == (wire(f"G11 X W{int(wait)}") if queued else [])


def test_home_waits_the_plain_completion_timeout_and_then_knows_nothing(pump5):
    p, fw = pump5
    p.DONE_TIMEOUT = 0.2  # far below the homing estimate's sizing, which must not be used
    p.DONE_TIMEOUT_HEADROOM = 60.0
    fw.answer(OK)
    with pytest.raises(ZelvoTimeoutError, match=r"no DONE within 0\.2s"):
        p.home()
    assert p.done_timeouts == [None] and p._previous_volume is None


# replies to each command, error, commands, tracker and valve afterwards (tracker 250.0, valve
# 0 before): an acknowledged halt leaves the piston wherever it stopped.
ABORTS = {
    "stop-and-retire acknowledged": ([(OK,)], None, ["G6 X"], None, 0),
    "refused": ([(bad("0x204"),)], ZelvoCommandRejectedError, ["G6 X"], 250.0, 0),
    "silent": ([()], ZelvoTimeoutError, ["G6 X"], 250.0, 0),
    "unknown to the firmware": ([(bad("0x101"),), (OK,), (OK,), (OK,)], None,
                                ["G6 X", "G3 X0", "G33 0", "G4 X"], None, 9),
    "fallback stop refused": ([(bad("0x101"),), (bad("0x204"),)], ZelvoCommandRejectedError,
                              ["G6 X", "G3 X0"], 250.0, 0),
}


@pytest.mark.parametrize("replies, error, commands, tracker, valve", ABORTS.values(), ids=ABORTS.keys())
def test_abort_tracker(pump1, replies, error, commands, tracker, valve):
    p, fw = pump1
    p.OK_TIMEOUT = 0.2
    for reply in replies:
        fw.answer(*reply)
    if error is None:
        assert p.abort() is None
    else:
        with pytest.raises(error):
            p.abort()
    assert fw.sent() == wire(*commands)
    assert (p._previous_volume, p._previous_valve) == (tracker, valve)


# speed, target, message (1 mL pump: ceiling 40000, stroke 1000)
REFUSED_RUNS = [
    (40000.4, 500.0,
     f"Speed 40000 {MU}l/min exceeds Zelvo Piston 1 mL maximum of 40000 {MU}l/min."),
    (0, 500.0, f"Zelvo Piston 1 mL: speed must be positive (got 0 {MU}l/min)."),
    (-5, 500.0, f"Zelvo Piston 1 mL: speed must be positive (got -5 {MU}l/min)."),
    (100, -0.001,
     f"Zelvo Piston 1 mL: target volume -0.001 {MU}l is outside the pump's stroke [0, 1e+03] {MU}l."),
    (100, 1000.001,
     f"Zelvo Piston 1 mL: target volume 1e+03 {MU}l is outside the pump's stroke [0, 1e+03] {MU}l."),
]


@pytest.mark.parametrize("speed, target, message", REFUSED_RUNS)
def test_run_refuses_its_arguments_before_anything_is_sent(pump1, speed, target, message):
    p, fw = pump1
    with pytest.raises(ZelvoValueError) as info:
        p.run(speed, target)
    assert str(info.value) == message and info.value.__cause__ is None
    assert fw.sent() == [] and p._previous_volume == 250.0 and p.estimated_run_time == 0.0


# Each bound is read only when its test is reached: (attribute made unreadable as a number,
# call, message).
ORDERED_RUNS = {
    "speed before its ceiling": ("max_speed", lambda p: p.run(0, 10),
                                 f"Zelvo Piston 1 mL: speed must be positive (got 0 {MU}l/min)."),
    "finite speed before its ceiling": ("max_speed", lambda p: p.run(float("inf"), 10),
                                        "Zelvo Piston 1 mL: speed must be a finite number (got inf)."),
    "ceiling before the stroke": ("piston_volume", lambda p: p.run(40001, 10),
                                  f"Speed 40001 {MU}l/min exceeds Zelvo Piston 1 mL maximum of "
                                  f"40000 {MU}l/min."),
    "finite target before the stroke": ("piston_volume", lambda p: p.run(100, float("nan")),
                                        "Zelvo Piston 1 mL: target volume must be a finite number "
                                        "(got nan)."),
    "dispense never reads the stroke": ("piston_volume", lambda p: p.dispense(100, 300),
                                        f"Dispense 300 {MU}l would go below 0 (current position "
                                        f"250 {MU}l)."),
}


@pytest.mark.parametrize("attribute, call, message", ORDERED_RUNS.values(), ids=ORDERED_RUNS.keys())
def test_run_reads_its_bounds_only_where_it_tests_them(pump1, attribute, call, message):
    p, fw = pump1
    setattr(p, attribute, None)
    with pytest.raises(ZelvoValueError) as info:
        call(p)
    assert str(info.value) == message
    assert fw.sent() == [] and p._previous_volume == 250.0


# operation (given the value), argument named in the message. The pump has neither a speed
# ceiling nor a stroke end, so only the finiteness test stands in the way.
NON_FINITE = {
    "run speed": (lambda p, v: p.run(v, 500.0, wait=True), "speed"),
    "run target": (lambda p, v: p.run(100, v, wait=True), "target volume"),
    "aspirate volume": (lambda p, v: p.aspirate(100, v), "aspirate volume"),
    "dispense volume": (lambda p, v: p.dispense(100, v), "dispense volume"),
    "aspirate speed": (lambda p, v: p.aspirate(v, 10), "speed"),
    "dispense speed": (lambda p, v: p.dispense(v, 10), "speed"),
    "estimate speed": (lambda p, v: p.estimate_run_time(v, 500.0), "speed"),
    "estimate target": (lambda p, v: p.estimate_run_time(100, v), "target volume"),
    "aspirate estimate volume": (lambda p, v: p.estimate_aspirate_time(100, v), "volume"),
    "dispense estimate volume": (lambda p, v: p.estimate_dispense_time(100, v), "volume"),
    "aspirate estimate speed": (lambda p, v: p.estimate_aspirate_time(v, 10), "speed"),
}


@pytest.mark.parametrize("value", [float("nan"), float("inf"), float("-inf")], ids=str)
@pytest.mark.parametrize("call, argument", NON_FINITE.values(), ids=NON_FINITE.keys())
def test_non_finite_numbers_are_refused_before_anything_is_stored_or_sent(pump1, call, argument, value):
    p, fw = pump1
    p.max_speed = p.piston_volume = float("inf")
    before = dict(vars(p))
    with pytest.raises(ZelvoValueError) as info:
        call(p, value)
    assert str(info.value) == f"Zelvo Piston 1 mL: {argument} must be a finite number (got {value})."
    assert info.value.__cause__ is None
    assert vars(p) == before and fw.sent() == []


def test_a_relative_target_that_overflows_is_refused_before_anything_is_sent(pump1):
    # Finite arguments, but an unbounded stroke lets position + volume reach infinity, which the
    # move's own finiteness test then refuses rather than writing "G7 Xinf".
    p, fw = pump1
    p.piston_volume, p._previous_volume = float("inf"), 1e308
    with pytest.raises(ZelvoValueError) as info:
        p.aspirate(100, 1e308)
    assert str(info.value) == "Zelvo Piston 1 mL: target volume must be a finite number (got inf)."
    assert fw.sent() == [] and p._previous_volume == 1e308


@pytest.mark.parametrize("call", [
    lambda p: p.run("100", 500.0),
    lambda p: p.run(100, None),
    lambda p: p.aspirate(100, "5"),
    lambda p: p.dispense(None, 5),
])
def test_move_arguments_must_be_numbers(pump1, call):
    p, fw = pump1
    with pytest.raises(TypeError):
        call(p)
    assert fw.sent() == []


# target, valve, commands: each proceeds at the ceiling without waiting (1 mL pump, valve 0
# already selected)
EDGE_RUNS = [
    (0, 0, ["G32 0", "G2 X40000.0", "G7 X0.0 W0"]),
    (1000, 0, ["G32 0", "G2 X40000.0", "G7 X1000.0 W0"]),
    (0.00001, "1", ["G31 X0 Y1", "G32 0", "G2 X40000.0", "G7 X1e-05 W0"]),
]


@pytest.mark.parametrize("target, valve, commands", EDGE_RUNS)
def test_run_without_waiting_takes_the_target_at_once(pump1, target, valve, commands):
    p, fw = pump1
    acknowledge(fw, len(commands))
    assert p.run(40000, target, valve) is None
    assert fw.sent() == wire(*commands)
    assert p._previous_volume == target and type(p._previous_volume) is float
    assert p.done_timeouts == []


def test_run_makes_an_unknown_position_known(pump1):
    p, fw = pump1
    p._previous_volume = None
    acknowledge(fw, 2)
    fw.answer(OK, DONE)
    p.run(1000, 600.0, wait=True)
    assert p.current_position == 600.0
    assert p.estimated_run_time == pytest.approx(6.0)  # from mid-stroke: 100 ul at 1000 ul/min


@pytest.mark.parametrize("call, tracker, command", [
    (lambda p: p.aspirate(1000, 750.0, wait=True), 1000.0, "G7 X1000.0 W1"),
    (lambda p: p.dispense(1000, 250.0, valve=0, wait=True), 0.0, "G7 X0.0 W1"),
    (lambda p: p.dispense(1000, 0, valve=0, wait=True), 250.0, "G7 X250.0 W1"),
])
def test_relative_moves_reach_the_stroke_ends(pump1, call, tracker, command):
    p, fw = pump1
    acknowledge(fw, 2)
    fw.answer(OK, DONE)
    call(p)
    assert fw.sent()[-1] == f"<I3 {command}>" and p._previous_volume == tracker
    assert p.done_timeouts == [120.0]


def test_dispense_defaults_to_the_outlet_valve(pump1):
    p, fw = pump1
    acknowledge(fw, 4)
    p.dispense(500, 50.0)
    assert fw.sent() == wire("G31 X0 Y1", "G32 0", "G2 X500.0", "G7 X200.0 W0")


def test_relative_target_is_an_unreduced_sum(pump1):
    p, fw = pump1
    p._previous_volume = 0.1
    acknowledge(fw, 3)
    p.aspirate(100, 0.2)
    assert fw.sent()[-1] == "<I3 G7 X0.30000000000000004 W0>"


@pytest.mark.parametrize("call, message", [
    (lambda p: p.aspirate(100, -1),
     f"Zelvo Piston 1 mL: aspirate volume must not be negative (got -1 {MU}l); "
     "use dispense() to move the piston the other way."),
    (lambda p: p.dispense(100, -0.5),
     f"Zelvo Piston 1 mL: dispense volume must not be negative (got -0.5 {MU}l); "
     "use aspirate() to move the piston the other way."),
    (lambda p: p.aspirate(100, 750.001),
     f"Aspirate 750 {MU}l would exceed pump capacity (1e+03 {MU}l)."),
])
def test_relative_moves_refuse_their_volume(pump1, call, message):
    p, fw = pump1
    with pytest.raises(ZelvoValueError) as info:
        call(p)
    assert str(info.value) == message
    assert fw.sent() == [] and p._previous_volume == 250.0


def test_relative_moves_need_a_known_position(pump1):
    p, fw = pump1
    p._previous_volume = None
    with pytest.raises(ZelvoValueError, match="must not be negative"):
        p.aspirate(100, -1)  # the volume is tested first
    for move in (p.aspirate, p.dispense):
        with pytest.raises(ZelvoPositionUnknownError) as info:
            move(100, 1)
        assert str(info.value) == (
            "Zelvo Piston 1 mL: piston position is unknown (a prior move is still in flight, was "
            "stopped, or a non-blocking run()/home() has not been confirmed complete) \u2014 home() "
            "(wait=True) to re-establish a known position before using the relative API.")
        assert info.value.__cause__ is None
    assert fw.sent() == []


def test_current_position_is_a_read_only_float(pump1):
    p, _ = pump1
    p._previous_volume = 250
    assert p.current_position == 250.0 and type(p.current_position) is float
    p._previous_volume = None
    assert p.current_position is None
    with pytest.raises(AttributeError):
        p.current_position = 5.0


# ---------------------------------------------------------------------------------------------
# The valve-path retry.


def test_stroke_refused_for_the_valve_path_is_retried_once(pump1):
    p, fw = pump1
    acknowledge(fw, 2)
    fw.answer(bad("0x301"))
    acknowledge(fw, 3)
    fw.answer(OK, DONE)
    p.run(2000, 400.0, wait=True)
    assert fw.sent() == wire("G32 0", "G2 X2000.0", "G7 X400.0 W1",
                             "G31 X1 Y0", "G32 0", "G2 X2000.0", "G7 X400.0 W1")
    assert p._previous_volume == 400.0 and p._previous_valve == 0
    assert p.done_timeouts == [120.0]  # the estimate of the first attempt, 4.5 s


ATTEMPT = ["G32 0", "G2 X2000.0", "G7 X400.0 W0"]
RETRY = ["G31 X1 Y0"] + ATTEMPT

# One reply per command, the refusal raised, the one that earned the retry, the commands sent
# and the tracker afterwards.
FAILED_RETRIES = {
    "stroke refused twice": (
        [OK, OK, bad("0x301"), OK, OK, OK, bad("0x302")], "0x302", "0x301", ATTEMPT + RETRY, None),
    "speed refused, then refused otherwise": (
        [OK, bad("0x302"), OK, OK, bad("0x204")], "0x204", "0x302", ATTEMPT[:2] + RETRY[:3], 250.0),
}


@pytest.mark.parametrize("replies, code, first, commands, tracker", FAILED_RETRIES.values(),
                         ids=FAILED_RETRIES.keys())
def test_failed_retry_is_raised_after_the_first_refusal(pump1, replies, code, first, commands, tracker):
    p, fw = pump1
    for reply in replies:
        fw.answer(reply)
    with pytest.raises(ZelvoCommandRejectedError) as info:
        p.run(2000, 400.0)
    assert info.value.code == code and info.value.__context__.code == first
    assert fw.sent() == wire(*commands) and p._previous_volume == tracker


def test_home_required_refusal_of_the_retry_chains_back_to_the_first_refusal(pump1):
    # Raised while the first refusal was being handled: the end of the retry's chain of
    # exceptions leads back to it, as it would in code written with try/except.
    p, fw = pump1
    for reply in [OK, OK, bad("0x301"), OK, OK, OK, bad("0x210")]:
        fw.answer(reply)
    with pytest.raises(ZelvoPositionUnknownError) as info:
        p.run(2000, 400.0)
    refusal = info.value.__cause__
    assert refusal.code == "0x210" and info.value.__context__ is refusal
    assert refusal.__context__.code == "0x301"
    assert p._previous_volume is None and len(fw.sent()) == 7


def test_valve_path_refusal_of_the_selection_is_not_retried(pump1):
    p, fw = pump1
    fw.answer(bad("0x301"))
    with pytest.raises(ZelvoCommandRejectedError):
        p.run(2000, 400.0, valve=1)
    assert fw.sent() == wire("G31 X0 Y1") and p._previous_volume == 250.0


def test_retry_codes_are_read_through_the_object(pump1):
    p, fw = pump1
    p._VALVE_PATH_CODES = ("0x204",)
    acknowledge(fw, 2)
    fw.answer(bad("0x204"))
    acknowledge(fw, 3)
    fw.answer(bad("0x301"))
    with pytest.raises(ZelvoCommandRejectedError) as info:
        p.run(2000, 400.0)
    assert info.value.code == "0x301" and len(fw.sent()) == 7


# ---------------------------------------------------------------------------------------------
# Failures and the tracker: unchanged before a stroke was requested, unknown after.

# The replies to G2 and then to G7 (when it is sent), the error, and whether the stroke was
# requested.
FAILED_MOVES = {
    "speed refused": ([(bad("0x204"),)], ZelvoCommandRejectedError, False),
    "speed silent": ([()], ZelvoTimeoutError, False),
    "stroke refused": ([(OK,), (bad("0x204"),)], ZelvoCommandRejectedError, True),
    "stroke needs homing": ([(OK,), (bad("0x210"),)], ZelvoPositionUnknownError, True),
    "leadership": ([(OK,), (bad("0x10A"),)], ZelvoConnectionError, True),
    "stroke silent": ([(OK,), ()], ZelvoTimeoutError, True),
    "fault after the stroke": ([(OK,), (OK, ("flag_NOTOK", "NOTOK"))], ZelvoHardwareError, True),
    "no completion": ([(OK,), (OK,)], ZelvoTimeoutError, True),
}


@pytest.mark.parametrize("replies, error, stroked", FAILED_MOVES.values(), ids=FAILED_MOVES.keys())
def test_failed_move_forgets_the_position_once_a_stroke_was_requested(pump1, replies, error, stroked):
    p, fw = pump1
    # A move to where the piston is has no estimate: the completion waits DONE_TIMEOUT. Both
    # bounds still leave the replies that do come ample time on a busy machine.
    p.OK_TIMEOUT, p.DONE_TIMEOUT = 1.0, 1.0
    acknowledge(fw, 1)  # G32 0
    for reply in replies:
        fw.answer(*reply)
    with pytest.raises(error):
        p.run(40000, 250.0, wait=True)
    assert p._previous_volume == (None if stroked else 250.0)
    assert len(fw.sent()) == (3 if stroked else 2)


def test_home_required_refusal_is_caused_by_the_rejection_and_not_retried(pump1):
    p, fw = pump1
    acknowledge(fw, 2)
    fw.answer(bad("0x210"))
    with pytest.raises(ZelvoPositionUnknownError) as info:
        p.run(1000, 300.0)
    assert "home the pump before moving (firmware refused the move with 0x210)" in str(info.value)
    assert info.value.__cause__.code == "0x210"
    assert len(fw.sent()) == 3


def test_fault_pending_at_the_stroke_still_counts_as_requested(pump1):
    p, fw = pump1
    acknowledge(fw, 2)

    def send(*gcodes):
        if gcodes[0].startswith("G7"):
            raise ZelvoHardwareError("fault")
        ZelvoPlungerdrive.send_command(p, *gcodes)

    p.send_command = send
    with pytest.raises(ZelvoHardwareError):
        p.run(1000, 300.0)
    assert p._previous_volume is None


def test_send_move_alone_marks_the_stroke(pump1):
    p, fw = pump1
    acknowledge(fw, 2)
    slot = [False]
    assert p._send_move(1000, 300, False, slot) is None and slot == [True]
    acknowledge(fw, 2)
    p._send_move(speed=1000, target_volume=300, wait=0)
    assert fw.sent() == wire("G2 X1000.0", "G7 X300.0 W0") * 2
    assert p._previous_volume == 250.0  # only run tracks


def test_interrupt_while_running_stops_the_pump_and_forgets_the_position(pump1, fake_link):
    p, fw = pump1
    acknowledge(fw, 3)  # its completion never comes
    fw.answer(OK)  # the guard's stop

    def press_ctrl_c():
        p.waiting_for_done.wait(30)
        fake_link.polling()
        os.kill(os.getpid(), signal.SIGINT)

    presser = threading.Thread(target=press_ctrl_c)
    presser.start()
    with pytest.raises(KeyboardInterrupt):
        p.run(1000, 300.0, wait=True)
    presser.join()
    assert fw.sent()[-1] == "<I3 G3 X0>" and p._previous_volume is None


def test_completion_timeout_without_a_stored_estimate_is_the_flat_one(pump1):
    p, fw = pump1
    del p.estimated_run_time
    acknowledge(fw, 1)
    fw.answer(OK, DONE)
    p._send_move(10, 1000.0, True)
    assert p.done_timeouts == [120.0]
