"""Peristaltic pump family: model constants, the T pump's two heads, calibration and speed
conversion, runs and verbs command by command against scripted replies, the run-time estimate."""
import _thread
import inspect
import locale
import shutil
import subprocess
import threading

import pytest

from support.replies import OK, responder  # noqa: F401  (fixture)
from zelvokit.exceptions import ZelvoCommandRejectedError, ZelvoTimeoutError
from zelvokit.instruments import rollerdrive
from zelvokit.instruments.rollerdrive import (
    ZelvoPeriP,
    ZelvoPeriS,
    ZelvoPeriT,
    ZelvoPeriT3Roller,
    ZelvoRollerdriveXL,
    _RollerdriveBase,
)

# class, speed ceiling, roller count of the fitted head
PUMPS = [
    (ZelvoPeriS, 150.0, 3),
    (ZelvoRollerdriveXL, 300.0, 3),
    (ZelvoPeriT, 300.0, 6),
    (ZelvoPeriP, 150.0, 3),
    (ZelvoPeriT3Roller, 300.0, 3),
]


@pytest.mark.parametrize("cls,max_rpm,rollers", PUMPS, ids=[p[0].__name__ for p in PUMPS])
def test_model_state_after_construction(cls, max_rpm, rollers):
    pump = cls()
    assert cls.MAX_RPM == max_rpm
    assert pump.rollers == rollers
    assert pump.estimated_run_time == 0.0 and pump._last_flow_rate == 0.0
    # Every model starts from the (1, 3) tubing calibration, the 6-roller T pump included.
    assert pump.calibration_speed == 18.0
    assert pump._calibration_rpm == 60.0 and type(pump._calibration_rpm) is float


def test_family_constants():
    assert _RollerdriveBase.CALIBRATION_RPM == 60 and type(_RollerdriveBase.CALIBRATION_RPM) is int
    assert _RollerdriveBase.MAX_RPM is None
    assert _RollerdriveBase.ROLLERS == 3
    assert _RollerdriveBase.REV_PER_SEC_TO_G2 == 1.398101
    assert _RollerdriveBase.TUBING_PRESETS == {(1, 3): 18.0, (2, 4): 64.0, (3, 5): 94.0}
    assert all(type(v) is int for key in _RollerdriveBase.TUBING_PRESETS for v in key)
    assert _RollerdriveBase.__annotations__ == {
        "_HAS_STOP_AND_RETIRE": "bool",
        "CALIBRATION_RPM": "int",
        "MAX_RPM": "float | None",
        "ROLLERS": "int",
        "REV_PER_SEC_TO_G2": "float",
    }


def test_t_pump_heads_share_one_constructor_and_table():
    assert issubclass(ZelvoPeriT3Roller, ZelvoPeriT)
    assert "__init__" not in ZelvoPeriT3Roller.__dict__
    assert ZelvoPeriT3Roller.__module__ == "zelvokit.instruments.rollerdrive"
    assert (ZelvoPeriT.INSTRUMENT_ID, ZelvoPeriT.DISPLAY_NAME) == (10, "Zelvo Peri T 6-roller")
    assert (ZelvoPeriT3Roller.INSTRUMENT_ID, ZelvoPeriT3Roller.DISPLAY_NAME) == (
        15, "Zelvo Peri T 3-roller")
    assert ZelvoPeriT3Roller.TUBING_PRESETS_BY_ROLLERS is ZelvoPeriT.TUBING_PRESETS_BY_ROLLERS
    table = ZelvoPeriT.TUBING_PRESETS_BY_ROLLERS
    sizes = [(0.8, 4.0), (1.6, 4.8), (2.4, 5.6), (3.2, 6.4), (4.8, 8.0)]
    assert table == {
        3: dict(zip(sizes, [2.01, 11.22, 22.23, 38.15, 73.14])),
        6: dict(zip(sizes, [1.87, 7.54, 12.9, 20.7, 38.16])),
    }
    assert list(table) == [3, 6] and list(table[3]) == sizes and list(table[6]) == sizes
    assert all(type(v) is float for head in table.values() for key in head for v in key)


def test_t_pump_identity_comes_through_the_object():
    class Custom(ZelvoPeriT):
        INSTRUMENT_ID = 42.9
        DISPLAY_NAME = "Custom T"

    pump = Custom(1, "grp")
    assert (pump.instrument_id_number, pump.name, pump.my_group) == (42, "Custom T", "grp")

    class BadName(ZelvoPeriT):
        DISPLAY_NAME = b"bytes"

    with pytest.raises(TypeError, match="name"):
        BadName()


