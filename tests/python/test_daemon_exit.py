"""A script whose daemon threads are still inside the package when the main thread returns
must exit as a script with pure Python threads does: status 0, its output flushed, nothing on
stderr.

While the interpreter finalizes, CPython up to 3.13 ends such a thread when it takes the GIL
back, unwinding whatever C++ frames are above it. The package closes its exit gate first (an
operation, a property or a wait entered afterwards parks the thread) and its waits park a thread
ended inside them. Each script runs in fresh interpreters, several times, all of them at once.
"""
import os
import subprocess
import sys
import textwrap

import pytest

RUNS = 4

PREAMBLE = """
import queue, sys, threading, time, types
sys.path.insert(0, {tests!r})
from conftest import FakeLink

link = FakeLink()
group = types.SimpleNamespace(linkhub=link, inst=[])

def attach(inst):
    inst.name = "P1"
    inst.my_group = group
    group.inst.append(inst)
    return inst

def in_background(target, *args, **kwargs):
    threading.Thread(target=target, args=args, kwargs=kwargs, daemon=True).start()

# Daemon threads that call `call` over and over; returns once each has made a call.
def looping(call, threads=4):
    running = threading.Semaphore(0)
    def loop():
        call()
        running.release()
        while True:
            call()
    for _ in range(threads):
        in_background(loop)
    for _ in range(threads):
        assert running.acquire(timeout=30)
"""

