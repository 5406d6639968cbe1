"""An instrument's side of the link for driver tests: each command the instrument queues is
taken off the outgoing queue and answered with scripted reply lines, put straight into the
instrument's flag queues as the link's distributor thread would put them."""
import queue
import threading

import pytest


class Responder:
    def __init__(self, link, inst):
        self.link = link
        self.inst = inst
        self._sent = []
        self._script = queue.Queue()
        self._actions = {}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="responder", daemon=True)
        self._thread.start()

    def answer(self, *replies):
        """The replies to the next command not yet answered: (flag name, line) pairs; none at
        all for silence."""
        self._script.put(replies)
        return self

    def on(self, envelope, action):
        """Call action() when the instrument queues this envelope, before answering it."""
        self._actions[envelope] = action
        return self

    def sent(self):
        """Every envelope queued so far, in order, once the responder has taken them all."""
        self.link.zelvo_write_queue.join()
        return list(self._sent)

    def close(self):
        self._stop.set()
        self._thread.join(5)

    def _run(self):
        while not self._stop.is_set():
            try:
                envelope = self.link.zelvo_write_queue.get(timeout=0.01)
            except queue.Empty:
                continue
            self._sent.append(envelope)
            action = self._actions.get(envelope)
            if action is not None:
                action()
            try:
                replies = self._script.get_nowait()
            except queue.Empty:
                replies = ()
            for flag, line in replies:
                put_newest(getattr(self.inst, flag), line)
            self.link.zelvo_write_queue.task_done()


def put_newest(q, line):
    """Put a line into a single-slot flag queue, replacing an unread one."""
    with q.mutex:
        q.queue.clear()
    q.put_nowait(line)


@pytest.fixture
def responder(fake_link):
    made = []

    def make(inst):
        r = Responder(fake_link, inst)
        made.append(r)
        return r

    yield make
    for r in made:
        r.close()


# Reply entries for the flag queues, as (queue attribute, line).
OK = ("flag_OK", "OK")


def bad(code):
    """A refusal with its code, as the acknowledgement queue receives it."""
    return ("flag_OK", f"BAD {code}")