def test_base_pump_has_no_speed_ceiling():
    pump = _RollerdriveBase(0, 99, "Prototype")
    assert pump.instrument_id_number == 99 and pump.MAX_RPM is None and pump.rollers == 3


def test_python_subclass_reaches_the_model_constructor():
    class Mine(ZelvoPeriS):
        def __init__(self, group):
            super().__init__(3, group)

    pump = Mine("grp")
    assert (pump.name, pump.instrument_number, pump.my_group) == ("Zelvo Peri S", 3, "grp")


def test_model_constructor_runs_the_next_constructor_of_the_class_chain():
    # A model passes its identity on through super(), so a class placed between a model and
    # the family base takes part, and a subclass of a model may call the family base itself.
    calls = []

    class Logged(_RollerdriveBase):
        def __init__(self, *args):
            calls.append(args)
            super().__init__(*args)

    class LoggedT3(ZelvoPeriT3Roller, Logged):
        pass

    pump = LoggedT3(1.7, "grp")
    assert calls == [(1, 15, "Zelvo Peri T 3-roller", "grp")]
    assert (pump.instrument_number, pump.name, pump.rollers) == (1, "Zelvo Peri T 3-roller", 3)

    class Custom(ZelvoPeriS):
        def __init__(self):
            _RollerdriveBase.__init__(self, 0, 77, "Custom S")

    custom = Custom()
    assert (custom.instrument_id_number, custom.name, custom.MAX_RPM) == (77, "Custom S", 150.0)


def test_module_contents():
    assert rollerdrive.__doc__ == "Peristaltic pump instrument drivers."
    assert rollerdrive.ZelvoValueError.__name__ == "ZelvoValueError"


# ---------------------------------------------------------------------------------------------
# Calibration and speed conversion.

DONE = ("flag_DONE", "DONE")


@pytest.fixture
def pump(fake_group):
    """A Peri S at position 2 of a group attached to the fake link: envelopes carry I3."""
    p = ZelvoPeriS(2, fake_group)
    p.OK_TIMEOUT = 0.2
    return p


@pytest.fixture
def peri_t(fake_group):
    p = ZelvoPeriT(2, fake_group)
    p.OK_TIMEOUT = 0.2
    return p


def envelopes(*gcodes):
    return [f"<I3 {g}>" for g in gcodes]


def record_done_waits(pump):
    """Replace the completion wait with one that records its timeout and returns at once."""
    timeouts = []
    pump._wait_for_done = lambda timeout=None: timeouts.append(timeout)
    return timeouts


def test_calibration_at_another_rpm_gives_the_same_speed_word():
    p = ZelvoPeriS()
    assert (p._g2_speed_word(9), p._g2_speed_word(18)) == (0.6991, 1.3981)
    p.calibrate(36, rpm=120)
    assert (p.calibration_speed, p._calibration_rpm) == (36.0, 120.0)
    assert type(p.calibration_speed) is float and type(p._calibration_rpm) is float
    assert p._g2_speed_word(9) == 0.6991


# model, call, expected flow at 60 RPM afterwards
TUBING = [
    (ZelvoPeriS, lambda p: p.calibrate_by_tubing([2, 4]), 64.0),
    (ZelvoPeriS, lambda p: p.calibrate_by_tubing((2.0, 4.0)), 64.0),
    (ZelvoPeriP, lambda p: p.calibrate_by_tubing(iter((3, 5))), 94.0),
    (ZelvoPeriT, lambda p: p.calibrate_by_tubing((1.6, 4.8)), 7.54),
    (ZelvoPeriT, lambda p: p.calibrate_by_tubing((1.6, 4.8), rollers=3), 11.22),
    (ZelvoPeriT, lambda p: p.calibrate_by_tubing((1.6, 4.8), 3.0), 11.22),
    (ZelvoPeriT3Roller, lambda p: p.calibrate_by_tubing((0.8, 4)), 2.01),
]


@pytest.mark.parametrize("cls,call,flow", TUBING, ids=[
    "list", "floats", "iterator", "t-6-roller-default", "t-3-roller", "t-rollers-float",
    "t3-default-head"])
def test_tubing_preset_calibrates_at_60_rpm(cls, call, flow):
    p = cls()
    p._calibration_rpm = 120.0
    call(p)
    assert (p.calibration_speed, p._calibration_rpm) == (flow, 60.0)


