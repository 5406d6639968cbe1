"""Shared fixtures: a fake link for the instrument core and a simulated chain on a pty."""
import os
import queue
import sys
import threading
import types

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from support.simchain import SimChain  # noqa: E402


class FakeLink:
    """What an instrument reads of its link: the two queues and the two events."""

    def __init__(self):
        self.zelvo_write_queue = queue.Queue()
        self.zelvo_read_queue = queue.Queue()
        self.thread_stop_event = threading.Event()
        self.thread_died = threading.Event()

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
    return FakeLink()


@pytest.fixture
def fake_group(fake_link):
    """A group-like object holding the fake link, as instruments see their group."""
    return types.SimpleNamespace(linkhub=fake_link, inst=[])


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
