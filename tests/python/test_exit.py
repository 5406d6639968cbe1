"""What a program sees when its interpreter exits while it still works with instruments.

The exit is Python's own. The program's non-daemon threads, the tasks submitted to its pools and
every exit function and finalizer, registered before or after the package's import, run with
live links; daemon threads run on through them as Python runs them, until the interpreter
finalizes and leaves them where they stand. A thread the interpreter ends then (CPython up to
3.13 unwinds it) is parked wherever it is in the package: in a wait, in Python code the package
called or reached through a protocol (a truth value, a property read). A program that did
nothing wrong exits as a pure Python one does: status 0, its output flushed, nothing on stderr,
no hang; where Python itself prints a last line (an interrupt), the package's script ends as its
pure-Python twin does. Each script runs in fresh interpreters, several times, side by side.
"""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from support import fresh

RUNS = 4
TIME_BOUND = 60  # seconds a run may take, on a loaded machine; the scripts need one or two

# logging is imported first, as most programs do: its own exit function (which flushes and
# closes the handlers under their locks) is registered before anything of the package.
PREAMBLE = """
import atexit, logging, queue, random, sys, threading, time, types
sys.path.insert(0, {tests!r})
from conftest import FakeLink

link = FakeLink()
group = types.SimpleNamespace(linkhub=link, inst=[])
main_returned = threading.Event()  # set as the main thread's last line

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

# A lock of the program's own, which an exit function registered now takes.
def lock_taken_at_exit():
    lock = threading.Lock()
    def take_lock():
        with lock:
            print("exit function has the lock")
    atexit.register(take_lock)
    return lock

# A daemon thread calling `call` over and over, each time under `lock`.
def looping_under(lock, call):
    def locked():
        with lock:
            call()
    looping(locked, threads=1)

# A chain of pumps on a simulated port, found by connect() and attached as one group; every
# pump answers the identity query with its type code (1) and acknowledges everything else.
def connect_chain(pumps=1):
    from support.simchain import SimChain, identify_as_pump, listed
    import zelvokit

    chain = SimChain([1] * pumps, responder=identify_as_pump)
    listed(chain.port)
    iface = zelvokit.connect(port=chain.port, settle_delay=0, announce_timeout=0.5)
    bank = zelvokit.UnitBank([1] * pumps)
    iface.add_group(bank)
    return chain, bank

# A module whose teardown takes a while (a file flushed, a device closed): the interpreter
# clears it while it finalizes, with the GIL given up meanwhile, and a daemon thread that takes
# the GIL back then is ended (CPython up to 3.13 unwinds it).
def slow_teardown():
    class SlowTeardown:
        def __del__(self):
            time.sleep(0.5)
    module = types.ModuleType("slow_teardown")
    module.teardown = SlowTeardown()
    sys.modules[module.__name__] = module

# An import hook of the program's (a profiler's, say) that takes 0.1 to 0.3 s over `name` when a
# thread other than the main one imports it; returns a semaphore released as each such import
# starts.
def slow_import_hook(name):
    import builtins
    started = threading.Semaphore(0)
    real_import = builtins.__import__
    def hooked(module, *args, **kwargs):
        if module == name and threading.current_thread() is not threading.main_thread():
            started.release()
            time.sleep(random.uniform(0.1, 0.3))
        return real_import(module, *args, **kwargs)
    builtins.__import__ = hooked
    return started

# A scan of one listed port, COM7, that no chain answers: it logs, finds nothing and raises.
def scan_without_chain():
    import serial.tools.list_ports
    from serial.tools.list_ports_common import ListPortInfo
    from zelvokit.discovery import ZelvoInterface

    serial.tools.list_ports.comports = lambda: [ListPortInfo("COM7", skip_link_detection=True)]
    try:
        ZelvoInterface()
    except Exception:  # no chain found
        pass

# The program's own work: a query and a stop of every pump, each through the link.
def protocol(chain, bank):
    print("identify:", bank.inst[0].identify())
    bank.stop_all()
    print("stopped:", chain.received[-1])

def after_main_returned(work, *args):
    main_returned.wait()
    work(*args)

# A chain of a pump and a selector valve on a simulated port, found by connect() and attached as
# one group: (interface, group). Its responder lives in the test support package, so the chain's
# thread holds nothing of this script's namespace.
def connect_pump_and_valve():
    from support.simchain import SimChain, identify_as_pump, listed
    import zelvokit

    chain = SimChain([1, 2], responder=identify_as_pump)
    listed(chain.port)
    iface = zelvokit.connect(port=chain.port, settle_delay=0, announce_timeout=0.5)
    bank = zelvokit.UnitBank([1, 2])
    iface.add_group(bank)
    return iface, bank

# Uses the instruments and the link of a live interface the way a program's clean-up does, and
# prints each outcome's class name (an error's own, with the reason its cause gives), then
# whether it all took well under the 2 s that one acknowledgement wait alone would. Everything it
# uses is bound as it is defined: it runs while Python tears the modules down.
def use_while_shutting_down(iface, bank, print=print, type=type, monotonic=time.monotonic):
    from zelvokit import ZelvoError
    from zelvokit.linkhub import LinkHub

    def outcome(call):
        try:
            result = call()
        except ZelvoError as e:
            cause = " (Python is shutting down)" if "shutting down" in str(e.__cause__) else ""
            return type(e).__name__ + cause
        return repr(result) if type(result) is bool else type(result).__name__

    def run():
        started = monotonic()
        pump, valve = bank.inst
        link = bank.linkhub
        for name, call in [("identify", pump.identify), ("pump stop", pump.stop),
                           ("valve stop", valve.stop),
                           ("send_command", lambda: pump.send_command("M116")),
                           ("is_alive", link.is_alive),
                           ("a new link's is_alive", lambda: LinkHub(None, bank).is_alive()),
                           ("link stop", link.stop), ("close", iface.close)]:
            print(name + ":", outcome(call))
        print("quick" if monotonic() - started < 1.5 else "slow")
    return run

# A daemon thread that takes the locks of `queues` and keeps them, as a thread the interpreter
# ended inside a queue's method keeps them; returns once it has them all.
def hold_locks_for_good(*queues):
    taken = threading.Event()
    def hold():
        for q in queues:
            q.mutex.acquire()
        taken.set()
        threading.Event().wait()
    in_background(hold)
    assert taken.wait(30)

# Two chains on simulated ports, a pump on one and a pump and a selector valve on the other, both
# listed; returns a scan of every listed port that prints whether it found both, each on its port.
def two_chains_listed():
    from support.simchain import SimChain, listed
    import zelvokit

    chains = [SimChain([1]), SimChain([1, 2])]
    listed(*(chain.port for chain in chains))

    def scan():
        iface = zelvokit.connect(settle_delay=0, announce_timeout=0.5)
        found = [port.port for port in iface.zelvo_serials]
        iface.close()
        print("found both chains" if found == [c.port for c in chains] else f"found {{found}}")
    return scan

# Holds `obj` in a module of its own, which Python takes out of sys.modules and frees as it tears
# the modules down (the script's own namespace is held on by the objects the package keeps).
def hold_until_teardown(obj):
    module = types.ModuleType("held_until_teardown")
    module.held = obj
    sys.modules[module.__name__] = module

# The package's log records on stderr, one line each, with the error's class and message in place
# of its traceback.
def log_records_in_one_line():
    class OneLine(logging.Formatter):
        def formatException(self, exc_info):
            return "  " + type(exc_info[1]).__name__ + ": " + str(exc_info[1])
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(OneLine("%(levelname)s %(name)s: %(message)s"))
    logger = logging.getLogger("zelvokit")
    logger.addHandler(handler)
    logger.propagate = False

# A generator suspended inside `with context:` and held until teardown, where Python closes it:
# its clean-up calls `run` before the block is left.
def suspend_until_teardown(context, run):
    def session(context=context, run=run):
        with context:
            try:
                yield
            finally:
                run()
    running = session()
    next(running)
    hold_until_teardown(running)

# Imports a pure-Python module made of `source`, from a folder removed at exit.
def import_source(source):
    import importlib, tempfile
    global twin_folder
    twin_folder = tempfile.TemporaryDirectory()
    with open(twin_folder.name + "/twin.py", "w") as f:
        f.write(source)
    sys.path.insert(0, twin_folder.name)
    importlib.import_module("twin")

# A logging handler of the "zelvokit" logger whose filter takes 0.26 to 0.4 s a record: a thread
# the interpreter ends at exit is likely to be inside it.
def slow_filter_on_package_logger():
    class SlowFilter(logging.Filter):
        def filter(self, record):
            time.sleep(random.uniform(0.26, 0.40))
            return False
    handler = logging.NullHandler()
    handler.addFilter(SlowFilter())
    logger = logging.getLogger("zelvokit")
    logger.setLevel(logging.DEBUG)
    logger.addHandler(handler)
    logger.propagate = False
"""