# model, call, error, message: each refusal keeps the calibration and the last flow rate
REFUSALS = [
    (ZelvoPeriS, lambda p: p.calibrate(0, 0), "calibrate() flow_rate must be > 0 (got 0.0)."),
    (ZelvoPeriS, lambda p: p.calibrate(-1), "calibrate() flow_rate must be > 0 (got -1.0)."),
    (ZelvoPeriS, lambda p: p.calibrate(5, -0.5), "calibrate() rpm must be > 0 (got -0.5)."),
    (ZelvoPeriS, lambda p: p.calibrate_by_tubing((1, 4)),
     "Zelvo Peri S: tubing (ID, OD) (1, 4) is not a standard size \u2014 use calibrate() with a "
     "custom measurement."),
    (ZelvoPeriS, lambda p: p.calibrate_by_tubing("13"),
     "Zelvo Peri S: tubing (ID, OD) ('1', '3') is not a standard size \u2014 use calibrate() with "
     "a custom measurement."),
    (ZelvoPeriT, lambda p: p.calibrate_by_tubing((1.6, 4.8), rollers=4),
     "Zelvo Peri T 6-roller: roller count must be 3 or 6 (got 4)."),
    (ZelvoPeriT, lambda p: p.calibrate_by_tubing(5, rollers="6"),
     "Zelvo Peri T 6-roller: roller count must be 3 or 6 (got 6)."),
    (ZelvoPeriT, lambda p: p.calibrate_by_tubing((1, 3)),
     "Zelvo Peri T 6-roller: tubing (ID, OD) (1, 3) is not a standard size for the 6-roller head "
     "\u2014 use calibrate() with a custom measurement."),
    (ZelvoPeriT, lambda p: p.calibrate_by_tubing((1, 3), rollers=6.0),
     "Zelvo Peri T 6-roller: tubing (ID, OD) (1, 3) is not a standard size for the 6.0-roller "
     "head \u2014 use calibrate() with a custom measurement."),
    (ZelvoPeriS, lambda p: p.set_speed(0), "set_speed() speed must be > 0 (got 0.0)."),
    (ZelvoPeriS, lambda p: p.set_speed(50),
     "Flow rate 50.0 ml/min drives Zelvo Peri S to 166.7 RPM, above its maximum of 150.0 RPM."),
    (ZelvoPeriS, lambda p: p._guard_max_rpm(45.01),
     "Flow rate 45.01 ml/min drives Zelvo Peri S to 150.0 RPM, above its maximum of 150.0 RPM."),
    (ZelvoRollerdriveXL, lambda p: p.set_speed(91),
     "Flow rate 91.0 ml/min drives Zelvo Peri XL to 303.3 RPM, above its maximum of 300.0 RPM."),
]


@pytest.mark.parametrize("cls,call,message", REFUSALS, ids=[
    "flow-first", "negative-flow", "rpm", "tube-miss", "tube-from-text", "t-rollers",
    "t-rollers-before-tube", "t-tube-miss", "t-rollers-float-in-text", "speed-zero",
    "speed-guard", "guard-one-decimal-equals-max", "xl-guard"])
def test_refusal_keeps_the_calibration_and_sends_nothing(cls, call, message, fake_group, fake_link):
    p = cls(0, fake_group)
    p._last_flow_rate = 4.0
    with pytest.raises(rollerdrive.ZelvoValueError) as info:
        call(p)
    assert str(info.value) == message and info.value.__cause__ is None
    assert (p.calibration_speed, p._calibration_rpm, p._last_flow_rate) == (18.0, 60.0, 4.0)
    assert fake_link.sent() == []


@pytest.mark.parametrize("call,error", [
    (lambda p: p.calibrate("18"), TypeError),
    (lambda p: p.calibrate(None), TypeError),
    (lambda p: p.calibrate(10 ** 400), OverflowError),
    (lambda p: p.calibrate_by_tubing(5), TypeError),
    (lambda p: p.calibrate_by_tubing([[1], 3]), TypeError),
    (lambda p: p.set_speed("9"), TypeError),
    (lambda p: p.calibrate(), TypeError),
], ids=["text", "none", "huge-int", "not-iterable", "unhashable", "speed-text", "no-argument"])
def test_wrong_argument_types_raise_the_interpreters_errors(call, error):
    with pytest.raises(error):
        call(ZelvoPeriS())


def test_speed_ceiling_is_inclusive_and_absent_on_the_base():
    ZelvoPeriS()._guard_max_rpm(45)  # exactly 150.0 RPM
    _RollerdriveBase(0, 99, "Prototype")._guard_max_rpm(1e9)


def test_set_speed_writes_the_word_and_waits_for_the_acknowledgement(pump, responder):
    r = responder(pump).answer(OK)
    assert pump.set_speed(9) is None
    assert r.sent() == envelopes("G2 X0.6991")
    assert pump._last_flow_rate == 9.0


