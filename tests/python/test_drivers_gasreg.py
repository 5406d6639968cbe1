"""Mass-flow board: construction, its own reply wait and write path, and the shut-off verbs."""
import _thread
import time

import pytest

from support.replies import responder  # noqa: F401  (fixture)
from zelvokit.exceptions import (
    ZelvoCommandRejectedError,
    ZelvoConnectionError,
    ZelvoHardwareError,
    ZelvoTimeoutError,
    ZelvoValueError,
)
from zelvokit.instruments import gasreg
from zelvokit.instruments.gasreg import ZelvoGasreg, ZelvoMFC

OK = ("flag_OK", "OK\r")
ZEROS = ["<I1 G0 C1 X0.0>", "<I1 G0 C2 X0.0>"]


@pytest.fixture
def board(fake_group):
    b = ZelvoGasreg(0, fake_group)
    b.OK_TIMEOUT = 0.2
    b.REPLY_TIMEOUT = 0.2
    return b


def test_construction():
    b = ZelvoMFC(3, "grp")
    assert type(b) is ZelvoGasreg and ZelvoMFC is ZelvoGasreg
    assert (b.name, b.instrument_id_number, b.instrument_number, b.my_group) == (
        "Zelvo MFC", 14, 3, "grp")
    assert b.estimated_run_time == 0.0
    assert b._full_scale == {1: 1.0, 2: 5.0} and b._last_setpoint == {1: 0.0, 2: 0.0}
    b._full_scale[2] = 10.0
    assert ZelvoGasreg.FULL_SCALE[2] == 5.0 and ZelvoGasreg()._full_scale[2] == 5.0


def test_class_constants():
    c = ZelvoGasreg
    assert (c.NUM_CHANNELS, c.UNITS_CODE, c.UNITS) == (2, 2, "SLPM")
    assert (c.REPLY_TIMEOUT, c.SETTLE_TOLERANCE, c.SETTLE_TIMEOUT, c.SETTLE_POLL) == (
        2.0, 0.02, 15.0, 0.2)
    names = ["Air", "Ar", "CO2", "N2", "O2", "N2O", "H2", "He", "CH4"]
    assert list(c.GASES.items()) == [(n, i) for i, n in enumerate(names)]
    assert list(c.GAS_NAMES.items()) == list(enumerate(names))
    assert gasreg._leadership_fault.__name__ == "_leadership_fault"


def test_setpoints_follow_the_number_of_channels():
    class Four(ZelvoGasreg):
        NUM_CHANNELS = 4

    assert Four()._last_setpoint == {1: 0.0, 2: 0.0, 3: 0.0, 4: 0.0}


@pytest.mark.parametrize("channel,expected", [(1, 1), (2, 2), (2.5, 2), (True, 1)])
def test_check_channel_accepts(channel, expected):
    assert ZelvoGasreg()._check_channel(channel) == expected


@pytest.mark.parametrize("channel", [0, 3, -1, 2**70])
def test_check_channel_refuses(channel):
    with pytest.raises(ZelvoValueError) as info:
        ZelvoGasreg()._check_channel(channel)
    assert str(info.value) == f"Zelvo MFC: channel must be 1-2 (got {channel!r})."


def test_check_channel_type():
    with pytest.raises(TypeError):
        ZelvoGasreg()._check_channel("1")


# The write path.


@pytest.mark.parametrize(
    "channel,value,command",
    [(1, 0.25, "G0 C1 X0.25"), (2, 0, "G0 C2 X0.0"), (1, 1e-05, "G0 C1 X1e-05"),
     (2.9, -0.0, "G0 C2 X-0.0")],
)
def test_setpoint_command_text(board, responder, channel, value, command):
    r = responder(board).answer(OK)
    assert board._send_setpoint(channel, value) is None
    assert r.sent() == [f"<I1 {command}>"]
    assert board._last_setpoint == {1: 0.0, 2: 0.0}


@pytest.mark.parametrize(
    "reply,error,message,code",
    [
        (("flag_OK", "BAD 0x402\r"), ZelvoCommandRejectedError,
         "Zelvo MFC: firmware rejected the setpoint on channel 1 with error 0x402.", "0x402"),
        (("flag_OK", "BAD"), ZelvoCommandRejectedError,
         "Zelvo MFC: firmware rejected the setpoint on channel 1.", None),
        (("flag_OTHER", "ERR"), ZelvoValueError,
         "Zelvo MFC: unexpected reply to the setpoint on channel 1: 'ERR'", None),
        (("flag_OTHER", "BAD 0x10C"), ZelvoConnectionError,
         "Zelvo MFC: rejected the setpoint on channel 1 \u2014 this unit already holds a FOLLOWER", None),
        (("flag_OTHER", "not the LEADER"), ZelvoConnectionError,
         "Zelvo MFC: rejected the setpoint on channel 1 \u2014 this unit is not the LEADER", None),
    ],
    ids=["refused", "bare-bad", "no-ack", "leadership-code", "leadership-phrase"],
)
def test_write_failures(board, responder, reply, error, message, code):
    responder(board).answer(reply)
    with pytest.raises(error) as info:
        board._send_setpoint(1, 0.0)
    assert str(info.value).startswith(message)
    if error is ZelvoCommandRejectedError:
        assert info.value.code == code and info.value.reply == reply[1].strip()


def test_write_judges_the_acknowledgement_queue_first(board, responder):
    # A clamped setpoint is answered OK and then a notice line; both may be waiting.
    responder(board).answer(("flag_OTHER", "Setpoint clamped to full scale"), OK)
    board._send_setpoint(1, 9.0)
    assert board.flag_OTHER.qsize() == 1


def test_write_arguments_must_be_text(board):
    with pytest.raises(TypeError):
        board._send_write(b"G0 C1 X0.0", "label")
    with pytest.raises(TypeError):
        board._send_write("G0 C1 X0.0", None)


