"""The interrupt guard: a keyboard interrupt during a wait stops the instrument, then propagates."""
import os
import queue
import signal
import threading
import traceback

import pytest
from support.replies import responder  # noqa: F401  (fixture)

from zelvokit.devicecore import Instrument
from zelvokit.exceptions import (
    ZelvoConnectionError,
    ZelvoHardwareError,
    ZelvoNotSupportedError,
    ZelvoTimeoutError,
)


class Driver(Instrument):
    """A stepper driver whose stop() sends G3 X0 and requires its acknowledgement."""

    def __init__(self, group):
        super().__init__()
        self.name = "Drv"
        self.my_group = group
        self.stops = 0

    def stop(self):
        self.stops += 1
        self.send_command("G3 X0")
        self._require_ok()


OK = ("flag_OK", "OK\r")


@pytest.fixture
def driver(fake_group, responder):
    drv = Driver(fake_group)
    return drv, responder(drv)


def interrupting(interrupt):
    def loop_fn():
        raise interrupt
    return loop_fn


def test_results_and_other_errors_pass_without_a_stop(instrument):
    stops = []
    instrument.stop = lambda: stops.append(1)
    assert instrument._wait_with_interrupt_guard(lambda: False) is False
    assert instrument._wait_with_interrupt_guard(loop_fn=lambda: "POS 1 $$$") == "POS 1 $$$"
    fault = ZelvoHardwareError("fault")
    with pytest.raises(ZelvoHardwareError) as excinfo:
        instrument._wait_with_interrupt_guard(interrupting(fault))
    assert excinfo.value is fault and stops == []


class Stop:
    """A stop() that fails with the given errors, one per call, then succeeds."""

    def __init__(self, *failures):
        self.failures, self.calls = list(failures), 0

    def __call__(self):
        self.calls += 1
        if self.failures:
            raise self.failures.pop(0)


@pytest.mark.parametrize("stop, calls", [
    (Stop(), 1),
    (Stop(ZelvoTimeoutError("Drv: no reply to command within 3.0s.")), 1),
    (Stop(ValueError("programming error")), 1),
    (Stop(ZelvoHardwareError("fault")), 2),           # a consumed fault: stop once more
    (Stop(ZelvoHardwareError("a"), ZelvoHardwareError("b")), 2),   # once only
    (Stop(ZelvoHardwareError("a"), ZelvoTimeoutError("t")), 2),
])
def test_interrupt_stops_then_propagates_the_same_object(instrument, stop, calls):
    instrument.stop = stop
    interrupt = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt) as excinfo:
        instrument._wait_with_interrupt_guard(interrupting(interrupt))
    assert excinfo.value is interrupt and stop.calls == calls
    assert interrupt.__context__ is None and interrupt.__cause__ is None


def test_interrupt_subclass_is_guarded_too(instrument):
    class Cancelled(KeyboardInterrupt):
        pass

    instrument.stop = stop = Stop()
    with pytest.raises(Cancelled):
        instrument._wait_with_interrupt_guard(interrupting(Cancelled()))
    assert stop.calls == 1


def test_base_stop_not_supported_is_dropped(instrument):
    with pytest.raises(KeyboardInterrupt):
        instrument._wait_with_interrupt_guard(interrupting(KeyboardInterrupt()))
    with pytest.raises(ZelvoNotSupportedError):
        instrument.stop()


@pytest.mark.parametrize("second", [KeyboardInterrupt("second"), SystemExit(3)])
def test_a_second_interrupt_during_stop_replaces_the_first(instrument, second):
    instrument.stop = Stop(second)
    first = KeyboardInterrupt("first")
    with pytest.raises(BaseException) as excinfo:
        instrument._wait_with_interrupt_guard(interrupting(first))
    assert excinfo.value is second and second.__context__ is first


def test_a_second_interrupt_during_the_retry_replaces_the_first(instrument):
    second = KeyboardInterrupt("second")
    instrument.stop = stop = Stop(ZelvoHardwareError("fault"), second)
    first = KeyboardInterrupt("first")
    with pytest.raises(KeyboardInterrupt) as excinfo:
        instrument._wait_with_interrupt_guard(interrupting(first))
    assert excinfo.value is second and second.__context__ is first and stop.calls == 2


def test_pending_fault_does_not_keep_an_interrupted_motion_running(driver):
    drv, firmware = driver
    firmware.answer(OK)
    drv.flag_NOTOK.put("NOTOK")
    with pytest.raises(KeyboardInterrupt):
        drv._wait_with_interrupt_guard(interrupting(KeyboardInterrupt()))
    # The first stop() reported the fault instead of stopping; the second one sent G3.
    assert drv.stops == 2 and firmware.sent() == ["<I1 G3 X0>"]
    assert not drv.has_fault