# Each script leaves a daemon thread in a wait, waits until that wait is polling, then prints
# and returns.
SCRIPTS = {
    # The program's own work runs with live links once the main thread has returned: an
    # ordinary thread, a task submitted to a pool that is never shut down, an exit function
    # registered after connecting. Each starts once the main thread has returned.
    "protocol on a non-daemon thread": """
        chain, bank = connect_chain()
        threading.Thread(target=after_main_returned, args=(protocol, chain, bank)).start()
    """,
    "protocol submitted to a pool never shut down": """
        import concurrent.futures
        chain, bank = connect_chain()
        concurrent.futures.ThreadPoolExecutor(1).submit(after_main_returned, protocol, chain, bank)
    """,
    "exit function stopping the pumps": """
        chain, bank = connect_chain()
        atexit.register(protocol, chain, bank)
    """,
    # Daemon threads polling instruments when the program's work is done run on through the
    # exit and are left where they stand: no error reaches them, nothing is announced.
    "daemon loops that catch nothing": """
        chain, bank = connect_chain(pumps=2)
        first, second = bank.inst
        def move():
            first.send_command("G0 X1")
            first._require_ok()
        looping(second.identify, threads=1)
        looping(move, threads=1)
    """,
    "daemon loop that catches its errors": """
        import zelvokit
        chain, bank = connect_chain()
        pump = bank.inst[0]
        def move():
            try:
                pump.send_command("G0 X1")
                pump._require_ok()
            except zelvokit.ZelvoError:
                pass
        looping(move, threads=1)
    """,
    # A protocol method runs under the lock of whoever called it: a logging handler formats the
    # group under its lock, and logging's exit function waits for that lock.
    "daemon threads logging a group lazily": """
        import io
        from zelvokit.unitbank import UnitBank
        bank = UnitBank([1])
        log = logging.getLogger("protocol")
        log.setLevel(logging.INFO)
        log.addHandler(logging.StreamHandler(io.StringIO()))
        log.propagate = False
        looping(lambda: log.info("group: %r", bank), threads=2)
    """,
    # Python code the package called that is still running when the interpreter ends the thread:
    # a driver's stop(), a logging filter. A large heap makes the interpreter's own collection
    # slow, as in a long experiment.
    "slow driver stops with a large heap": """
        from zelvokit.unitbank import UnitBank

        class SlowStop:
            name = "S1"
            def stop(self):
                time.sleep(random.uniform(0.26, 0.40))

        heap = [{"n": n} for n in range(300_000)]
        bank = UnitBank([])
        bank.inst.append(SlowStop())
        looping(bank.stop_all, threads=8)
    """,
    "failed stops logged through a slow filter": """
        from zelvokit.unitbank import UnitBank

        class FailingStop:
            name = "S1"
            def stop(self):
                raise RuntimeError("stop refused")

        slow_teardown()
        slow_filter_on_package_logger()
        bank = UnitBank([])
        bank.inst.append(FailingStop())
        looping(bank.stop_all, threads=8)
    """,
    "scans logged through a slow filter": """
        slow_teardown()
        slow_filter_on_package_logger()
        looping(scan_without_chain, threads=4)
    """,
    # Driver modules still being imported by daemon threads as the interpreter exits.
    "daemon threads importing driver modules": """
        import importlib
        import zelvokit.devicecore

        importing = threading.Semaphore(0)

        def load(name):
            importing.release()
            importlib.import_module("zelvokit.instruments." + name)

        names = ["coilgate", "gantry", "gasreg", "liftrail", "plungerdrive", "portwheel",
                 "probebook", "process", "rollerdrive"]
        for name in names:
            in_background(load, name)
        for _ in names:
            assert importing.acquire(timeout=30)
    """,
    # A driver module's initialisation looks the error family up once, through the program's
    # import hook; the interpreter ends the threads inside the hook, during a slow teardown.
    "driver modules initialising through a slow import hook": """
        import importlib
        import zelvokit.devicecore
        slow_teardown()
        started = slow_import_hook("zelvokit.exceptions")
        names = ["coilgate", "gantry", "gasreg", "liftrail"]
        for name in names:
            in_background(importlib.import_module, "zelvokit.instruments." + name)
        for _ in names:
            assert started.acquire(timeout=30)
    """,
    "imports through a slow import hook (pure Python)": """
        slow_teardown()
        started = slow_import_hook("json")
        for _ in range(4):
            in_background(__import__, "json")
        for _ in range(4):
            assert started.acquire(timeout=30)
    """,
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
        import serial
        from support.simchain import listed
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

        serial.Serial = SilentPort
        listed("COM7")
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
        class SlowHandler(logging.Handler):
            def emit(self, record):
                time.sleep(0.002)

        logger = logging.getLogger("zelvokit")
        logger.setLevel(logging.DEBUG)
        logger.addHandler(SlowHandler())
        logger.propagate = False
        looping(scan_without_chain)
    """,
    "scan writing to a slow port": """
        import serial
        from support.simchain import listed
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

        serial.Serial = SlowPort
        listed("COM7")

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
    # A thread that never leaves the package: nothing at exit waits for it.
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
    # An exit function registered before the package was imported finds it working.
    "exit function using the package": """
        import atexit
        atexit.register(lambda: print("exit function:", inst.has_fault))
        from zelvokit.devicecore import Instrument
        inst = attach(Instrument())
        looping(lambda: inst.has_fault)
    """,
    # Daemon threads run on through the exit functions as Python runs them: a lock of the
    # program's own that one holds around a call is let go, and an exit function registered
    # before the package's import gets it.
    "exit function taking a lock a daemon thread holds around a call": """
        lock = lock_taken_at_exit()
        chain, bank = connect_chain()
        looping_under(lock, bank.inst[0].identify)
    """,
    "exit function taking a lock a daemon thread holds around a call (pure Python)": """
        lock = lock_taken_at_exit()
        looping_under(lock, lambda: time.sleep(0.005))
    """,
    # logging's own exit function flushes and closes each handler under the handler's lock,
    # which a daemon thread logging at that moment holds.
    "logging handler reading an instrument": """
        chain, bank = connect_chain()
        pump = bank.inst[0]

        class FaultNoting(logging.Handler):
            def emit(self, record):
                pump.has_fault

        log = logging.getLogger("protocol")
        log.setLevel(logging.INFO)
        log.addHandler(FaultNoting())
        log.propagate = False
        looping(lambda: log.info("polling"), threads=2)
    """,
    # Finalizers run at exit by weakref's own exit function, which a finalizer made before the
    # package's import registered (a temporary directory makes one).
    "finalizer stopping the pumps": """
        import tempfile, weakref
        scratch = tempfile.TemporaryDirectory()
        chain, bank = connect_chain()

        class Experiment:
            pass

        experiment = Experiment()
        weakref.finalize(experiment, protocol, chain, bank)
    """,
    # A scan of several ports once Python's exit has begun, when the thread pools of
    # concurrent.futures take no more work: it probes them on the calling thread.
    "scan of two chains in an exit function": """
        atexit.register(two_chains_listed())
    """,
    "scan of two chains in a finalizer": """
        import weakref

        class Experiment:
            pass

        experiment = Experiment()
        weakref.finalize(experiment, two_chains_listed())
    """,
    "scan of two chains on a non-daemon thread": """
        threading.Thread(target=after_main_returned, args=(two_chains_listed(),)).start()
    """,
    # The program's own port class, whose calls never return once the program ends: nothing at
    # exit waits for the link's workers inside them.
    "port of the program's own that hangs at exit": """
        import serial
        Serial = serial.Serial

        class ProgramsPort(Serial):
            def hang_once_ended(self):
                if main_returned.is_set():
                    threading.Event().wait()
            def read(self, size=1):
                self.hang_once_ended()
                return super().read(size)
            def write(self, data):
                self.hang_once_ended()
                return super().write(data)
            @property
            def in_waiting(self):
                self.hang_once_ended()
                return Serial.in_waiting.fget(self)

        serial.Serial = ProgramsPort
        chain, bank = connect_chain()
        bank.inst[0].identify()
        in_background(lambda: [bank.inst[0].identify() for _ in iter(int, 1)])
    """,
    # An object held by a module global, and a suspended generator, catch the package's errors
    # while the interpreter tears the modules down.
    "error caught in a destructor during teardown": """
        from zelvokit import ZelvoError
        from zelvokit.devicecore import Instrument
        inst = attach(Instrument())
        link.die()

        class Holder:
            def __del__(self, inst=inst, ZelvoError=ZelvoError, print=print):
                try:
                    inst._require_ok()
                except ZelvoError as e:
                    print("caught in teardown:", type(e).__name__)

        holder = Holder()
    """,
    "error caught in a generator's clean-up during teardown": """
        from zelvokit import ZelvoError
        from zelvokit.devicecore import Instrument
        inst = attach(Instrument())
        link.die()

        def session(inst=inst, ZelvoError=ZelvoError, print=print):
            try:
                yield
            finally:
                try:
                    inst._require_ok()
                except ZelvoError as e:
                    print("caught in teardown:", type(e).__name__)

        running = session()
        next(running)
    """,
    # An object held by a module, and suspended generators, using live instruments while the
    # interpreter tears the modules down: every link is dead by then, and each call ends at once,
    # with the package's own error where it raises.
    "live link used by a destructor during teardown": """
        iface, bank = connect_pump_and_valve()

        class Holder:
            def __del__(self, run=use_while_shutting_down(iface, bank)):
                run()

        hold_until_teardown(Holder())
        del iface, bank
    """,
    "live link used by a generator's clean-up inside the interface's with block": """
        iface, bank = connect_pump_and_valve()
        suspend_until_teardown(iface, use_while_shutting_down(iface, bank))
        del iface, bank
    """,
    # A daemon thread the interpreter ended while it held the locks of flag queues (a board
    # still answering at exit): the calls at teardown take no lock and end at once as above.
    "live link used by a destructor during teardown, flag queues' locks held": """
        iface, bank = connect_pump_and_valve()
        pump, valve = bank.inst
        hold_locks_for_good(pump.flag_OK, pump.flag_NOTOK, valve.flag_OK)

        class Holder:
            def __del__(self, run=use_while_shutting_down(iface, bank)):
                run()

        hold_until_teardown(Holder())
        del iface, bank, pump, valve
    """,
    # The session's own stop of every instrument logs one failed stop each, by design: here one
    # line a record, as formatting a traceback needs imports from 3.13 on (linecache's).
    "live link used by a generator's clean-up inside safe_session()": """
        log_records_in_one_line()
        iface, bank = connect_pump_and_valve()
        suspend_until_teardown(iface.safe_session(), use_while_shutting_down(iface, bank))
        del iface, bank
    """,
    # Python code of the program's that the package reaches through a protocol rather than a
    # call, still running when the interpreter ends the thread: a truth value, a property.
    "slow truth value of a flag queue's answer": """
        from zelvokit.devicecore import Instrument

        class SlowTruth:
            def __bool__(self):
                time.sleep(random.uniform(0.05, 0.4))
                return False

        class Answering(queue.Queue):
            def empty(self):
                return SlowTruth()

        slow_teardown()
        inst = attach(Instrument())
        inst.flag_NOTOK = Answering()
        looping(lambda: inst.has_fault)
    """,
    "slow property read by a wait": """
        from zelvokit.devicecore import Instrument

        class SlowPolling(Instrument):
            @property
            def POLL_INTERVAL(self):
                time.sleep(random.uniform(0.05, 0.4))
                return 0.01

        slow_teardown()
        for _ in range(4):
            inst = attach(SlowPolling())
            inst.OK_TIMEOUT = 600.0
            in_background(inst._wait_for_ok)
        link.polling(8)
    """,
    # A signal handler that ends the program, or Ctrl-C, landing while a module of the package
    # initialises: here in the calls the initialisation makes (a logger looked up, a module
    # imported), where the handler runs.
    "SIGTERM handler exiting during the package's import": """
        import signal
        signal.signal(signal.SIGTERM, lambda *args: sys.exit(0))
        get_logger = logging.getLogger
        def getLogger(name=None):
            if name == "zelvokit.linkhub":
                signal.raise_signal(signal.SIGTERM)
            return get_logger(name)
        logging.getLogger = getLogger
        import zelvokit
    """,
    "SIGTERM handler exiting during an import (pure Python)": """
        import signal
        signal.signal(signal.SIGTERM, lambda *args: sys.exit(0))
        import_source("import signal\\nsignal.raise_signal(signal.SIGTERM)\\n")
    """,
    "Ctrl-C during a driver import a group makes": """
        import builtins
        import zelvokit
        real_import = builtins.__import__
        def interrupted_import(name, *args, **kwargs):
            if name == "zelvokit.devicecore" and "zelvokit.instruments.rollerdrive" in sys.modules:
                raise KeyboardInterrupt
            return real_import(name, *args, **kwargs)
        builtins.__import__ = interrupted_import
        zelvokit.UnitBank([1])
    """,
    "Ctrl-C during an import (pure Python)": """
        import_source("raise KeyboardInterrupt\\n")
    """,
    # Ctrl-C that the program catches, landing in Python code a module of the package runs as it
    # initialises: the program goes on and ends as usual.
    "Ctrl-C caught during the package's import": """
        import builtins
        real_import = builtins.__import__
        def interrupted_import(name, globals=None, *args, **kwargs):
            if name == "itertools" and (globals or {}).get("__name__") == "zelvokit.linkhub":
                builtins.__import__ = real_import
                raise KeyboardInterrupt
            return real_import(name, globals, *args, **kwargs)
        builtins.__import__ = interrupted_import
        try:
            import zelvokit
        except KeyboardInterrupt:
            print("caught KeyboardInterrupt")
    """,
    "Ctrl-C caught during an import (pure Python)": """
        try:
            import_source("raise KeyboardInterrupt\\n")
        except KeyboardInterrupt:
            print("caught KeyboardInterrupt")
    """,
}