# The reply wait.


def test_reply_wait_returns_the_line_unstripped_from_the_first_queue_in_order(board):
    board.flag_OK.put("OK")
    board.flag_OTHER.put("ZELVO MFC\r")
    assert board._wait_for_reply((board.flag_OTHER, board.flag_OK), "query") == "ZELVO MFC\r"
    assert board._wait_for_reply(board.flag_OK) == "OK"


def test_reply_wait_turns_other_items_into_text(board):
    board.flag_OTHER.put(42)
    assert board._wait_for_reply(board.flag_OTHER) == "42"


def test_reply_wait_zero_timeout_makes_one_pass(board):
    board.flag_OTHER.put("data")
    assert board._wait_for_reply(board.flag_OTHER, "query", 0) == "data"
    with pytest.raises(ZelvoTimeoutError) as info:
        board._wait_for_reply(board.flag_OTHER, "query", 0)
    assert str(info.value) == (
        "Zelvo MFC: no reply to the query within 0s (the serial connection may have been lost).")


def test_reply_wait_default_timeout_is_read_through_the_object(board):
    start = time.monotonic()
    with pytest.raises(ZelvoTimeoutError, match="within 0.2s"):
        board._wait_for_reply(board.flag_OTHER, "reading on channel 1")
    assert time.monotonic() - start >= 0.19


def test_reply_wait_on_a_stopped_link_takes_no_line(board, fake_link):
    board.flag_OTHER.put("data")
    fake_link.thread_stop_event.set()
    with pytest.raises(ZelvoTimeoutError, match="within 30.0s"):
        board._wait_for_reply(board.flag_OTHER, "query", 30.0)
    fake_link.thread_died.set()
    with pytest.raises(ZelvoConnectionError) as info:
        board._wait_for_reply(board.flag_OTHER, "reading on channel 1", 30.0)
    assert str(info.value) == (
        "Zelvo MFC: serial connection was lost while waiting for the reading on channel 1 reply.")
    assert board.flag_OTHER.qsize() == 1


def test_reply_wait_raises_a_fault_that_arrives(board):
    board.flag_NOTOK.put("STATUS: 0x2 M102")
    with pytest.raises(ZelvoHardwareError, match="during status query"):
        board._wait_for_reply(board.flag_OTHER, "status query")


def test_reply_wait_checks_its_label(board):
    with pytest.raises(TypeError):
        board._wait_for_reply(board.flag_OTHER, None)


@pytest.mark.parametrize("timeout", [float("nan"), -1.0])
def test_reply_wait_deadline_not_in_the_future_is_reached(board, timeout):
    with pytest.raises(ZelvoTimeoutError):
        board._wait_for_reply(board.flag_OTHER, "query", timeout)


# stop and reset: every channel is written even when an earlier one fails.


def test_stop_keeps_the_recorded_setpoints(board, responder):
    board._last_setpoint = {1: 0.5, 2: 2.0}
    r = responder(board).answer(OK).answer(OK)
    assert board.stop() is None
    assert r.sent() == ZEROS and board._last_setpoint == {1: 0.5, 2: 2.0}


def test_reset_records_zero_per_acknowledged_channel(board, responder):
    board._last_setpoint = {1: 0.5, 2: 2.0}
    r = responder(board).answer(OK).answer(("flag_OK", "BAD 0x402"))
    with pytest.raises(ZelvoCommandRejectedError, match="channel 2 with error 0x402"):
        board.reset()
    assert r.sent() == ZEROS and board._last_setpoint == {1: 0.0, 2: 2.0}


@pytest.mark.parametrize("verb", ["stop", "reset"])
def test_failed_first_channel_still_shuts_off_the_second(board, responder, verb):
    board._last_setpoint = {1: 0.5, 2: 2.0}
    r = responder(board).answer(("flag_OK", "BAD 0x402")).answer(OK)
    with pytest.raises(ZelvoCommandRejectedError) as info:
        getattr(board, verb)()
    assert str(info.value) == (
        "Zelvo MFC: firmware rejected the setpoint on channel 1 with error 0x402.")
    assert r.sent() == ZEROS
    assert board._last_setpoint == ({1: 0.5, 2: 0.0} if verb == "reset" else {1: 0.5, 2: 2.0})


@pytest.mark.parametrize("verb", ["stop", "reset"])
def test_both_channels_failing_raise_the_first(board, responder, verb):
    r = responder(board).answer().answer(("flag_OTHER", "ERR"))
    with pytest.raises(ZelvoTimeoutError, match="setpoint on channel 1 within 0.2s"):
        getattr(board, verb)()
    assert r.sent() == ZEROS


def test_pending_fault_leaves_the_second_channel_written(board, responder):
    board.flag_NOTOK.put("NOTOK")
    r = responder(board).answer(OK)
    with pytest.raises(ZelvoHardwareError, match="during a previous operation"):
        board.stop()
    assert r.sent() == ["<I1 G0 C2 X0.0>"]


def test_interrupt_is_not_taken_for_a_failed_channel(fake_group):
    writes = []

    class Board(ZelvoGasreg):
        def _send_setpoint(self, channel, value):
            writes.append(channel)
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        Board(0, fake_group).stop()
    assert writes == [1]


def test_interrupt_during_a_write_shuts_off_the_gas(board, responder):
    board.OK_TIMEOUT = 5.0
    r = responder(board).on("<I1 G0 C1 X0.25>", _thread.interrupt_main)
    r.answer().answer(OK).answer(OK)
    with pytest.raises(KeyboardInterrupt):
        board._send_setpoint(1, 0.25)
    assert r.sent() == ["<I1 G0 C1 X0.25>"] + ZEROS
