"""The serial link over a real pseudo-terminal: routing, the byte stream, writes, lifecycle and
every failure path, with the log records each one leaves."""
import ast
import fcntl
import gc
import inspect
import io
import logging
import os
import pathlib
import queue
import random
import re
import subprocess
import sys
import textwrap
import threading
import time
import types

import pytest
import serial

from zelvokit import linkhub
from zelvokit.linkhub import LinkHub

LOGGER = "zelvokit.linkhub"
FLAGS = ("flag_NOTOK", "flag_DONE", "flag_OK", "flag_POSITION", "flag_OTHER")
LOST = "Zelvo connection lost \u2014 the instrument was turned off or unplugged."
LOST_DEBUG = "Zelvo serial %s failure that triggered connection-lost:"
CRASHED = "Zelvo serial background thread %s crashed; serial communication has stopped."
DROPPED = "Link stopping: dropped %d queued command(s) without sending them."
# More than a pseudo-terminal holds (about 1,200 of these commands here): a board that does not
# read them leaves every write past that point waiting out the write time-out.
BACKLOG = 20_000


class Unit:
    """What the distributor needs of an instrument: its five single-slot flag queues."""

    def __init__(self):
        for flag in FLAGS:
            setattr(self, flag, queue.Queue(maxsize=1))

    def held(self):
        return {f: list(getattr(self, f).queue) for f in FLAGS if getattr(self, f).queue}


def held(group):
    """Every value held by every flag queue of the group, as {(index, flag): [values]}."""
    return {(i, f): v for i, unit in enumerate(group.inst) for f, v in unit.held().items()}


def make_group(n):
    return types.SimpleNamespace(inst=[Unit() for _ in range(n)])


class Tap(LinkHub):
    """A link whose distributor only waits for the stop: its read queue keeps every line."""

    def _distribute_read_data(self):
        self.thread_stop_event.wait()


class SelectLink(LinkHub):
    """A link that waits with select(), as it does where poll() refuses the port's descriptor
    (macOS does not poll tty devices)."""

    _zelvo_wait_with_select = True


def take_lines(link, count, timeout=5.0):
    return [link.zelvo_read_queue.get(timeout=timeout) for _ in range(count)]


@pytest.fixture
def wire(simchain):
    """Factory: a simulated chain, the host's pyserial port on it and a running link."""
    made = []

    def make(units=12, *, link_class=LinkHub, write_timeout=1.0, **chain_kwargs):
        chain = simchain(**chain_kwargs)
        port = serial.Serial(chain.port, 115200, timeout=0.1, write_timeout=write_timeout)
        group = make_group(units)
        link = link_class(port, group)
        made.append((link, port))
        return types.SimpleNamespace(chain=chain, port=port, group=group, link=link)

    yield make
    for link, port in made:
        link.stop()
        port.close()


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return lambda: [r for r in caplog.records if r.name == LOGGER]


# ---------------------------------------------------------------------------------------------
# Routing: reply lines from the wire into one flag queue of one instrument of a group of 12.

CR = "\r"
ROUTES = [
    # line, index of the instrument, flag queue, value (None: dropped)
    ("I3 OK" + CR, 2, "flag_OK", "OK" + CR),
    ("I2 BAD 0x210" + CR, 1, "flag_OK", "BAD 0x210" + CR),
    ("I1 DONE" + CR, 0, "flag_DONE", "DONE"),
    ("I1 POS X:123 $$$" + CR, 0, "flag_POSITION", "POS X:123 $$$" + CR),
    ("I12 V2.3 build 117" + CR, 11, "flag_OTHER", "V2.3 build 117" + CR),
    ("I4 NOTOK" + CR, 3, "flag_NOTOK", "NOTOK"),
    ("I4 ERR M102" + CR, 3, "flag_NOTOK", "ERR M102"),
    ("I4 M1020" + CR, 3, "flag_OTHER", "M1020" + CR),
    ("I1 OK DONE" + CR, 0, "flag_DONE", "DONE"),
    ("I1 NOTOK DONE" + CR, 0, "flag_NOTOK", "NOTOK DONE"),
    ("I2 UNDONE" + CR, 1, "flag_DONE", "DONE"),
    ("I1 POS 12 OK $$$" + CR, 0, "flag_OK", "POS 12 OK $$$" + CR),
    ("I1 POS 12" + CR, 0, "flag_OTHER", "POS 12" + CR),
    ("I1 OKAY" + CR, 0, "flag_OTHER", "OKAY" + CR),
    ("I1 ok" + CR, 0, "flag_OTHER", "ok" + CR),
    ("I007 OK" + CR, 6, "flag_OK", "OK" + CR),
    ("I3\tOK" + CR, 2, "flag_OK", "OK" + CR),
    ("I3  OK" + CR, 2, "flag_OK", " OK" + CR),
    ("I3" + CR, 2, "flag_OTHER", ""),
    ("I0 1 2 3" + CR, None, None, None),
    ("I13 OK" + CR, None, None, None),
    ("I1234 OK" + CR, None, None, None),
    ("I3OK" + CR, None, None, None),
    ("i3 OK" + CR, None, None, None),
    ("READY" + CR, None, None, None),
]

# Routed after every case: it lands where no case does, so once it is there the line before it
# has been routed too (lines are routed in the order received).
SENTINEL = b"I12 DONE sentinel\r\n"


@pytest.mark.parametrize("feed", ["whole", "byte by byte"])
@pytest.mark.parametrize("line,index,flag,value", ROUTES, ids=[repr(r[0]) for r in ROUTES])
def test_reply_line_reaches_one_flag_queue(wire, feed, line, index, flag, value):
    w = wire(12)
    data = line.encode("ascii") + b"\n"
    if feed == "whole":
        w.chain.send(data + SENTINEL)
    else:
        w.chain.play([x for b in data for x in (bytes([b]), 0.002)] + [SENTINEL])
    assert w.group.inst[11].flag_DONE.get(timeout=5) == "DONE"
    expected = {} if index is None else {(index, flag): [value]}
    assert held(w.group) == expected


