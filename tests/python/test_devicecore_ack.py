"""Acknowledgement wait, refusals, refusal codes and leadership refusals."""
import math
import random
import re
import threading
import time

import pytest

from zelvokit import devicecore
from zelvokit.devicecore import Instrument, _leadership_fault
from zelvokit.exceptions import (
    ZelvoCommandRejectedError,
    ZelvoConnectionError,
    ZelvoHardwareError,
    ZelvoPositionUnknownError,
    ZelvoTimeoutError,
)

ADVICE = (" \u2014 move the USB cable to the FIRST instrument in the chain (the LEADER) and "
          "reconnect. Leadership is not reassignable over the wire: it moves only by re-cabling and "
          "connecting USB to the intended head.")
REASON_10A = "a command for the LEADER arrived on a FOLLOWER's USB port"
REASON_10C = "this unit already holds a FOLLOWER address"
REASON_10D = "this unit has a live upstream neighbour, so it is not the head of the chain"
REASON_PROSE = "this unit is not the LEADER"


@pytest.fixture
def quick(instrument):
    """The instrument with a short acknowledgement timeout, for the silent cases."""
    instrument.OK_TIMEOUT = 0.05
    return instrument


# --- _wait_for_ok ----------------------------------------------------------------------------


def test_ok_already_waiting_answers_on_the_first_pass(instrument):
    instrument.OK_TIMEOUT = 60.0
    instrument.flag_OK.put("OK\r")
    start = time.monotonic()
    assert instrument._wait_for_ok() is True
    assert time.monotonic() - start < 30
    assert instrument._last_bad_reply is None


@pytest.mark.parametrize("entry, answer, stored", [
    ("OK\r", True, None),
    ("I1 OK", True, None),
    ("BAD 0x2A1\r", False, "BAD 0x2A1"),
    ("OK BAD 0x101", False, "OK BAD 0x101"),   # both words: a refusal
    (" BAD\r\n", False, "BAD"),
    ("OKAY", False, None),                     # neither word: dropped, then silence
    ("NOT BADLY", False, None),
    ("\u00e9OK", False, None),                 # \b is Unicode-aware: no word OK here
    ("BAD\u00a0\u00b5", False, "BAD\u00a0\u00b5"),
])
def test_wait_for_ok_classifies_the_line(quick, entry, answer, stored):
    quick._last_bad_reply = "left over"
    quick.flag_OK.put(entry)
    assert quick._wait_for_ok() is answer
    assert quick._last_bad_reply == stored
    assert quick.flag_OK.empty()


def test_silence_answers_false_after_the_full_timeout(instrument):
    start = time.monotonic()
    assert instrument._wait_for_ok(extra_timeout=-2.9) is False
    assert 0.1 <= time.monotonic() - start < 30
    assert instrument._last_bad_reply is None


@pytest.mark.parametrize("extra", [-3.0, -10, math.nan])
def test_no_time_left_answers_without_reading(instrument, extra):
    instrument.flag_OK.put("OK")
    start = time.monotonic()
    assert instrument._wait_for_ok(extra) is False
    assert time.monotonic() - start < 10
    assert instrument.flag_OK.qsize() == 1


def test_a_line_arriving_during_the_wait_is_found(instrument, fake_link):
    instrument.OK_TIMEOUT = 60.0

    def reply():
        fake_link.polling()
        instrument.flag_OK.put("OK\r")

    threading.Thread(target=reply).start()
    assert instrument._wait_for_ok() is True


def test_wait_reports_a_pending_fault_after_resetting_the_refusal(instrument):
    instrument._last_bad_reply = "BAD 0x1"
    instrument.flag_NOTOK.put("NOTOK")
    with pytest.raises(ZelvoHardwareError) as excinfo:
        instrument._wait_for_ok(what="dispense")
    assert "during dispense \u2014" in str(excinfo.value)
    assert instrument._last_bad_reply is None


