"""stop and reset of every driver family, command by command, against scripted replies."""
import pytest

from support.replies import OK, responder  # noqa: F401  (fixture)
from zelvokit.exceptions import (
    ZelvoCommandRejectedError,
    ZelvoConnectionError,
    ZelvoHardwareError,
    ZelvoTimeoutError,
)
from zelvokit.instruments.coilgate import ZelvoSolVal
from zelvokit.instruments.gantry import ZelvoGantry
from zelvokit.instruments.gasreg import ZelvoGasreg
from zelvokit.instruments.liftrail import ZelvoLiftrail
from zelvokit.instruments.plungerdrive import ZelvoPlungerdrive
from zelvokit.instruments.portwheel import ZelvoPortwheel052
from zelvokit.instruments.rollerdrive import ZelvoPeriT3Roller

SHORT = 0.2  # acknowledgement timeout for the silent cases, instead of 3.0 s


def at_address_3(cls):
    """A driver at position 2 of the group, so every envelope carries the address 3."""
    def make(group):
        extra = (5000.0,) if cls is ZelvoPlungerdrive else ()
        inst = cls(2, *extra, group)
        inst.OK_TIMEOUT = SHORT
        return inst
    return make


# Every verb and the commands it sends when each is acknowledged.
VERBS = [
    (ZelvoPeriT3Roller, "stop", ["G3 X0"]),
    (ZelvoPeriT3Roller, "reset", ["G4 X"]),
    (ZelvoPlungerdrive, "stop", ["G3 X0"]),
    (ZelvoPlungerdrive, "reset", ["G33 0", "G4 X"]),
    (ZelvoPortwheel052, "stop", ["G3 X0"]),
    (ZelvoPortwheel052, "reset", ["G4 X"]),
    (ZelvoSolVal, "stop", []),
    (ZelvoSolVal, "reset", ["G33 0"]),
    (ZelvoLiftrail, "stop", ["G3 X0"]),
    (ZelvoLiftrail, "reset", ["G4 X"]),
    (ZelvoGantry, "stop", ["G3 X Y0"]),
    (ZelvoGantry, "reset", ["G4 X Y"]),
    (ZelvoGasreg, "stop", ["G0 C1 X0.0", "G0 C2 X0.0"]),
    (ZelvoGasreg, "reset", ["G0 C1 X0.0", "G0 C2 X0.0"]),
]
VERB_IDS = [f"{cls.__name__}.{verb}" for cls, verb, _ in VERBS]

# The verbs that send one motor command and require its acknowledgement through the core.
MOTOR_VERBS = [v for v in VERBS if v[0] not in (ZelvoSolVal, ZelvoGasreg)]
MOTOR_IDS = [f"{cls.__name__}.{verb}" for cls, verb, _ in MOTOR_VERBS]


@pytest.mark.parametrize("cls,verb,commands", VERBS, ids=VERB_IDS)
def test_acknowledged_verb_sends_its_commands_in_order(fake_group, responder, cls, verb, commands):
    inst = at_address_3(cls)(fake_group)
    r = responder(inst)
    for _ in commands:
        r.answer(OK)
    assert getattr(inst, verb)() is None
    assert r.sent() == [f"<I3 {c}>" for c in commands]


@pytest.mark.parametrize("cls,verb,commands", MOTOR_VERBS, ids=MOTOR_IDS)
def test_refusal_raises_with_its_code_and_stops_the_verb(fake_group, responder, cls, verb, commands):
    inst = at_address_3(cls)(fake_group)
    r = responder(inst).answer(("flag_OK", "BAD 0x204"))
    with pytest.raises(ZelvoCommandRejectedError) as info:
        getattr(inst, verb)()
    assert str(info.value) == f"{inst.name}: firmware rejected command with error 0x204."
    assert (info.value.code, info.value.reply) == ("0x204", "BAD 0x204")
    assert r.sent() == [f"<I3 {commands[0]}>"]