# Each script leaves a daemon thread in a wait, waits until that wait is polling, then prints
# and returns.
SCRIPTS = {
    # A mass-flow board that never answers its status query: polls its flag queues without
    # blocking and sleeps between passes with the GIL released.
    "status reply loop": """
        from zelvokit.instruments.gasreg import ZelvoMFC
        mfc = attach(ZelvoMFC(0))
        in_background(mfc.status)
        link.polling(3)
    """,
    # The acknowledgement and completion waits: timed Queue.get on a flag queue.
    "acknowledgement wait": """
        from zelvokit.devicecore import Instrument
        inst = attach(Instrument())
        inst.OK_TIMEOUT = 600.0
        in_background(inst._wait_for_ok)
        link.polling(3)
    """,
    "completion wait": """
        from zelvokit.devicecore import Instrument
        inst = attach(Instrument())
        in_background(inst._wait_for_done, timeout=600.0)
        link.polling(3)
    """,
    # The wait for the link to route what it has read: released sleeps while the incoming
    # queue never empties.
    "read queue drain": """
        from zelvokit.devicecore import Instrument

        class Backlog(queue.Queue):
            def empty(self):
                link.thread_stop_event.is_set()  # counts as one pass of the wait
                return False

        link.zelvo_read_queue = Backlog()
        inst = attach(Instrument())
        in_background(inst._await_read_queue_drain, 600.0)
        link.polling(3)
    """,
    # A stage homing with wait=True: acknowledged, then waiting for completion.
    "stage homing": """
        from zelvokit.instruments.liftrail import ZelvoLiftrail
        rail = attach(ZelvoLiftrail(0))
        rail.DONE_TIMEOUT = 600.0
        in_background(rail.home, wait=True)
        link.zelvo_write_queue.get(timeout=30)
        link.polling(1)
        rail.flag_OK.put("I1 OK")
        link.polling(3)
    """,
    # A port scan on the calling thread, listening to a silent port: time.sleep between reads.
    "port scan pause": """
        import serial, serial.tools.list_ports
        from serial.tools.list_ports_common import ListPortInfo
        from zelvokit.discovery import ZelvoInterface

        listened = threading.Semaphore(0)

        class SilentPort:
            is_open = True
            def __init__(self, *args, **kwargs): pass
            def reset_input_buffer(self): pass
            def reset_output_buffer(self): pass
            def inWaiting(self):
                listened.release()
                return 0
            def close(self): self.is_open = False

        info = ListPortInfo("COM7", skip_link_detection=True)
        info.vid = 0x2341
        serial.Serial = SilentPort
        serial.tools.list_ports.comports = lambda: [info]
        in_background(ZelvoInterface, max_scan_workers=1, settle_delay=0, announce_timeout=600)
        for _ in range(3):
            assert listened.acquire(timeout=30)
    """,
    # Threads looping on one call each, the main thread leaving while they run C++ frames of
    # the package that call Python code directly.
    "property reading a flag queue": """
        from zelvokit.devicecore import Instrument
        inst = attach(Instrument())
        looping(lambda: inst.has_fault)
    """,
    "group stop calling a slow driver stop": """
        from zelvokit.unitbank import UnitBank

        class SlowStop:
            name = "S1"
            def stop(self):
                time.sleep(0.002)

        bank = UnitBank([])
        bank.inst.append(SlowStop())
        looping(bank.stop_all)
    """,
    "scan logging through a slow handler": """
        import logging
        import serial.tools.list_ports
        from serial.tools.list_ports_common import ListPortInfo
        from zelvokit.discovery import ZelvoInterface

        class SlowHandler(logging.Handler):
            def emit(self, record):
                time.sleep(0.002)

        logger = logging.getLogger("zelvokit")
        logger.setLevel(logging.DEBUG)
        logger.addHandler(SlowHandler())
        logger.propagate = False
        serial.tools.list_ports.comports = lambda: [ListPortInfo("COM7", skip_link_detection=True)]

        def scan():
            try:
                ZelvoInterface()
            except Exception:  # no chain found
                pass

        looping(scan)
    """,
    "scan writing to a slow port": """
        import serial, serial.tools.list_ports
        from serial.tools.list_ports_common import ListPortInfo
        from zelvokit.discovery import ZelvoInterface

        class SlowPort:
            is_open = True
            def __init__(self, *args, **kwargs): pass
            def reset_input_buffer(self): pass
            def reset_output_buffer(self): pass
            def write(self, data):
                time.sleep(0.002)
                return len(data)
            def inWaiting(self): return 0
            def close(self): self.is_open = False

        info = ListPortInfo("COM7", skip_link_detection=True)
        info.vid = 0x2341
        serial.Serial = SlowPort
        serial.tools.list_ports.comports = lambda: [info]

        def scan():
            try:
                ZelvoInterface(settle_delay=0, announce_timeout=0, probe_timeout=0)
            except Exception:  # no chain found
                pass

        looping(scan)
    """,
    "commands queued through a Python put": """
        from zelvokit.devicecore import Instrument

        class Outgoing(queue.Queue):
            def put(self, item, block=True, timeout=None):
                time.sleep(0)  # lets the GIL go, as a queue that wakes a writer may

        link.zelvo_write_queue = Outgoing()
        inst = attach(Instrument())
        looping(lambda: inst.send_command("G0"))
    """,
    # A thread that never leaves the package: the exit waits for it only a short while.
    "driver stop that never returns": """
        from zelvokit.unitbank import UnitBank

        class StuckStop:
            name = "S1"
            def stop(self):
                entered.release()
                threading.Event().wait()

        entered = threading.Semaphore(0)
        bank = UnitBank([])
        bank.inst.append(StuckStop())
        in_background(bank.stop_all)
        assert entered.acquire(timeout=30)
    """,
    # An exit function registered before the package was imported runs after the gate is
    # closed, on the thread running the exit functions, which the gate lets through.
    "exit function using the package": """
        import atexit
        atexit.register(lambda: print("exit function:", inst.has_fault))
        from zelvokit.devicecore import Instrument
        inst = attach(Instrument())
        looping(lambda: inst.has_fault)
    """,
}

# What a script prints when it is not only the main thread's last line.
OUTPUT = {"exit function using the package": "main exiting\nexit function: False\n"}


def script(body):
    tests = os.path.dirname(os.path.abspath(__file__))
    return (PREAMBLE.format(tests=tests) + textwrap.dedent(body)
            + 'print("main exiting")\n')


@pytest.fixture(scope="module")
def outcomes():
    """Every script run RUNS times, all processes at once; name -> [(status, out, err)]."""
    running = {name: [subprocess.Popen([sys.executable, "-c", script(body)],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       text=True)
                      for _ in range(RUNS)]
               for name, body in SCRIPTS.items()}
    done = {}
    for name, procs in running.items():
        done[name] = []
        for proc in procs:
            try:
                out, err = proc.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                proc.kill()
                out, err = proc.communicate()
            done[name].append((proc.returncode, out, err))
    return done


@pytest.mark.parametrize("name", list(SCRIPTS))
def test_exits_cleanly_with_daemon_threads_in_the_package(outcomes, name):
    expected = (0, OUTPUT.get(name, "main exiting\n"), "")
    for status, out, err in outcomes[name]:
        assert (status, out, err) == expected
