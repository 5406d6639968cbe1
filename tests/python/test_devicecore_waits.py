"""Completion, position and data waits, the late-refusal check and the sized completion timeout."""
import decimal
import math
import threading
import time

import pytest

from zelvokit.exceptions import (
    ZelvoCommandRejectedError,
    ZelvoConnectionError,
    ZelvoHardwareError,
    ZelvoTimeoutError,
)

DONE_LOST = "P1: serial connection was lost while waiting for DONE (operation may still be running)."
POSITION_LOST = "P1: serial connection was lost while waiting for a position reply."


def done_silent(seconds):
    return (f"P1: no DONE within {seconds}s (operation may still be running, or the serial "
            "connection was lost).")


def position_silent(seconds):
    return f"P1: no position reply within {seconds}s (the serial connection may have been lost)."


def later(link, action):
    """Run `action` on another thread once a wait is polling the link."""
    def run():
        link.polling()
        action()
    thread = threading.Thread(target=run)
    thread.start()
    return thread


# --- _wait_for_done ----------------------------------------------------------------------------


def test_done_already_waiting_ends_the_wait(instrument):
    instrument.flag_DONE.put("DONE")
    start = time.monotonic()
    assert instrument._wait_for_done() is None
    assert time.monotonic() - start < 30


def test_lines_without_done_are_dropped_until_done_arrives(instrument, fake_link):
    instrument.flag_DONE.put("I1 12")
    feeder = later(fake_link, lambda: instrument.flag_DONE.put("UNDONE\r"))  # a substring test
    instrument._wait_for_done(timeout=math.inf)
    feeder.join()
    assert instrument.flag_DONE.empty()


@pytest.mark.parametrize("timeout, named", [(0, "0.0"), (-1, "-1.0"), (math.nan, "nan"),
                                            (decimal.Decimal("0"), "0.0"), (False, "0.0")])
def test_no_time_left_gives_up_without_reading(instrument, timeout, named):
    instrument.flag_DONE.put("DONE")
    with pytest.raises(ZelvoTimeoutError) as excinfo:
        instrument._wait_for_done(timeout)
    assert str(excinfo.value) == done_silent(named)
    assert instrument.flag_DONE.qsize() == 1


def test_silence_times_out_after_the_timeout(instrument):
    start = time.monotonic()
    with pytest.raises(ZelvoTimeoutError, match=r"no DONE within 0\.05s"):
        instrument._wait_for_done(0.05)
    assert 0.05 <= time.monotonic() - start < 30


@pytest.mark.parametrize("timeout, named", [(None, "120.0"), (5, "5.0"), (True, "1.0")])
def test_orderly_stop_names_the_resolved_timeout(instrument, fake_link, timeout, named):
    fake_link.thread_stop_event.set()
    instrument.flag_DONE.put("DONE")  # not read once the link has stopped
    with pytest.raises(ZelvoTimeoutError) as excinfo:
        instrument._wait_for_done(timeout)
    assert str(excinfo.value) == done_silent(named)
    assert instrument.flag_DONE.qsize() == 1


def test_done_timeout_class_constant_is_read_through_the_instance(instrument, fake_link):
    fake_link.thread_stop_event.set()
    instrument.DONE_TIMEOUT = 7
    with pytest.raises(ZelvoTimeoutError, match=r"within 7\.0s"):
        instrument._wait_for_done()


def test_lost_link_during_the_wait(instrument, fake_link):
    lose = later(fake_link, fake_link.die)
    with pytest.raises(ZelvoConnectionError) as excinfo:
        instrument._wait_for_done()
    lose.join()
    assert str(excinfo.value) == DONE_LOST
    with pytest.raises(ZelvoConnectionError):  # also with no time left
        instrument._wait_for_done(0)


def test_fault_during_the_wait_names_motion(instrument, fake_link):
    fault = later(fake_link, lambda: instrument.flag_NOTOK.put("NOTOK"))
    with pytest.raises(ZelvoHardwareError, match="during motion \u2014"):
        instrument._wait_for_done()
    fault.join()
    instrument.flag_NOTOK.put("NOTOK")  # also reported once the deadline has passed
    with pytest.raises(ZelvoHardwareError):
        instrument._wait_for_done(0)