@pytest.mark.parametrize("cls,verb,commands", MOTOR_VERBS, ids=MOTOR_IDS)
def test_silence_times_out_after_the_acknowledgement_timeout(fake_group, responder, cls, verb, commands):
    inst = at_address_3(cls)(fake_group)
    r = responder(inst)
    with pytest.raises(ZelvoTimeoutError, match=f"^{inst.name}: no reply to command within 0.2s.$"):
        getattr(inst, verb)()
    assert r.sent() == [f"<I3 {commands[0]}>"]


@pytest.mark.parametrize("cls,verb,commands", MOTOR_VERBS, ids=MOTOR_IDS)
def test_pending_fault_raises_before_anything_is_sent(fake_group, responder, cls, verb, commands):
    inst = at_address_3(cls)(fake_group)
    inst.flag_NOTOK.put("NOTOK M102\r")
    r = responder(inst)
    with pytest.raises(ZelvoHardwareError, match="during a previous operation"):
        getattr(inst, verb)()
    assert r.sent() == [] and inst.flag_NOTOK.empty()


@pytest.mark.parametrize(
    "reply,error,text",
    [
        (("flag_OK", "BAD 0x10A"), ZelvoConnectionError, "move the USB cable"),
        (("flag_NOTOK", "NOTOK"), ZelvoHardwareError, "hardware fault during command"),
    ],
    ids=["leadership", "fault-during-wait"],
)
def test_other_acknowledgement_failures_reach_the_caller(fake_group, responder, reply, error, text):
    gantry = at_address_3(ZelvoGantry)(fake_group)
    responder(gantry).answer(reply)
    with pytest.raises(error, match=text):
        gantry.stop()


def test_lost_link_is_a_connection_error(fake_group, fake_link, responder):
    stage = at_address_3(ZelvoLiftrail)(fake_group)
    responder(stage)
    fake_link.die()
    with pytest.raises(ZelvoConnectionError, match="serial connection was lost while waiting for OK"):
        stage.reset()


def test_verbs_need_an_attached_group():
    with pytest.raises(AttributeError):
        ZelvoLiftrail(0, None).stop()


# Software state that the verbs update only once the instrument has acknowledged.


def test_syringe_stop_forgets_the_position_only_when_acknowledged(fake_group, responder):
    pump = at_address_3(ZelvoPlungerdrive)(fake_group)
    pump._previous_volume = 250.0
    responder(pump).answer(("flag_OK", "BAD 0x204")).answer(OK)
    with pytest.raises(ZelvoCommandRejectedError):
        pump.stop()
    assert pump._previous_volume == 250.0
    pump.stop()
    assert pump._previous_volume is None


def test_syringe_reset_refused_valves_off_sends_no_counter_reset(fake_group, responder):
    pump = at_address_3(ZelvoPlungerdrive)(fake_group)
    pump._previous_valve, pump._previous_volume = 1, 250.0
    r = responder(pump).answer(("flag_OK", "BAD 0x301"))
    with pytest.raises(ZelvoCommandRejectedError):
        pump.reset()
    assert r.sent() == ["<I3 G33 0>"]
    assert (pump._previous_valve, pump._previous_volume) == (1, 250.0)


def test_syringe_reset_refused_counter_reset_has_forgotten_the_valve(fake_group, responder):
    pump = at_address_3(ZelvoPlungerdrive)(fake_group)
    pump._previous_valve, pump._previous_volume = 1, 250.0
    responder(pump).answer(OK).answer(("flag_OK", "BAD 0x204"))
    with pytest.raises(ZelvoCommandRejectedError):
        pump.reset()
    assert (pump._previous_valve, pump._previous_volume) == (9, 250.0)


def test_syringe_reset_acknowledged_forgets_valve_and_position(fake_group, responder):
    pump = at_address_3(ZelvoPlungerdrive)(fake_group)
    pump._previous_valve, pump._previous_volume = 0, 250.0
    responder(pump).answer(OK).answer(OK)
    pump.reset()
    assert (pump._previous_valve, pump._previous_volume) == (9, None)