def test_set_speed_keeps_the_new_flow_rate_when_refused(pump, responder):
    r = responder(pump).answer(("flag_OK", "BAD 0x204"))
    with pytest.raises(ZelvoCommandRejectedError):
        pump.set_speed(9)
    assert r.sent() == envelopes("G2 X0.6991") and pump._last_flow_rate == 9.0


# ---------------------------------------------------------------------------------------------
# Runs, verbs and the run-time estimate.

def test_run_and_wait_sends_three_commands_then_waits_sized_from_the_estimate(pump, responder):
    r = responder(pump).answer(OK).answer(OK).answer(OK, DONE)
    assert pump.run(9, 3, True) is None
    assert r.sent() == envelopes("G4 X", "G2 X0.6991", "G0 X10.0 W1")
    assert (pump._last_flow_rate, pump.estimated_run_time) == (9.0, 20.0)


def test_run_through_the_real_completion_wait_times_out(pump, responder):
    pump.DONE_TIMEOUT = 0.05
    pump.DONE_TIMEOUT_HEADROOM = 0.0
    pump.DONE_TIMEOUT_MARGIN = 0.001  # the 20 s estimate sizes the wait to DONE_TIMEOUT
    responder(pump).answer(OK).answer(OK).answer(OK)
    with pytest.raises(ZelvoTimeoutError, match="no DONE within 0.05s"):
        pump.run(9, 3, True)


# (setup, call, commands after G4 X, completion timeout or None when not waited for)
RUNS = [
    (None, lambda p: p.run(0.5, 10, True), ["G2 X0.0388", "G0 X33.3333 W1"], 1530.0),
    (None, lambda p: p.run(9, 3), ["G2 X0.6991", "G0 X10.0 W0"], None),
    (None, lambda p: p.run(9, 3, "yes"), ["G2 X0.6991", "G0 X10.0 W1"], 120.0),
    (None, lambda p: p.run(9, 0.00001), ["G2 X0.6991", "G0 X0.0 W0"], None),
    (None, lambda p: p.run(9, -0.00001), ["G2 X0.6991", "G0 X-0.0 W0"], None),
    (lambda p: p.calibrate_by_tubing((1.6, 4.8)), lambda p: p.run(5, 2, direction="ccw"),
     ["G2 X0.9271", "G0 X-15.9151 W0"], None),
]


@pytest.mark.parametrize("setup,call,commands,timeout", RUNS, ids=[
    "slow-long-run", "no-wait", "wait-as-text", "tiny-volume", "tiny-reverse-volume",
    "t-pump-reverse"])
def test_run_commands(fake_group, responder, setup, call, commands, timeout):
    p = ZelvoPeriT(2, fake_group) if setup else ZelvoPeriS(2, fake_group)
    if setup:
        setup(p)
    timeouts = record_done_waits(p)
    r = responder(p).answer(OK).answer(OK).answer(OK)
    call(p)
    assert r.sent() == envelopes("G4 X", *commands)
    assert timeouts == ([] if timeout is None else [timeout])


@pytest.fixture
def decimal_comma(tmp_path_factory, monkeypatch):
    """The process's numeric locale set to one that writes 0,5, as a program's
    locale.setlocale(locale.LC_ALL, "") does on a German desktop."""
    localedef = shutil.which("localedef")
    if localedef is None:
        pytest.skip("no localedef to make a locale with a decimal comma")
    path = tmp_path_factory.mktemp("locales")
    subprocess.run([localedef, "-i", "de_DE", "-f", "UTF-8", str(path / "de_DE.UTF-8")],
                   capture_output=True, check=False)  # warnings give a non-zero status
    monkeypatch.setenv("LOCPATH", str(path))
    try:
        locale.setlocale(locale.LC_NUMERIC, "de_DE.UTF-8")
    except locale.Error:
        pytest.skip("no locale with a decimal comma on this machine")
    assert locale.localeconv()["decimal_point"] == ","
    yield
    locale.setlocale(locale.LC_NUMERIC, "C")


def test_run_commands_do_not_follow_the_process_locale(decimal_comma, pump, responder):
    r = responder(pump).answer(OK).answer(OK).answer(OK)
    pump.run(9, 3)
    assert r.sent() == envelopes("G4 X", "G2 X0.6991", "G0 X10.0 W0")


@pytest.mark.parametrize("volume,direction,revolutions", [
    (3, "CCW", "-10.0"), (3, "Cc-Wise", "-10.0"), (-3, "ccw", "-10.0"), (-3, "cw", "-10.0"),
    (3, "reverse", "10.0"), (3, None, "10.0"), (-3, None, "-10.0"), (3, 42, "10.0"),
], ids=["upper", "mixed-case", "negative-and-ccw", "negative-cw", "unknown-word", "none",
        "none-negative", "number"])
