"""Vertical stage and XY gantry: homing, clamped moves, position queries and estimates,
command by command against scripted replies."""
import _thread
import inspect
import math
import re
import warnings

import pytest

from support.replies import responder  # noqa: F401  (fixture)
import zelvokit.instruments.gantry as gantry_module
import zelvokit.instruments.liftrail as liftrail_module
from zelvokit.devicecore import Instrument
from zelvokit.exceptions import (
    ZelvoCommandRejectedError,
    ZelvoPositionUnknownError,
    ZelvoTimeoutError,
    ZelvoValueError,
)
from zelvokit.instruments.gantry import ZelvoGantry
from zelvokit.instruments.liftrail import ZelvoLiftrail

OK = ("flag_OK", "OK\r")
DONE = ("flag_DONE", "DONE")
HOME_REQUIRED = ("flag_OK", "BAD 0x210\r")
SHORT = 0.2  # completion timeout for the silent cases, instead of 120.0 s


@pytest.fixture
def stage(fake_group):
    return ZelvoLiftrail(0, fake_group)


@pytest.fixture
def gantry(fake_group):
    return ZelvoGantry(0, fake_group)


def sent_warnings(op):
    """Call op() and return what it warned, each shown as it would be."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        op()
    return caught


# ---------------------------------------------------------------------------------------------
# Vertical stage: moves.

WARN_ABOVE = "Zelvo Liftrail: requested {} mm exceeds Z_MAX (45.0 mm); clamping to 45.0 mm."
WARN_BELOW = "Zelvo Liftrail: requested {} mm is below 0; clamping to 0 mm."
WARN_SPEED = "Zelvo Liftrail: the speed parameter is not supported by the firmware and will be ignored."

# Arguments of run, the command sent, the warnings drawn, and the target recorded.
STAGE_MOVES = [
    ((50.0,), {}, "G0 X45.0 W0", [WARN_ABOVE.format("50.000")], 45.0),
    ((45.0,), {}, "G0 X45.0 W0", [], 45.0),
    ((45.0004,), {}, "G0 X45.0 W0", [WARN_ABOVE.format("45.000")], 45.0),
    ((math.inf,), {}, "G0 X45.0 W0", [WARN_ABOVE.format("inf")], 45.0),
    ((-3,), {}, "G0 X0.0 W0", [WARN_BELOW.format("-3.000")], 0.0),
    ((-math.inf,), {}, "G0 X0.0 W0", [WARN_BELOW.format("-inf")], 0.0),
    ((-0.0,), {}, "G0 X-0.0 W0", [], -0.0),
    ((20,), {"speed": 4}, "G0 X20.0 W0", [], 20.0),
    ((20,), {"speed": 6.35}, "G0 X20.0 W0", [WARN_SPEED], 20.0),
    ((60,), {"speed": math.nan}, "G0 X45.0 W0", [WARN_SPEED, WARN_ABOVE.format("60.000")], 45.0),
    ((1e-05,), {}, "G0 X1e-05 W0", [], 1e-05),
    ((0.1 + 0.2,), {}, "G0 X0.30000000000000004 W0", [], 0.30000000000000004),
    ((True,), {"wait": None}, "G0 X1.0 W0", [], 1.0),
]


@pytest.mark.parametrize("args,kwargs,command,warned,target", STAGE_MOVES,
                         ids=[f"run{a}{k or ''}" for a, k, *_ in STAGE_MOVES])
def test_stage_move_is_clamped_with_its_warnings(stage, responder, args, kwargs, command, warned,
                                                 target):
    r = responder(stage).answer(OK)
    caught = sent_warnings(lambda: stage.run(*args, **kwargs))
    assert [str(w.message) for w in caught] == warned
    assert all(w.category is UserWarning for w in caught)
    # Attributed to the code that called run, not to the library.
    assert all(w.filename == __file__ for w in caught)
    assert r.sent() == [f"<I1 {command}>"]
    assert stage._prev_z == target and math.copysign(1, stage._prev_z) == math.copysign(1, target)
    assert type(stage._prev_z) is float


def test_stage_move_waited_records_the_target_after_completion(stage, responder):
    r = responder(stage).answer(OK, DONE)
    assert stage.run(12.7, wait=True) is None
    assert r.sent() == ["<I1 G0 X12.7 W1>"] and stage._prev_z == 12.7


def test_stage_move_clamps_to_the_limit_read_from_the_object(stage, responder):
    stage.Z_MAX = 30
    r = responder(stage).answer(OK)
    caught = sent_warnings(lambda: stage.run(31))
    assert [str(w.message) for w in caught] == [
        "Zelvo Liftrail: requested 31.000 mm exceeds Z_MAX (30 mm); clamping to 30 mm."]
    assert r.sent() == ["<I1 G0 X30.0 W0>"]
    assert stage._prev_z == 30.0 and type(stage._prev_z) is float


@pytest.mark.parametrize("speed,warned", [(4.0, []), (5.0, [WARN_SPEED])], ids=["plain", "speed"])
def test_stage_nan_target_sends_nothing(stage, responder, speed, warned):
    r = responder(stage)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(ZelvoValueError, match=r"^Zelvo Liftrail: target z position is NaN\.$"):
            stage.run(math.nan, speed=speed)
    assert [str(w.message) for w in caught] == warned
    assert r.sent() == [] and stage._prev_z == 0.0


@pytest.mark.parametrize("args", [(50.0,), (-1.0,), (10.0, 5.0)], ids=["above", "below", "speed"])
def test_stage_warning_raised_as_error_sends_nothing(stage, responder, args):
    r = responder(stage)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            stage.run(*args)
    assert r.sent() == [] and stage._prev_z == 0.0


@pytest.mark.parametrize("call", [
    lambda s: s.run("1"),
    lambda s: s.run(None),
    lambda s: s.run(1.0, speed="fast"),
    lambda s: s.check_position_mm("3"),
    lambda s: s.estimate_run_time("1"),
], ids=["z-text", "z-none", "speed-text", "decimals-text", "estimate-text"])
def test_stage_argument_of_wrong_type_sends_nothing(stage, responder, call):
    r = responder(stage)
    with pytest.raises(TypeError):
        call(stage)
    assert r.sent() == []


# ---------------------------------------------------------------------------------------------
# Gantry: moves.

# Arguments of run, the command sent and the target recorded; the clamp never warns.
GANTRY_MOVES = [
    ((100, 150), {"wait": True}, "G0 X100.0 Y150.0 W1", (100.0, 150.0)),
    ((500, -3), {}, "G0 X190.0 Y0.0 W0", (190.0, 0.0)),
    ((-1, math.inf), {}, "G0 X0.0 Y240.0 W0", (0.0, 240.0)),
    ((-math.inf, 1e-05), {}, "G0 X0.0 Y1e-05 W0", (0.0, 1e-05)),
    ((-0.0, 3), {}, "G0 X0.0 Y3.0 W0", (0.0, 3.0)),
    ((3, 4), {"wait": 0}, "G0 X3.0 Y4.0 W0", (3.0, 4.0)),
]


@pytest.mark.parametrize("args,kwargs,command,target", GANTRY_MOVES,
                         ids=[f"run{a}{k or ''}" for a, k, *_ in GANTRY_MOVES])
def test_gantry_move_is_clamped_silently(gantry, responder, args, kwargs, command, target):
    r = responder(gantry).answer(OK, DONE)
    assert sent_warnings(lambda: gantry.run(*args, **kwargs)) == []
    assert r.sent() == [f"<I1 {command}>"]
    assert (gantry._prev_x, gantry._prev_y) == target
    assert not math.copysign(1, gantry._prev_x) < 0
    assert type(gantry._prev_x) is float and type(gantry._prev_y) is float


def test_gantry_move_reads_limits_and_letters_from_the_object(gantry, responder):
    gantry.X_MAX, gantry.Y_MAX = 50, 60.5
    gantry.primary_axis, gantry.secondary_axis = "A", "B"
    r = responder(gantry).answer(OK)
    gantry.run(x=70, y=70)
    assert r.sent() == ["<I1 G0 A50.0 B60.5 W0>"]


@pytest.mark.parametrize("args", [("1", 2), (1, None), (1, 2, 3, 4)], ids=["x-text", "y-none", "too-many"])
def test_gantry_argument_of_wrong_type_sends_nothing(gantry, responder, args):
    r = responder(gantry)
    with pytest.raises(TypeError):
        gantry.run(*args)
    assert r.sent() == []


# A NaN coordinate is refused, never clamped into a motion to 0; x is looked at first.
@pytest.mark.parametrize("x,y,axis", [
    (math.nan, 100.0, "x"), (100.0, math.nan, "y"), (math.nan, math.nan, "x"),
    (math.nan, math.inf, "x"), (-math.inf, float("-nan"), "y"),
])
@pytest.mark.parametrize("wait", [False, True])
def test_gantry_nan_target_sends_nothing(gantry, responder, x, y, axis, wait):
    gantry._prev_x, gantry._prev_y = 5.0, 6.0
    r = responder(gantry).answer(OK, DONE)
    with pytest.raises(ZelvoValueError) as info:
        gantry.run(x, y, wait=wait)
    assert str(info.value) == f"Zelvo Gantry: target {axis} position is NaN."
    assert r.sent() == [] and (gantry._prev_x, gantry._prev_y) == (5.0, 6.0)


# ---------------------------------------------------------------------------------------------
# Both stages: the recorded target follows only a move that returned.

MOVERS = [
    (ZelvoLiftrail, lambda s: s.run(12.7, wait=True), "G0 X12.7 W1", ("_prev_z",)),
    (ZelvoGantry, lambda s: s.run(100, 150, wait=True), "G0 X100.0 Y150.0 W1",
     ("_prev_x", "_prev_y")),
]
MOVER_IDS = ["liftrail", "gantry"]


def targets(inst, attrs):
    return [getattr(inst, a) for a in attrs]


@pytest.mark.parametrize("cls,move,command,attrs", MOVERS, ids=MOVER_IDS)
def test_move_without_completion_keeps_the_old_target(fake_group, responder, cls, move, command,
                                                      attrs):
    inst = cls(0, fake_group)
    inst.DONE_TIMEOUT = SHORT
    r = responder(inst).answer(OK)
    with pytest.raises(ZelvoTimeoutError) as info:
        move(inst)
    assert str(info.value) == (f"{inst.name}: no DONE within {SHORT}s (operation may still be "
                               "running, or the serial connection was lost).")
    assert r.sent() == [f"<I1 {command}>"]
    assert targets(inst, attrs) == [0.0] * len(attrs)


@pytest.mark.parametrize("cls,move,command,attrs", MOVERS, ids=MOVER_IDS)
def test_interrupted_move_stops_and_keeps_the_old_target(fake_group, responder, cls, move, command,
                                                         attrs):
    inst = cls(0, fake_group)
    r = responder(inst).on(f"<I1 {command}>", _thread.interrupt_main)
    r.answer(OK).answer(OK)
    with pytest.raises(KeyboardInterrupt):
        move(inst)
    stop = "G3 X0" if cls is ZelvoLiftrail else "G3 X Y0"
    assert r.sent() == [f"<I1 {command}>", f"<I1 {stop}>"]
    assert targets(inst, attrs) == [0.0] * len(attrs)


# The home-required refusal means an unknown position for a move or a resume only.
REFUSALS = [
    (ZelvoLiftrail, lambda s: s.run(20.0), "G0 X20.0 W0", ZelvoPositionUnknownError),
    (ZelvoLiftrail, lambda s: s.resume(), "G5 X0", ZelvoPositionUnknownError),
    (ZelvoLiftrail, lambda s: s.home(), "G10 X W1", ZelvoCommandRejectedError),
    (ZelvoLiftrail, lambda s: s.stop(), "G3 X0", ZelvoCommandRejectedError),
    (ZelvoGantry, lambda s: s.run(100, 150), "G0 X100.0 Y150.0 W0", ZelvoPositionUnknownError),
    (ZelvoGantry, lambda s: s.resume(), "G5 X Y0", ZelvoPositionUnknownError),
    (ZelvoGantry, lambda s: s.home(wait=False), "G10 X Y W0", ZelvoCommandRejectedError),
]


@pytest.mark.parametrize("cls,op,command,error", REFUSALS,
                         ids=[f"{c.__name__}-{cmd}" for c, _, cmd, _ in REFUSALS])
def test_home_required_refusal(fake_group, responder, cls, op, command, error):
    inst = cls(0, fake_group)
    inst._prev_z = inst._prev_x = 5.0
    r = responder(inst).answer(HOME_REQUIRED)
    with pytest.raises(error) as info:
        op(inst)
    assert r.sent() == [f"<I1 {command}>"]
    assert inst._prev_z == inst._prev_x == 5.0
    if error is ZelvoPositionUnknownError:
        noun = "the stage" if cls is ZelvoLiftrail else "the gantry"
        assert str(info.value) == (f"{inst.name}: position is not established \u2014 home {noun} "
                                   "before moving (firmware refused the move with 0x210).")
        cause = info.value.__cause__
        assert isinstance(cause, ZelvoCommandRejectedError) and cause.code == "0x210"
    else:
        assert info.value.code == "0x210"


# ---------------------------------------------------------------------------------------------
# Both stages: homing, resume, position line, abort.

HOMES = [
    (ZelvoLiftrail, True, [OK, DONE], "G10 X W1"),
    (ZelvoLiftrail, False, [OK], "G10 X W0"),
    (ZelvoGantry, True, [OK, DONE], "G10 X Y W1"),
    (ZelvoGantry, [], [OK], "G10 X Y W0"),
]


@pytest.mark.parametrize("cls,wait,replies,command", HOMES,
                         ids=[f"{c.__name__}-{cmd}" for c, _, _, cmd in HOMES])
def test_home(fake_group, responder, cls, wait, replies, command):
    inst = cls(2, fake_group)
    inst._prev_z = inst._prev_x = inst._prev_y = 12.7
    r = responder(inst).answer(*replies)
    assert inst.home(wait=wait) is True
    assert r.sent() == [f"<I3 {command}>"]
    # The stage's zero reference is where homing leaves it; the gantry starts from (0, 0) once
    # its home has completed, and keeps its last target while a home not waited for runs.
    if cls is ZelvoLiftrail:
        assert inst._prev_z == 0.0
    elif wait:
        assert (inst._prev_x, inst._prev_y) == (0.0, 0.0)
        assert type(inst._prev_x) is float and type(inst._prev_y) is float
    else:
        assert (inst._prev_x, inst._prev_y) == (12.7, 12.7)


@pytest.mark.parametrize("cls,attrs", [(c, a) for c, _, _, a in MOVERS], ids=MOVER_IDS)
def test_home_waited_needs_its_completion(fake_group, responder, cls, attrs):
    inst = cls(0, fake_group)
    for attr in attrs:
        setattr(inst, attr, 12.7)
    inst.DONE_TIMEOUT = SHORT
    responder(inst).answer(OK)
    with pytest.raises(ZelvoTimeoutError):
        inst.home()
    assert targets(inst, attrs) == [12.7] * len(attrs)


def test_gantry_estimate_after_home_starts_from_home(gantry, responder):
    r = responder(gantry).answer(OK, DONE).answer(OK, DONE)
    gantry.run(100, 150, wait=True)
    gantry.home()
    assert gantry.estimate_run_time(30, 40) == 50.0 / gantry.RUN_SPEED
    assert r.sent() == ["<I1 G0 X100.0 Y150.0 W1>", "<I1 G10 X Y W1>"]


@pytest.mark.parametrize("cls,resume,query", [
    (ZelvoLiftrail, "G5 X0", "M300 X"), (ZelvoGantry, "G5 X Y0", "M300 X Y")],
    ids=MOVER_IDS)
def test_resume_and_position_line(fake_group, responder, cls, resume, query):
    inst = cls(0, fake_group)
    line = "POS: 512000 X12.700 $$$\r"
    r = responder(inst).answer(OK).answer(("flag_POSITION", line))
    assert inst.resume() is None
    assert inst.check_position() == line
    assert r.sent() == [f"<I1 {resume}>", f"<I1 {query}>"]


def test_position_query_needs_no_acknowledgement(gantry, responder):
    gantry.DONE_TIMEOUT = SHORT
    responder(gantry).answer(("flag_OK", "BAD 0x204"))
    with pytest.raises(ZelvoTimeoutError, match="no position reply within 0.2s"):
        gantry.check_position()


@pytest.mark.parametrize("cls,commands", [
    (ZelvoLiftrail, ["G6 X", "G3 X0", "G4 X"]), (ZelvoGantry, ["G6 X Y", "G3 X Y0", "G4 X Y"])],
    ids=MOVER_IDS)
def test_abort_without_stop_and_retire_falls_back(fake_group, responder, cls, commands):
    inst = cls(0, fake_group)
    r = responder(inst).answer(("flag_OK", "BAD 0x101")).answer(OK).answer(OK)
    inst.abort()
    assert r.sent() == [f"<I1 {c}>" for c in commands]


# ---------------------------------------------------------------------------------------------
# Vertical stage: position in millimetres.

STEPS = ZelvoLiftrail.STEPS_PER_MM
BIG = "123456789012345678901234567890"

# The position line, decimals, and the interpreter's own result for it.
POSITIONS_MM = [
    ("POS: 512000 X12.700 $$$", 3, 12.7),
    ("POS: 512000 X12.700 $$$", None, 512000 / STEPS),
    ("POS: 512000 X12.700 $$$", 0, 13.0),
    ("POS: 512000 X12.700 $$$", -1, 10.0),
    ("POS: 512000 X12.700 $$$", 2.9, 12.7),
    ("POS: 806299 X20.000 $$$", 3, 20.0),
    ("POS: -40315 X-1.000 $$$", 3, -1.0),
    ("POS:X12.7 $$$", 3, None),
    ("POS: 512000 X12.700 $$$", 10**30, 512000 / STEPS),
    (f"POS: {BIG} $$$", -20, round(int(BIG) / STEPS, -20)),
    (f"POS: -{BIG} $$$", -21, round(-int(BIG) / STEPS, -21)),
    ("POS: 2884480123929262033678482585 $$$", -2, round(2884480123929262033678482585 / STEPS, -2)),
    ("POS:\u00a0\u0665\u0661\u0662\u0660\u0660\u0660 $$$", 3, 12.7),
    ("\u00b5 POS: 512000 $$$", True, 12.7),
    ("\u00b5 POS:\u0665 $$$ \u00b5", None, 5 / STEPS),
    ("\u00b5 POS: $$$", 3, None),
]


@pytest.mark.parametrize("line,decimals,expected", POSITIONS_MM,
                         ids=[f"{i}-{d}" for i, (_, d, _) in enumerate(POSITIONS_MM)])
def test_position_in_mm(stage, responder, line, decimals, expected):
    r = responder(stage).answer(("flag_POSITION", line))
    got = stage.check_position_mm(decimals=decimals)
    assert r.sent() == ["<I1 M300 X>"]
    if expected is None:
        assert got is None
    else:
        assert got == expected and type(got) is float


def test_position_in_mm_goes_through_check_position(fake_group):
    class Stage(ZelvoLiftrail):
        def check_position(self):
            return "POS: 1000 $$$"

    s = Stage(0, fake_group)
    s.STEPS_PER_MM = 100
    assert s.check_position_mm() == 10.0


# ---------------------------------------------------------------------------------------------
# Estimates: nothing is sent (the objects are attached to no link).


def test_stage_estimates():
    s = ZelvoLiftrail()
    assert s.estimate_run_time(20.0) == 20.0 / 6.35 == s.estimated_run_time
    s._prev_z = 12.7
    assert s.estimate_run_time(z=20.0, wait=True) == abs(12.7 - 20.0) / 6.35
    s._prev_z = 0.0
    assert s.estimate_run_time(90.0) == 90.0 / 6.35  # not clamped
    assert s.estimate_home_time(wait=False) == 1.0 + 22.5 / 2.54 == s.estimated_home_time
    assert s._prev_z == 0.0


def test_stage_estimate_follows_the_recorded_target(stage, responder):
    responder(stage).answer(OK)
    sent_warnings(lambda: stage.run(50.0))
    assert stage.estimate_run_time(20.0) == 25.0 / 6.35


def test_gantry_estimates():
    g = ZelvoGantry()
    assert g.estimate_run_time(100, 150) == math.sqrt(32500) / 160 == g.estimated_run_time
    assert g.estimate_run_time(300, 0) == 300 / 160  # not clamped
    g._prev_x, g._prev_y = 300.0, 40.0
    assert g.estimate_run_time(x=0, y=-1e-3, wait=True) == ((300.0 ** 2 + (40.0 + 1e-3) ** 2) ** 0.5) / 160
    assert g.estimate_home_time() == 2.0 + 215.0 / 40.0 == g.estimated_home_time
    assert (g._prev_x, g._prev_y) == (300.0, 40.0)


ZERO_SPEEDS = [
    (cls, attr, zero, estimate, text)
    for cls, estimate_run in ((ZelvoLiftrail, lambda i: i.estimate_run_time(1.0)),
                              (ZelvoGantry, lambda i: i.estimate_run_time(1.0, 1.0)))
    for attr, estimate, text in (("RUN_SPEED", estimate_run, "Speed of {} set to 0."),
                                 ("HOMING_SPEED", lambda i: i.estimate_home_time(),
                                  "Homing speed of {} is 0."))
    for zero in (0, 0.0, -0.0)
]


@pytest.mark.parametrize("cls,attr,zero,estimate,text", ZERO_SPEEDS,
                         ids=[f"{c.__name__}-{a}-{z!r}" for c, a, z, _, _ in ZERO_SPEEDS])
def test_zero_speed_is_refused_and_keeps_the_estimate(cls, attr, zero, estimate, text):
    inst = cls()
    inst.estimated_run_time = inst.estimated_home_time = 7.5
    setattr(inst, attr, zero)
    with pytest.raises(ZelvoValueError) as info:
        estimate(inst)
    assert str(info.value) == text.format(inst.name)
    assert inst.estimated_run_time == inst.estimated_home_time == 7.5


def test_estimates_read_the_constants_of_a_subclass():
    class Slow(ZelvoGantry):
        RUN_SPEED = -80
        HOMING_SPEED = 10
        X_MAX = 100.0

    g = Slow()
    assert g.estimate_run_time(0, 80) == -1.0
    assert g.estimate_home_time() == 2.0 + (50.0 + 120.0) / 10


@pytest.mark.parametrize("method,signature", [
    (ZelvoLiftrail.home, "(self, wait=True)"),
    (ZelvoLiftrail.run, "(self, z, speed=4.0, wait=False)"),
    (ZelvoLiftrail.check_position_mm, "(self, decimals=3)"),
    (ZelvoLiftrail.estimate_run_time, "(self, z, wait=False)"),
    (ZelvoLiftrail.estimate_home_time, "(self, wait=True)"),
    (ZelvoGantry.run, "(self, x, y, wait=False)"),
    (ZelvoGantry.estimate_run_time, "(self, x, y, wait=False)"),
    (ZelvoGantry.check_position, "(self)"),
], ids=lambda v: getattr(v, "__qualname__", None))
def test_signatures(method, signature):
    assert str(inspect.signature(method)) == signature


@pytest.mark.parametrize("module,names", [
    (liftrail_module, {"re": re, "warnings": warnings, "Instrument": Instrument,
                       "ZelvoValueError": ZelvoValueError, "ZelvoLiftrail": ZelvoLiftrail}),
    (gantry_module, {"Instrument": Instrument, "ZelvoValueError": ZelvoValueError,
                     "ZelvoGantry": ZelvoGantry}),
], ids=MOVER_IDS)
def test_module_names(module, names):
    public = {n: getattr(module, n) for n in dir(module) if not n.startswith("__")}
    assert public == names
