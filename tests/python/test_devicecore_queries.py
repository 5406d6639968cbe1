"""Identity, homed-state, leadership and firmware-version queries."""
import re
import threading
import time

import pytest

from zelvokit import devicecore
from zelvokit.devicecore import Instrument
from zelvokit.exceptions import (
    ZelvoHardwareError,
    ZelvoNotSupportedError,
    ZelvoTimeoutError,
    ZelvoValueError,
)


class Stage(Instrument):
    _HOME_REQUIRED_CODE = "0x210"


@pytest.fixture
def stage(attach):
    return attach(Stage(), "S1")


def answering(link, inst, data):
    """Answer every command with one data line."""
    link.respond(inst, lambda envelope: ("flag_OTHER", data))


# --- identify ---------------------------------------------------------------------------------


@pytest.mark.parametrize("data, code", [
    ("12\r", 12), ("ID -3 then 5", -3), ("65535", 65535), ("0", 0), ("T 007", 7),
    ("99999999999999999999", 99999999999999999999),
    ("\u00b5 \u0663\u0660", 30),  # the interpreter's \d takes every decimal digit
])
def test_identify_reads_the_first_integer(instrument, fake_link, data, code):
    answering(fake_link, instrument, data)
    assert instrument.identify() == code
    assert fake_link.answered == ["<I1 M116>"]


def test_identify_without_digits(instrument, fake_link):
    answering(fake_link, instrument, "  ERR X\r\n")
    with pytest.raises(ZelvoValueError) as excinfo:
        instrument.identify(timeout=30)
    assert str(excinfo.value) == "P1: unexpected M116 reply: 'ERR X'"


def test_identify_passes_wait_errors_on(instrument, fake_link):
    with pytest.raises(ZelvoTimeoutError) as excinfo:
        instrument.identify(0.05)
    assert str(excinfo.value) == "P1: no reply to the identity query (M116) within 0.05s."
    instrument.flag_NOTOK.put("NOTOK")
    with pytest.raises(ZelvoHardwareError, match="during a previous operation"):
        instrument.identify()


@pytest.mark.parametrize("query", ["identify", "homed_axes", "is_homed", "is_leader",
                                   "get_firmware_version"])
@pytest.mark.parametrize("timeout", [None, "2", 1j])
def test_query_timeout_is_checked_before_sending(stage, fake_link, query, timeout):
    with pytest.raises(TypeError):
        getattr(stage, query)(timeout)
    assert fake_link.sent() == []


# --- homed_axes / is_homed -------------------------------------------------------------------


def test_homed_axes_needs_a_position_interlock(instrument, fake_link):
    class Peri(Instrument):
        pass

    peri = Peri()
    for inst, name in [(instrument, "Instrument"), (peri, "Peri")]:
        with pytest.raises(ZelvoNotSupportedError) as excinfo:
            inst.homed_axes()
        assert str(excinfo.value) == f"{name} has no position-truth interlock (no datum to home)."
        with pytest.raises(ZelvoNotSupportedError):
            inst.is_homed()
    assert fake_link.sent() == []


@pytest.mark.parametrize("axes, data, command, expected", [
    (["X", "Y"], "X HOMED:1 Y HOMED:0\r", "<I1 M304 X Y>", {"X": True, "Y": False}),
    (["X"], "x homed: 1", "<I1 M304 X>", {"X": True}),
    (["X"], "Y HOMED:1", "<I1 M304 X>", {"X": False}),
    (["X"], "X HOMED:0 X HOMED:1", "<I1 M304 X>", {"X": True}),
    (["x"], "X HOMED:1", "<I1 M304 x>", {"x": True}),
    (["Y", "X"], "X HOMED:1 Y HOMED:0 Z HOMED:1", "<I1 M304 Y X>", {"Y": False, "X": True}),
    (["S"], "\u017f HOMED:1", "<I1 M304 S>", {"S": True}),  # long s folds to S
])
def test_homed_axes(stage, fake_link, axes, data, command, expected):
    stage.all_axes = axes
    answering(fake_link, stage, data)
    result = stage.homed_axes()
    assert result == expected and list(result) == list(expected)
    assert fake_link.answered == [command]