def test_newest_reply_replaces_an_unread_one(wire):
    w = wire(2)
    w.chain.send(b"I1 OK\r\nI1 BAD 0x101\r\n" + b"I2 DONE\r\n")
    assert w.group.inst[1].flag_DONE.get(timeout=5) == "DONE"
    assert held(w.group) == {(0, "flag_OK"): ["BAD 0x101\r"]}


def test_flag_queue_with_a_stranded_lock_loses_its_line_not_the_distributor(logs):
    group = make_group(1)
    flag_OK = group.inst[0].flag_OK
    flag_OK.mutex.acquire()  # as an interrupt in the caller's thread can leave it
    link = LinkHub(None, group)
    try:
        link.zelvo_read_queue.put("I1 OK\r")
        link.zelvo_read_queue.put("I1 DONE\r")
        assert group.inst[0].flag_DONE.get(timeout=30) == "DONE"
    finally:
        link.stop()
        flag_OK.mutex.release()
    assert [(r.levelno, r.msg, r.args) for r in logs()] == [
        (logging.WARNING, "Flag queue %s stayed locked for %ss; dropping reply %r.",
         ("flag_OK", "1.0", "OK\r"))]
    assert held(group) == {}


def test_group_is_read_afresh_for_every_line():
    first, second = make_group(2), make_group(1)
    link = LinkHub(None, first)
    try:
        link.zelvo_read_queue.put("I2 OK\r")
        assert first.inst[1].flag_OK.get(timeout=5) == "OK\r"
        gone = first.inst.pop()  # a shorter list drops the lines of the missing address
        link.zelvo_read_queue.put("I2 DONE\r")
        link.zelvo_read_queue.put("I1 DONE\r")
        assert first.inst[0].flag_DONE.get(timeout=5) == "DONE"
        assert gone.held() == {}
        link.group = second
        link.zelvo_read_queue.put("I1 NOTOK\r")
        assert second.inst[0].flag_NOTOK.get(timeout=5) == "NOTOK"
        assert held(first) == {}
    finally:
        link.stop()


def reference_route(line, units):
    """Routing as the regular expressions state it, for comparing with the link."""
    m = re.match(r"^I(\d{1,3})\s", line)
    inst_num, reply = (int(m.group(1)), line[m.end():]) if m else (0, line)
    if inst_num <= 0 or inst_num > units:
        return None
    if "NOTOK" in reply or re.search(r"\bM102\b", reply):
        return inst_num - 1, "flag_NOTOK", reply.strip()
    if "DONE" in reply:
        return inst_num - 1, "flag_DONE", "DONE"
    if re.search(r"\bOK\b", reply) or re.search(r"\bBAD\b", reply):
        return inst_num - 1, "flag_OK", reply
    if "POS" in reply and "$$$" in reply:
        return inst_num - 1, "flag_POSITION", reply
    return inst_num - 1, "flag_OTHER", reply


def random_lines(rng, count):
    ascii_bits = ["I", "1", "2", "7", "0", "12", "007", " ", "\t", "\r", "\x0b", "\x1c", "\x1f",
                  "\x1b", "OK", "BAD", "DONE", "NOTOK", "M102", "POS", "$$$", "_", "x", ":", "0x1"]
    # Wider than ASCII: other digits and spaces count for \d and \s, letters for \b.
    other_bits = ["\u0663", "\u00a0", "\u2003", "\u00e9", "\u00b5", "\u0085", "\u3000"]
    for _ in range(count):
        bits = ascii_bits + (other_bits if rng.random() < 0.3 else [])
        yield "".join(rng.choice(bits) for _ in range(rng.randint(0, 7)))


def test_routing_agrees_with_the_regular_expressions(logs):
    units = 12
    group = make_group(units + 1)  # the last unit only receives the sentinel
    link = LinkHub(None, group)
    try:
        for line in random_lines(random.Random(4), 3000):
            link.zelvo_read_queue.put(line)
            link.zelvo_read_queue.put(f"I{units + 1} DONE")
            assert group.inst[units].flag_DONE.get(timeout=5) == "DONE"
            want = reference_route(line, units + 1)
            # The sentinel's own DONE was just taken; anything else there came from the line.
            expected = ({} if want is None or want[:2] == (units, "flag_DONE")
                        else {want[:2]: [want[2]]})
            assert held(group) == expected, repr(line)
            for unit in group.inst:
                for flag in FLAGS:
                    getattr(unit, flag).queue.clear()
        assert link.is_alive()
    finally:
        link.stop()
    assert logs() == []


def test_item_that_is_not_text_is_dropped_with_a_warning(logs):
    group = make_group(1)
    link = LinkHub(None, group)
    try:
        link.zelvo_read_queue.put(b"I1 OK\r")
        link.zelvo_read_queue.put("I1 DONE\r")
        assert group.inst[0].flag_DONE.get(timeout=5) == "DONE"
        assert link.is_alive()
    finally:
        link.stop()
    [record] = logs()
    assert (record.levelno, record.msg, record.args) == (
        logging.WARNING, "Failed to parse serial line %r; dropping it.", (b"I1 OK\r",))
    assert isinstance(record.exc_info[1], TypeError) and record.exc_info[2] is not None
    assert held(group) == {}


def test_keyword_patterns_are_module_constants():
    assert [linkhub._NOTOK_RE.pattern, linkhub._OK_RE.pattern, linkhub._BAD_RE.pattern] == [
        r"\bM102\b", r"\bOK\b", r"\bBAD\b"]
    assert all(p.flags == re.UNICODE for p in (linkhub._NOTOK_RE, linkhub._OK_RE, linkhub._BAD_RE))
    assert linkhub.logger is logging.getLogger(LOGGER)