def test_syringe_reset_goes_through_the_valve_operation(fake_group, responder):
    calls = []

    class Pump(ZelvoPlungerdrive):
        def _deactivate_valve(self):
            calls.append("valves off")

    pump = Pump(0, 1000.0, fake_group)
    r = responder(pump).answer(OK)
    pump.reset()
    assert calls == ["valves off"] and r.sent() == ["<I1 G4 X>"]
    assert ZelvoPlungerdrive.turn_off_piston_valves is ZelvoPlungerdrive._deactivate_valve


def test_selector_valve_stop_forgets_the_port_only_when_acknowledged(fake_group, responder):
    valve = at_address_3(ZelvoPortwheel052)(fake_group)
    valve._current_port = 7
    responder(valve).answer().answer(OK).answer(OK)
    with pytest.raises(ZelvoTimeoutError):
        valve.stop()
    assert valve._current_port == 7
    valve.reset()
    assert valve._current_port == 7
    valve.stop()
    assert valve._current_port is None


def test_stage_verbs_leave_the_tracked_targets(fake_group, responder):
    gantry = at_address_3(ZelvoGantry)(fake_group)
    gantry._prev_x, gantry._prev_y = 100.0, 150.0
    responder(gantry).answer(OK).answer(OK)
    gantry.stop()
    gantry.reset()
    assert (gantry._prev_x, gantry._prev_y) == (100.0, 150.0)


def test_axis_letters_are_read_when_the_command_is_built(fake_group, responder):
    gantry = at_address_3(ZelvoGantry)(fake_group)
    gantry.primary_axis, gantry.secondary_axis = "A", "B"
    r = responder(gantry).answer(OK)
    gantry.stop()
    assert r.sent() == ["<I3 G3 A B0>"]


# The solenoid array: stop leaves the valves alone, reset de-energises them.


def test_solenoid_stop_sends_nothing_and_leaves_a_fault_pending(fake_group, responder):
    array = at_address_3(ZelvoSolVal)(fake_group)
    array.flag_NOTOK.put("NOTOK")
    r = responder(array)
    assert array.stop() is None
    assert r.sent() == [] and not array.flag_NOTOK.empty()


@pytest.mark.parametrize(
    "replies",
    [(("flag_OK", "BAD 0x204"),), ()],
    ids=["refused", "silent"],
)
def test_solenoid_reset_not_acknowledged_is_a_timeout(fake_group, responder, replies):
    array = at_address_3(ZelvoSolVal)(fake_group)
    array._previous_valve_set = {1, 3}
    responder(array).answer(*replies)
    with pytest.raises(ZelvoTimeoutError) as info:
        array.reset()
    assert str(info.value) == "Zelvo Sol Val: de-energize failed (no OK/BAD for G33 0)"
    assert array._previous_valve_set == {1, 3}


def test_solenoid_reset_on_a_stopped_link_is_a_timeout(fake_group, fake_link, responder):
    array = at_address_3(ZelvoSolVal)(fake_group)
    responder(array)
    fake_link.thread_stop_event.set()
    with pytest.raises(ZelvoTimeoutError, match="de-energize failed"):
        array.reset()


def test_solenoid_reset_with_pending_fault_raises_the_fault(fake_group, responder):
    array = at_address_3(ZelvoSolVal)(fake_group)
    array.flag_NOTOK.put("NOTOK")
    r = responder(array)
    with pytest.raises(ZelvoHardwareError):
        array.reset()
    assert r.sent() == []


def test_solenoid_reset_is_turn_off_valves(fake_group, responder):
    calls = []

    class Array(ZelvoSolVal):
        def turn_off_valves(self):
            calls.append("off")

    Array(0, fake_group).reset()
    assert calls == ["off"]
