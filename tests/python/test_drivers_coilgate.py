"""The solenoid valve array: initialising, switching valve sets and the estimate, command by
command against scripted replies."""
import inspect

import pytest

from support.replies import responder  # noqa: F401  (fixture)
from zelvokit.exceptions import (
    ZelvoHardwareError,
    ZelvoNotSupportedError,
    ZelvoTimeoutError,
    ZelvoValueError,
)
from zelvokit.instruments.coilgate import ZelvoSolVal, ZelvoSolValXL

OK = ("flag_OK", "OK\r")
REFUSED = ("flag_OK", "BAD 0x204\r")
ONE_THREE = "G31 X1 Y0 Z1 A0 B0 C0 D0 E0"
NONE_ON = "G31 X0 Y0 Z0 A0 B0 C0 D0 E0"
FRESH = "fresh"  # the cache as the constructor leaves it


@pytest.fixture
def array(fake_group):
    """The array at position 1 of the group, so every envelope carries the address 2."""
    a = ZelvoSolVal(1, fake_group)
    a.OK_TIMEOUT = 0.2  # for the silent cases, instead of 3.0 s
    return a


def sent_as(commands):
    return [f"<I2 {c}>" for c in commands]


# The cache before, the set asked for, the commands sent (each acknowledged) and the cache after.
SWITCHES = {
    "fresh-set": (FRESH, {1, 3}, [ONE_THREE, "G32 0"], {1, 3}),
    "same-set-again": ({1, 3}, {3, 1}, ["G32 0"], {1, 3}),
    "fresh-empty-set": (FRESH, set(), ["G32 0"], set()),
    "forgotten-cache": (None, set(), [NONE_ON, "G32 0"], set()),
    "other-set": ({1, 3}, {8}, ["G31 X0 Y0 Z0 A0 B0 C0 D0 E1", "G32 0"], {8}),
    "all-eight": (FRESH, set(range(1, 9)), ["G31 X1 Y1 Z1 A1 B1 C1 D1 E1", "G32 0"],
                  set(range(1, 9))),
    "bool-and-int": (FRESH, {True, 3}, [ONE_THREE, "G32 0"], {1, 3}),
    "float-equals-cache": ({1, 3}, {1.0, 3}, ["G32 0"], {1, 3}),
    "fraction-is-no-valve": (FRESH, {2.5}, [NONE_ON, "G32 0"], {2.5}),
}


@pytest.mark.parametrize("cache, valves, commands, after", SWITCHES.values(), ids=SWITCHES.keys())
def test_turn_on_configures_only_a_changed_set(array, responder, cache, valves, commands, after):
    if cache is not FRESH:
        array._previous_valve_set = cache
    firmware = responder(array)
    for _ in commands:
        firmware.answer(OK)
    assert array.turn_on_valves(valves) is None
    assert firmware.sent() == sent_as(commands)
    assert array._previous_valve_set == after


def test_cache_is_a_copy_of_the_callers_set(array, responder):
    firmware = responder(array).answer(OK).answer(OK).answer(OK)
    valves = {1, 3}
    array.turn_on_valves(valve_numbers=valves)
    valves.add(5)
    assert array._previous_valve_set == {1, 3} and array._previous_valve_set is not valves
    array.turn_on_valves({1, 3})
    assert firmware.sent() == sent_as([ONE_THREE, "G32 0", "G32 0"])


def test_turning_off_keeps_the_configured_set(array, responder):
    firmware = responder(array)
    for _ in range(4):
        firmware.answer(OK)
    array.turn_on_valves({1, 3})
    array.turn_off_valves()
    array.turn_on_valves({1, 3})
    assert firmware.sent() == sent_as([ONE_THREE, "G32 0", "G33 0", "G32 0"])


# The eight flag words name the valves by positions 0 to 7 of VALVE_AXES, read through the object
# when the command is built, whatever length it is given.
@pytest.mark.parametrize("axes", [tuple("PQRSTUVW"), tuple("PQRSTUVWXYZ"), list("PQRSTUVW") + [None]],
                         ids=["eight", "eleven", "list-with-extra"])
def test_axis_letters_are_read_when_the_command_is_built(array, responder, axes):
    array.VALVE_AXES = axes
    firmware = responder(array).answer(OK).answer(OK)
    array.turn_on_valves({2, 8})
    assert firmware.sent() == sent_as(["G31 P0 Q1 R0 S0 T0 U0 V0 W1", "G32 0"])


def test_too_few_axis_letters_send_nothing(array, responder):
    array.VALVE_AXES = ("P", "Q", "R")
    array._previous_valve_set = {1}
    firmware = responder(array)
    with pytest.raises(IndexError):
        array.turn_on_valves({2})
    assert firmware.sent() == [] and array._previous_valve_set == {1}


@pytest.mark.parametrize("valves, listed", [
    ({0, 9, 4}, "[0, 9]"),
    ({False}, "[0]"),
    ({9.5, -1, 8.9}, "[-1, 9]"),
    ({2**70, 1}, f"[{2**70}]"),
])
def test_valve_numbers_outside_1_to_8_are_all_listed(array, responder, valves, listed):
    array._previous_valve_set = {1}
    firmware = responder(array)
    with pytest.raises(ZelvoValueError) as info:
        array.turn_on_valves(valves)
    assert str(info.value) == f"Zelvo Sol Val: valve indices must be 1\u20138; got {listed}"
    assert firmware.sent() == [] and array._previous_valve_set == {1}