def test_drain_goes_on_after_the_stop_until_the_read_queue_is_empty():
    group = make_group(1)
    link = LinkHub(None, group)
    taken, release = threading.Event(), threading.Event()

    class StopOnPut(queue.Queue):
        """Holds the distributor inside its first routed line, then sets the stop event."""

        def put(self, item, *args, **kwargs):
            taken.set()
            assert release.wait(5)
            link.thread_stop_event.set()
            super().put(item, *args, **kwargs)

    group.inst[0].flag_OTHER = StopOnPut(maxsize=1)
    try:
        link.zelvo_read_queue.put("I1 first\r")
        assert taken.wait(5)
        for n in range(3):  # queued while the first line is being routed: one burst
            link.zelvo_read_queue.put(f"I1 OK {n}\r")
        release.set()
    finally:
        link.stop()
    assert link.zelvo_read_queue.empty()
    assert held(group) == {(0, "flag_OTHER"): ["first\r"], (0, "flag_OK"): ["OK 2\r"]}


# ---------------------------------------------------------------------------------------------
# The byte stream: lines cut from what the port delivers, as the distributor receives them.

STREAMS = [
    # pieces sent with a pause between them; lines queued; then "Z\n" shows what was pending
    ([b"I3 OK\r\n"], ["I3 OK\r"], "Z"),
    ([b"I3 DO", b"NE\r\n"], ["I3 DONE\r"], "Z"),
    ([b"a\nb\nc"], ["a", "b"], "cZ"),
    ([b"\n\n"], [], "Z"),
    ([b"\r\n"], ["\r"], "Z"),
    ([b"I3 OK\x80\xff\r\n"], ["I3 OK\r"], "Z"),
]


@pytest.mark.parametrize("pieces,lines,next_line", STREAMS)
def test_bytes_are_cut_into_lines(wire, pieces, lines, next_line):
    w = wire(link_class=Tap)
    w.chain.play([x for p in pieces for x in (p, 0.03)] + [b"Z\n"])
    assert take_lines(w.link, len(lines) + 1) == lines + [next_line]
    assert w.link.zelvo_read_queue.empty()


def test_a_line_longer_than_64_kib_is_dropped_with_one_warning(wire, logs):
    w = wire(link_class=Tap)
    w.chain.send(b"I1 OK\r\n" + b"x" * 200_000 + b"I1 OK\r\nI2 DONE\r\n")
    assert take_lines(w.link, 2) == ["I1 OK\r", "I2 DONE\r"]
    [record] = logs()
    assert record.levelno == logging.WARNING
    assert record.getMessage() == (
        "Serial reply ran past 65536 characters without a line end; dropping it.")
    assert w.link.is_alive()


# ---------------------------------------------------------------------------------------------
# Writes.

def test_queued_commands_go_out_in_order_each_with_a_line_end(wire):
    w = wire()
    w.link.zelvo_write_queue.put("<I1 G4 X>")
    w.link.zelvo_write_queue.put("<I2 G0 X30 W1>")
    w.link.zelvo_write_queue.put("<I1 \u00b5L 5>")  # non-ASCII goes out as UTF-8
    assert w.chain.wait_for_lines(3) == ["<I1 G4 X>", "<I2 G0 X30 W1>", "<I1 \u00b5L 5>"]


@pytest.mark.parametrize("link_class", [LinkHub, SelectLink], ids=["poll", "select"])
def test_command_round_trip_reaches_the_flag_queue(wire, link_class):
    w = wire(3, link_class=link_class,
             responder=lambda addr, cmd: [f"I{addr} OK", 0.02, f"I{addr} DONE"])
    w.link.zelvo_write_queue.put("<I3 G28>")
    assert w.group.inst[2].flag_OK.get(timeout=5) == "OK\r"
    assert w.group.inst[2].flag_DONE.get(timeout=5) == "DONE"


class FakePort:
    """A port whose calls do what a test scripts; records what it was asked."""

    def __init__(self, write=None, read=None, close=None, waiting=0, data=b"", is_open=True):
        self.is_open = is_open
        self.writes = []
        self.calls = []
        self.polled = threading.Event()
        self.closed = threading.Event()
        self.written = threading.Event()
        self.write_failed = threading.Event()
        self.read_failed = threading.Event()
        self._write, self._read, self._close = write, read, close
        self.waiting, self.data = waiting, data

    def write(self, data):
        self.calls.append(("write", data))
        if self._write:
            self.write_failed.set()
            raise self._write
        self.writes.append(data)
        self.written.set()
        return len(data)

    def inWaiting(self):
        self.calls.append(("inWaiting",))
        self.polled.set()
        if self._read:
            self.read_failed.set()
            raise self._read
        return self.waiting

    def read(self, n):
        data, self.data, self.waiting = self.data, b"", 0
        return data

    def close(self):
        self.is_open = False
        self.closed.set()
        if self._close:
            raise self._close


def test_every_queued_command_is_written_before_the_port_is_read():
    port = FakePort(is_open=False)  # the thread idles until the commands are all queued
    link = LinkHub(port, make_group(1))
    try:
        link.zelvo_write_queue.put("<I1 G4 X>")
        link.zelvo_write_queue.put("<I1 M115>")
        port.is_open = True
        assert port.polled.wait(5)
    finally:
        link.stop()
    assert port.calls[:3] == [("write", b"<I1 G4 X>\n"), ("write", b"<I1 M115>\n"), ("inWaiting",)]


def test_write_checks_the_command_type():
    link = LinkHub(None, make_group(0))
    try:
        port = FakePort()

        class Text(str):
            pass

        for bad in (b"<I1 X>\n", Text("<I1 X>\n"), None):
            with pytest.raises(TypeError):
                link._write(port, bad)
        assert port.writes == []
        link._write(port, "<I1 X>\n")
        port.is_open = False
        link._write(port, "<I1 Y>\n")  # closed port: dropped without a trace
        assert port.writes == [b"<I1 X>\n"]
        assert link._read(port) == ""
    finally:
        link.stop()


def test_read_decodes_waiting_bytes_as_ascii():
    link = LinkHub(None, make_group(0))
    try:
        assert link._read(FakePort(waiting=4, data=b"I1\xe9 OK")) == "I1 OK"
        assert link._read(FakePort(waiting=0, data=b"ignored")) == ""
    finally:
        link.stop()


