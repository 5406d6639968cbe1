"""Shared fixtures: a fake link for the instrument core and a simulated chain on a pty."""
import os
import queue
import signal
import sys
import threading
import types

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from support.simchain import SimChain  # noqa: E402


class _WatchedEvent(threading.Event):
    """An Event that counts is_set() calls, so a test can tell that a poll loop is running."""

    def __init__(self):
        super().__init__()
        self._looks = 0
        self._looked = threading.Condition()

    def is_set(self):
        with self._looked:
            self._looks += 1
            self._looked.notify_all()
        return super().is_set()

    def wait_looked_at(self, times, timeout):
        with self._looked:
            target = self._looks + times
            return self._looked.wait_for(lambda: self._looks >= target, timeout)


class FakeLink:
    """What an instrument reads of its link: the two queues and the two events."""

    def __init__(self):
        self.zelvo_write_queue = queue.Queue()
        self.zelvo_read_queue = queue.Queue()
        self.thread_stop_event = _WatchedEvent()
        self.thread_died = threading.Event()

    def polling(self, passes=2, timeout=30.0):
        """Block until waits have looked at the stop event `passes` more times: every pass of a
        poll loop looks once, so afterwards a wait is known to be running."""
        if not self.thread_stop_event.wait_looked_at(passes, timeout):
            raise AssertionError("no wait polled the link")

    def sent(self):
        """Everything queued for the wire so far, in order (drains the outgoing queue)."""
        out = []
        while True:
            try:
                out.append(self.zelvo_write_queue.get_nowait())
            except queue.Empty:
                return out
            self.zelvo_write_queue.task_done()  # so a responder's join() still sees the end

    def die(self):
        """A lost connection, in the link's order: died first, then stopped."""
        self.thread_died.set()
        self.thread_stop_event.set()


@pytest.fixture
def fake_link():
    return FakeLink()


@pytest.fixture
def fake_group(fake_link):
    """A group-like object holding the fake link, as instruments see their group."""
    return types.SimpleNamespace(linkhub=fake_link, inst=[])


@pytest.fixture
def attach(fake_group):
    """Put an instrument object under a name into the group attached to the fake link."""
    def attach_(inst, name="P1"):
        inst.name = name
        inst.my_group = fake_group
        fake_group.inst.append(inst)
        return inst
    return attach_


@pytest.fixture
def instrument(attach):
    """A bare Instrument named P1, first of a group attached to the fake link."""
    from zelvokit.devicecore import Instrument

    return attach(Instrument())


@pytest.fixture
def simchain():
    """Factory for simulated chains; every chain made is closed after the test."""
    made = []

    def make(*args, **kwargs):
        chain = SimChain(*args, **kwargs)
        made.append(chain)
        return chain

    yield make
    for chain in made:
        chain.close()


@pytest.fixture(autouse=True, scope="session")
def _ctrl_c_raises_keyboard_interrupt():
    """Ctrl-C tests deliver a real SIGINT; a runner that starts the suite with SIGINT ignored
    (a background job of a shell, some CI runners) would swallow it, so install the
    interpreter's own handler for the session."""
    previous = signal.getsignal(signal.SIGINT)
    if previous in (signal.SIG_IGN, signal.SIG_DFL, None):
        signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    if previous in (signal.SIG_IGN, signal.SIG_DFL):
        signal.signal(signal.SIGINT, previous)
