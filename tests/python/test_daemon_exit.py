"""A script whose daemon thread is still inside one of the package's waits when the main
thread returns must exit as a script with a Python wait does: status 0, its output flushed.

While the interpreter finalizes it ends such a thread when the thread takes the GIL back; the
package's waits park it instead of letting C++ frames unwind. Each kind of wait runs in
fresh interpreters, several times, all of them at once.
"""
import os
import subprocess
import sys
import textwrap

import pytest

RUNS = 4

PREAMBLE = """
import queue, sys, threading, types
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
}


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
def test_exits_cleanly_with_a_daemon_thread_in_a_wait(outcomes, name):
    for status, out, err in outcomes[name]:
        assert (status, out, err) == (0, "main exiting\n", "")