# ---------------------------------------------------------------------------------------------
# Waking: the write/read thread waits for a queued command and for bytes at the port at once.

class PipePort(FakePort):
    """A FakePort with a real descriptor: the read end of a pipe that is readable exactly while
    the port holds data, as a serial device's descriptor is. `window` runs on the link's thread
    when it asks for the descriptor, that is right before it waits."""

    def __init__(self, descriptor_at=None, **kwargs):
        super().__init__(**kwargs)
        self.rfd, self.wfd = os.pipe()
        if descriptor_at is not None:  # the readable end moved to this number
            os.dup2(self.rfd, descriptor_at)
            os.close(self.rfd)
            self.rfd = descriptor_at
        self.window = None
        self.stamps = []  # when each pass read the port
        self.counted = threading.Semaphore(0)  # released once per read of the port

    def fileno(self):
        window, self.window = self.window, None
        if window:
            window()
        return self.rfd

    def feed(self, data):
        self.data, self.waiting = self.data + data, len(self.data) + len(data)
        if self.wfd is not None:
            os.write(self.wfd, b"x")

    def inWaiting(self):
        self.stamps.append(time.monotonic())
        self.counted.release()
        return super().inWaiting()

    def read(self, n):
        os.read(self.rfd, 4096)
        return super().read(n)

    def hang_up(self):
        os.close(self.wfd)
        self.wfd = None

    def close_pipe(self):
        for fd in (self.rfd, self.wfd):
            if fd is not None:
                os.close(fd)


@pytest.fixture(params=[LinkHub, SelectLink], ids=["poll", "select"])
def pipe_link(request):
    """Factory: a PipePort and a link on it, waiting with poll() or with select()."""
    made = []

    def make(**kwargs):
        port = PipePort(**kwargs)
        link = request.param(port, make_group(1))
        made.append((link, port))
        return link, port

    yield make
    for link, port in made:
        link.stop()
        port.close_pipe()


def test_reply_arriving_while_nothing_is_queued_is_read_and_routed(pipe_link, logs):
    link, port = pipe_link()
    assert port.polled.wait(5)  # the thread is past its first pass, waiting
    port.feed(b"I1 POS X:1 $$$\r")
    port.feed(b"\n")
    assert link.group.inst[0].flag_POSITION.get(timeout=5) == "POS X:1 $$$\r"
    assert port.writes == [] and logs() == []


def test_each_reply_wakes_the_wait_at_once(pipe_link):
    """Each reply is fed once the one before it was routed: woken by the port, 150 of them take
    a few hundredths of a second; read only when each pass's 0.01 s runs out, 1.5 s at least."""
    link, port = pipe_link()
    assert port.polled.wait(5)
    flag = link.group.inst[0].flag_OK
    start = time.monotonic()
    for n in range(150):
        port.feed(f"I1 OK {n}\r\n".encode())
        assert flag.get(timeout=5) == f"OK {n}\r"
    assert time.monotonic() - start < 1.0


@pytest.fixture
def beyond_fd_setsize():
    """A free descriptor number at or above FD_SETSIZE (1024 here), which select() cannot hold."""
    resource = pytest.importorskip("resource")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    number = 1500
    if soft <= number:
        if hard != resource.RLIM_INFINITY and hard <= number:
            pytest.skip("the process may not open that many descriptors")
        resource.setrlimit(resource.RLIMIT_NOFILE, (number + 1, hard))
    yield number
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_port_descriptor_beyond_fd_setsize_is_read_once_a_pass(pipe_link, beyond_fd_setsize):
    link, port = pipe_link(descriptor_at=beyond_fd_setsize)
    port.feed(b"I1 OK\r\n")
    assert link.group.inst[0].flag_OK.get(timeout=5) == "OK\r"
    link.zelvo_write_queue.put("<I1 M115>")
    assert port.written.wait(5)
    assert link.is_alive()


@pytest.mark.parametrize("port_has_bytes", [False, True], ids=["command only", "and bytes"])
def test_command_queued_during_the_wait_is_written_before_the_next_read(pipe_link, port_has_bytes):
    link, port = pipe_link()
    assert port.polled.wait(5)
    mark, ran = [], threading.Event()

    def queue_it():  # after the thread looked at the queue, right before it waits
        mark.append(len(port.calls))
        port.polled.clear()
        link.zelvo_write_queue.put("<I1 M115>")
        if port_has_bytes:
            port.feed(b"I1 OK\r\n")
        ran.set()

    port.window = queue_it
    assert ran.wait(5) and port.polled.wait(5)  # the port was read again since
    assert port.calls[mark[0]:mark[0] + 2] == [("write", b"<I1 M115>\n"), ("inWaiting",)]
    if port_has_bytes:
        assert link.group.inst[0].flag_OK.get(timeout=5) == "OK\r"


@pytest.mark.parametrize("args, kwargs", [(("c", True, None, 4), {}), (("c",), {"wait": True}), ((), {})])
def test_write_queue_takes_a_wrong_put_as_queue_put_does(pipe_link, args, kwargs):
    link, _ = pipe_link()
    q = link.zelvo_write_queue
    assert isinstance(q, queue.Queue)
    with pytest.raises(TypeError) as ours:
        q.put(*args, **kwargs)
    with pytest.raises(TypeError) as plain:
        queue.Queue().put(*args, **kwargs)
    assert str(ours.value).partition("put()")[2] == str(plain.value).partition("put()")[2]
    assert q.empty()


def test_no_wake_up_is_lost(pipe_link):
    """Commands queued in the moment between the thread's look at the queue and its wait: each
    is written at once, not when the pass's wait of 0.01 s runs out (300 of them would take at
    least three seconds then; written at once they take a few hundredths)."""
    link, port = pipe_link()
    assert port.polled.wait(5)
    count, written = 300, threading.Event()
    sent = []

    def queue_next():
        if len(sent) < count:
            sent.append(f"<I1 {len(sent)}>")
            link.zelvo_write_queue.put(sent[-1])
            port.window = queue_next
        else:
            written.set()

    start = time.monotonic()
    port.window = queue_next
    assert written.wait(30)
    assert time.monotonic() - start < 1.5
    assert port.writes[:count] == [f"{c}\n".encode() for c in sent]


