"""A simulated instrument chain on the master side of a pseudo-terminal.

The host side opens ``chain.port`` with real pyserial, as it would a USB serial board. A thread
on the master side reads what the host writes, line by line, and answers:

- the roll call ``<I-99>`` with ``rollcall`` (default ``"I0 <codes>"``);
- each addressed command ``<I{n} {cmd}>`` with what ``responder(n, cmd)`` returns.

A responder returns a list of items, written in order: a ``str`` is one reply line (a CR LF is
added), ``bytes`` go out exactly as given (split lines, garbage, no line end), a number is a
pause in seconds before the next item. ``None`` or ``[]`` means silence. The default responder
acknowledges every command with ``I{n} OK``.

``vanish()`` closes the simulator's side, so the host's port fails as an unplugged board does.
``deafen()`` stops reading what the host writes, so the host's writes back up and a write with a
write time-out runs past it, as with a board that hangs; ``listen()`` starts reading again.
"""

import os
import select
import threading
import time
import tty

ROLLCALL = "<I-99>"


def ack_all(addr, cmd):
    return [f"I{addr} OK"]


class SimChain:
    def __init__(self, type_codes=(1,), *, rollcall=None, banner=None, responder=ack_all,
                 rollcall_items=None):
        self.type_codes = list(type_codes)
        self.rollcall = rollcall if rollcall is not None else "I0 " + " ".join(
            str(c) for c in self.type_codes)
        # Items written for a roll call; overrides `rollcall` (list as a responder returns).
        self.rollcall_items = rollcall_items
        self.banner = banner
        self.responder = responder
        self.received = []          # every line the host wrote, without its line end
        self._received_cond = threading.Condition()
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        tty.setraw(self.master)
        self.port = os.ttyname(self.slave)
        self._stop = threading.Event()
        self._deaf = threading.Event()
        self._closed = False
        self._write_lock = threading.Lock()
        self._thread = threading.Thread(target=self._run, name=f"simchain {self.port}",
                                        daemon=True)
        self._thread.start()

    # -- what tests call ---------------------------------------------------------------------

    def send(self, data):
        """Write unsolicited text (a line, CR LF added) or raw bytes to the host."""
        self._emit([data])

    def play(self, items):
        """Write a list of items as a responder returns them (lines, raw bytes, pauses)."""
        self._emit(items)

    def send_banner(self):
        if self.banner is not None:
            self._emit([self.banner])

    def wait_for_lines(self, count, timeout=5.0):
        """Block until the host has written at least `count` lines; return them."""
        deadline = time.monotonic() + timeout
        with self._received_cond:
            while len(self.received) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"host wrote {len(self.received)} lines, expected {count}: {self.received}")
                self._received_cond.wait(left)
            return list(self.received)

    def deafen(self):
        """Stop reading the host's writes (they pile up in the pseudo-terminal until it is full)."""
        self._deaf.set()

    def listen(self):
        self._deaf.clear()

    def vanish(self):
        """Close the simulator's side: the host's reads and writes now fail."""
        self._stop.set()
        self._close_fds()

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        self._close_fds()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- the simulator thread ----------------------------------------------------------------

    def _close_fds(self):
        with self._write_lock:
            if self._closed:
                return
            self._closed = True
            for fd in (self.master, self.slave):
                try:
                    os.close(fd)
                except OSError:
                    pass

    def _emit(self, items):
        for item in items or ():
            if isinstance(item, (int, float)) and not isinstance(item, bool):
                if self._stop.wait(item):
                    return
                continue
            data = item if isinstance(item, bytes) else (item + "\r\n").encode("utf-8")
            with self._write_lock:
                if self._closed:
                    return
                try:
                    os.write(self.master, data)
                except OSError:
                    return

    def _handle(self, line):
        with self._received_cond:
            self.received.append(line)
            self._received_cond.notify_all()
        text = line.strip()
        if text == ROLLCALL:
            if self.rollcall_items is not None:
                self._emit(self.rollcall_items)
            elif self.rollcall:
                self._emit([self.rollcall])
            return
        if text.startswith("<I") and text.endswith(">"):
            body = text[2:-1]
            addr, _, cmd = body.partition(" ")
            if addr.isdigit():
                self._emit(self.responder(int(addr), cmd))

    def _run(self):
        pending = b""
        while not self._stop.is_set():
            if self._deaf.is_set():
                self._stop.wait(0.02)
                continue
            try:
                ready, _, _ = select.select([self.master], [], [], 0.05)
            except (OSError, ValueError):
                return
            if not ready:
                continue
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return
            if not data:
                return
            pending += data
            while b"\n" in pending:
                raw, pending = pending.split(b"\n", 1)
                self._handle(raw.decode("utf-8", "replace").rstrip("\r"))


def listed(*devices):
    """serial.tools.list_ports.comports() lists these devices (a chain's ``port``, or any path),
    each as a USB board with a vendor id, so that a scan takes them for candidates."""
    import serial.tools.list_ports
    from serial.tools.list_ports_common import ListPortInfo

    infos = []
    for device in devices:
        info = ListPortInfo(device, skip_link_detection=True)
        info.vid = 0x2341
        infos.append(info)
    serial.tools.list_ports.comports = lambda: infos


def identifying(type_codes):
    """A responder for a chain of these instruments: answers the identity query (M116) at
    address n with the nth type code, and acknowledges every other command."""
    def respond(addr, cmd):
        return [f"I{addr} {type_codes[addr - 1]}"] if cmd == "M116" else [f"I{addr} OK"]
    return respond


def identify_as_pump(addr, cmd):
    """Answers the identity query (M116) with the peristaltic pump's type code, 1, and
    acknowledges every other command."""
    return [f"I{addr} 1"] if cmd == "M116" else [f"I{addr} OK"]
