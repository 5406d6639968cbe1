"""Calls into the package while the interpreter tears its modules down.

As Python shuts down it empties sys.modules and sets sys.meta_path to None before it clears the
modules themselves; an object's __del__, a generator's clean-up or a daemon thread may still call
into the package then. Such a call must end as it ends at any other time: with its result, or
with one of the package's own errors (or the interpreter's own error where an operation
documents one), never with an ImportError from a lookup the package makes at call time.

Each row of CASES runs in a fresh interpreter: the script imports what it needs and builds its
objects (never running the operation under test beforehand, which would fill a lazy cache and
hide a lookup made at call time), then report() makes every import fail as teardown does, runs
the one operation and prints the class of its outcome. A row whose operation goes through a
serial link runs it against a simulated chain on a pseudo-terminal.

A new row is a script body ending in report(...) and the outcome it must print.
"""
import os
import textwrap

import pytest

from support import fresh

TIME_BOUND = 60  # seconds a script may take on a loaded machine; most need well under one

# Shared by every script; a row's body follows it.
PREAMBLE = r'''
import logging, math, queue, sys, traceback, types, warnings

import serial

from conftest import FakeLink, _WatchedEvent
from support.replies import put_newest
from support.simchain import SimChain, listed
import zelvokit
from zelvokit import exceptions
from zelvokit.devicecore import Instrument
from zelvokit.linkhub import LinkHub

class OneLine(logging.Formatter):
    """A log record on one line, its error as class and message: formatting a traceback needs
    an import from 3.13 on (linecache's), which teardown refuses."""

    def formatException(self, exc_info):
        return "  " + type(exc_info[1]).__name__ + ": " + str(exc_info[1])


# The package's log lines go to stderr, which a failing row shows.
logging.basicConfig()
logging.getLogger().handlers[0].setFormatter(OneLine(logging.BASIC_FORMAT))


class LoggedErrors(logging.Handler):
    """Names the class of each error the package logs with its traceback."""

    def __init__(self):
        super().__init__()
        self.names = []

    def emit(self, record):
        if record.exc_info and record.exc_info[1] is not None:
            self.names.append(type(record.exc_info[1]).__name__)


logged = LoggedErrors()
logging.getLogger("zelvokit").addHandler(logged)


def imports_fail_as_at_teardown():
    """From here on every import fails as it does while the interpreter shuts down: no module
    is left in sys.modules and there is no finder to load one. A module nothing else refers to
    goes away with its entry, as it does at teardown."""
    sys.meta_path = None
    sys.modules.clear()
    try:
        __import__("queue")
    except ImportError:
        return
    raise AssertionError("imports still work: the rows would test nothing")


def report(operation, value=False):
    """Disable imports, run operation() and print its outcome: the class name of what it raised,
    else its result's class name (its text with value=True); then the classes of the errors the
    package logged with a traceback, if any."""
    imports_fail_as_at_teardown()
    try:
        result = operation()
    except BaseException as e:
        try:
            traceback.print_exc()
        except BaseException:
            pass  # the outcome matters more than its traceback
        outcome = type(e).__name__
    else:
        outcome = str(result) if value else type(result).__name__
    if logged.names:
        outcome += " logged " + " ".join(logged.names)
    print("outcome:", outcome, flush=True)


# ---- Instruments on a fake link (conftest's FakeLink), as the drivers' own tests drive them.

link = FakeLink()
group = types.SimpleNamespace(linkhub=link, inst=[])


def attach(inst, name="P1"):
    inst.name = name
    inst.my_group = group
    group.inst.append(inst)
    return inst


class Firmware(queue.Queue):
    """The link's outgoing queue with the instrument behind it: each command put on it is
    answered at once, from the replies scripted for it, straight into the instrument's flag
    queues. A wait for an answered command finds its reply at its first look, so only the rows
    about silence run a wait into its timed-out passes."""

    def __init__(self, inst, replies):
        super().__init__()
        self.inst = inst
        self.replies = list(replies)

    def put(self, item, block=True, timeout=None):
        super().put(item, block, timeout)
        for flag, line in (self.replies.pop(0) if self.replies else ()):
            put_newest(getattr(self.inst, flag), line)


def answering(inst, *replies):
    """inst's link answers its next commands in turn: one tuple of (flag, line) per command,
    () for silence; commands after the last are not answered."""
    inst.my_group.linkhub.zelvo_write_queue = Firmware(inst, replies)
    return inst


OK = ("flag_OK", "OK")
DONE = ("flag_DONE", "DONE")


def bad(code):
    return ("flag_OK", "BAD " + code)


def position(line):
    return ("flag_POSITION", line)


def data(line):
    return ("flag_OTHER", line)


# ---- Chains on a pseudo-terminal (support.simchain), reached through real links.

def chain_responder(address, command):
    """Instrument 1 answers the identity query with its type code (1) and acknowledges
    everything else; instrument 2 never answers."""
    if address != 1:
        return None
    return [f"I{address} 1" if command == "M116" else f"I{address} OK"]


def running(hub):
    """hub once its workers have made their first passes, so that what follows finds them
    running warm. Each pass of either worker looks at the stop event once; the event put in its
    place here counts the looks."""
    hub.thread_stop_event = passes = _WatchedEvent()
    if not passes.wait_looked_at(20, 30):
        raise AssertionError("the link's workers never made a pass")
    return hub


def linked_chain(start=True):
    """A chain of two instruments, its port open, and a group of two bare Instruments whose
    link runs (start=False: the link is not made yet)."""
    chain = SimChain([1, 1], responder=chain_responder)
    port = serial.Serial(chain.port, 115200, timeout=0.1, write_timeout=1.0)
    chained = types.SimpleNamespace(inst=[], linkhub=None)
    for n in range(2):
        inst = Instrument()
        inst.name = f"P{n + 1}"
        inst.instrument_number = n
        inst.my_group = chained
        chained.inst.append(inst)
    if start:
        chained.linkhub = running(LinkHub(port, chained))
    return chain, port, chained


def connected_chain(add=True):
    """connect() finds a chain of one pump; a group of that pump is attached to it (add=False:
    the group is built but not attached)."""
    chain = SimChain([1], responder=chain_responder)
    listed(chain.port)
    iface = zelvokit.connect(port=chain.port, settle_delay=0, announce_timeout=0.5)
    bank = zelvokit.UnitBank([1])
    if add:
        iface.add_group(bank)
        running(bank.linkhub)
    return chain, iface, bank


class SilentPort:
    """A serial port (in place of serial.Serial) that opens and takes writes but never has a
    byte to read."""

    is_open = True

    def __init__(self, *args, **kwargs):
        pass

    def reset_input_buffer(self):
        pass

    def reset_output_buffer(self):
        pass

    def write(self, data):
        return len(data)

    def inWaiting(self):
        return 0

    def read(self, size=1):
        return b""

    def close(self):
        self.is_open = False

'''