# What a script prints when it is not only the main thread's last line.
PROTOCOL_OUTPUT = "main exiting\nidentify: 1\nstopped: <I1 G3 X0>\n"
OUTPUT = {
    "protocol on a non-daemon thread": PROTOCOL_OUTPUT,
    "protocol submitted to a pool never shut down": PROTOCOL_OUTPUT,
    "exit function stopping the pumps": PROTOCOL_OUTPUT,
    "exit function using the package": "main exiting\nexit function: False\n",
    "exit function taking a lock a daemon thread holds around a call":
        "main exiting\nexit function has the lock\n",
    "exit function taking a lock a daemon thread holds around a call (pure Python)":
        "main exiting\nexit function has the lock\n",
    "finalizer stopping the pumps": PROTOCOL_OUTPUT,
    "scan of two chains in an exit function": "main exiting\nfound both chains\n",
    "scan of two chains in a finalizer": "main exiting\nfound both chains\n",
    "scan of two chains on a non-daemon thread": "main exiting\nfound both chains\n",
    "error caught in a destructor during teardown":
        "main exiting\ncaught in teardown: ZelvoConnectionError\n",
    "error caught in a generator's clean-up during teardown":
        "main exiting\ncaught in teardown: ZelvoConnectionError\n",
    "SIGTERM handler exiting during the package's import": "",
    "SIGTERM handler exiting during an import (pure Python)": "",
    "Ctrl-C during a driver import a group makes": "",
    "Ctrl-C during an import (pure Python)": "",
    "Ctrl-C caught during the package's import": "caught KeyboardInterrupt\nmain exiting\n",
    "Ctrl-C caught during an import (pure Python)": "caught KeyboardInterrupt\nmain exiting\n",
}

