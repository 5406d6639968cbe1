"""Shared fixtures: a fake link for the instrument core and a simulated chain on a pty."""
import os
import queue
import sys
import threading
import types

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from support.simchain import SimChain  # noqa: E402


def deliver(flag_queue, line):
    """Put a reply line into a single-slot flag queue, replacing an unread one."""
    while True:
        try:
            flag_queue.put_nowait(line)
            return
        except queue.Full:
            try:
                flag_queue.get_nowait()
            except queue.Empty:
                pass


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
        self.answered = []
        self._responders = []
        self._closing = threading.Event()

    def respond(self, inst, replies):
        """Answer the envelopes queued for the wire as firmware would, on a thread of its own.

        `replies` maps an envelope to what comes back, or is a callable taking the envelope:
        a (flag name, line) pair or a list of them, put into `inst`'s flag queues the way the
        distributor does (a newer line replaces an unread one). Every envelope taken is
        recorded in `answered`. The thread ends when the fixture closes the link.
        """
        thread = threading.Thread(target=self._respond, args=(inst, replies), daemon=True)
        self._responders.append(thread)
        thread.start()

    def _respond(self, inst, replies):
        while not self._closing.is_set():
            try:
                envelope = self.zelvo_write_queue.get(timeout=0.01)
            except queue.Empty:
                continue
            self.answered.append(envelope)
            found = replies(envelope) if callable(replies) else replies.get(envelope, [])
            for flag, line in [found] if isinstance(found, tuple) else found:
                deliver(getattr(inst, flag), line)

    def close(self):
        self._closing.set()
        for thread in self._responders:
            thread.join()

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

    def die(self):
        """A lost connection, in the link's order: died first, then stopped."""
        self.thread_died.set()
        self.thread_stop_event.set()


@pytest.fixture
def fake_link():
    link = FakeLink()
    yield link
    link.close()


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
