"""Real commands of real instruments through a real link over the simulated chain: the
acknowledgement road end to end, and what a waiting caller sees when the link fails."""
import threading
import time
import types

import pytest
import serial

from zelvokit import exceptions
from zelvokit.devicecore import Instrument
from zelvokit.linkhub import LinkHub

# Waits that the link must end long before their deadline get a deadline far beyond any delay
# of a busy machine, so "ended by the link" and "ran to the deadline" cannot be confused.
LONG_OK_TIMEOUT = 60.0


@pytest.fixture
def chain_group(simchain):
    """Factory: a chain answering with `responder`, a group of `units` instruments attached to it."""
    made = []

    def make(units=2, responder=None):
        chain = simchain([1] * units, **({"responder": responder} if responder else {}))
        port = serial.Serial(chain.port, 115200, timeout=0.1, write_timeout=1.0)
        group = types.SimpleNamespace(inst=[], linkhub=None)
        for n in range(units):
            inst = Instrument()
            inst.name = f"P{n + 1}"
            inst.instrument_number = n
            inst.my_group = group
            group.inst.append(inst)
        group.linkhub = LinkHub(port, group)
        made.append((group.linkhub, port))
        return chain, group

    yield make
    for link, port in made:
        link.stop()
        port.close()


def test_acknowledged_commands_for_each_instrument(chain_group):
    chain, group = chain_group(3)
    for inst in reversed(group.inst):
        inst.send_command("G4 X", "M115")
        inst._require_ok()
    assert chain.wait_for_lines(6) == ["<I3 G4 X>", "<I3 M115>", "<I2 G4 X>", "<I2 M115>",
                                       "<I1 G4 X>", "<I1 M115>"]


def test_split_lines_and_garbage_still_acknowledge(chain_group):
    chain, group = chain_group(2, responder=lambda addr, cmd: [
        b"\xff\xfe zelvo banner noise\r\n", b"I9 OK\r\n", f"I{addr} O".encode(), 0.03, b"K\r\n"])
    group.inst[1].send_command("G28")
    group.inst[1]._require_ok()


def test_refusal_reaches_the_caller_with_its_code(chain_group):
    chain, group = chain_group(1, responder=lambda addr, cmd: [f"I{addr} BAD 0x2A1"])
    group.inst[0].send_command("G1 X5")
    with pytest.raises(exceptions.ZelvoCommandRejectedError) as info:
        group.inst[0]._require_ok("dispense")
    assert info.value.code == "0x2a1"
    assert str(info.value) == "P1: firmware rejected dispense with error 0x2a1."


def test_fault_line_is_raised_by_the_next_command(chain_group):
    chain, group = chain_group(1, responder=lambda addr, cmd: [
        f"I{addr} OK", f"I{addr} NOTOK", f"I{addr} DONE"])
    inst = group.inst[0]
    inst.send_command("G0 X1 W0")
    inst._require_ok()
    assert inst.flag_DONE.get(timeout=5) == "DONE"  # routed after the fault line
    assert inst.has_fault
    with pytest.raises(exceptions.ZelvoHardwareError, match="a previous operation"):
        inst.send_command("M115")
    assert chain.received == ["<I1 G0 X1 W0>"]


def test_unplugged_board_ends_the_wait_with_the_connection_error(chain_group):
    holder = {}

    def unplug(addr, cmd):
        holder["chain"].vanish()

    chain, group = chain_group(1, responder=unplug)
    holder["chain"] = chain
    inst = group.inst[0]
    inst.OK_TIMEOUT = LONG_OK_TIMEOUT
    t0 = time.monotonic()
    inst.send_command("G28")
    with pytest.raises(exceptions.ZelvoConnectionError, match="serial connection was lost"):
        inst._require_ok()
    assert time.monotonic() - t0 < inst.OK_TIMEOUT  # ended by the link, not by the deadline
    assert isinstance(group.linkhub.thread_error, OSError)


def test_crashed_worker_ends_the_wait_with_the_connection_error(chain_group):
    chain, group = chain_group(1, responder=lambda addr, cmd: None)
    inst = group.inst[0]
    inst.OK_TIMEOUT = LONG_OK_TIMEOUT
    inst.send_command("G28")
    group.linkhub.zelvo_write_queue.put(None)  # not text: the write/read thread crashes
    t0 = time.monotonic()
    with pytest.raises(exceptions.ZelvoConnectionError):
        inst._require_ok()
    assert time.monotonic() - t0 < inst.OK_TIMEOUT


def test_stop_during_the_wait_ends_it_with_the_timeout_error(chain_group):
    holder = {}

    def stop_link(addr, cmd):
        threading.Thread(target=holder["link"].stop).start()

    chain, group = chain_group(1, responder=stop_link)
    holder["link"] = group.linkhub
    inst = group.inst[0]
    inst.OK_TIMEOUT = LONG_OK_TIMEOUT
    t0 = time.monotonic()
    inst.send_command("G28")
    with pytest.raises(exceptions.ZelvoTimeoutError, match=r"within 60\.0s"):
        inst._require_ok()
    assert time.monotonic() - t0 < inst.OK_TIMEOUT
    assert not group.linkhub.thread_died.is_set()