LIVE_LINK_AT_TEARDOWN = (
    "main exiting\n"
    "identify: ZelvoConnectionError (Python is shutting down)\n"
    "pump stop: ZelvoConnectionError (Python is shutting down)\n"
    "valve stop: ZelvoConnectionError (Python is shutting down)\n"
    "send_command: NoneType\n"
    "is_alive: False\n"
    "a new link's is_alive: False\n"
    "link stop: NoneType\n"
    "close: NoneType\n"
    "quick\n")
OUTPUT.update({name: LIVE_LINK_AT_TEARDOWN for name in SCRIPTS if name.startswith("live link")})

# What a script writes to stderr by design, where it is not empty.
STDERR = {
    "live link used by a generator's clean-up inside safe_session()": "".join(
        f"WARNING zelvokit.unitbank: stop() failed for {name}\n"
        f"  ZelvoConnectionError: {name}: serial connection was lost while waiting for OK "
        "(command).\n"
        for name in ("Zelvo Peri S", "Zelvo Portwheel 0.032")),
}

# How a script ends that does not end with status 0 and nothing on stderr: its status and the
# last line Python prints (a KeyboardInterrupt that reaches the top ends the process by SIGINT).
INTERRUPTED = (-signal.SIGINT, ["KeyboardInterrupt"])
ENDING = {
    "Ctrl-C during a driver import a group makes": INTERRUPTED,
    "Ctrl-C during an import (pure Python)": INTERRUPTED,
}