def closed_descriptor():
    """A descriptor number that nothing has open, within the process's table of descriptors
    (Linux's select() ignores a number beyond it instead of refusing it)."""
    fd = os.open(os.devnull, os.O_RDONLY)  # the lowest free number
    os.close(fd)
    return fd


@pytest.mark.parametrize("state", ["hung up", "readable, nothing waiting", "refused"])
def test_descriptor_that_wakes_without_data_does_not_spin(pipe_link, state):
    """Passes are counted: 25 of them take at least 0.24 s when each waits its full 0.01 s, and
    a few milliseconds when the wait ends at once on every pass. A descriptor the wait refuses
    while the port is open (poll() on macOS refuses ttys) is watched by select() instead, and
    one that select() refuses too is left out: the port is then read once a pass."""
    link, port = pipe_link()
    if state == "hung up":
        port.hang_up()
    elif state == "refused":
        refused = closed_descriptor()
        port.fileno = lambda: refused
    else:
        os.write(port.wfd, b"x")  # readable for good, while the port reports nothing waiting
    start = len(port.stamps)
    for _ in range(start + 26):  # one release per read so far, then 26 reads more
        assert port.counted.acquire(timeout=5)
    passes = port.stamps[start + 1:start + 26]
    assert passes[-1] - passes[0] > 0.1
    port.feed(b"I1 OK\r\n")  # text still gets through
    assert link.group.inst[0].flag_OK.get(timeout=5) == "OK\r"
    assert link.is_alive()


class NoDescriptor(FakePort):
    """A port whose fileno() fails or gives no descriptor, as a URL handler's does."""

    def __init__(self, result, **kwargs):
        super().__init__(**kwargs)
        self.result = result

    def fileno(self):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


@pytest.mark.parametrize("make_port", [
    FakePort,  # no fileno at all
    lambda: NoDescriptor(io.UnsupportedOperation("fileno")),  # an OSError, yet no lost port
    lambda: NoDescriptor(serial.SerialException("not a file")),
    lambda: NoDescriptor(ValueError("odd")),
    lambda: NoDescriptor(None),
    lambda: NoDescriptor(-1),
], ids=["no fileno", "unsupported", "serial exception", "ValueError", "None", "-1"])
def test_port_without_a_usable_descriptor_works_through_the_timed_wait(make_port, logs):
    port = make_port()
    port.data, port.waiting = b"I1 OK\r\n", 7
    link = LinkHub(port, make_group(1))
    try:
        assert link.group.inst[0].flag_OK.get(timeout=5) == "OK\r"
        link.zelvo_write_queue.put("<I1 M115>")
        assert port.written.wait(5)
        assert port.writes == [b"<I1 M115>\n"]
        assert link.is_alive()
    finally:
        link.stop()
    assert logs() == []


def test_url_port_without_a_descriptor_loops_back_through_the_link():
    port = serial.serial_for_url("loop://", timeout=0.1, write_timeout=1.0)
    link = LinkHub(port, make_group(1))
    try:
        link.zelvo_write_queue.put("I1 DONE\r")  # the loop sends it straight back
        assert link.group.inst[0].flag_DONE.get(timeout=5) == "DONE"
        assert link.is_alive()
    finally:
        link.stop()


def open_descriptors():
    """The process's open descriptors (without the one the listing itself used)."""
    listed = os.listdir("/proc/self/fd" if os.path.isdir("/proc/self/fd") else "/dev/fd")
    open_now = set()
    for fd in map(int, listed):
        try:
            os.fstat(fd)
        except OSError:
            continue
        open_now.add(fd)
    return open_now


@pytest.mark.parametrize("end", ["stopped", "lost its port"])
def test_ended_links_hold_no_descriptor_while_still_referenced(end):
    gc.collect()
    before = open_descriptors()
    ports = [FakePort(read=OSError(5, "Input/output error"), is_open=False) for _ in range(100)]
    links = [LinkHub(port if end == "lost its port" else None, make_group(1)) for port in ports]
    try:
        new = open_descriptors() - before
        assert len(new) == 2 * len(links)  # one wake-up pipe each
        for fd in new:  # the link's own descriptors are not inherited and never block
            assert fcntl.fcntl(fd, fcntl.F_GETFD) & fcntl.FD_CLOEXEC
            assert fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_NONBLOCK
        if end == "stopped":
            for link in links:
                link.stop()
        else:
            for port in ports:
                port.is_open = True  # the next read fails: each link declares itself lost
            for port in ports:
                assert port.closed.wait(5)
            deadline = time.monotonic() + 5  # the thread closes its pipe right after the port
            while open_descriptors() - before and time.monotonic() < deadline:
                time.sleep(0.01)
        assert open_descriptors() - before == set()
        kept = links[0].zelvo_write_queue
        kept.put("<I1 X>")  # the queue of an ended link still takes commands
        assert kept.get_nowait() == "<I1 X>"
    finally:
        for link in links:
            link.stop()
    del links, kept
    gc.collect()
    assert open_descriptors() - before == set()


# ---------------------------------------------------------------------------------------------
# Lifecycle.

def test_new_link_runs_two_workers_on_its_own_pool(wire):
    w = wire()
    link = w.link
    assert link.is_alive() and link.thread_error is None
    assert link.group is w.group and link.zelvo_serial is w.port
    assert link.zelvo_read_queue.empty() and link.zelvo_write_queue.empty()
    assert link.zelvo_read_queue.maxsize == 0 and link.zelvo_write_queue.maxsize == 0
    assert link.executor._max_workers == 2
    assert not link.thread_stop_event.is_set() and not link.thread_died.is_set()
    link.zelvo_write_queue.put("<I1 M115>")  # both workers at work: a command and its reply
    assert w.group.inst[0].flag_OK.get(timeout=5) == "OK\r"
    assert len(link.executor._threads) == 2
    # Daemon threads, which Python's exit never joins: the link's stop() and the package's exit
    # hook end them, once the program's own threads and exit functions are done.
    assert all(thread.daemon for thread in link.executor._threads)