# Each wait with the replies to the commands it sends itself before the stop's G3 X0.
WAITS = {
    "acknowledgement": (lambda drv: drv._wait_for_ok(extra_timeout=57.0), []),
    "completion": (lambda drv: drv._wait_for_done(60), []),
    "position": (lambda drv: drv._wait_for_position(60), []),
    "data": (lambda drv: drv._query_other("M116", "identity query (M116)", 60), [()]),
}


@pytest.mark.parametrize("wait, own_replies", WAITS.values(), ids=WAITS.keys())
def test_real_sigint_during_a_wait_stops_through_the_driver(driver, fake_link, wait, own_replies):
    drv, firmware = driver
    for replies in own_replies:
        firmware.answer(*replies)
    firmware.answer(OK)

    def press_ctrl_c():
        fake_link.polling()
        os.kill(os.getpid(), signal.SIGINT)

    presser = threading.Thread(target=press_ctrl_c)
    presser.start()
    with pytest.raises(KeyboardInterrupt) as excinfo:
        wait(drv)
    presser.join()
    assert drv.stops == 1 and firmware.sent()[-1] == "<I1 G3 X0>"
    # The interrupt that propagates is the one raised inside the blocked queue read.
    frames = [frame.name for frame in traceback.extract_tb(excinfo.value.__traceback__)]
    assert "get" in frames


# ---------------------------------------------------------------------------------------------
# A lock an interrupt left taken. Ctrl-C can land inside a queue's own code between taking its
# lock and the block that lets it go: the lock then stays taken for good, and any plain
# acquisition of it, by the interrupted thread or by the link's distributor, blocks for ever.


class Stranding(queue.Queue):
    """A single-slot flag queue whose get() is interrupted in that window: the lock taken, then
    the interrupt raised."""

    def __init__(self):
        super().__init__(maxsize=1)
        self.interrupt = KeyboardInterrupt()

    def get(self, block=True, timeout=None):
        self.mutex.acquire()
        raise self.interrupt


@pytest.fixture
def quick_driver(fake_group):
    drv = Driver(fake_group)
    fake_group.inst.append(drv)
    drv.OK_TIMEOUT, drv.POLL_INTERVAL = 0.2, 0.01
    return drv


@pytest.fixture
def strand():
    """Take a queue's lock and keep it for the test, as an interrupt leaves it."""
    taken = []

    def strand_(q):
        q.mutex.acquire()
        taken.append(q)
        return q

    yield strand_
    for q in taken:
        q.mutex.release()


@pytest.mark.timeout(60)
@pytest.mark.parametrize("wait, flag", [
    (lambda drv: drv._wait_for_ok(), "flag_OK"),
    (lambda drv: drv._wait_for_done(60), "flag_DONE"),
    (lambda drv: drv._wait_for_position(60), "flag_POSITION"),
], ids=["acknowledgement", "completion", "position"])
def test_interrupt_that_strands_the_flag_queue_lock_still_stops_and_propagates(
        quick_driver, fake_link, wait, flag):
    stranded = Stranding()
    setattr(quick_driver, flag, stranded)
    with pytest.raises(KeyboardInterrupt) as excinfo:
        wait(quick_driver)
    # stop() cleared what it could, sent its command and, with no acknowledgement coming,
    # failed with a timeout that the guard dropped.
    assert excinfo.value is stranded.interrupt and excinfo.value.__context__ is None
    assert quick_driver.stops == 1 and fake_link.sent() == ["<I1 G3 X0>"]
    assert stranded.mutex.locked()


# Each operation on an instrument whose queue has a stranded lock, and what it gives then.
STRANDED = {
    "clear flags": ("flag_OTHER", lambda inst: inst._clear_flags(), None),
    "fault check": ("flag_NOTOK", lambda inst: inst._raise_if_notok("a move"), None),
    "has_fault": ("flag_NOTOK", lambda inst: inst.has_fault, False),
    "late refusal": ("flag_OK", lambda inst: inst._raise_if_late_bad(), None),
    "read queue drain": ("zelvo_read_queue", lambda inst: inst._await_read_queue_drain(600.0),
                         None),
    "firmware query": ("flag_OTHER", lambda inst: inst.get_firmware_version(0.05), None),
}


@pytest.mark.timeout(60)
@pytest.mark.parametrize("where, operation, result", STRANDED.values(), ids=STRANDED.keys())
def test_operations_on_a_stranded_queue_give_up_on_it(instrument, fake_link, strand, where,
                                                      operation, result):
    owner = fake_link if where.startswith("zelvo_") else instrument
    strand(getattr(owner, where))
    assert operation(instrument) == result


@pytest.mark.timeout(60)
def test_command_for_a_stranded_write_queue_is_a_connection_error(instrument, fake_link, strand):
    strand(fake_link.zelvo_write_queue)
    instrument.flag_OK.put("stale")
    with pytest.raises(ZelvoConnectionError,
                       match=r"^P1: the serial link's command queue stayed locked for 1\.0s; "
                             r"'<I1 G0 X1>' was not sent\.$"):
        instrument.send_command("G0 X1")
    assert instrument.flag_OK.empty()  # everything before the put was done