def script(body):
    tests = os.path.dirname(os.path.abspath(__file__))
    return (PREAMBLE.format(tests=tests) + textwrap.dedent(body)
            + 'print("main exiting")\nmain_returned.set()\n')


@pytest.fixture(scope="module")
def outcomes():
    """Every script run RUNS times, a few processes per processor at once; name -> outcomes."""
    runs = {(name, n): script(body) for name, body in SCRIPTS.items() for n in range(RUNS)}
    with fresh.started(runs, TIME_BOUND) as futures:
        return {name: [futures[name, n].result() for n in range(RUNS)] for name in SCRIPTS}


@pytest.mark.parametrize("name", list(SCRIPTS))
def test_exits_cleanly_while_threads_work_with_the_package(outcomes, name):
    status, last_lines = ENDING.get(name, (0, []))
    for code, out, err in outcomes[name]:
        assert (code, out) == (status, OUTPUT.get(name, "main exiting\n")), err
        # Nothing on stderr but the last line Python prints itself, or what the package logs
        # by design.
        if last_lines:
            assert err.strip().splitlines()[-1:] == last_lines
        else:
            assert err == STDERR.get(name, "")


# A non-daemon thread waiting for an instrument that never answers, as Python waits for it at
# exit: Ctrl-C ends the process as it ends one whose thread waits in pure Python.
CTRL_C = {
    "package": """
        from zelvokit.devicecore import Instrument
        inst = attach(Instrument())
        threading.Thread(target=inst._wait_for_done, args=(600.0,)).start()
        link.polling(3)
    """,
    "pure Python": """
        threading.Thread(target=threading.Event().wait).start()
    """,
}


def interrupted(body):
    proc = subprocess.Popen([sys.executable, "-c", script(body)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    first = proc.stdout.readline()  # the main thread has returned
    time.sleep(0.5)  # Python is now waiting for the thread
    proc.send_signal(signal.SIGINT)
    try:
        out, err = proc.communicate(timeout=TIME_BOUND)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        return None, first + out, err
    return proc.returncode, first + out, err.strip().splitlines()[-1:]


def test_ctrl_c_while_python_waits_for_the_program_threads():
    ours, theirs = (interrupted(body) for body in CTRL_C.values())
    assert theirs[0] is not None  # ended, not killed
    assert ours == theirs