def test_stop_closes_the_port_and_is_harmless_twice(wire, logs):
    w = wire()
    w.link.stop()
    assert not w.link.is_alive()
    assert not w.link.thread_died.is_set() and w.link.thread_error is None
    assert not w.port.is_open
    w.link.stop()
    assert logs() == []


def test_arguments_by_keyword_and_count():
    link = LinkHub(group=make_group(0), serial_port=None)
    link.stop()
    with pytest.raises(TypeError):
        LinkHub(None)
    with pytest.raises(TypeError):
        LinkHub(None, make_group(0), 1)


@pytest.mark.parametrize("port_state", ["missing", "closed"])
def test_link_without_an_open_port_idles_until_stopped(port_state):
    port = None if port_state == "missing" else FakePort()
    if port is not None:
        port.is_open = False
    link = LinkHub(port, make_group(1))
    link.zelvo_write_queue.put("<I1 X>")
    link.stop()
    assert list(link.zelvo_write_queue.queue) == ["<I1 X>"]  # commands pile up, unsent
    assert port is None or not port.closed.is_set()  # nothing is closed
    assert not link.thread_died.is_set()


def test_stop_drops_pending_text_and_leaves_queued_lines_unrouted(wire):
    w = wire(1)
    w.chain.send(b"I1 DONE\r\nI1 OK")  # the OK has no line end yet
    assert w.group.inst[0].flag_DONE.get(timeout=5) == "DONE"
    w.link.stop()
    w.link.zelvo_read_queue.put("I1 BAD\r")
    assert w.link.zelvo_read_queue.qsize() == 1
    assert held(w.group) == {}


def test_is_alive_reads_both_events():
    link = LinkHub(None, make_group(0))
    try:
        link.thread_died.set()
        assert not link.is_alive()
        link.thread_died.clear()
        assert link.is_alive()
    finally:
        link.stop()
    assert not link.is_alive()


def test_introspection_and_stub_show_every_parameter():
    assert str(inspect.signature(LinkHub)) == "(serial_port, group)"
    link = LinkHub(None, make_group(0))
    link.stop()
    assert {name: str(inspect.signature(getattr(link, name))) for name in (
        "_run_guarded", "is_alive", "_manage_communication", "_distribute_read_data", "_write",
        "_read", "_mark_connection_lost", "stop")} == {
        "_run_guarded": "(target, *target_args)", "is_alive": "()",
        "_manage_communication": "(zelvo_ser)", "_distribute_read_data": "()",
        "_write": "(port, command)", "_read": "(port)", "_mark_connection_lost": "(exc, what)",
        "stop": "()"}
    stub = ast.parse(pathlib.Path(linkhub.__file__).with_name("linkhub.pyi").read_text())
    top = {n.target.id for n in stub.body if isinstance(n, ast.AnnAssign)}
    (cls,) = [n for n in stub.body if isinstance(n, ast.ClassDef)]
    assert top | {cls.name} == {n for n in vars(linkhub) if not n.startswith("__")}
    declared = {item.name for item in cls.body if isinstance(item, ast.FunctionDef)}
    offered = {n for n, v in vars(LinkHub).items() if callable(v)} - {"_pybind11_conduit_v1_", "__new__"}
    assert declared == offered
    assert {item.target.id for item in cls.body if isinstance(item, ast.AnnAssign)} == set(
        vars(link))


def test_process_exits_without_close_or_stop(tmp_path):
    script = tmp_path / "forgot_to_stop.py"
    script.write_text(textwrap.dedent("""
        import atexit, os, tty, types
        import serial

        # Registered before the package is imported, so it runs after any exit function the
        # package could have registered: the link still runs.
        atexit.register(lambda: print("running at exit:", kept.is_alive(), port.is_open,
                                      flush=True))
        from zelvokit.linkhub import LinkHub

        master, slave = os.openpty()
        tty.setraw(master)
        port = serial.Serial(os.ttyname(slave), 115200, timeout=0.1, write_timeout=1.0)
        kept = LinkHub(port, types.SimpleNamespace(inst=[]))
        LinkHub(None, types.SimpleNamespace(inst=[]))  # not even referenced any more
        kept.zelvo_write_queue.put("<I1 M115>")
        print("running:", kept.is_alive(), flush=True)
    """))
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                          timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (
        0, "running: True\nrunning at exit: True True\n", "")


@pytest.mark.parametrize("when", ["at once", "after the link was lost"])
def test_process_exits_promptly_with_a_backlog_for_a_hung_board(tmp_path, when):
    # A board that stops reading holds each write for the whole write time-out, then the link
    # is lost. To end with the link still writing, the time-out is far longer than queuing the
    # backlog takes on a loaded machine.
    write_timeout = 0.5 if when == "after the link was lost" else 5.0
    script = tmp_path / "hung_board.py"
    script.write_text(textwrap.dedent(f"""
        import os, threading, tty, types
        import serial
        from zelvokit.linkhub import LinkHub, logger

        master, slave = os.openpty()  # nobody reads the board's side
        tty.setraw(master)
        port = serial.Serial(os.ttyname(slave), 115200, timeout=0.1,
                             write_timeout={write_timeout})
        link = LinkHub(port, types.SimpleNamespace(inst=[]))
        for n in range({BACKLOG}):
            link.zelvo_write_queue.put(f"<I1 G0 X{{n}} W1>")
        if {when == "after the link was lost"}:
            # The lost link drops its backlog; the queue empties before the warning is logged,
            # so wait for the warning itself (the filter keeps the record, which goes to stderr).
            warned = threading.Event()
            def note_drop(record):
                if "dropped" in str(record.msg):
                    warned.set()
                return True
            logger.addFilter(note_drop)
            assert link.thread_died.wait(10)
            assert warned.wait(10)
        print("queued", flush=True)
    """))
    start = time.monotonic()
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert time.monotonic() - start < 15  # an hour and more when each command waits 0.5 s
    assert done.stdout == "queued\n"
    # A link lost before the exit drops its backlog with a warning; at exit the backlog of a
    # link still writing is left with its workers, without a word.
    warned = "Link stopping: dropped" in done.stderr
    assert warned == (when == "after the link was lost")