def test_stopped_link_answers_false_and_keeps_the_fault(instrument, fake_link):
    instrument.OK_TIMEOUT = 60.0
    fake_link.thread_stop_event.set()
    instrument.flag_NOTOK.put("NOTOK")
    instrument.flag_OK.put("OK")
    assert instrument._wait_for_ok() is False
    assert instrument.has_fault and instrument.flag_OK.qsize() == 1


def test_poll_reads_are_bounded_even_with_an_unusable_poll_interval(instrument, fake_link):
    instrument.OK_TIMEOUT = 60.0
    instrument.POLL_INTERVAL = math.inf
    threading.Timer(0.05, fake_link.die).start()
    start = time.monotonic()
    assert instrument._wait_for_ok() is False
    assert time.monotonic() - start < 30


# --- _require_ok -----------------------------------------------------------------------------


@pytest.mark.parametrize("entry, what, kind, message, code, reply", [
    ("BAD 0x2A1\r", "dispense", ZelvoCommandRejectedError,
     "P1: firmware rejected dispense with error 0x2a1.", "0x2a1", "BAD 0x2A1"),
    ("BAD\r", "command", ZelvoCommandRejectedError, "P1: firmware rejected command.", None, "BAD"),
    ("BAD 12", "command", ZelvoCommandRejectedError, "P1: firmware rejected command.", None, "BAD 12"),
    ("BAD 0x10A\r", "dispense", ZelvoConnectionError, "P1: " + REASON_10A + ADVICE, None, None),
    ("BAD not the LEADER", "command", ZelvoConnectionError, "P1: " + REASON_PROSE + ADVICE, None, None),
])
def test_require_ok_raises_the_refusal(instrument, entry, what, kind, message, code, reply):
    instrument.flag_OK.put(entry)
    with pytest.raises(kind) as excinfo:
        instrument._require_ok(what)
    err = excinfo.value
    assert type(err) is kind and str(err) == message
    assert err.__cause__ is None and err.__context__ is None
    if kind is ZelvoCommandRejectedError:
        assert (err.code, err.reply) == (code, reply)


def test_require_ok_returns_none_on_ok(instrument):
    instrument.flag_OK.put("OK")
    assert instrument._require_ok() is None


@pytest.mark.parametrize("extra, named", [(-2.95, "0.04999999999999982"), (-3, "0.0"),
                                           (-4.5, "-1.5"), (math.nan, "nan")])
def test_timeout_message_names_the_whole_timeout(instrument, extra, named):
    with pytest.raises(ZelvoTimeoutError) as excinfo:
        instrument._require_ok(extra_timeout=extra)
    assert str(excinfo.value) == f"P1: no reply to command within {named}s."


def test_timeout_message_reads_ok_timeout_at_the_moment_of_use(instrument, fake_link):
    fake_link.thread_stop_event.set()  # the wait ends at once; the message names the full time
    with pytest.raises(ZelvoTimeoutError, match=r"^P1: no reply to command within 3\.0s\.$"):
        instrument._require_ok()
    with pytest.raises(ZelvoTimeoutError, match=r"^P1: no reply to home within 5\.5s\.$"):
        instrument._require_ok("home", 2.5)
    instrument.OK_TIMEOUT = 1
    with pytest.raises(ZelvoTimeoutError, match=r"within 1\.0s\.$"):
        instrument._require_ok()


def test_lost_link_wins_over_a_stored_refusal(instrument, fake_link):
    instrument.flag_OK.put("BAD 0x2A1")
    fake_link.die()
    with pytest.raises(ZelvoConnectionError) as excinfo:
        instrument._require_ok("dispense")
    assert str(excinfo.value) == "P1: serial connection was lost while waiting for OK (dispense)."


def test_link_lost_during_the_wait(instrument, fake_link):
    instrument.OK_TIMEOUT = 60.0

    def lose():
        fake_link.polling()
        fake_link.die()

    threading.Thread(target=lose).start()
    start = time.monotonic()
    with pytest.raises(ZelvoConnectionError, match=r"while waiting for OK \(command\)\.$"):
        instrument._require_ok()
    assert time.monotonic() - start < 30