@pytest.mark.parametrize("timeout", ["10", [10], 1j])
def test_timeout_must_be_a_real_number(instrument, timeout):
    instrument.flag_DONE.put("DONE")
    with pytest.raises(TypeError):
        instrument._wait_for_done(timeout)
    assert instrument.flag_DONE.qsize() == 1


# --- late refusals --------------------------------------------------------------------------


def test_late_refusal_ends_the_completion_wait(instrument):
    instrument.name = "Zelvo Gantry"
    instrument.flag_OK.put("BAD 0x305\r")
    with pytest.raises(ZelvoCommandRejectedError) as excinfo:
        instrument._wait_for_done()
    err = excinfo.value
    assert str(err) == ("Zelvo Gantry: firmware refused the operation while it was running with "
                        "error 0x305.")
    assert (err.code, err.reply) == ("0x305", "BAD 0x305")
    assert err.__cause__ is None and err.__context__ is None


def test_bare_late_refusal_has_no_code_even_past_the_deadline(instrument):
    instrument.flag_OK.put("BAD\r")
    with pytest.raises(ZelvoCommandRejectedError) as excinfo:
        instrument._wait_for_done(0)
    assert str(excinfo.value) == "P1: firmware refused the operation while it was running."
    assert excinfo.value.code is None


def test_late_leadership_code_is_a_plain_refusal(instrument):
    instrument.flag_OK.put("BAD 0x10A")
    with pytest.raises(ZelvoCommandRejectedError) as excinfo:
        instrument._raise_if_late_bad()
    assert excinfo.value.code == "0x10a"


def test_late_ok_is_dropped_and_the_wait_goes_on(instrument, fake_link):
    instrument.flag_OK.put("OK\r")
    feeder = later(fake_link, lambda: instrument.flag_DONE.put("DONE"))
    assert instrument._wait_for_done() is None
    feeder.join()
    assert instrument.flag_OK.empty()
    assert instrument._raise_if_late_bad() is None


# --- _wait_for_position ---------------------------------------------------------------------


def test_position_wait_returns_the_first_complete_report_as_queued(instrument, fake_link):
    instrument.flag_POSITION.put("POS 12.5")  # no terminator: dropped
    feeder = later(fake_link, lambda: instrument.flag_POSITION.put("$$$ X12.5 POS\r"))
    assert instrument._wait_for_position() == "$$$ X12.5 POS\r"
    feeder.join()


def test_position_wait_ignores_late_refusals(instrument):
    instrument.flag_OK.put("BAD 0x1")
    instrument.flag_POSITION.put("POS 1 $$$")
    assert instrument._wait_for_position(60) == "POS 1 $$$"
    assert instrument.flag_OK.qsize() == 1


@pytest.mark.parametrize("die, kind, message", [
    (False, ZelvoTimeoutError, position_silent("120.0")),
    (True, ZelvoConnectionError, POSITION_LOST),
])
def test_position_wait_gives_up_when_the_link_stops(instrument, fake_link, die, kind, message):
    if die:
        fake_link.thread_died.set()
    fake_link.thread_stop_event.set()
    with pytest.raises(kind) as excinfo:
        instrument._wait_for_position()
    assert str(excinfo.value) == message


def test_position_wait_times_out_and_reports_faults(instrument):
    instrument.flag_POSITION.put("POS 1")
    with pytest.raises(ZelvoTimeoutError) as excinfo:
        instrument._wait_for_position(0.05)
    assert str(excinfo.value) == position_silent("0.05")
    instrument.flag_NOTOK.put("NOTOK")
    with pytest.raises(ZelvoHardwareError, match="during position query \u2014"):
        instrument._wait_for_position()


# --- _query_other ------------------------------------------------------------------------------


def test_query_sends_its_gcode_and_returns_the_data_line_as_queued(instrument, fake_link):
    instrument.flag_OTHER.put("stale")  # cleared by the send
    feeder = later(fake_link, lambda: instrument.flag_OTHER.put(" 12\r"))
    assert instrument._query_other("M116", "identity query (M116)") == " 12\r"
    feeder.join()
    assert fake_link.sent() == ["<I1 M116>"]