# ---------------------------------------------------------------------------------------------
# Failures.

class RecordingEvent(threading.Event):
    """An event that notes, when it is set, what the link held and what was logged by then."""

    def __init__(self, name, link, journal, logs):
        super().__init__()
        self.name, self.link, self.journal, self.logs = name, link, journal, logs

    def set(self):
        if self.journal is not None:
            self.journal.append((self.name, self.link.thread_error, len(self.logs())))
        super().set()


def record_events(link, logs):
    """Journal of the link's two events being set, up to and including the first stop."""
    journal = []
    died = RecordingEvent("died", link, journal, logs)
    stop = RecordingEvent("stop", link, journal, logs)

    def first_stop_only(set_=stop.set):
        set_()
        died.journal = stop.journal = None

    stop.set = first_stop_only
    link.thread_died, link.thread_stop_event = died, stop
    return journal


class Boom(Exception):
    pass


@pytest.mark.parametrize("exc_type", [Boom, KeyboardInterrupt])
def test_crashing_worker_is_recorded_logged_and_stops_the_link(wire, logs, exc_type):
    class Crashy(LinkHub):
        def _read(self, port):
            if self.crash.is_set():
                raise exc_type("worker failed")
            return LinkHub._read(self, port)

    # The crash switch exists before the workers run: set it on the class, then per instance.
    Crashy.crash = threading.Event()
    w = wire(1, link_class=Crashy)
    journal = record_events(w.link, logs)
    Crashy.crash.set()
    assert w.link.thread_stop_event.wait(5)
    w.link.stop()  # returns: the distributor ended as well
    error = w.link.thread_error
    assert type(error) is exc_type
    assert journal == [("died", error, 0), ("stop", error, 1)]
    [record] = logs()
    assert (record.levelno, record.msg, record.args) == (
        logging.ERROR, CRASHED, ("_manage_communication",))
    assert record.exc_info[1] is error and record.exc_info[2] is not None
    assert not w.link.is_alive()
    assert w.port.is_open  # a crashed write/read thread leaves the port for its owner


def test_distributor_crash_on_a_group_without_instruments(wire, logs):
    w = wire(1)
    journal = record_events(w.link, logs)
    w.link.group = object()
    w.chain.send(b"I1 OK\r\n")
    assert w.link.thread_stop_event.wait(5)
    w.link.stop()
    error = w.link.thread_error
    assert isinstance(error, AttributeError)
    assert journal == [("died", error, 0), ("stop", error, 1)]
    [record] = logs()
    assert (record.levelno, record.msg, record.args) == (
        logging.ERROR, CRASHED, ("_distribute_read_data",))
    assert record.exc_info[1] is error
    assert "_distribute_read_data" in "".join(
        logging.Formatter().formatException(record.exc_info))
    assert not w.port.is_open  # the write/read thread saw the stop and closed the port


def test_write_read_thread_crash_on_an_item_that_is_not_text(wire, logs):
    w = wire(1)
    w.link.zelvo_write_queue.put(42)
    assert w.link.thread_stop_event.wait(5)
    assert isinstance(w.link.thread_error, TypeError)
    [record] = logs()
    assert record.args == ("_manage_communication",)


def test_guard_names_a_target_without_a_name(logs):
    link = LinkHub(None, make_group(0))
    try:
        class Target:
            def __call__(self, *args):
                raise Boom(args)

        target = Target()
        link._run_guarded(target, 1, 2)
        assert link.thread_error.args == ((1, 2),)
        [record] = logs()
        assert record.args == (target,)
        assert link.thread_died.is_set() and link.thread_stop_event.is_set()
    finally:
        link.stop()


def test_unplugged_board_is_one_clean_error_line(wire, logs):
    w = wire(1)
    journal = record_events(w.link, logs)
    w.chain.vanish()
    assert w.link.thread_stop_event.wait(5)
    w.link.stop()
    error = w.link.thread_error
    assert isinstance(error, OSError)
    assert journal == [("died", error, 0), ("stop", error, 2)]
    first, second = logs()
    assert (first.levelno, first.msg, first.args, first.exc_info) == (
        logging.ERROR, LOST, (), None)
    assert (second.levelno, second.msg, second.args) == (logging.DEBUG, LOST_DEBUG, ("read",))
    assert second.exc_info[1] is error and second.exc_info[2] is not None
    assert not w.port.is_open


def test_write_past_the_write_timeout_loses_the_link(wire, logs):
    w = wire(1, write_timeout=0.2)
    w.chain.deafen()
    w.link.zelvo_write_queue.put("<I1 " + "x" * 1_000_000 + ">")
    assert w.link.thread_stop_event.wait(10)
    w.link.stop()
    assert isinstance(w.link.thread_error, serial.SerialTimeoutException)
    assert [(r.levelno, r.args) for r in logs()] == [(logging.ERROR, ()), (logging.DEBUG, ("write",))]
    assert not w.port.is_open


@pytest.mark.parametrize("when", ["after the link was lost", "while it writes"])
def test_hung_board_with_a_backlog_stops_within_a_second(wire, logs, when):
    """Written one by one, the backlog would keep stop() waiting 0.2 s per command for an hour;
    once the link is stopping, what is still queued is dropped with one warning."""
    w = wire(1, write_timeout=0.2)
    w.chain.deafen()
    for n in range(BACKLOG):
        w.link.zelvo_write_queue.put(f"<I1 G0 X{n} W1>")
    if when == "after the link was lost":
        assert w.link.thread_died.wait(10)
    start = time.monotonic()
    w.link.stop()
    assert time.monotonic() - start < 1.0
    assert w.link.zelvo_write_queue.empty() and not w.port.is_open
    [drop] = [r for r in logs() if r.msg == DROPPED]
    assert drop.levelno == logging.WARNING and 0 < drop.args[0] < BACKLOG