def test_run_direction(pump, responder, volume, direction, revolutions):
    r = responder(pump).answer(OK).answer(OK).answer(OK)
    pump.run(9, volume, direction=direction)
    assert r.sent()[-1] == f"<I3 G0 X{revolutions} W0>"


@pytest.mark.parametrize("call,message", [
    (lambda p: p.run(0, 5, calibration=7.54),
     'run() flow_rate must be > 0 (got 0.0) \u2014 reverse with direction="ccw" or a negative '
     'volume.'),
    (lambda p: p.run(-5, 5), 'run() flow_rate must be > 0 (got -5.0) \u2014 reverse with '
     'direction="ccw" or a negative volume.'),
    (lambda p: p.run(5, 0, calibration=7.54), "run() volume must be non-zero."),
    (lambda p: p.run(5, -0.0), "run() volume must be non-zero."),
    (lambda p: p.run_as_is(0), "run_as_is() volume must be non-zero."),
], ids=["zero-flow", "negative-flow", "zero-volume", "negative-zero-volume", "as-is-zero"])
def test_run_argument_refusals_send_and_change_nothing(pump, fake_link, call, message):
    before = dict(vars(pump))
    with pytest.raises(rollerdrive.ZelvoValueError) as info:
        call(pump)
    assert str(info.value) == message and info.value.__cause__ is None
    assert vars(pump) == before and fake_link.sent() == []


@pytest.mark.parametrize("calibration,flow", [
    (None, 18.0), ("", 18.0), ("7.54", 7.54), (7.54, 7.54), (True, 1.0),
], ids=["none", "empty-text", "text", "number", "bool"])
def test_run_calibration_argument(pump, responder, calibration, flow):
    responder(pump).answer(OK).answer(OK).answer(OK)
    pump.run(1, 3, calibration=calibration)
    assert (pump.calibration_speed, pump._calibration_rpm) == (flow, 60.0)


@pytest.mark.parametrize("calibration,error,message", [
    ("abc", ValueError, "could not convert"),
    ([7.54], TypeError, "list"),
    (0, rollerdrive.ZelvoValueError, r"^calibrate\(\) flow_rate must be > 0 \(got 0.0\).$"),
], ids=["text-without-number", "list", "zero"])
def test_run_bad_calibration_raises_before_sending(pump, fake_link, calibration, error, message):
    with pytest.raises(error, match=message):
        pump.run(9, 3, calibration=calibration)
    assert fake_link.sent() == [] and pump.calibration_speed == 18.0


def test_run_above_the_ceiling_keeps_the_calibration_given_with_it(pump, fake_link):
    with pytest.raises(rollerdrive.ZelvoValueError, match="to 238.7 RPM, above its maximum"):
        pump.run(30, 3, calibration="7.54")
    assert pump.calibration_speed == 7.54
    assert (pump._last_flow_rate, pump.estimated_run_time) == (0.0, 0.0)
    assert fake_link.sent() == []


def test_refused_counter_reset_stops_the_run_after_the_state_is_set(pump, responder):
    r = responder(pump).answer(("flag_OK", "BAD 0x204"))
    with pytest.raises(ZelvoCommandRejectedError):
        pump.run(9, 3, True)
    assert r.sent() == envelopes("G4 X")
    assert (pump._last_flow_rate, pump.estimated_run_time) == (9.0, 20.0)


def test_refused_speed_sends_no_move(pump, responder):
    r = responder(pump).answer(OK).answer(("flag_OK", "BAD 0x205"))
    with pytest.raises(ZelvoCommandRejectedError, match="with error 0x205"):
        pump.run(9, 3)
    assert r.sent() == envelopes("G4 X", "G2 X0.6991")


def test_run_as_is_after_a_run_sizes_its_wait_from_the_last_flow_rate(peri_t, responder):
    timeouts = record_done_waits(peri_t)
    peri_t.calibrate_by_tubing((1.6, 4.8))
    r = responder(peri_t).answer(OK).answer(OK).answer(OK).answer(OK)
    peri_t.run(5, 2, direction="ccw")
    assert peri_t.estimated_run_time == 24.0
    peri_t.run_as_is(-1, True)
    assert r.sent()[3:] == envelopes("G0 X-7.9576 W1")
    assert (peri_t.estimated_run_time, peri_t._last_flow_rate, timeouts) == (12.0, 5.0, [120.0])


def test_run_as_is_on_a_new_pump_keeps_the_old_estimate(pump, responder):
    timeouts = record_done_waits(pump)
    pump.estimated_run_time = 7.0
    r = responder(pump).answer(OK).answer(OK)
    pump.run_as_is(2, True)
    pump.run_as_is(-3)
    assert r.sent() == envelopes("G0 X6.6667 W1", "G0 X-10.0 W0")
    assert (pump.estimated_run_time, pump._last_flow_rate, timeouts) == (7.0, 0.0, [120.0])


