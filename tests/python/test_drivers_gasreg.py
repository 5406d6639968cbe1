"""Mass-flow board: construction, its own reply wait and primitives, queries, readings, gas
selection, setpoints with the settling wait, and the verbs."""
import _thread
import threading
import time

import pytest

from support.replies import put_newest, responder  # noqa: F401  (fixture)
from zelvokit.exceptions import (
    ZelvoCommandRejectedError,
    ZelvoConnectionError,
    ZelvoHardwareError,
    ZelvoNotSupportedError,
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


def test_unsupported_inherited_operations_name_the_class(board):
    with pytest.raises(ZelvoNotSupportedError, match=r"^ZelvoGasreg has no position-truth"):
        board.homed_axes()
    with pytest.raises(ZelvoNotSupportedError,
                       match=r"^ZelvoGasreg does not implement check_position\(\)$"):
        board.check_position()
    assert board.flag_OK.empty() and board.my_group.linkhub.sent() == []


def test_stub_declares_every_method():
    import ast
    import pathlib

    stub = ast.parse(pathlib.Path(gasreg.__file__).with_name("gasreg.pyi").read_text())
    (cls,) = [n for n in stub.body if isinstance(n, ast.ClassDef) and n.name == "ZelvoGasreg"]
    declared = {item.name for item in cls.body if isinstance(item, ast.FunctionDef)}
    offered = {n for n, v in vars(ZelvoGasreg).items() if callable(v)}
    assert declared == offered - {"_pybind11_conduit_v1_", "__new__"}


# Queries: the command, the reply as the link files it, and the result.

READING = "C1 X: 250 Y: 2431 Z: 250 W: ERR\r"


@pytest.mark.parametrize(
    "call,command,reply,result",
    [
        (("device_name",), "M200", ("flag_OTHER", "ZELVO MFC\r"), "ZELVO MFC"),
        (("device_name",), "M200", ("flag_OK", "BAD 0x101\r"), "BAD 0x101"),
        (("board_info",), "M201", ("flag_OTHER", "FW code: 785\r"), "FW code: 785"),
        (("firmware_code",), "M201", ("flag_OTHER", "FW code:785"), 785),
        (("status",), "M202", ("flag_OK", "STATUS: 0x0 OK\r"), "STATUS: 0x0 OK"),
        (("status_code",), "M202", ("flag_OK", "STATUS: 0x0 OK"), 0),
        (("is_ok",), "M202", ("flag_OK", "STATUS: 0x0 OK"), True),
        (("status_code",), "M202", ("flag_OTHER", "STATUS: 0x2 FAULT"), 2),
        (("is_ok",), "M202", ("flag_OTHER", "STATUS: 0x2 FAULT"), False),
        (("status_code",), "M202", ("flag_OTHER", "STATUS: 0x1A FAULT"), 26),
        (("status_code",), "M202", ("flag_OTHER", "STATUS: 0x1a FAULT"), 26),
        (("serial_number", 2), "M311 C2", ("flag_OTHER", "SERIAL: 123456 v2\r"), "123456"),
        (("serial_number",), "M311 C1", ("flag_OTHER", "SERIAL:AB-7"), "AB-7"),
        (("read_flow",), "M300 C1 X Y Z W", ("flag_OTHER", READING), 0.25),
        (("read_setpoint", 1.9), "M300 C1 X Y Z W", ("flag_OTHER", READING), 0.25),
        (("read_temperature", True), "M300 C1 X Y Z W", ("flag_OTHER", READING), 24.31),
        (("read_gas_number",), "M300 C1 G", ("flag_OTHER", "C1 G: 8"), 8),
        (("read_gas",), "M300 C1 G", ("flag_OTHER", "C1 G: 8"), "CH4"),
        (("read_gas_number", 2), "M300 C2 G", ("flag_OTHER", "C2 G:3"), 3),
        (("read_gas", 2), "M300 C2 G", ("flag_OTHER", "C2 G: 007"), "He"),
        (("read_gas",), "M300 C1 G", ("flag_OTHER", "C1 G: 12"), "12"),
    ],
    ids=lambda v: v[0] if isinstance(v, tuple) and isinstance(v[0], str) else None,
)
def test_query_results(board, responder, call, command, reply, result):
    r = responder(board).answer(reply)
    got = getattr(board, call[0])(*call[1:])
    assert got == result and type(got) is type(result)
    assert r.sent() == [f"<I1 {command}>"]


@pytest.mark.parametrize(
    "call,reply,message",
    [
        (("firmware_code",), "BAD 0x202", "Zelvo MFC: unexpected M201 reply: 'BAD 0x202'"),
        (("status_code",), "STATUS: 0X2 FAULT", "Zelvo MFC: unexpected M202 reply: 'STATUS: 0X2 FAULT'"),
        (("is_ok",), "FAULT", "Zelvo MFC: unexpected M202 reply: 'FAULT'"),
        (("serial_number", 2), "SN 5", "Zelvo MFC: unexpected M311 reply for channel 2: 'SN 5'"),
        (("read_gas_number",), "C1 G: ERR\r",
         "Zelvo MFC: unexpected M300 G reply for channel 1: 'C1 G: ERR'"),
        (("read_gas", 2), "BAD 0x202", "Zelvo MFC: unexpected M300 G reply for channel 2: 'BAD 0x202'"),
    ],
)
def test_unexpected_query_replies(board, responder, call, reply, message):
    responder(board).answer(("flag_OTHER", reply))
    with pytest.raises(ZelvoValueError) as info:
        getattr(board, call[0])(*call[1:])
    assert str(info.value) == message and info.value.__cause__ is None


# Board information: the board answers M201 with a count line and then the version line.

COUNT = ("flag_OTHER", "2\r")
VERSION = ("flag_OTHER", "FW code: 785\r")
TAKEN = "taken"  # the wait has taken every line put so far and polls on

M201_ANSWERS = {
    "version-alone": [VERSION],
    "together": [COUNT, VERSION],
    "count-first": [COUNT, TAKEN, VERSION],
    "count-twice": [COUNT, TAKEN, COUNT, TAKEN, VERSION],
    "refusal-after-count": [COUNT, TAKEN, ("flag_OK", "BAD 0x101\r")],
}


@pytest.fixture
def m201(board, responder, fake_link):
    """Answers the board's M201 with `steps`, from a thread of its own, and returns the
    responder; the reply timeout is generous, since the answer ends the wait."""
    board.REPLY_TIMEOUT = 30.0

    def answer(steps):
        def feed():
            for step in steps:
                if step is TAKEN:
                    fake_link.polling()
                else:
                    put_newest(getattr(board, step[0]), step[1])

        return responder(board).on("<I1 M201>", threading.Thread(target=feed, daemon=True).start)
    return answer


@pytest.mark.parametrize("steps", M201_ANSWERS.values(), ids=M201_ANSWERS.keys())
def test_board_info_waits_for_the_version_line(board, m201, steps):
    r = m201(steps)
    assert board.board_info() == steps[-1][1].strip()
    assert r.sent() == ["<I1 M201>"]


def test_firmware_code_after_the_count_line(board, m201):
    m201([COUNT, TAKEN, VERSION])
    assert board.firmware_code() == 785


def test_board_info_leadership_refusal_after_the_count_line(board, m201):
    m201([COUNT, TAKEN, ("flag_OTHER", "ERROR: not the LEADER")])
    with pytest.raises(ZelvoConnectionError, match="rejected the board info query"):
        board.board_info()


def test_late_count_line_is_not_the_next_answer(board, responder):
    responder(board).answer(VERSION).answer(("flag_OTHER", "ZELVO MFC"))
    assert board.board_info() == "FW code: 785"
    put_newest(board.flag_OTHER, "2")  # the count line, after the version line was taken
    assert board.device_name() == "ZELVO MFC"


@pytest.mark.parametrize("call", ["board_info", "firmware_code"])
def test_count_line_alone_runs_into_the_reply_timeout(board, responder, call):
    responder(board).answer(COUNT)
    with pytest.raises(ZelvoTimeoutError) as info:
        getattr(board, call)()
    assert str(info.value) == ("Zelvo MFC: no reply to the board info query within 0.2s (the "
                               "serial connection may have been lost).")


def test_query_returns_the_data_line_before_an_acknowledgement(board, responder):
    responder(board).answer(("flag_OK", "OK"), ("flag_OTHER", "ZELVO MFC"))
    assert board._query("M200", "device name query") == "ZELVO MFC"
    assert board.flag_OK.qsize() == 1


def test_status_reads_the_acknowledgement_queue_first(board, responder):
    responder(board).answer(("flag_OTHER", "noise"), ("flag_OK", "STATUS: 0x0 OK"))
    assert board.status() == "STATUS: 0x0 OK"


def test_status_fault_line_raises_the_hardware_error(board, responder):
    # A status line holding NOTOK is filed by the link as a fault.
    responder(board).answer(("flag_NOTOK", "STATUS: 0x4 NOTOK"))
    with pytest.raises(ZelvoHardwareError, match=r"during status query .*\('STATUS: 0x4 NOTOK'\)"):
        board.is_ok()


def test_query_leadership_refusal(board, responder):
    responder(board).answer(("flag_OTHER", "ERR: not the LEADER\r"))
    with pytest.raises(ZelvoConnectionError) as info:
        board.device_name()
    assert str(info.value).startswith(
        "Zelvo MFC: rejected the device name query \u2014 this unit is not the LEADER \u2014 move")


def test_silent_query_names_its_exchange(board, responder):
    r = responder(board).answer()
    with pytest.raises(ZelvoTimeoutError) as info:
        board.read_channel(2)
    assert str(info.value) == ("Zelvo MFC: no reply to the reading on channel 2 within 0.2s "
                               "(the serial connection may have been lost).")
    assert r.sent() == ["<I1 M300 C2 X Y Z W>"]


def test_pending_fault_stops_a_query_before_it_is_sent(board, responder):
    board.flag_NOTOK.put("NOTOK")
    r = responder(board)
    with pytest.raises(ZelvoHardwareError, match="during a previous operation"):
        board.serial_number()
    assert r.sent() == []


@pytest.mark.parametrize("call", [("serial_number", 3), ("read_channel", 0), ("read_flow", 3),
                                  ("read_gas", 3), ("read_gas_number", -1), ("full_scale", 3),
                                  ("last_setpoint", 0), ("set_gas", 3, "Xe"),
                                  ("set_full_scale", 3, -1.0), ("set_setpoint", 3, float("nan"))])
def test_channel_is_checked_before_anything_else(board, call):
    with pytest.raises(ZelvoValueError, match=r"^Zelvo MFC: channel must be 1-2 \(got -?\d\)\.$"):
        getattr(board, call[0])(*call[1:])
    assert board.my_group.linkhub.sent() == []


@pytest.mark.parametrize("call", [("serial_number", "1"), ("read_channel", None),
                                  ("read_flow", "2"), ("read_gas", b"1"), ("full_scale", "1"),
                                  ("set_full_scale", 1, "2.0"), ("set_setpoint", 1, "0.5"),
                                  ("set_gas", "1", "N2"), ("_query", "M200", None),
                                  ("_query", b"M200", "device name query"),
                                  ("_wait_until_settled", 1, None)])
def test_wrong_argument_types(board, call):
    with pytest.raises(TypeError):
        getattr(board, call[0])(*call[1:])
    assert board.my_group.linkhub.sent() == []


def test_interrupt_during_a_query_shuts_off_the_gas(board, responder):
    board.REPLY_TIMEOUT = 5.0
    r = responder(board).on("<I1 M200>", _thread.interrupt_main)
    r.answer().answer(OK).answer(OK)
    with pytest.raises(KeyboardInterrupt):
        board.device_name()
    assert r.sent() == ["<I1 M200>"] + ZEROS


# Readings.


def test_reading_in_engineering_units(board, responder):
    responder(board).answer(("flag_OTHER", READING))
    reading = board.read_channel(1, wait=False)
    assert list(reading.items()) == [
        ("channel", 1), ("flow", 0.25), ("setpoint", 0.25), ("temperature", 24.31),
        ("units", "SLPM"), ("full_scale", 1.0), ("error", "ERR")]


@pytest.mark.parametrize(
    "reply,flow,temperature,setpoint,error",
    [
        ("C1 X: -12 Y: 2000 Z: 0", -0.012, 20.0, 0.0, ""),
        ("C1 X: 1 X: 9000 Y: 1 Z: 2 Z: 3", 9.0, 0.01, 0.003, ""),
        ("C2 X: 100 Y: -50 Z: 100 W: ERR", 0.1, -0.5, 0.1, "ERR"),
        ("C1 X: -0 Y: 0 Z: 0 W: 7", 0.0, 0.0, 0.0, "7"),
        # Digits of another script are digits to the interpreter as well.
        ("C1 X: \u0662\u0665\u0660 Y: 1 Z: 0 W: \u00b5", 0.25, 0.01, 0.0, "\u00b5"),
    ],
    ids=["negative-no-W", "last-repeat-wins", "other-channel-echo", "minus-zero", "non-ascii"],
)
def test_reading_fields(board, responder, reply, flow, temperature, setpoint, error):
    responder(board).answer(("flag_OTHER", reply))
    reading = board.read_channel()
    got = (reading["flow"], reading["temperature"], reading["setpoint"], reading["error"])
    assert got == (flow, temperature, setpoint, error)
    assert reading["channel"] == 1 and str(reading["flow"]) == str(flow)


@pytest.mark.parametrize(
    "reply,cause",
    [
        ("C1 X: 250 Z: 250 W: ERR", KeyError),
        ("C1 X: 25.5 Y: 1 Z: 1", ValueError),
        ("C1 X: ERR Y: 1 Z: 1", ValueError),
        ("C1 X: 1_000 Y: 1 Z: 1", ValueError),
        ("C1 X: 1 Y: 1 Z: " + "9" * 400, OverflowError),
        ("C1 X: \u0662.5 Y: 1 Z: 1", ValueError),
        ("BAD 0x202", KeyError),
    ],
    ids=["missing-Y", "decimal-point", "letters", "underscore", "too-large", "non-ascii-point",
         "refusal"],
)
def test_malformed_reading(board, responder, reply, cause):
    responder(board).answer(("flag_OTHER", reply))
    with pytest.raises(ZelvoValueError) as info:
        board.read_channel(1)
    assert str(info.value) == f"Zelvo MFC: unexpected M300 reply for channel 1: {reply!r}"
    assert type(info.value.__cause__) is cause


def test_missing_field_is_named_by_the_cause(board, responder):
    responder(board).answer(("flag_OTHER", "C1 X: 250 Z: 250"))
    with pytest.raises(ZelvoValueError) as info:
        board.read_flow()
    assert info.value.__cause__.args == ("Y",)


def test_full_scale_is_per_board_and_needs_no_traffic(fake_group, responder):
    board, other = ZelvoGasreg(0, fake_group), ZelvoGasreg(1, fake_group)
    assert (board.full_scale(), board.full_scale(2), board.last_setpoint(2)) == (1.0, 5.0, 0.0)
    assert board.set_full_scale(2, 10) is None
    assert board.full_scale(2) == 10.0 and type(board._full_scale[2]) is float
    assert other.full_scale(2) == 5.0 and ZelvoGasreg.FULL_SCALE[2] == 5.0
    assert fake_group.linkhub.sent() == []
    responder(board).answer(("flag_OTHER", "C2 X: 0 Y: 0 Z: 0"))
    assert board.read_channel(2)["full_scale"] == 10.0


@pytest.mark.parametrize("value,message", [
    (0, "must be positive (got 0.0)"), (-1, "must be positive (got -1.0)"),
    (float("nan"), "must be positive (got nan)"), (-0.0, "must be positive (got -0.0)"),
    (float("-inf"), "must be positive (got -inf)"), (float("inf"), "must be finite (got inf)"),
])
def test_full_scale_must_be_positive_and_finite(board, value, message):
    with pytest.raises(ZelvoValueError) as info:
        board.set_full_scale(1, value)
    assert str(info.value) == f"Zelvo MFC: full scale {message}."
    assert board._full_scale == {1: 1.0, 2: 5.0}


# Gas selection.


@pytest.mark.parametrize("gas,number", [
    ("CO\u2082", 2), ("co2", 2), ("Co2", 2), (" CO2 ", 2), ("n\u2082o", 5), ("\u2088", 8),
    ("Air", 0), ("ch4", 8), ("3", 3), (" 03 ", 3), ("\u0663", 3), (3, 3), (3.0, 3), (0, 0),
])
def test_gas_number_accepts(gas, number):
    got = ZelvoGasreg()._gas_number(gas)
    assert got == number and type(got) is int


OPTIONS = "0=Air, 1=Ar, 2=CO2, 3=N2, 4=O2, 5=N2O, 6=H2, 7=He, 8=CH4"


@pytest.mark.parametrize("gas,message", [
    ("9", f"gas number must be 0-8 (got '9'); options: {OPTIONS}."),
    (" 09", f"gas number must be 0-8 (got ' 09'); options: {OPTIONS}."),
    (9, f"gas number must be 0-8 (got 9); options: {OPTIONS}."),
    (-1, f"gas number must be 0-8 (got -1); options: {OPTIONS}."),
    ("", "unknown gas ''; options: Air, Ar, CO2, N2, O2, N2O, H2, He, CH4."),
    ("  ", "unknown gas '  '; options: Air, Ar, CO2, N2, O2, N2O, H2, He, CH4."),
    ("-1", "unknown gas '-1'; options: Air, Ar, CO2, N2, O2, N2O, H2, He, CH4."),
    ("+3", "unknown gas '+3'; options: Air, Ar, CO2, N2, O2, N2O, H2, He, CH4."),
    ("3.0", "unknown gas '3.0'; options: Air, Ar, CO2, N2, O2, N2O, H2, He, CH4."),
    (" Xe ", "unknown gas ' Xe '; options: Air, Ar, CO2, N2, O2, N2O, H2, He, CH4."),
    (3.5, "gas number must be an integer (got 3.5)."),
    (float("nan"), "gas number must be an integer (got nan)."),
    (float("inf"), "gas number must be an integer (got inf)."),
    (True, "gas must be a name or a gas number (got True)."),
    (None, "gas must be a name or a gas number (got None)."),
    (b"N2", "gas must be a name or a gas number (got b'N2')."),
])
def test_gas_number_refuses(gas, message):
    with pytest.raises(ZelvoValueError) as info:
        ZelvoGasreg()._gas_number(gas)
    assert str(info.value) == "Zelvo MFC: " + message


def test_gas_tables_are_read_through_the_object():
    class Lab(ZelvoGasreg):
        GASES = {"Xe": 9}
        GAS_NAMES = {0: "Air", 9: "Xe"}

    assert Lab()._gas_number("xe") == 9 and Lab()._gas_number(9) == 9
    with pytest.raises(ZelvoValueError, match=r"must be 0-9 \(got 1\); options: 0=Air, 9=Xe\.$"):
        Lab()._gas_number(1)


def test_set_gas_sends_the_number(board, responder):
    r = responder(board).answer(OK).answer(OK)
    assert board.set_gas(1, "N\u2082") is None
    board.set_gas(2.5, 7.0)
    assert r.sent() == ["<I1 G10 C1 X3>", "<I1 G10 C2 X7>"]


def test_set_gas_addresses_the_channel_the_check_returns(fake_group, responder):
    class Board(ZelvoGasreg):
        def _check_channel(self, channel):
            return 2

    b = Board(0, fake_group)
    r = responder(b).answer(OK)
    b.set_gas(1, "N2")
    assert r.sent() == ["<I1 G10 C2 X3>"]


def test_set_gas_refused(board, responder):
    r = responder(board).answer(("flag_OK", "BAD 0x402\r"))
    with pytest.raises(ZelvoCommandRejectedError) as info:
        board.set_gas(2, "He")
    assert str(info.value) == (
        "Zelvo MFC: firmware rejected the gas selection on channel 2 with error 0x402.")
    assert (info.value.code, info.value.reply) == ("0x402", "BAD 0x402")
    assert r.sent() == ["<I1 G10 C2 X7>"]


def test_invalid_gas_sends_nothing(board):
    with pytest.raises(ZelvoValueError, match="unknown gas"):
        board.set_gas(1, "Xe")
    assert board.my_group.linkhub.sent() == []


# Setpoints.


@pytest.mark.parametrize("channel,value,command", [
    (1, 0.25, "G0 C1 X0.25"), (1, 1.0, "G0 C1 X1.0"), (2, 5, "G0 C2 X5.0"), (2, 2, "G0 C2 X2.0"),
    (1, 0, "G0 C1 X0.0"), (1, -0.0, "G0 C1 X-0.0"), (2.7, 1e-05, "G0 C2 X1e-05"),
])
def test_setpoint_is_written_then_recorded(board, responder, channel, value, command):
    r = responder(board).answer(OK)
    # Neither is looked at without a wait.
    assert board.set_setpoint(channel, value, tolerance="x", timeout="y") is None
    assert r.sent() == [f"<I1 {command}>"]
    assert board.last_setpoint(int(channel)) == value and type(board._last_setpoint[int(channel)]) is float


@pytest.mark.parametrize("channel,value,message", [
    (1, 1.0000001, "channel 1 setpoint 1.0000001 is outside [0, 1.0] SLPM"),
    (2, 6, "channel 2 setpoint 6.0 is outside [0, 5.0] SLPM"),
    (1, -0.001, "channel 1 setpoint -0.001 is outside [0, 1.0] SLPM"),
    (2, float("inf"), "channel 2 setpoint inf is outside [0, 5.0] SLPM"),
    (1, float("-inf"), "channel 1 setpoint -inf is outside [0, 1.0] SLPM"),
])
def test_setpoint_outside_the_full_scale(board, channel, value, message):
    with pytest.raises(ZelvoValueError) as info:
        board.set_setpoint(channel, value)
    assert str(info.value) == f"Zelvo MFC: {message} (each channel has its own full scale)."
    assert board.my_group.linkhub.sent() == [] and board._last_setpoint == {1: 0.0, 2: 0.0}


def test_nan_setpoint(board):
    with pytest.raises(ZelvoValueError, match=r"^Zelvo MFC: setpoint for channel 2 is NaN\.$"):
        board.set_setpoint(2, float("nan"))
    assert board.my_group.linkhub.sent() == []


# An infinite full scale got onto the object some other way than set_full_scale still lets no
# infinite setpoint reach the board.
@pytest.mark.parametrize("wait", [False, True])
def test_infinite_setpoint_never_reaches_the_board(board, wait):
    board._full_scale[1] = float("inf")
    with pytest.raises(ZelvoValueError, match="channel 1 setpoint inf is outside"):
        board.set_setpoint(1, float("inf"), wait=wait)
    assert board.my_group.linkhub.sent() == [] and board._last_setpoint == {1: 0.0, 2: 0.0}


# With a wait, the settling arguments are checked before the flow is changed or recorded.
@pytest.mark.parametrize("kwargs,error", [
    ({"tolerance": "x"}, ValueError), ({"tolerance": [0.1]}, TypeError),
    ({"timeout": "30"}, TypeError), ({"timeout": [1]}, TypeError),
    ({"tolerance": None, "timeout": object()}, TypeError),
])
def test_settling_arguments_are_checked_before_the_write(board, kwargs, error):
    with pytest.raises(error):
        board.set_setpoint(1, 0.5, wait=True, **kwargs)
    assert board.my_group.linkhub.sent() == [] and board._last_setpoint == {1: 0.0, 2: 0.0}


def test_settling_defaults_are_checked_before_the_write(board):
    board.SETTLE_TOLERANCE = "wide"
    with pytest.raises(ValueError):
        board.set_setpoint(1, 0.5, wait=True)
    assert board.my_group.linkhub.sent() == []


def test_setpoint_range_follows_the_recorded_full_scale(board, responder):
    board.set_full_scale(1, 2.5)
    r = responder(board).answer(OK)
    board.set_setpoint(1, 2.5)
    assert r.sent() == ["<I1 G0 C1 X2.5>"]


def test_refused_setpoint_is_not_recorded(board, responder):
    responder(board).answer(("flag_OK", "BAD 0x202"))
    with pytest.raises(ZelvoCommandRejectedError):
        board.set_setpoint(1, 0.5, wait=True)
    assert board._last_setpoint == {1: 0.0, 2: 0.0}


# The settling wait.


def reading(flow_milli):
    return ("flag_OTHER", f"C1 X: {flow_milli} Y: 2400 Z: 500 W: ERR")


@pytest.fixture
def settling(board):
    board.SETTLE_POLL = 0.001
    return board


def test_settles_once_the_flow_is_within_the_band(settling, responder):
    r = responder(settling).answer(OK).answer(reading(0)).answer(reading(470)).answer(reading(490))
    settling.set_setpoint(1, 0.5, wait=True, timeout=30)
    assert r.sent() == ["<I1 G0 C1 X0.5>"] + ["<I1 M300 C1 X Y Z W>"] * 3


@pytest.mark.parametrize("tolerance,flow,settled", [
    (None, 490, True), (None, 470, False), (0.125, 375, True), (0.125, 374, False),
    (-0.125, 625, True), ("0.125", 375, True), (0, 500, True), (0, 501, False),
])
def test_band_is_a_fraction_of_the_full_scale(settling, responder, tolerance, flow, settled):
    responder(settling).answer(reading(flow))
    call = lambda: settling._wait_until_settled(1, 0.5, tolerance, 0)  # noqa: E731
    if settled:
        assert call() is None
    else:
        with pytest.raises(ZelvoTimeoutError):
            call()


# A NaN timeout is a deadline already reached, not an endless wait.
@pytest.mark.parametrize("timeout,shown", [(0, "0"), (None, "0.0"), (-1.5, "-1.5"),
                                           (float("nan"), "nan")])
def test_not_settled_names_band_target_and_timeout(settling, responder, timeout, shown):
    settling.SETTLE_TIMEOUT = 0.0
    r = responder(settling).answer(OK).answer(("flag_OTHER", "C2 X: 0 Y: 0 Z: 2000"))
    with pytest.raises(ZelvoTimeoutError) as info:
        settling.set_setpoint(2, 2, wait=True, timeout=timeout)
    assert str(info.value) == (
        f"Zelvo MFC: channel 2 flow did not settle within 0.1 of 2.0 SLPM after {shown}s.")
    assert len(r.sent()) == 2 and settling.last_setpoint(2) == 2.0
    r.answer(OK).answer(OK)
    settling.resume()
    assert r.sent()[2:] == ["<I1 G0 C1 X0.0>", "<I1 G0 C2 X2.0>"]


def test_stopped_link_ends_the_settling_wait_without_a_reading(settling, fake_link):
    fake_link.thread_stop_event.set()
    with pytest.raises(ZelvoTimeoutError, match=r"within 0\.02 of 0\.5 SLPM after 30s\.$"):
        settling._wait_until_settled(1, 0.5, timeout=30)
    assert fake_link.sent() == []


def test_failed_reading_ends_the_settling_wait(settling, responder):
    responder(settling).answer(("flag_OTHER", "C1 X: ERR"))
    with pytest.raises(ZelvoValueError, match="unexpected M300 reply for channel 1"):
        settling._wait_until_settled(1, 0.5, timeout=30)


def test_interrupt_while_settling_shuts_off_the_gas_and_keeps_the_record(fake_group, responder):
    class Board(ZelvoGasreg):
        def read_flow(self, channel=1):
            _thread.interrupt_main()
            return 0.0

    b = Board(0, fake_group)
    b.OK_TIMEOUT = 5.0
    r = responder(b).answer(OK).answer(OK).answer(OK)
    with pytest.raises(KeyboardInterrupt):
        b.set_setpoint(1, 0.5, wait=True, timeout=30)
    assert r.sent() == ["<I1 G0 C1 X0.5>"] + ZEROS
    assert b._last_setpoint == {1: 0.5, 2: 0.0}


# The all-channel verbs.


def acked(r, writes):
    """The responder with `writes` more commands answered OK."""
    for _ in range(writes):
        r.answer(OK)
    return r


def test_stop_then_resume_restores_the_flows(board, responder):
    r = acked(responder(board), 6)
    board.set_setpoint(1, 0.5)
    board.set_setpoint(2, 3)
    board.stop()
    board.resume()
    assert r.sent()[2:] == ZEROS + ["<I1 G0 C1 X0.5>", "<I1 G0 C2 X3.0>"]


def test_zero_all_records_zeros_for_resume(board, responder):
    board._last_setpoint = {1: 0.5, 2: 3.0}
    r = acked(responder(board), 4)
    board.zero_all()
    assert board._last_setpoint == {1: 0.0, 2: 0.0}
    board.resume()
    assert r.sent() == ZEROS + ZEROS


def test_zero_all_stops_at_the_first_failure(board, responder):
    board._last_setpoint = {1: 0.5, 2: 3.0}
    r = responder(board).answer(("flag_OK", "BAD 0x402"))
    with pytest.raises(ZelvoCommandRejectedError):
        board.zero_all()
    assert r.sent() == ZEROS[:1] and board._last_setpoint == {1: 0.5, 2: 3.0}


def test_resume_writes_records_unchecked_and_stops_at_a_failure(board, responder):
    board._last_setpoint = {1: 7.5, 2: 3.0}
    r = responder(board).answer()
    with pytest.raises(ZelvoTimeoutError, match="setpoint on channel 1"):
        board.resume()
    assert r.sent() == ["<I1 G0 C1 X7.5>"]


def test_abort_writes_zeros_twice_and_clears_the_records(board, responder):
    board._last_setpoint = {1: 0.5, 2: 3.0}
    r = acked(responder(board), 6)
    board.abort()
    assert r.sent() == ZEROS + ZEROS and board._last_setpoint == {1: 0.0, 2: 0.0}
    board.pause()
    assert r.sent()[4:] == ZEROS


def test_estimate_run_time(board):
    assert board.estimate_run_time() == 0.1 and board.estimated_run_time == 0.1
    with pytest.raises(TypeError):
        board.estimate_run_time(1)