def test_orderly_stop_ends_at_once_but_names_the_full_timeout(instrument, fake_link):
    instrument.OK_TIMEOUT = 60.0
    fake_link.thread_stop_event.set()
    start = time.monotonic()
    with pytest.raises(ZelvoTimeoutError) as excinfo:
        instrument._require_ok(extra_timeout=2)
    assert time.monotonic() - start < 30
    assert str(excinfo.value) == "P1: no reply to command within 62.0s."


def test_require_ok_passes_both_values_by_keyword(instrument):
    seen = []

    def wait_for_ok(**kwargs):
        seen.append(kwargs)
        return True

    instrument._wait_for_ok = wait_for_ok
    instrument._require_ok("home", 2)
    assert seen == [{"extra_timeout": 2.0, "what": "home"}]
    assert type(seen[0]["extra_timeout"]) is float


@pytest.mark.parametrize("method", ["_wait_for_ok", "_require_ok", "_require_ok_or_home_required"])
@pytest.mark.parametrize("kwargs", [{"what": None}, {"what": b"x"}, {"extra_timeout": "1"},
                                    {"extra_timeout": None}])
def test_argument_types_are_checked_before_anything(instrument, method, kwargs):
    instrument._last_bad_reply = "kept"
    instrument.flag_OK.put("OK")
    with pytest.raises(TypeError):
        getattr(instrument, method)(**kwargs)
    assert instrument._last_bad_reply == "kept" and instrument.flag_OK.qsize() == 1


# --- _require_ok_or_home_required -----------------------------------------------------------


class Homing(Instrument):
    _HOME_REQUIRED_CODE = "0x210"
    _HOME_REQUIRED_NOUN = "the pump"


@pytest.fixture
def homing(attach):
    return attach(Homing())


@pytest.mark.parametrize("entry", ["BAD 0x210\r", "BAD 0X210"])
def test_home_required_refusal_becomes_position_unknown(homing, entry):
    homing.flag_OK.put(entry)
    with pytest.raises(ZelvoPositionUnknownError) as excinfo:
        homing._require_ok_or_home_required("move")
    err = excinfo.value
    assert str(err) == ("P1: position is not established \u2014 home the pump before moving "
                        "(firmware refused the move with 0x210).")
    assert isinstance(err.__cause__, ZelvoCommandRejectedError)
    assert err.__cause__.code == "0x210" and err.__suppress_context__


@pytest.mark.parametrize("noun", [None, ""])
def test_missing_noun_names_the_instrument(homing, noun):
    homing._HOME_REQUIRED_NOUN = noun
    homing.flag_OK.put("BAD 0x210")
    with pytest.raises(ZelvoPositionUnknownError, match="home P1 before moving"):
        homing._require_ok_or_home_required()


def test_other_refusals_pass_unchanged(homing, instrument):
    homing.flag_OK.put("BAD 0x211")
    with pytest.raises(ZelvoCommandRejectedError) as excinfo:
        homing._require_ok_or_home_required("move")
    assert excinfo.value.code == "0x211" and excinfo.value.__cause__ is None
    instrument.flag_OK.put("BAD 0x210")  # no hook on the base class
    with pytest.raises(ZelvoCommandRejectedError):
        instrument._require_ok_or_home_required()
    homing.flag_OK.put("BAD")  # a bare refusal never matches
    with pytest.raises(ZelvoCommandRejectedError):
        homing._require_ok_or_home_required()


def test_home_required_reraises_the_same_refusal_object(homing):
    raised = ZelvoCommandRejectedError("x", code="0x999", reply="BAD 0x999")

    def require_ok(**kwargs):
        raise raised

    homing._require_ok = require_ok
    with pytest.raises(ZelvoCommandRejectedError) as excinfo:
        homing._require_ok_or_home_required()
    assert excinfo.value is raised


# --- _bad_code -------------------------------------------------------------------------------