class Valves(set):
    pass


@pytest.mark.parametrize("call", [
    lambda a: a.turn_on_valves([1]),
    lambda a: a.turn_on_valves((1,)),
    lambda a: a.turn_on_valves(frozenset({1})),
    lambda a: a.turn_on_valves(Valves({1})),
    lambda a: a.turn_on_valves(None),
    lambda a: a.turn_on_valves({"1"}),
    lambda a: a.turn_on_valves({1, None}),
    lambda a: a.turn_on_valves(),
    lambda a: a.estimate_run_time([1]),
    lambda a: a.estimate_run_time(frozenset()),
], ids=["list", "tuple", "frozenset", "set-subclass", "none", "text-member", "none-member",
        "missing", "estimate-list", "estimate-frozenset"])
def test_wrong_argument_types_raise_type_error_before_sending(array, responder, call):
    firmware = responder(array)
    with pytest.raises(TypeError):
        call(array)
    assert firmware.sent() == [] and array._previous_valve_set == set()


# A command left without OK, in every way one can be: the call, the replies up to the failing
# command, the message after the name, the commands sent and the cache afterwards (from {1}).
UNANSWERED = {
    "config": (lambda a: a.turn_on_valves({1, 3}), [], "config failed (no OK/BAD for G31 ...)",
               [ONE_THREE], None),
    "energise": (lambda a: a.turn_on_valves({1, 3}), [OK], "energize failed (no OK/BAD for G32 0)",
                 [ONE_THREE, "G32 0"], {1, 3}),
    "init": (lambda a: a.initialize(), [], "init failed (no OK/BAD for G30 0)", ["G30 0"], {1}),
}


@pytest.mark.parametrize("how", ["refused", "silent", "stopped-link"])
@pytest.mark.parametrize("call, replies, message, commands, after", UNANSWERED.values(),
                         ids=UNANSWERED.keys())
def test_unanswered_command_is_a_timeout(array, fake_link, responder, how, call, replies, message,
                                         commands, after):
    array._previous_valve_set = {1}
    firmware = responder(array)
    for reply in replies:
        firmware.answer(reply)
    if how == "refused":
        firmware.answer(REFUSED)
    elif how == "stopped-link":
        firmware.on(f"<I2 {commands[-1]}>", fake_link.thread_stop_event.set)
    with pytest.raises(ZelvoTimeoutError) as info:
        call(array)
    assert str(info.value) == f"Zelvo Sol Val: {message}"
    assert firmware.sent() == sent_as(commands)
    assert array._previous_valve_set == after
    if how == "refused":
        assert array._last_bad_reply == "BAD 0x204"


def test_forgotten_cache_configures_the_same_set_again(array, responder):
    firmware = responder(array).answer(REFUSED).answer(OK).answer(OK)
    with pytest.raises(ZelvoTimeoutError):
        array.turn_on_valves({1, 3})
    array.turn_on_valves({1, 3})
    assert firmware.sent() == sent_as([ONE_THREE, ONE_THREE, "G32 0"])


def test_fault_during_configuration_keeps_the_previous_set(array, responder):
    array._previous_valve_set = {2}
    responder(array).answer(("flag_NOTOK", "NOTOK"))
    with pytest.raises(ZelvoHardwareError, match="hardware fault during command"):
        array.turn_on_valves({1, 3})
    assert array._previous_valve_set == {2}


def test_initialize_sends_g30(array, responder):
    firmware = responder(array).answer(OK)
    assert array.initialize() is None
    assert firmware.sent() == sent_as(["G30 0"])


def test_pause_and_resume_leave_the_valves_alone_abort_turns_them_off(array, responder):
    firmware = responder(array).answer(OK)
    assert array.resume() is None and array.pause() is None
    array.abort()
    assert firmware.sent() == sent_as(["G33 0"])


@pytest.mark.parametrize("valves", [None, {1, 2}, set()])
def test_estimate_is_a_tenth_of_a_second(valves):
    array = ZelvoSolVal()
    assert array.estimate_run_time(valves) == 0.1 and array.estimated_run_time == 0.1
    assert ZelvoSolValXL().estimate_run_time(valve_numbers=valves) == 0.1


@pytest.mark.parametrize("query, message", [
    (lambda a: a.check_position(), "ZelvoSolValXL does not implement check_position()"),
    (lambda a: a.homed_axes(), "ZelvoSolValXL has no position-truth interlock (no datum to home)."),
    (lambda a: a.is_homed(), "ZelvoSolValXL has no position-truth interlock (no datum to home)."),
], ids=["check_position", "homed_axes", "is_homed"])
def test_position_queries_are_not_supported(fake_group, query, message):
    with pytest.raises(ZelvoNotSupportedError) as info:
        query(ZelvoSolValXL(0, fake_group))
    assert str(info.value) == message


@pytest.mark.parametrize("method, expected", [
    ("initialize", "()"),
    ("turn_on_valves", "(valve_numbers)"),
    ("estimate_run_time", "(valve_numbers=None)"),
])
def test_signatures_list_every_parameter(method, expected):
    assert str(inspect.signature(getattr(ZelvoSolVal(), method))) == expected
