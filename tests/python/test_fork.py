"""A child process made by fork() while a link runs: the child's copy of the link is dead and
says so at once, and the parent's link goes on as if nothing happened.

fork() runs in a fresh interpreter, not in the test process, whose own threads would make the
child fragile. The fork happens while the link's workers run, so each run catches them at some
other point of their loop; the script runs several times, side by side.
"""
import concurrent.futures
import os
import textwrap

import pytest

from support import fresh

RUNS = 4
TIME_BOUND = 60  # seconds a run may take, on a loaded machine; it needs about one
LONG_TIMEOUT = 60.0  # every wait in the child: ending at once and running out cannot be confused

SCRIPT = """
import os, sys, time, warnings
sys.stdout.reconfigure(line_buffering=True)  # parent and child print in the order they run
sys.path.insert(0, {tests!r})
import serial
from support.simchain import SimChain, identify_as_pump, listed
import zelvokit
from zelvokit.exceptions import ZelvoConnectionError

if sys.version_info >= (3, 12):
    # The interpreter warns that fork() in a process with threads may deadlock the child; that
    # hazard is what the link's handling of fork() is about, so the warning is not news here.
    warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)

# A pump on a simulated port, found by connect(): it answers the identity query with its type
# code (1) and acknowledges everything else.
chain = SimChain([1], responder=identify_as_pump)
listed(chain.port)
iface = zelvokit.connect(port=chain.port, settle_delay=0, announce_timeout=0.5)
bank = zelvokit.UnitBank([1])
iface.add_group(bank)
pump, link = bank.inst[0], bank.linkhub
pump.OK_TIMEOUT = {long!r}
print("before fork:", pump.identify())
sent_before_fork = len(chain.received)
sys.stdout.flush()

# A thread of the parent holds these locks across the fork, as a worker inside a method of the
# object would; in the child nothing ever lets them go.
import threading
held, release = threading.Event(), threading.Event()
def hold(locks):
    for lock in locks:
        lock.acquire()
    held.set()
    release.wait()
    for lock in locks:
        lock.release()
threading.Thread(target=hold, args=({held},), daemon=True).start()
held.wait()

checked_r, checked_w = os.pipe()  # the child has printed its checks
done_r, done_w = os.pipe()  # the parent has let go of the port
pid = os.fork()
if pid == 0:
    print("child alive:", link.is_alive(), type(link.thread_error).__name__)
    print("child port open:", link.zelvo_serial.is_open)
    for call in (lambda: pump.identify(timeout={long!r}), pump.stop):
        started = time.monotonic()
        try:
            call()
        except ZelvoConnectionError:
            print("child call: ZelvoConnectionError, at once:", time.monotonic() - started < 10)
    os.write(checked_w, b".")
    os.read(done_r, 1)  # the child lives on while the parent closes and opens the port
    link.stop()
    iface.close()
    print("child closed")
    sys.exit(0)

os.read(checked_r, 1)
release.set()
print("parent alive:", link.is_alive(), pump.identify())
print("written since the fork:", chain.received[sent_before_fork:])
try:
    serial.Serial(chain.port, exclusive=True).close()
except serial.SerialException:
    print("port still held")
iface.close()
serial.Serial(chain.port, exclusive=True).close()
print("port free once the parent closed it")
os.write(done_w, b".")
_, status = os.waitpid(pid, 0)
print("child status:", os.waitstatus_to_exitcode(status))
"""

# What a thread of the parent holds at the fork: nothing, or the locks of everything the
# link's workers use.
HELD = {
    "nothing held": "[]",
    "locks of the link's queues, events and pool held": (
        "[link.zelvo_write_queue.mutex, link.zelvo_read_queue.mutex,"
        " link.thread_stop_event._cond, link.thread_died._cond, link.executor._lock]"),
}

EXPECTED = (0, textwrap.dedent("""\
    before fork: 1
    child alive: False ZelvoConnectionError
    child port open: False
    child call: ZelvoConnectionError, at once: True
    child call: ZelvoConnectionError, at once: True
    parent alive: True 1
    written since the fork: ['<I1 M116>']
    port still held
    port free once the parent closed it
    child closed
    child status: 0
    """), "")



def run(code):
    return fresh.run(code, TIME_BOUND)


@pytest.mark.parametrize("held", list(HELD))
def test_child_finds_the_link_dead_and_the_parent_keeps_it(held):
    code = SCRIPT.format(tests=os.path.dirname(os.path.abspath(__file__)), long=LONG_TIMEOUT,
                         held=HELD[held])
    with concurrent.futures.ThreadPoolExecutor(RUNS) as pool:
        outcomes = list(pool.map(run, [code] * RUNS))
    for outcome in outcomes:
        assert outcome == EXPECTED