@pytest.mark.parametrize("reply, code", [
    ("BAD 0x10A", "0x10a"), ("BAD\t0XFF", "0xff"), ("I2 BAD 0x210 extra", "0x210"),
    ("BAD 0x1G", "0x1"), ("BAD 0x1 BAD 0x2", "0x1"),
    ("BAD", None), ("BAD 12", None), ("BAD 0x", None), ("BAD0x210", None), ("bad 0x10a", None),
    ("BAD\u00a00x1F", "0x1f"),      # no-break space is white space to the interpreter
    ("BAD \u0660x1", None),         # an Arabic-Indic zero is no "0"
])
def test_bad_code(reply, code):
    assert Instrument._bad_code(reply) == code
    assert Instrument()._bad_code(reply) == code


@pytest.mark.parametrize("reply", [None, b"BAD 0x1", type("Text", (str,), {})("BAD 0x1")])
def test_bad_code_wants_exactly_a_str(reply):
    with pytest.raises(TypeError):
        Instrument._bad_code(reply)


# --- _leadership_fault ------------------------------------------------------------------------


@pytest.mark.parametrize("reply, code, reason", [
    ("", "0x10a", REASON_10A),
    ("BAD 0x10A", "0x10A", REASON_10A),
    ("", "0X10A", REASON_10A),
    ("", "0x10d", REASON_10D),
    ("I1 not the LEADER", None, REASON_PROSE),
    ("x not the LEADER", "", REASON_PROSE),
    ("Unauthorized USB connection", "0x101", REASON_PROSE),
    ("not the LEADER", "0x10c", REASON_10C),
    ("NOT THE LEADER", None, None),
    ("upstream neighbour on its IN port", None, None),
    ("upstream neighbor on its IN port", None, REASON_PROSE),
    ("BAD 0x10A", None, None),
    ("", " 0x10a", None),
    ("", "0x10a0", None),
    ("\u00b5 already assigned a FOLLOWER role \ud800", None, REASON_PROSE),
])
def test_leadership_fault(reply, code, reason):
    expected = None if reason is None else reason + ADVICE
    assert _leadership_fault(reply, code) == expected
    assert _leadership_fault(reply=reply, code=code) == expected


def test_leadership_fault_of_0x10d_reads_as_advice():
    text = _leadership_fault("", "0x10d")
    assert text.startswith(REASON_10D + " \u2014 move the USB cable to the FIRST instrument in the "
                           "chain (the LEADER) and reconnect.")
    assert _leadership_fault("anything") is None


@pytest.mark.parametrize("args", [(None,), ("", 266), (b"", None), ("", b"0x10a")])
def test_leadership_fault_argument_types(args):
    with pytest.raises(TypeError):
        _leadership_fault(*args)


# --- the compiled grammar agrees with the interpreter's patterns ------------------------------


def _random_lines(seed, count):
    rng = random.Random(seed)
    pieces = ["BAD", "bad", "OK", " ", "\t", "\r", "\x1c", "0x", "0X", "1", "a", "F", "g", "_", "-",
              "I2", ":", "x", "not the LEADER", "\x0b", "9", "BADBAD"]
    return ["".join(rng.choice(pieces) for _ in range(rng.randrange(0, 9))) for _ in range(count)]


def test_bad_code_agrees_with_the_interpreter_on_random_lines():
    reference = re.compile(r"BAD\s+(0[xX][0-9a-fA-F]+)")
    for line in _random_lines(7, 3000):
        m = reference.search(line)
        assert Instrument._bad_code(line) == (m.group(1).lower() if m else None), repr(line)


def test_words_agree_with_the_interpreter_on_random_lines(quick):
    quick.OK_TIMEOUT = 60.0  # only lines holding a word are waited on
    for line in _random_lines(11, 300):
        quick.flag_OK.put(line)
        is_bad = bool(devicecore._BAD_RE.search(line))
        is_ok = bool(devicecore._OK_RE.search(line))
        if not (is_bad or is_ok):
            quick.flag_OK.get_nowait()
            continue
        assert quick._wait_for_ok() is (not is_bad), repr(line)
        assert quick._last_bad_reply == (line.strip() if is_bad else None)