def test_silent_query_names_its_description(instrument):
    instrument.name = "Zelvo Peri S"
    with pytest.raises(ZelvoTimeoutError) as excinfo:
        instrument._query_other("M116", "identity query (M116)", timeout=0.05)
    assert str(excinfo.value) == "Zelvo Peri S: no reply to the identity query (M116) within 0.05s."


@pytest.mark.parametrize("die, kind, message", [
    (False, ZelvoTimeoutError, "P1: no reply to the identity query (M116) within 2.0s."),
    (True, ZelvoConnectionError,
     "P1: serial connection was lost while waiting for the identity query (M116)."),
])
def test_query_on_a_stopped_link_still_sends(instrument, fake_link, die, kind, message):
    if die:
        fake_link.thread_died.set()
    fake_link.thread_stop_event.set()
    with pytest.raises(kind) as excinfo:
        instrument._query_other("M116", "identity query (M116)")
    assert str(excinfo.value) == message
    assert fake_link.sent() == ["<I1 M116>"]


def test_query_faults_before_and_during(instrument, fake_link):
    instrument.flag_NOTOK.put("NOTOK")
    with pytest.raises(ZelvoHardwareError, match="during a previous operation"):
        instrument._query_other("M115", "leader probe (M115)")
    assert fake_link.sent() == []
    fault = later(fake_link, lambda: instrument.flag_NOTOK.put("NOTOK"))
    with pytest.raises(ZelvoHardwareError, match=r"during leader probe \(M115\) \u2014"):
        instrument._query_other("M115", "leader probe (M115)")
    fault.join()


@pytest.mark.parametrize("args", [
    ("M116", None), (None, "identity query (M116)"), (116, "identity query (M116)"),
    ("M116", "identity query (M116)", None), ("M116", "identity query (M116)", "2"),
])
def test_query_arguments_are_checked_before_sending(instrument, fake_link, args):
    with pytest.raises(TypeError):
        instrument._query_other(*args)
    assert fake_link.sent() == []


# --- done_timeout_for ---------------------------------------------------------------------------


class Floaty:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class Indexy:
    def __index__(self):
        return 100


@pytest.mark.parametrize("estimate, expected", [
    (None, 120.0), (0, 120.0), (-5, 120.0), ("abc", 120.0), (object(), 120.0),
    (20.0, 120.0), (72, 120.0), (100, 155.0), ("100", 155.0), (b" 100 ", 155.0),
    (bytearray(b"100"), 155.0), (decimal.Decimal("100"), 155.0), (Indexy(), 155.0),
    (128.0, 190.0), (400, 530.0), (True, 120.0),
    (math.nan, 120.0), ("nan", 120.0), (math.inf, math.inf), (-math.inf, 120.0),
    (Floaty(128.0), 190.0), (Floaty("128"), 120.0),  # __float__ must give a float
    (decimal.Decimal("sNaN"), 120.0),
])
def test_done_timeout_for(instrument, estimate, expected):
    result = instrument.done_timeout_for(estimate)
    assert type(result) is float and result == expected


def test_done_timeout_for_defaults_and_instance_constants(instrument):
    assert instrument.done_timeout_for() == 120.0
    instrument.DONE_TIMEOUT = 200.0
    assert instrument.done_timeout_for(100) == 200.0 and instrument.done_timeout_for(None) == 200.0
    assert instrument.done_timeout_for(200) == 280.0
    instrument.DONE_TIMEOUT_MARGIN, instrument.DONE_TIMEOUT_HEADROOM = 3.0, 0.3
    instrument.DONE_TIMEOUT = 0.0
    assert instrument.done_timeout_for(0.1) == 0.1 * 3.0 + 0.3  # two roundings, as the interpreter


def test_done_timeout_for_lets_other_conversion_errors_through(instrument):
    with pytest.raises(OverflowError):
        instrument.done_timeout_for(10 ** 400)