@pytest.mark.parametrize("stall,logged", [
    ("write fails", [LOST, LOST_DEBUG, DROPPED]),
    ("stop during the write", [DROPPED]),
])
def test_commands_behind_a_stopping_link_are_dropped_not_written(logs, stall, logged):
    class Port(FakePort):
        def write(self, data):
            if stall == "stop during the write":
                link.thread_stop_event.set()  # as stop() does from a caller's thread
            return super().write(data)

    failure = serial.SerialTimeoutException("Write timeout") if stall == "write fails" else None
    port = Port(write=failure, is_open=False)  # idles until the commands are all queued
    link = LinkHub(port, make_group(1))
    for n in range(5):
        link.zelvo_write_queue.put(f"<I1 {n}>")
    port.is_open = True
    assert port.closed.wait(5)
    link.stop()
    assert [c for c in port.calls if c[0] == "write"] == [("write", b"<I1 0>\n")]
    assert link.zelvo_write_queue.empty()
    records = logs()
    assert [r.msg for r in records] == logged
    assert (records[-1].levelno, records[-1].args) == (logging.WARNING, (4,))
    assert link.thread_died.is_set() == (stall == "write fails")


@pytest.mark.parametrize("write_error,read_error", [
    (serial.SerialException("gone"), OSError(6, "Device not configured")),
    (OSError(5, "Input/output error"), serial.SerialException("gone too")),
])
def test_only_the_first_port_failure_counts(logs, write_error, read_error):
    port = FakePort(write=write_error, read=read_error, is_open=False)
    link = LinkHub(port, make_group(1))
    link.zelvo_write_queue.put("<I1 X>")
    port.is_open = True  # the next pass writes the command first, then reads
    assert link.thread_stop_event.wait(5)
    link.stop()
    assert link.thread_error is write_error  # the read failure later in the pass changed nothing
    assert [(r.levelno, r.args) for r in logs()] == [(logging.ERROR, ()), (logging.DEBUG, ("write",))]
    assert port.closed.is_set()


def test_second_report_changes_nothing_even_before_the_stop(logs):
    link = LinkHub(None, make_group(0))
    try:
        first, second = OSError("first"), serial.SerialException("second")
        link.thread_died.set()  # declared lost, stop event not yet set
        link._mark_connection_lost(second, "read")
        assert link.thread_error is None and not link.thread_stop_event.is_set()
        link.thread_died.clear()
        link._mark_connection_lost(first, "write")
        link._mark_connection_lost(second, "read")
        assert link.thread_error is first
        assert len(logs()) == 2
    finally:
        link.stop()


def test_link_loss_handler_checks_its_arguments(logs):
    link = LinkHub(None, make_group(0))
    try:
        class Word(str):
            pass

        for exc, what in [(None, "read"), ("boom", "read"), (OSError, "read"),
                          (OSError(), Word("read")), (OSError(), b"read")]:
            with pytest.raises(TypeError):
                link._mark_connection_lost(exc, what)
        assert not link.thread_died.is_set() and logs() == []
        link._mark_connection_lost(KeyboardInterrupt(), "read")  # any kind of exception
        assert link.thread_died.is_set()
    finally:
        link.stop()


def test_crash_after_a_port_failure_replaces_the_error(logs):
    port = FakePort(read=OSError(5, "Input/output error"), close=Boom("close failed"))
    link = LinkHub(port, make_group(1))
    assert port.closed.wait(5)
    link.stop()
    assert isinstance(link.thread_error, Boom)
    assert [(r.levelno, r.msg) for r in logs()] == [
        (logging.ERROR, LOST), (logging.DEBUG, LOST_DEBUG), (logging.ERROR, CRASHED)]


def test_other_port_errors_are_warnings_and_the_link_goes_on(logs):
    port = FakePort(write=ValueError("odd write"), read=ValueError("odd read"))
    link = LinkHub(port, make_group(1))
    try:
        link.zelvo_write_queue.put("<I1 X>")
        assert port.write_failed.wait(5) and port.read_failed.wait(5)
        link._write(port, "<I1 Y>\n")
        port._read = port._write = None
        port.data, port.waiting = b"I1 OK\r\n", 7
        assert link.group.inst[0].flag_OK.get(timeout=5) == "OK\r"
        assert link.is_alive()
    finally:
        link.stop()
    records = logs()
    writes = [r for r in records if r.msg == "Serial write failed for %r"]
    reads = [r for r in records if r.msg == "Serial read failed"]
    assert [r.args for r in writes] == [("<I1 X>\n",), ("<I1 Y>\n",)]
    assert reads and all(r.args == () for r in reads)
    assert all(r.levelno == logging.WARNING and isinstance(r.exc_info[1], ValueError)
               and r.exc_info[2] is not None for r in writes + reads)
    assert len(records) == len(writes) + len(reads)
    assert not link.thread_died.is_set()


def test_running_init_again_starts_a_fresh_link(wire, simchain):
    w = wire(units=1)
    link = w.link
    old = {name: getattr(link, name) for name in (
        "zelvo_read_queue", "zelvo_write_queue", "thread_stop_event", "thread_died", "executor")}
    link.zelvo_read_queue.put("stale")
    link.stop()
    chain = simchain()
    port = serial.Serial(chain.port, 115200, timeout=0.1, write_timeout=1.0)
    group = make_group(1)
    try:
        assert link.__init__(port, group) is None
        assert link.group is group and link.zelvo_serial is port and link.thread_error is None
        assert all(getattr(link, name) is not value for name, value in old.items())
        assert link.zelvo_read_queue.empty() and link.is_alive()
        link.zelvo_write_queue.put("<I1 M115>")
        assert group.inst[0].flag_OK.get(timeout=5.0).strip() == "OK"
    finally:
        link.stop()
        port.close()
