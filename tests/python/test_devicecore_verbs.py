"""The verbs: stop, resume, reset and check_position of the base, pause and abort."""
import pytest

from zelvokit.devicecore import Instrument
from zelvokit.exceptions import (
    ZelvoCommandRejectedError,
    ZelvoConnectionError,
    ZelvoHardwareError,
    ZelvoNotSupportedError,
    ZelvoTimeoutError,
)


class Recording(Instrument):
    """A driver whose stop and reset only record their calls (and may fail)."""

    def __init__(self, group, stop_fails=None):
        super().__init__()
        self.name = "R1"
        self.my_group = group
        self.calls = []
        self.stop_fails = stop_fails

    def stop(self):
        self.calls.append("stop")
        if self.stop_fails:
            raise self.stop_fails

    def reset(self):
        self.calls.append("reset")


class Retiring(Recording):
    _HAS_STOP_AND_RETIRE = True


@pytest.fixture
def retiring(fake_group):
    return Retiring(fake_group)


def test_base_verbs_are_not_supported(instrument, fake_link):
    class Pump(Instrument):
        pass

    for inst, cls in [(instrument, "Instrument"), (Pump(), "Pump")]:
        for verb in ("stop", "resume", "reset", "check_position"):
            with pytest.raises(ZelvoNotSupportedError) as excinfo:
                getattr(inst, verb)()
            assert str(excinfo.value) == f"{cls} does not implement {verb}()"
    with pytest.raises(ZelvoNotSupportedError, match="^Instrument does not implement stop\\(\\)$"):
        instrument.pause()
    with pytest.raises(ZelvoNotSupportedError, match="^Instrument does not implement stop\\(\\)$"):
        instrument.abort()
    assert fake_link.sent() == []


def test_verb_docstrings():
    assert Instrument.resume.__doc__.startswith("Resume a previously stopped operation.")
    assert Instrument.reset.__doc__.startswith(
        "Reset the instrument to a known state (e.g. zero the stepper counter).")
    assert Instrument.pause.__doc__.startswith(
        "Pause the instrument's current move, remembering where it left off.")
    assert Instrument.abort.__doc__.startswith(
        "Stop the instrument and discard its outstanding move")
    assert Instrument.check_position.__doc__.startswith(
        "Query and return the current instrument position.")
    assert (Instrument._UNKNOWN_GCODE, Instrument._HAS_STOP_AND_RETIRE) == ("0x101", False)


def test_verbs_take_no_arguments(instrument):
    for verb in ("stop", "resume", "reset", "pause", "abort", "check_position"):
        with pytest.raises(TypeError):
            getattr(instrument, verb)(1)


def test_pause_is_the_drivers_stop(fake_group):
    rec = Recording(fake_group)
    assert rec.pause() is None and rec.calls == ["stop"]
    failing = Recording(fake_group, stop_fails=ZelvoTimeoutError("t"))
    with pytest.raises(ZelvoTimeoutError):
        failing.pause()


def test_abort_without_stop_and_retire_is_stop_then_reset(fake_group, fake_link):
    rec = Recording(fake_group)
    assert rec.abort() is None and rec.calls == ["stop", "reset"]
    failing = Recording(fake_group, stop_fails=ZelvoHardwareError("f"))
    with pytest.raises(ZelvoHardwareError):
        failing.abort()
    assert failing.calls == ["stop"] and fake_link.sent() == []


@pytest.mark.parametrize("number, attributes, envelope", [
    (2, {"all_axes": ["X", "Y"]}, "<I3 G6 X Y>"),
    (0, {"all_axes": [], "primary_axis": "Z"}, "<I1 G6 Z>"),
    (0, {"primary_axis": "Z"}, "<I1 G6 Z>"),
    (0, {}, "<I1 G6 X>"),
])
def test_abort_sends_stop_and_retire_on_every_axis(retiring, fake_link, number, attributes, envelope):
    retiring.instrument_number = number
    for name, value in attributes.items():
        setattr(retiring, name, value)
    fake_link.respond(retiring, lambda sent: ("flag_OK", "OK\r"))
    assert retiring.abort() is None
    assert fake_link.answered == [envelope] and retiring.calls == []


@pytest.mark.parametrize("refusal", ["BAD 0x101\r", "BAD 0X101"])
def test_unknown_gcode_falls_back_to_stop_then_reset(retiring, fake_link, refusal):
    fake_link.respond(retiring, lambda sent: ("flag_OK", refusal))
    assert retiring.abort() is None
    assert retiring.calls == ["stop", "reset"] and fake_link.answered == ["<I1 G6 X>"]


@pytest.mark.parametrize("refusal, code", [("BAD 0x407", "0x407"), ("BAD 0x0101", "0x0101"),
                                           ("BAD\r", None)])
def test_other_refusals_reach_the_caller(retiring, fake_link, refusal, code):
    fake_link.respond(retiring, lambda sent: ("flag_OK", refusal))
    with pytest.raises(ZelvoCommandRejectedError) as excinfo:
        retiring.abort()
    err = excinfo.value
    assert err.code == code and retiring.calls == []
    suffix = f" with error {code}" if code else ""
    assert str(err) == f"R1: firmware rejected stop-and-retire (G6){suffix}."


def test_abort_passes_other_errors_on_without_a_fallback(retiring, fake_link):
    retiring.OK_TIMEOUT = 0.05
    with pytest.raises(ZelvoTimeoutError) as excinfo:
        retiring.abort()
    assert str(excinfo.value) == "R1: no reply to stop-and-retire (G6) within 0.05s."
    fake_link.respond(retiring, lambda sent: ("flag_OK", "BAD 0x10B"))
    with pytest.raises(ZelvoConnectionError, match="^R1: a forward-to-follower was requested"):
        retiring.abort()
    assert retiring.calls == []


def test_abort_with_a_pending_fault_sends_nothing(retiring, fake_link):
    retiring.flag_NOTOK.put("NOTOK")
    with pytest.raises(ZelvoHardwareError, match="during a previous operation"):
        retiring.abort()
    assert fake_link.sent() == [] and retiring.calls == []


def test_fallback_errors_reach_the_caller_unchanged(fake_group, fake_link):
    failing = Retiring(fake_group, stop_fails=ZelvoTimeoutError("stop failed"))
    fake_link.respond(failing, lambda sent: ("flag_OK", "BAD 0x101"))
    with pytest.raises(ZelvoTimeoutError) as excinfo:
        failing.abort()
    assert str(excinfo.value) == "stop failed" and failing.calls == ["stop"]