def test_zero_calibration_set_by_hand_is_refused_before_sending(pump, fake_link):
    # The interpreter refuses the division; a command must not carry an infinite count.
    pump.calibration_speed = 0.0
    with pytest.raises(ZeroDivisionError):
        pump.run(9, 3)
    with pytest.raises(ZeroDivisionError):
        pump.run_as_is(3)
    assert fake_link.sent() == []


@pytest.mark.parametrize("verb,command", [
    ("stop", "G3 X0"), ("resume", "G5 X0"), ("reset", "G4 X"),
])
def test_verbs_send_one_command_and_change_nothing(pump, responder, verb, command):
    before = dict(vars(pump))
    r = responder(pump).answer(OK)
    assert getattr(pump, verb)() is None
    assert r.sent() == envelopes(command) and vars(pump) == before


@pytest.mark.parametrize("verb,replies,commands", [
    ("pause", [OK], ["G3 X0"]),
    ("abort", [OK], ["G6 X"]),
    ("abort", [("flag_OK", "BAD 0x101"), OK, OK], ["G6 X", "G3 X0", "G4 X"]),
], ids=["pause-stops", "abort-retires", "abort-falls-back-to-stop-and-reset"])
def test_inherited_verbs_reach_the_pumps_own(pump, responder, verb, replies, commands):
    r = responder(pump)
    for reply in replies:
        r.answer(reply)
    getattr(pump, verb)()
    assert r.sent() == envelopes(*commands)


def test_resume_refusal_raises(pump, responder):
    responder(pump).answer(("flag_OK", "BAD 0x204"))
    with pytest.raises(ZelvoCommandRejectedError):
        pump.resume()


@pytest.mark.parametrize("rollers,count", [
    (6, 6), (3.9, 3), ("6", 6), (8, 8), (True, 1),
], ids=["six", "float-cut", "text", "any-count", "bool"])
def test_set_rollers_reports_the_count(peri_t, responder, rollers, count):
    r = responder(peri_t).answer(OK)
    peri_t.set_rollers(rollers)
    assert r.sent() == envelopes(f"M710 X{count}")
    assert peri_t.rollers == count and type(peri_t.rollers) is int
    assert ZelvoPeriT.ROLLERS == 6


@pytest.mark.parametrize("rollers,message,context", [
    (0, "set_rollers() rollers must be > 0 (got 0).", None),
    (-2.5, "set_rollers() rollers must be > 0 (got -2).", None),
    ("six", "set_rollers() rollers must be a positive integer (got 'six').", ValueError),
    (None, "set_rollers() rollers must be a positive integer (got None).", TypeError),
    (float("nan"), "set_rollers() rollers must be a positive integer (got nan).", ValueError),
], ids=["zero", "negative", "word", "none", "nan"])
def test_set_rollers_refusals(peri_t, fake_link, rollers, message, context):
    with pytest.raises(rollerdrive.ZelvoValueError) as info:
        peri_t.set_rollers(rollers)
    assert str(info.value) == message and info.value.__cause__ is None
    assert type(info.value.__context__) is (context or type(None))
    assert peri_t.rollers == 6 and fake_link.sent() == []


def test_set_rollers_infinity_overflows(peri_t):
    with pytest.raises(OverflowError):
        peri_t.set_rollers(float("inf"))


def test_refused_roller_report_keeps_the_new_count_and_changes_no_table(peri_t, responder):
    responder(peri_t).answer(("flag_OK", "BAD 0x204"))
    with pytest.raises(ZelvoCommandRejectedError):
        peri_t.set_rollers(3)
    assert peri_t.rollers == 3
    peri_t.calibrate_by_tubing((1.6, 4.8))
    assert peri_t.calibration_speed == 7.54  # still the class's 6-roller head


def test_check_position_returns_the_reply_unparsed(pump, fake_link, responder):
    line = "I3 POS X: 12.5 $$$\r"
    r = responder(pump).answer(OK, ("flag_POSITION", line))
    assert pump.check_position() == line
    assert r.sent() == envelopes("M300 X")


def test_check_position_does_not_end_on_an_acknowledgement(pump, responder):
    pump.DONE_TIMEOUT = 0.1
    responder(pump).answer(OK)
    with pytest.raises(ZelvoTimeoutError, match="no position reply within 0.1s"):
        pump.check_position()