# name -> (script body, the outcome it must print). The body ends with report(...); what comes
# before builds what the operation needs and must not run the operation itself.
CASES = {
    # ---- zelvokit.devicecore: the waits, refusals and queries every driver goes through.
    "devicecore: acknowledged": ("""
        inst = attach(Instrument())
        inst.flag_OK.put("OK")
        report(inst._require_ok)
    """, "NoneType"),
    "devicecore: no acknowledgement in time": ("""
        inst = attach(Instrument())
        inst.OK_TIMEOUT = 0.05
        report(inst._require_ok)
    """, "ZelvoTimeoutError"),
    "devicecore: refusal": ("""
        inst = attach(Instrument())
        inst.flag_OK.put("BAD 0x101")
        report(inst._require_ok)
    """, "ZelvoCommandRejectedError"),
    "devicecore: leadership refusal": ("""
        inst = attach(Instrument())
        inst.flag_OK.put("BAD 0x10c")
        report(inst._require_ok)
    """, "ZelvoConnectionError"),
    "devicecore: refusal for want of a home": ("""
        inst = attach(Instrument())
        inst._HOME_REQUIRED_CODE = "0x210"
        inst.flag_OK.put("BAD 0x210")
        report(inst._require_ok_or_home_required)
    """, "ZelvoPositionUnknownError"),
    "devicecore: link lost during an acknowledgement wait": ("""
        inst = attach(Instrument())
        link.die()
        report(inst._require_ok)
    """, "ZelvoConnectionError"),
    "devicecore: hardware fault during a wait": ("""
        inst = attach(Instrument())
        inst.flag_NOTOK.put("M102 NOTOK")
        report(inst._require_ok)
    """, "ZelvoHardwareError"),
    "devicecore: completion": ("""
        inst = attach(Instrument())
        inst.flag_DONE.put("DONE")
        report(inst._wait_for_done)
    """, "NoneType"),
    "devicecore: no completion in time": ("""
        inst = attach(Instrument())
        report(lambda: inst._wait_for_done(0.05))
    """, "ZelvoTimeoutError"),
    "devicecore: refusal while running": ("""
        inst = attach(Instrument())
        inst.flag_OK.put("BAD 0x2A1")
        report(lambda: inst._wait_for_done(30.0))
    """, "ZelvoCommandRejectedError"),
    "devicecore: link lost during a completion wait": ("""
        inst = attach(Instrument())
        link.die()
        report(lambda: inst._wait_for_done(30.0))
    """, "ZelvoConnectionError"),
    "devicecore: position": ("""
        inst = attach(Instrument())
        inst.flag_POSITION.put("POS X1 $$$")
        report(inst._wait_for_position)
    """, "str"),
    "devicecore: no position in time": ("""
        inst = attach(Instrument())
        report(lambda: inst._wait_for_position(0.05))
    """, "ZelvoTimeoutError"),
    "devicecore: identity": ("""
        inst = answering(attach(Instrument()), (data("1"),))
        report(inst.identify)
    """, "int"),
    "devicecore: identity beyond ASCII": ("""
        inst = answering(attach(Instrument()), (data("\\u0663"),))
        report(inst.identify)
    """, "int"),
    "devicecore: identity without a number": ("""
        inst = answering(attach(Instrument()), (data("none"),))
        report(inst.identify)
    """, "ZelvoValueError"),
    "devicecore: silent identity query": ("""
        inst = attach(Instrument())
        report(lambda: inst.identify(timeout=0.05))
    """, "ZelvoTimeoutError"),
    "devicecore: leader probe of a silent instrument": ("""
        inst = attach(Instrument())
        report(lambda: inst.is_leader(timeout=0.05), value=True)
    """, "False"),
    "devicecore: pending fault": ("""
        inst = attach(Instrument())
        inst.flag_NOTOK.put("NOTOK")
        report(lambda: inst.has_fault, value=True)
    """, "True"),
    "devicecore: command queued": ("""
        inst = attach(Instrument())
        report(lambda: inst.send_command("G4 X"))
    """, "NoneType"),
    "devicecore: command with a pending fault": ("""
        inst = attach(Instrument())
        inst.flag_NOTOK.put("NOTOK")
        report(lambda: inst.send_command("G4 X"))
    """, "ZelvoHardwareError"),
    "devicecore: instrument made during teardown": ("""
        report(Instrument)
    """, "Instrument"),

    # ---- zelvokit.instruments.rollerdrive: the peristaltic pumps.
    "rollerdrive: run": ("""
        from zelvokit.instruments.rollerdrive import ZelvoPeriS
        pump = answering(ZelvoPeriS(0, group), (OK,), (OK,), (OK,))
        report(lambda: pump.run(5.0, 1.0))
    """, "NoneType"),
    "rollerdrive: run waited to its end": ("""
        from zelvokit.instruments.rollerdrive import ZelvoPeriS
        pump = answering(ZelvoPeriS(0, group), (OK,), (OK,), (OK, DONE))
        report(lambda: pump.run(5.0, 1.0, wait=True))
    """, "NoneType"),
    "rollerdrive: refused run": ("""
        from zelvokit.instruments.rollerdrive import ZelvoPeriS
        pump = answering(ZelvoPeriS(0, group), (bad("0x2A1"),))
        report(lambda: pump.run(5.0, 1.0))
    """, "ZelvoCommandRejectedError"),
    "rollerdrive: run without a flow": ("""
        from zelvokit.instruments.rollerdrive import ZelvoPeriS
        pump = ZelvoPeriS(0, group)
        report(lambda: pump.run(0, 1.0))
    """, "ZelvoValueError"),
    "rollerdrive: abort": ("""
        from zelvokit.instruments.rollerdrive import ZelvoPeriS
        pump = answering(ZelvoPeriS(0, group), (OK,))
        report(pump.abort)
    """, "NoneType"),
    "rollerdrive: abort on firmware without stop-and-retire": ("""
        from zelvokit.instruments.rollerdrive import ZelvoPeriS
        pump = answering(ZelvoPeriS(0, group), (bad("0x101"),), (OK,), (OK,))
        report(pump.abort)
    """, "NoneType"),
    "rollerdrive: roller count that is no number": ("""
        from zelvokit.instruments.rollerdrive import ZelvoPeriS
        pump = ZelvoPeriS(0, group)
        report(lambda: pump.set_rollers("six"))
    """, "ZelvoValueError"),
    "rollerdrive: model made during teardown": ("""
        from zelvokit.instruments.rollerdrive import ZelvoPeriT3Roller
        report(lambda: ZelvoPeriT3Roller(0, group))
    """, "ZelvoPeriT3Roller"),

    # ---- zelvokit.instruments.plungerdrive: the syringe pump.
    "plungerdrive: abort": ("""
        from zelvokit.instruments.plungerdrive import ZelvoPlungerdrive
        pump = answering(ZelvoPlungerdrive(0, 1000.0, group), (OK,))
        report(pump.abort)
    """, "NoneType"),
    "plungerdrive: refused abort": ("""
        from zelvokit.instruments.plungerdrive import ZelvoPlungerdrive
        pump = answering(ZelvoPlungerdrive(0, 1000.0, group), (bad("0x2A1"),))
        report(pump.abort)
    """, "ZelvoCommandRejectedError"),
    "plungerdrive: home": ("""
        from zelvokit.instruments.plungerdrive import ZelvoPlungerdrive
        pump = answering(ZelvoPlungerdrive(0, 1000.0, group), (OK, DONE))
        report(pump.home, value=True)
    """, "True"),
    "plungerdrive: move beyond the stroke": ("""
        from zelvokit.instruments.plungerdrive import ZelvoPlungerdrive
        pump = ZelvoPlungerdrive(0, 1000.0, group)
        report(lambda: pump.run(1000.0, 2000.0))
    """, "ZelvoValueError"),
    "plungerdrive: dispense from an unknown position": ("""
        from zelvokit.instruments.plungerdrive import ZelvoPlungerdrive
        pump = ZelvoPlungerdrive(0, 1000.0, group)
        pump._previous_volume = None
        report(lambda: pump.dispense(100.0, 10.0))
    """, "ZelvoPositionUnknownError"),
    "plungerdrive: live position beyond ASCII": ("""
        from zelvokit.instruments.plungerdrive import ZelvoPlungerdrive
        pump = answering(ZelvoPlungerdrive(0, 1000.0, group),
                         (position("POS X\\u0663.\\u0665 $$$"),))
        report(pump.check_position_ul, value=True)
    """, "3.5"),
    "plungerdrive: silent position query": ("""
        from zelvokit.instruments.plungerdrive import ZelvoPlungerdrive
        pump = ZelvoPlungerdrive(0, 1000.0, group)
        report(lambda: pump.check_position_ul(timeout=0.05))
    """, "NoneType"),
    "plungerdrive: pump made during teardown": ("""
        from zelvokit.instruments.plungerdrive import ZelvoPlungerdrive
        report(lambda: ZelvoPlungerdrive(0, 5000.0, group))
    """, "ZelvoPlungerdrive"),

    # ---- zelvokit.instruments.portwheel: the rotary selector valves.
    "portwheel: port selected": ("""
        from zelvokit.instruments.portwheel import ZelvoPortwheel032
        valve = answering(ZelvoPortwheel032(0, group), (OK, DONE))
        report(lambda: valve.select_port(3))
    """, "NoneType"),
    "portwheel: port out of range": ("""
        from zelvokit.instruments.portwheel import ZelvoPortwheel032
        valve = ZelvoPortwheel032(0, group)
        report(lambda: valve.select_port(13))
    """, "ZelvoValueError"),
    "portwheel: move before a home": ("""
        from zelvokit.instruments.portwheel import ZelvoPortwheel032
        valve = answering(ZelvoPortwheel032(0, group), (bad("0x210"),))
        report(lambda: valve.select_port(3))
    """, "ZelvoPositionUnknownError"),
    "portwheel: position": ("""
        from zelvokit.instruments.portwheel import ZelvoPortwheel032
        valve = answering(ZelvoPortwheel032(0, group), (position("POS X0.5 $$$"),))
        report(valve.check_position, value=True)
    """, "7"),
    "portwheel: position beyond ASCII": ("""
        from zelvokit.instruments.portwheel import ZelvoPortwheel032
        valve = answering(ZelvoPortwheel032(0, group), (position("POS X\\u0660.\\u0665 $$$"),))
        report(valve.check_position, value=True)
    """, "7"),
    # The interpreter's own error, which the same arithmetic on its numbers gives (the valve's
    # own tests expect it too).
    "portwheel: position beyond the float range": ("""
        from zelvokit.instruments.portwheel import ZelvoPortwheel032
        valve = answering(ZelvoPortwheel032(0, group), (position("POS X" + "9" * 400 + " $$$"),))
        report(valve.check_position)
    """, "OverflowError"),
    "portwheel: position of another axis": ("""
        from zelvokit.instruments.portwheel import ZelvoPortwheel032
        valve = answering(ZelvoPortwheel032(0, group), (position("POS Y0.5 $$$"),))
        report(valve.check_position)
    """, "ZelvoValueError"),
    "portwheel: valve made during teardown": ("""
        from zelvokit.instruments.portwheel import ZelvoPortwheel096
        report(lambda: ZelvoPortwheel096(0, group))
    """, "ZelvoPortwheel096"),

    # ---- zelvokit.instruments.coilgate: the solenoid valve arrays.
    "coilgate: valves turned on": ("""
        from zelvokit.instruments.coilgate import ZelvoSolVal
        array = answering(ZelvoSolVal(0, group), (OK,), (OK,))
        report(lambda: array.turn_on_valves({1, 3}))
    """, "NoneType"),
    "coilgate: valve out of range": ("""
        from zelvokit.instruments.coilgate import ZelvoSolVal
        array = ZelvoSolVal(0, group)
        report(lambda: array.turn_on_valves({9}))
    """, "ZelvoValueError"),
    "coilgate: unanswered initialisation": ("""
        from zelvokit.instruments.coilgate import ZelvoSolVal
        array = ZelvoSolVal(0, group)
        array.OK_TIMEOUT = 0.05
        report(array.initialize)
    """, "ZelvoTimeoutError"),
    "coilgate: refused reset": ("""
        from zelvokit.instruments.coilgate import ZelvoSolVal
        array = answering(ZelvoSolVal(0, group), (bad("0x101"),))
        report(array.reset)
    """, "ZelvoTimeoutError"),
    "coilgate: array made during teardown": ("""
        from zelvokit.instruments.coilgate import ZelvoSolValXL
        report(lambda: ZelvoSolValXL(0, group))
    """, "ZelvoSolValXL"),

    # ---- zelvokit.instruments.liftrail: the vertical stage, whose moves may warn.
    "liftrail: move": ("""
        from zelvokit.instruments.liftrail import ZelvoLiftrail
        stage = answering(ZelvoLiftrail(0, group), (OK,))
        report(lambda: stage.run(10.0))
    """, "NoneType"),
    # The warning goes to stderr and the move is made.
    "liftrail: move at a speed the firmware ignores": ("""
        from zelvokit.instruments.liftrail import ZelvoLiftrail
        stage = answering(ZelvoLiftrail(0, group), (OK,))
        report(lambda: stage.run(10.0, speed=5.0))
    """, "NoneType"),
    "liftrail: target above the travel": ("""
        from zelvokit.instruments.liftrail import ZelvoLiftrail
        stage = answering(ZelvoLiftrail(0, group), (OK,))
        report(lambda: stage.run(50.0))
    """, "NoneType"),
    "liftrail: speed warning the caller turns into an error": ("""
        from zelvokit.instruments.liftrail import ZelvoLiftrail
        warnings.simplefilter("error")
        stage = answering(ZelvoLiftrail(0, group), (OK,))
        report(lambda: stage.run(10.0, speed=5.0))
    """, "UserWarning"),
    "liftrail: NaN target": ("""
        from zelvokit.instruments.liftrail import ZelvoLiftrail
        stage = ZelvoLiftrail(0, group)
        report(lambda: stage.run(math.nan))
    """, "ZelvoValueError"),
    "liftrail: position in mm beyond ASCII": ("""
        from zelvokit.instruments.liftrail import ZelvoLiftrail
        stage = answering(ZelvoLiftrail(0, group),
                          (position("POS: \\u0665\\u0661\\u0662\\u0660\\u0660\\u0660 X12.7 $$$"),))
        report(stage.check_position_mm, value=True)
    """, "12.7"),
    "liftrail: stage made during teardown": ("""
        from zelvokit.instruments.liftrail import ZelvoLiftrail
        report(lambda: ZelvoLiftrail(0, group))
    """, "ZelvoLiftrail"),

    # ---- zelvokit.instruments.gantry: the XY stage.
    "gantry: move": ("""
        from zelvokit.instruments.gantry import ZelvoGantry
        gantry = answering(ZelvoGantry(0, group), (OK,))
        report(lambda: gantry.run(10.0, 20.0))
    """, "NoneType"),
    "gantry: home": ("""
        from zelvokit.instruments.gantry import ZelvoGantry
        gantry = answering(ZelvoGantry(0, group), (OK, DONE))
        report(gantry.home, value=True)
    """, "True"),
    "gantry: NaN target": ("""
        from zelvokit.instruments.gantry import ZelvoGantry
        gantry = ZelvoGantry(0, group)
        report(lambda: gantry.run(math.nan, 0.0))
    """, "ZelvoValueError"),
    "gantry: resume before a home": ("""
        from zelvokit.instruments.gantry import ZelvoGantry
        gantry = answering(ZelvoGantry(0, group), (bad("0x210"),))
        report(gantry.resume)
    """, "ZelvoPositionUnknownError"),
    "gantry: silent position query": ("""
        from zelvokit.instruments.gantry import ZelvoGantry
        gantry = ZelvoGantry(0, group)
        gantry.DONE_TIMEOUT = 0.05
        report(gantry.check_position)
    """, "ZelvoTimeoutError"),
    "gantry: gantry made during teardown": ("""
        from zelvokit.instruments.gantry import ZelvoGantry
        report(lambda: ZelvoGantry(0, group))
    """, "ZelvoGantry"),

    # ---- zelvokit.instruments.gasreg: the mass-flow board and its own reply wait.
    "gasreg: device name": ("""
        from zelvokit.instruments.gasreg import ZelvoGasreg
        board = answering(ZelvoGasreg(0, group), (data("ZELVO MFC\\r"),))
        report(board.device_name, value=True)
    """, "ZELVO MFC"),
    "gasreg: status": ("""
        from zelvokit.instruments.gasreg import ZelvoGasreg
        board = answering(ZelvoGasreg(0, group), (("flag_OK", "STATUS: 0x0 OK"),))
        report(board.status, value=True)
    """, "STATUS: 0x0 OK"),
    "gasreg: status code beyond ASCII": ("""
        from zelvokit.instruments.gasreg import ZelvoGasreg
        board = answering(ZelvoGasreg(0, group), (("flag_OK", "STATUS: 0x2A OK \\u00b5"),))
        report(board.status_code, value=True)
    """, "42"),
    "gasreg: firmware code beyond ASCII": ("""
        from zelvokit.instruments.gasreg import ZelvoGasreg
        board = answering(ZelvoGasreg(0, group), (data("FW code: \\u0667\\u0668\\u0665"),))
        report(board.firmware_code, value=True)
    """, "785"),
    "gasreg: reading beyond ASCII": ("""
        from zelvokit.instruments.gasreg import ZelvoGasreg
        board = answering(ZelvoGasreg(0, group),
                          (data("C1 X: \\u0662\\u0665\\u0660 Y: 1 Z: 0 W: \\u00b5"),))
        report(board.read_flow, value=True)
    """, "0.25"),
    "gasreg: serial number beyond ASCII": ("""
        from zelvokit.instruments.gasreg import ZelvoGasreg
        board = answering(ZelvoGasreg(0, group), (data("SERIAL: \\u00b5123"),))
        report(board.serial_number)
    """, "str"),
    "gasreg: gas read beyond ASCII": ("""
        from zelvokit.instruments.gasreg import ZelvoGasreg
        board = answering(ZelvoGasreg(0, group), (data("C1 G: \\u0663"),))
        report(board.read_gas, value=True)
    """, "N2"),
    "gasreg: gas number out of range": ("""
        from zelvokit.instruments.gasreg import ZelvoGasreg
        board = ZelvoGasreg(0, group)
        report(lambda: board.set_gas(1, 99))
    """, "ZelvoValueError"),
    "gasreg: refused gas selection": ("""
        from zelvokit.instruments.gasreg import ZelvoGasreg
        board = answering(ZelvoGasreg(0, group), (bad("0x402"),))
        report(lambda: board.set_gas(1, "N2"))
    """, "ZelvoCommandRejectedError"),
    "gasreg: leadership refusal": ("""
        from zelvokit.instruments.gasreg import ZelvoGasreg
        board = answering(ZelvoGasreg(0, group), (data("BAD 0x10C"),))
        report(board.device_name)
    """, "ZelvoConnectionError"),
    "gasreg: silent board": ("""
        from zelvokit.instruments.gasreg import ZelvoGasreg
        board = ZelvoGasreg(0, group)
        board.REPLY_TIMEOUT = 0.05
        report(board.device_name)
    """, "ZelvoTimeoutError"),
    "gasreg: link lost": ("""
        from zelvokit.instruments.gasreg import ZelvoGasreg
        board = ZelvoGasreg(0, group)
        link.die()
        report(board.device_name)
    """, "ZelvoConnectionError"),
    "gasreg: gas shut off with one channel silent": ("""
        from zelvokit.instruments.gasreg import ZelvoGasreg
        board = answering(ZelvoGasreg(0, group), (OK,), ())
        board.OK_TIMEOUT = 0.05
        report(board.stop)
    """, "ZelvoTimeoutError"),
    "gasreg: board made during teardown": ("""
        from zelvokit.instruments.gasreg import ZelvoGasreg
        report(lambda: ZelvoGasreg(0, group))
    """, "ZelvoGasreg"),

    # ---- zelvokit.instruments.probebook and .process: lookups, nothing sent.
    "probebook: lookup": ("""
        from zelvokit.instruments.probebook import Probebook
        book = Probebook()
        report(lambda: book.get_sensor_name("242428-1313"), value=True)
    """, "pH"),
    "probebook: identity that is no text": ("""
        from zelvokit.instruments.probebook import Probebook
        book = Probebook()
        report(lambda: book.lookup(5))
    """, "TypeError"),
    "process: probe lookup": ("""
        from zelvokit.instruments.process import ZelvoProcess
        board = ZelvoProcess(0, group)
        report(lambda: board.get_sensor_name("243060"), value=True)
    """, "ORP"),
    "process: stop": ("""
        from zelvokit.instruments.process import ZelvoProcess
        board = ZelvoProcess(0, group)
        report(board.stop)
    """, "NoneType"),
    "process: board made during teardown": ("""
        from zelvokit.instruments.process import ZelvoProcess
        report(lambda: ZelvoProcess(0, group))
    """, "ZelvoProcess"),

    # ---- zelvokit.unitbank: the group-wide stop, which logs each failed stop and goes on.
    # Groups are built before imports fail: a build imports the driver modules by design.
    "unitbank: stop with a driver whose stop fails": ("""
        class FailingStop:
            name = "S1"
            def stop(self):
                raise exceptions.ZelvoTimeoutError("S1: no reply to command within 3.0s.")

        bank = zelvokit.UnitBank([])
        bank.inst.append(FailingStop())
        report(bank.stop_all)
    """, "NoneType logged ZelvoTimeoutError"),
    "unitbank: stop of a silent pump": ("""
        bank = zelvokit.UnitBank([1])
        bank.linkhub = link
        bank.inst[0].OK_TIMEOUT = 0.05
        report(bank.stop_all)
    """, "NoneType logged ZelvoTimeoutError"),
    # The pending fault is raised (and logged) instead of the stop; the stop is then sent again.
    "unitbank: stop of a pump with a pending fault": ("""
        bank = zelvokit.UnitBank([1])
        bank.linkhub = link
        pump = answering(bank.inst[0], (OK,))
        pump.flag_NOTOK.put("NOTOK")
        report(bank.stop_all)
    """, "NoneType logged ZelvoHardwareError"),

    # ---- zelvokit.linkhub: a running link to a chain on a pseudo-terminal.
    "linkhub: query through the link": ("""
        chain, port, chained = linked_chain()
        first = chained.inst[0]
        report(first.identify, value=True)
    """, "1"),
    "linkhub: silent instrument": ("""
        chain, port, chained = linked_chain()
        second = chained.inst[1]
        report(lambda: second.identify(timeout=0.3))
    """, "ZelvoTimeoutError"),
    # The link logs the loss itself (an error line on stderr); the waiting caller gets the
    # connection error as soon as the link has stopped, and the link holds the port's own error.
    "linkhub: port lost": ("""
        chain, port, chained = linked_chain()
        first, hub = chained.inst[0], chained.linkhub

        def unplugged():
            chain.vanish()
            try:
                first.identify(timeout=15.0)
            except exceptions.ZelvoConnectionError:
                if not hub.thread_stop_event.wait(15.0):
                    return "the link never stopped"
                if isinstance(hub.thread_error, OSError):
                    return "lost with the port's error"
                return "lost with " + type(hub.thread_error).__name__
            return "no error"

        report(unplugged, value=True)
    """, "lost with the port's error"),
    # Too long a line is dropped with a warning, and the link goes on.
    "linkhub: overlong reply line": ("""
        chain, port, chained = linked_chain()
        first = chained.inst[0]

        def after_garbage():
            chain.send(b"x" * (64 * 1024 + 1) + b"\\n")
            return first.identify(timeout=10.0)

        report(after_garbage, value=True)
    """, "1"),
    "linkhub: alive": ("""
        chain, port, chained = linked_chain()
        report(chained.linkhub.is_alive, value=True)
    """, "True"),
    "linkhub: stopped": ("""
        chain, port, chained = linked_chain()
        hub = chained.linkhub

        def stopped():
            hub.stop()
            return hub.is_alive()

        report(stopped, value=True)
    """, "False"),
    "linkhub: link started during teardown": ("""
        chain, port, chained = linked_chain(start=False)

        def started():
            chained.linkhub = LinkHub(port, chained)
            return chained.inst[0].identify(timeout=10.0)

        report(started, value=True)
    """, "1"),

    # ---- zelvokit.discovery: the interface, connected to a chain before imports fail.
    "discovery: every instrument stopped": ("""
        chain, iface, bank = connected_chain()
        report(iface.stop_all)
    """, "NoneType"),
    "discovery: closed": ("""
        chain, iface, bank = connected_chain()

        def closed():
            iface.close()
            return bank.linkhub.is_alive()

        report(closed, value=True)
    """, "False"),
    # The block's error goes on unchanged, once every instrument has been stopped.
    "discovery: safe session ended by an error": ("""
        chain, iface, bank = connected_chain()

        def failing_session():
            with iface.safe_session():
                raise exceptions.ZelvoValueError("the protocol failed")

        report(failing_session)
    """, "ZelvoValueError"),
    "discovery: group added during teardown": ("""
        chain, iface, bank = connected_chain(add=False)

        def added():
            iface.add_group(bank)
            return bank.inst[0].identify(timeout=10.0)

        report(added, value=True)
    """, "1"),
    # pyserial's own code runs here as well; it imports nothing when it opens a port.
    "discovery: connect during teardown": ("""
        chain = SimChain([1], responder=chain_responder)
        listed(chain.port)
        report(lambda: zelvokit.connect(port=chain.port, settle_delay=0,
                                        announce_timeout=0.5).instruments_list, value=True)
    """, "[[1]]"),
    # The chain refuses the roll call as a follower would: the port is dropped with a warning.
    "discovery: connect to a chain cabled at a follower": ("""
        chain = SimChain([1], rollcall_items=["I1 BAD 0x10C", "DONE"])
        listed(chain.port)
        report(lambda: zelvokit.connect(port=chain.port, settle_delay=0, announce_timeout=0.2))
    """, "ZelvoConnectionError"),
    # The scans below list their ports through a replaced comports() and open them through a
    # port class of the script's own: no code of pyserial runs during teardown.
    "discovery: connect with no port listed": ("""
        listed()
        report(lambda: zelvokit.connect(settle_delay=0))
    """, "ZelvoConnectionError"),
    "discovery: connect to a port that is not listed": ("""
        listed("/dev/zelvo-listed")
        report(lambda: zelvokit.connect(port="/dev/zelvo-absent", settle_delay=0))
    """, "ZelvoConnectionError"),
    "discovery: scan of a silent port": ("""
        serial.Serial = SilentPort
        listed("/dev/zelvo-silent")
        report(lambda: zelvokit.connect(settle_delay=0, announce_timeout=0.2, probe_timeout=0.2))
    """, "ZelvoConnectionError"),
    "discovery: pooled scan of silent ports": ("""
        serial.Serial = SilentPort
        listed("/dev/zelvo-silent-1", "/dev/zelvo-silent-2")
        report(lambda: zelvokit.connect(settle_delay=0, announce_timeout=0.2, probe_timeout=0.2))
    """, "ZelvoConnectionError"),
}


def script(body):
    tests = os.path.dirname(os.path.abspath(__file__))
    return f"import sys\nsys.path.insert(0, {tests!r})\n" + PREAMBLE + textwrap.dedent(body)


@pytest.fixture(scope="module")
def outcomes(request):
    """The selected rows' scripts, started side by side; name -> future."""
    names = fresh.selected(request, "name")
    with fresh.started({name: script(CASES[name][0]) for name in names}, TIME_BOUND) as futures:
        yield futures


@pytest.mark.parametrize("name", list(CASES))
def test_call_during_teardown_ends_as_documented(outcomes, name):
    status, out, err = outcomes[name].result()
    reported = [line[len("outcome: "):] for line in out.splitlines()
                if line.startswith("outcome: ")]
    assert (reported, status) == ([CASES[name][1]], 0), err