@pytest.mark.parametrize("attributes, command", [
    ({}, "<I1 M304 X>"),
    ({"all_axes": []}, "<I1 M304 X>"),
    ({"all_axes": [], "primary_axis": "Z"}, "<I1 M304 Z>"),
    ({"primary_axis": "Z"}, "<I1 M304 Z>"),
])
def test_homed_axes_falls_back_to_one_axis(stage, fake_link, attributes, command):
    for name, value in attributes.items():
        setattr(stage, name, value)
    answering(fake_link, stage, "X HOMED:1 Z HOMED:1")
    assert list(stage.homed_axes().values()) == [True]
    assert fake_link.answered == [command]


@pytest.mark.parametrize("data", ["OK 1 0", "", "X HOMED:2"])
def test_homed_axes_without_a_field(stage, fake_link, data):
    answering(fake_link, stage, data + "\r")
    with pytest.raises(ZelvoValueError) as excinfo:
        stage.homed_axes()
    assert str(excinfo.value) == f"S1: unexpected M304 reply: {data!r}"


@pytest.mark.parametrize("data, homed", [("X HOMED:1 Y HOMED:1", True), ("X HOMED:1 Y HOMED:0", False),
                                         ("X HOMED:1", False)])
def test_is_homed_wants_every_axis(stage, fake_link, data, homed):
    stage.all_axes = ["X", "Y"]
    answering(fake_link, stage, data)
    assert stage.is_homed(timeout=30) is homed


def test_is_homed_goes_through_homed_axes(stage):
    seen = []

    def homed_axes(**kwargs):
        seen.append(kwargs)
        return {"X": True}

    stage.homed_axes = homed_axes
    assert stage.is_homed(3) is True and seen == [{"timeout": 3.0}]


def test_homed_grammar_agrees_with_the_interpreter(stage):
    import random

    rng = random.Random(3)
    pieces = ["X", "y", "Z", " ", "\t", "HOMED", "homed", ":", "0", "1", "2", "AXIS", "_", "\x1c"]
    for _ in range(2000):
        raw = "".join(rng.choice(pieces) for _ in range(rng.randrange(0, 10)))
        stage._query_other = lambda gcode, what, timeout, raw=raw: raw
        stage.all_axes = ["X", "Y", "Z"]
        states = {}
        for m in devicecore._HOMED_RE.finditer(raw):
            states[m.group(1).upper()] = m.group(2) == "1"
        if not states:
            with pytest.raises(ZelvoValueError):
                stage.homed_axes()
            continue
        assert stage.homed_axes() == {a: states.get(a, False) for a in "XYZ"}, repr(raw)


# --- is_leader -------------------------------------------------------------------------------


@pytest.mark.parametrize("data, leader", [
    ("v2.3.117\r", True),
    ("zelvo v1.0.0 build 7", True),
    ("V2.3.117", False),
    ("v2.3", False),
    ("fwv1.2.3", False),
    ("v1.2.3 not the LEADER", False),
    ("Unauthorized USB connection", False),
    ("v\u0661.\u0662.\u0663", True),       # the interpreter's \d on non-ASCII text
    ("\u00e9v1.2.3", False),                # \b is Unicode-aware
])
def test_is_leader_on_the_probe_reply(instrument, fake_link, data, leader):
    answering(fake_link, instrument, data)
    assert instrument.is_leader() is leader
    assert fake_link.answered == ["<I1 M115>"]


def test_is_leader_false_after_the_full_timeout(instrument, fake_link):
    # A follower's coded refusal is routed to flag_OK, so the probe hears nothing.
    fake_link.respond(instrument, lambda envelope: ("flag_OK", "BAD 0x10A"))
    start = time.monotonic()
    assert instrument.is_leader(0.05) is False
    assert 0.05 <= time.monotonic() - start < 30