@pytest.mark.parametrize("args,seconds", [
    ((9, 3), 20.0), ((9, -3), -20.0), ((9, 0), 0.0), ((9, 3, True), 20.0), ((0.5, 10), 1200.0),
])
def test_estimate_run_time(args, seconds):
    p = ZelvoPeriS()
    assert p.estimate_run_time(*args) == seconds and p.estimated_run_time == seconds


def test_estimate_refuses_a_flow_rate_of_zero_and_stores_nothing():
    p = ZelvoPeriS()
    with pytest.raises(rollerdrive.ZelvoValueError) as info:
        p.estimate_run_time(0, 3)
    assert str(info.value) == (
        "Flow rate of Zelvo Peri S set to 0.0. Please supply a positive, non-zero flow rate.")
    assert p.estimated_run_time == 0.0


def test_interrupt_during_a_run_stops_the_pump(pump, fake_link, responder):
    def interrupt_once_polling():
        fake_link.polling(passes=10)
        _thread.interrupt_main()

    interrupter = threading.Thread(target=interrupt_once_polling)
    # Interrupt only once the move is on its way: the guard then stops the pump.
    r = responder(pump).on("<I3 G0 X10.0 W1>", interrupter.start)
    r.answer(OK).answer(OK).answer(OK).answer(OK)
    with pytest.raises(KeyboardInterrupt):
        pump.run(9, 3, True)
    interrupter.join()
    assert r.sent() == envelopes("G4 X", "G2 X0.6991", "G0 X10.0 W1", "G3 X0")


def test_operations_declare_their_parameters():
    assert str(inspect.signature(ZelvoPeriS.run)) == (
        "(self, flow_rate: 'float', volume: 'float', wait: 'bool' = False, direction='cw', "
        "calibration=None) -> 'None'")
    assert str(inspect.signature(ZelvoPeriT.calibrate_by_tubing)) == (
        "(self, tube_ID_OD, rollers=None) -> 'None'")
    assert ZelvoPeriS.check_position.__annotations__ == {"return": "str"}
    assert ZelvoPeriS.calibrate.__annotations__ == {
        "flow_rate": "float", "rpm": "float", "return": "None"}
    assert ZelvoPeriT3Roller.calibrate_by_tubing is ZelvoPeriT.calibrate_by_tubing
    assert _RollerdriveBase.__init__.__annotations__ == {
        "number": "int", "instrument_id_number": "int", "name": "str", "return": "None"}
    assert ZelvoPeriP.__init__.__annotations__ == {"number": "int", "return": "None"}
    assert ZelvoPeriS(parent="grp", number=1.5).instrument_number == 1
    with pytest.raises(TypeError):
        ZelvoPeriS().estimate_run_time(9)


# ---------------------------------------------------------------------------------------------
# Numbers that are not finite: a NaN compares false with every bound and an infinity gets past
# a missing ceiling, so each is refused before it is stored or reaches a command.

def tubing_table_of(value):
    def setup(p):
        p.TUBING_PRESETS = {(1, 3): value}
    return setup


# operation (given the value), message with the value's text in {}
NON_FINITE = {
    "calibrate-flow": (lambda p, v: p.calibrate(v), "calibrate() flow_rate must be a finite number (got {})."),
    "calibrate-rpm": (lambda p, v: p.calibrate(18, v), "calibrate() rpm must be a finite number (got {})."),
    "tubing-table": (lambda p, v: (tubing_table_of(v)(p), p.calibrate_by_tubing((1, 3))),
                     "calibrate() flow_rate must be a finite number (got {})."),
    "set-speed": (lambda p, v: p.set_speed(v), "set_speed() speed must be a finite number (got {})."),
    "run-flow": (lambda p, v: p.run(v, 3), "run() flow_rate must be a finite number (got {})."),
    "run-volume": (lambda p, v: p.run(9, v), "run() volume must be a finite number (got {})."),
    "run-calibration": (lambda p, v: p.run(9, 3, calibration=v),
                        "calibrate() flow_rate must be a finite number (got {})."),
    "run-calibration-text": (lambda p, v: p.run(9, 3, calibration=str(v)),
                             "calibrate() flow_rate must be a finite number (got {})."),
    "run-as-is-volume": (lambda p, v: p.run_as_is(v, True),
                         "run_as_is() volume must be a finite number (got {})."),
    "estimate-flow": (lambda p, v: p.estimate_run_time(v, 3),
                      "estimate_run_time() flow_rate must be a finite number (got {})."),
    "estimate-volume": (lambda p, v: p.estimate_run_time(9, v),
                        "estimate_run_time() volume must be a finite number (got {})."),
}


