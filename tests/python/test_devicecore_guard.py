"""The interrupt guard: a keyboard interrupt during a wait stops the instrument, then propagates."""
import os
import signal
import threading
import traceback

import pytest

from zelvokit.devicecore import Instrument
from zelvokit.exceptions import ZelvoHardwareError, ZelvoNotSupportedError, ZelvoTimeoutError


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


@pytest.fixture
def driver(fake_group, fake_link):
    drv = Driver(fake_group)
    fake_link.respond(drv, lambda envelope: ("flag_OK", "OK\r"))
    return drv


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


def test_pending_fault_does_not_keep_an_interrupted_motion_running(driver, fake_link):
    drv = driver
    drv.flag_NOTOK.put("NOTOK")
    with pytest.raises(KeyboardInterrupt):
        drv._wait_with_interrupt_guard(interrupting(KeyboardInterrupt()))
    # The first stop() reported the fault instead of stopping; the second one sent G3.
    assert drv.stops == 2 and fake_link.answered == ["<I1 G3 X0>"]
    assert not drv.has_fault


WAITS = {
    "acknowledgement": lambda drv: drv._wait_for_ok(extra_timeout=57.0),
    "completion": lambda drv: drv._wait_for_done(60),
    "position": lambda drv: drv._wait_for_position(60),
    "data": lambda drv: drv._query_other("M116", "identity query (M116)", 60),
}


@pytest.mark.parametrize("wait", WAITS.values(), ids=WAITS.keys())
def test_real_sigint_during_a_wait_stops_through_the_driver(driver, fake_link, wait):
    drv = driver

    def press_ctrl_c():
        fake_link.polling()
        os.kill(os.getpid(), signal.SIGINT)

    presser = threading.Thread(target=press_ctrl_c)
    presser.start()
    with pytest.raises(KeyboardInterrupt) as excinfo:
        wait(drv)
    presser.join()
    assert drv.stops == 1 and fake_link.answered[-1] == "<I1 G3 X0>"
    # The interrupt that propagates is the one raised inside the blocked queue read.
    frames = [frame.name for frame in traceback.extract_tb(excinfo.value.__traceback__)]
    assert "get" in frames