def test_is_leader_false_on_errors_of_the_family(instrument, fake_link):
    instrument.flag_NOTOK.put("NOTOK")
    assert instrument.is_leader() is False and not instrument.has_fault
    fake_link.die()
    assert instrument.is_leader() is False
    instrument.my_group = None  # not an error of the family: it propagates
    with pytest.raises(AttributeError):
        instrument.is_leader()


def test_is_leader_reads_the_version_pattern_through_the_instance(instrument):
    instrument._query_other = lambda gcode, what, timeout: "V2"
    assert instrument.is_leader() is False
    instrument._VERSION_RE = re.compile(r"V\d")
    assert instrument.is_leader() is True
    assert Instrument._VERSION_RE.pattern == r"\bv\d+\.\d+\.\d+" and not Instrument._VERSION_RE.flags & re.I


def test_is_leader_lets_other_errors_through(instrument):
    def broken(gcode, what, timeout):
        raise KeyError("x")

    instrument._query_other = broken
    with pytest.raises(KeyError):
        instrument.is_leader()


# --- get_firmware_version ---------------------------------------------------------------------


def test_firmware_version_is_stored_stripped_and_kept(instrument, fake_link):
    assert instrument.get_firmware_version(0.05) is None
    assert fake_link.sent() == ["<I1 M115>"]
    replies = iter([("flag_OTHER", "  v2.3.117 \r"), []])
    fake_link.respond(instrument, lambda envelope: next(replies))
    assert instrument.get_firmware_version(30) == "v2.3.117"
    assert instrument.get_firmware_version(0.05) == "v2.3.117"  # silence keeps the cache
    assert instrument.firmware_version == "v2.3.117"
    assert fake_link.answered == ["<I1 M115>", "<I1 M115>"]


def test_whitespace_reply_is_stored_as_empty_text(instrument, fake_link):
    instrument.firmware_version = "old"
    answering(fake_link, instrument, " \r")
    assert instrument.get_firmware_version(30) == ""


def test_pending_fault_is_swallowed(instrument, fake_link):
    instrument.firmware_version = "v1.0.0"
    instrument.flag_NOTOK.put("NOTOK")
    assert instrument.get_firmware_version() == "v1.0.0"
    assert not instrument.has_fault and fake_link.sent() == []


@pytest.mark.parametrize("stop, timeout", [(True, 30), (False, 0), (False, float("nan"))])
def test_no_wait_on_a_stopped_link_or_without_time(instrument, fake_link, stop, timeout):
    if stop:
        fake_link.thread_stop_event.set()
    start = time.monotonic()
    assert instrument.get_firmware_version(timeout) is None
    assert time.monotonic() - start < 10
    assert fake_link.sent() == ["<I1 M115>"]


def test_firmware_version_without_a_link_returns_the_cache(instrument):
    instrument.my_group = None
    instrument.firmware_version = "v9.9.9"
    assert instrument.get_firmware_version() == "v9.9.9"


def test_firmware_version_clears_the_data_queue_first(instrument, fake_link):
    instrument._clear_flags = lambda: None  # only the query's own clearing remains
    instrument.flag_OTHER.put("stale v0.0.1")
    assert instrument.get_firmware_version(0.05) is None


def test_interrupt_is_not_guarded(instrument, fake_link):
    stops = []
    instrument.stop = lambda: stops.append(1)

    class Interrupting:
        def __init__(self):
            self.mutex = threading.Lock()
            self.queue = []
            self.not_full = threading.Condition(self.mutex)

        def get(self, block, timeout):
            raise KeyboardInterrupt

    instrument.flag_OTHER = Interrupting()
    with pytest.raises(KeyboardInterrupt):
        instrument.get_firmware_version()
    assert stops == []