@pytest.mark.parametrize("value", [float("nan"), float("inf"), float("-inf")], ids=str)
@pytest.mark.parametrize("call,message", NON_FINITE.values(), ids=NON_FINITE.keys())
def test_non_finite_numbers_are_refused_before_anything_is_stored_or_sent(
        fake_group, fake_link, call, message, value):
    # The family base has no speed ceiling, so only the finiteness test stands in the way.
    p = _RollerdriveBase(2, 99, "Prototype", fake_group)
    p._last_flow_rate = 4.0
    before = dict(vars(p))
    with pytest.raises(rollerdrive.ZelvoValueError) as info:
        call(p, value)
    assert str(info.value) == message.format(value) and info.value.__cause__ is None
    vars(p).pop("TUBING_PRESETS", None)
    assert vars(p) == before and fake_link.sent() == []


# Finite arguments whose computed numbers would be unsound on the wire: an overflow to infinity
# ("G0 Xinf"), or a speed word that rounds to 0.0 for a flow above zero ("G2 X0.0", a run that
# never ends). Revolutions that round to zero stay legitimate (a volume too small to move).
# operation, message
UNSOUND = {
    "run-huge-volume": (lambda p: p.run(9, 1e308),
                        "run() revolutions for volume 1e+308 must be a finite number (got inf)."),
    "run-reverse-huge-volume": (
        lambda p: p.run(9, 1e308, direction="ccw"),
        "run() revolutions for volume -1e+308 must be a finite number (got -inf)."),
    "run-tiny-calibration": (
        lambda p: p.run(9, 3, calibration=1e-320),
        "run() speed word for flow_rate 9.0 must be a finite number (got inf)."),
    "run-huge-flow": (lambda p: p.run(1e308, 3),
                      "run() speed word for flow_rate 1e+308 must be a finite number (got inf)."),
    "run-tiny-flow": (lambda p: p.run(5e-324, 3),
                      "run() speed word for flow_rate 5e-324 must not round to zero (got 0.0)."),
    "run-tiny-calibration-rpm": (
        lambda p: (p.calibrate(18, 1e-300), p.run(9, 3)),
        "run() speed word for flow_rate 9.0 must not round to zero (got 0.0)."),
    "set-speed-tiny": (lambda p: p.set_speed(5e-324),
                       "set_speed() speed word for speed 5e-324 must not round to zero (got 0.0)."),
    "set-speed-huge": (lambda p: p.set_speed(1e308),
                       "set_speed() speed word for speed 1e+308 must be a finite number (got inf)."),
    "run-as-is-huge-volume": (
        lambda p: p.run_as_is(-1e308, True),
        "run_as_is() revolutions for volume -1e+308 must be a finite number (got -inf)."),
    "run-as-is-tiny-calibration": (
        lambda p: (p.calibrate(1e-320), p.run_as_is(3)),
        "run_as_is() revolutions for volume 3.0 must be a finite number (got inf)."),
}


@pytest.mark.parametrize("call,message", UNSOUND.values(), ids=UNSOUND.keys())
def test_unsound_computed_numbers_are_refused_before_anything_is_sent(
        fake_group, fake_link, call, message):
    # The family base has no speed ceiling, which would otherwise refuse the huge speeds first.
    p = _RollerdriveBase(2, 99, "Prototype", fake_group)
    p._last_flow_rate = 4.0
    with pytest.raises(rollerdrive.ZelvoValueError) as info:
        call(p)
    assert str(info.value) == message and info.value.__cause__ is None
    assert fake_link.sent() == []


def test_a_ceiling_still_refuses_an_overflowing_speed_first(fake_group, fake_link):
    p = ZelvoPeriS(2, fake_group)
    with pytest.raises(rollerdrive.ZelvoValueError, match=r"drives Zelvo Peri S to inf RPM"):
        p.run(9, 3, calibration=1e-320)
    assert fake_link.sent() == []


# what an override of _g2_speed_word returns, and the G2 command it gives
SPEED_WORDS = [(1, "G2 X1"), (1.0, "G2 X1.0"), (0.00001, "G2 X1e-05")]


@pytest.mark.parametrize("word,command", SPEED_WORDS, ids=["int", "float", "tiny"])
@pytest.mark.parametrize("operation", [
    lambda p: p.set_speed(9), lambda p: p.run(9, 3),
], ids=["set-speed", "run"])
def test_speed_command_writes_the_word_as_returned(fake_group, responder, operation, word, command):
    class Fixed(ZelvoPeriS):
        def _g2_speed_word(self, flow_rate):
            return word

    p = Fixed(2, fake_group)
    r = responder(p).answer(OK).answer(OK).answer(OK)
    operation(p)
    assert f"<I3 {command}>" in r.sent()
