"""An import of the package cut short by Ctrl-C, then the import again.

A KeyboardInterrupt may land anywhere in `import zelvokit`: in Python code of the package or of
the modules it imports, or inside the initialisation of one of its extension modules, where each
import the module makes goes through the interpreter's import. It must come out of the import
as itself, and the program that catches it (a notebook, an interactive session, a retry loop)
must be able to import the package again and use all of it, as it can with a pure-Python
package. A failed initialisation leaves state behind that a Python module's failed import does
not: pybind11 keeps the classes the attempt registered, and a second attempt that finds them
fails with "type ... is already registered!".

Each case runs in a fresh interpreter. Its first attempt is interrupted in one of two ways:
- at the Nth call of the interpreter's import made while the package imports (from any thread),
  for every N up to the number of calls an uninterrupted import makes, which a control run counts
  first; the same sweep over the driver modules, which `import zelvokit` leaves for first use;
- by a SIGALRM handler raising KeyboardInterrupt after a delay spread over the time the import
  takes (the interrupt then lands wherever the interpreter next checks for signals, possibly
  after the import has completed).
The retry then imports every module of the package, builds a group of one driver of every
family, connects it to a simulated chain on a pseudo-terminal and asks each instrument who it is.
"""
import os
import textwrap

import pytest

from support import fresh

TIME_BOUND = 60  # seconds a script may take on a loaded machine; each needs about one

# The chain of the retry: one type code of every driver family, and the module of its driver.
CHAIN = [
    (1, "zelvokit.instruments.rollerdrive"),
    (2, "zelvokit.instruments.portwheel"),
    (3, "zelvokit.instruments.coilgate"),
    (4, "zelvokit.instruments.plungerdrive"),
    (8, "zelvokit.instruments.gantry"),
    (9, "zelvokit.instruments.liftrail"),
    (13, "zelvokit.instruments.process"),
    (14, "zelvokit.instruments.gasreg"),
]
DRIVER_MODULES = ["zelvokit.instruments." + name for name in (
    "rollerdrive", "plungerdrive", "portwheel", "coilgate", "liftrail", "gantry", "gasreg",
    "probebook", "process")]
MODULES = ["zelvokit", "zelvokit.devicecore", "zelvokit.linkhub", "zelvokit.unitbank",
           "zelvokit.discovery", "zelvokit.exceptions"] + DRIVER_MODULES

# What a first attempt imports, by the name of its sweep, and what the script has imported before.
FIRST_ATTEMPTS = {
    "the package": ("", "import zelvokit\nimport zelvokit.instruments"),
    "the driver modules": ("import zelvokit",
                           "".join(f"import {name}\n" for name in DRIVER_MODULES)),
}

# Delays (seconds) of the signal sweep, evenly spread from 0.5 to 40 ms: the import takes some
# tens of milliseconds, longer on a loaded machine.
DELAYS = [round(0.0005 + i * (0.040 - 0.0005) / 59, 6) for i in range(60)]

# Imports only what Python has loaded at startup already, so that the first attempt imports all
# that a program's first `import zelvokit` does.
PREAMBLE = r'''
import _thread, builtins, sys
sys.path.insert(0, {tests!r})

# The KeyboardInterrupt each interrupt raised, in order.
raised = []

def first_attempt():
{attempt}

def ended(error):
    """How the first attempt ended, in a word: the interrupt came out as itself, or something
    else did (shown in full on stderr), or nothing."""
    if error is None:
        return "completed"
    if raised and error is raised[0]:
        return "interrupted"
    import traceback
    traceback.print_exception(type(error), error, error.__traceback__)
    return "escaped: " + type(error).__name__
'''

# Counts every call of the interpreter's import, from any thread, while the first attempt runs;
# the Nth raises KeyboardInterrupt, as a Ctrl-C landing at that point does. N = 0 interrupts
# nothing and prints the count.
AT_IMPORT_CALL = r'''
N = {n}
real_import = builtins.__import__
calls = 0
counting = _thread.allocate_lock()

def interrupting_import(*args, **kwargs):
    global calls
    with counting:
        calls += 1
        nth = calls == N
    if nth:
        raised.append(KeyboardInterrupt("Ctrl-C at import call %d" % N))
        raise raised[-1]
    return real_import(*args, **kwargs)

builtins.__import__ = interrupting_import
try:
    first_attempt()
except BaseException as e:
    error = e
else:
    error = None
finally:
    builtins.__import__ = real_import
print("first attempt:", ended(error))
if N == 0:
    print("import calls:", calls)
'''

# A one-shot timer's SIGALRM raises KeyboardInterrupt in the main thread, once, while armed. A
# KeyboardInterrupt caught once both modules are in sys.modules landed after the import.
AFTER_DELAY = r'''
import signal
armed = True

def on_alarm(signum, frame):
    if armed:
        raised.append(KeyboardInterrupt("Ctrl-C after {delay} s"))
        raise raised[-1]

signal.signal(signal.SIGALRM, on_alarm)
try:
    signal.setitimer(signal.ITIMER_REAL, {delay})
    first_attempt()
    signal.setitimer(signal.ITIMER_REAL, 0)
    armed = False
except BaseException as e:
    error = e
else:
    error = None
signal.setitimer(signal.ITIMER_REAL, 0)
armed = False
outcome = ended(error)
if outcome == "interrupted" and "zelvokit" in sys.modules and "zelvokit.instruments" in sys.modules:
    outcome = "interrupted after the import"
print("first attempt:", outcome)
'''

# The import again, with the interpreter's own import and no timer: every module of the package,
# then a group of one driver of every family on a simulated chain, each instrument identified.
RETRY = r'''
import importlib
for name in {modules!r}:
    importlib.import_module(name)
from support.simchain import SimChain, identifying, listed
import zelvokit
from zelvokit.instruments.probebook import Probebook

CODES = {codes!r}
chain = SimChain(CODES, responder=identifying(CODES))
listed(chain.port)
# The chain sends no banner: a short wait for one only moves on to the roll call sooner.
iface = zelvokit.connect(port=chain.port, settle_delay=0, announce_timeout=0.05)
bank = zelvokit.UnitBank(CODES)
iface.add_group(bank)
for inst in bank.inst:
    print(type(inst).__module__, inst.identify(timeout=10.0))
print("probe:", Probebook().get_sensor_name("242428-1313"))
iface.close()
chain.close()
print("retry ok")
'''

RETRY_OUTPUT = "".join(f"{module} {code}\n" for code, module in CHAIN) + "probe: pH\nretry ok\n"


def script(sweep, interrupt):
    """A case's script: the first attempt of `sweep`, interrupted by `interrupt`, then the retry."""
    tests = os.path.dirname(os.path.abspath(__file__))
    before, attempt = FIRST_ATTEMPTS[sweep]
    return "\n".join([
        PREAMBLE.format(tests=tests, attempt=textwrap.indent(attempt, "    ")),
        before,
        interrupt,
        RETRY.format(modules=MODULES, codes=[code for code, _ in CHAIN]),
    ])


def at_import_call(sweep, n):
    return script(sweep, AT_IMPORT_CALL.format(n=n))


def after_delay(delay):
    return script("the package", AFTER_DELAY.format(delay=delay))


def indented(lines):
    return "".join("    " + line + "\n" for line in lines)


def failure(case, result):
    """A failed case in a few lines: its status, the last lines of its output, and each error its
    traceback reports (a chained cause comes first, so the last lines of stderr may not show it),
    or the last lines of stderr when there is none."""
    status, out, err = result
    errors = [line for line in err.splitlines() if line[:1].isalpha() and ": " in line
              and not line.startswith(("Traceback", "The above", "During handling"))]
    return (f"{case}: status {'timed out' if status is None else status}\n"
            f"  stdout:\n{indented(out.splitlines()[-3:])}"
            f"  stderr:\n{indented(errors or err.splitlines()[-6:])}")


def run_all(scripts):
    """{case: script} -> {case: (status, stdout, stderr)}, every script run in a fresh
    interpreter."""
    with fresh.started(scripts, TIME_BOUND) as futures:
        return {case: future.result() for case, future in futures.items()}


@pytest.mark.parametrize("sweep", list(FIRST_ATTEMPTS))
def test_import_interrupted_at_each_import_call_can_be_retried(sweep):
    control = fresh.run(at_import_call(sweep, 0), TIME_BOUND)
    status, out, err = control
    head, _, rest = out.partition("\n")
    calls, _, retried = rest.partition("\n")
    assert (status, head, retried) == (0, "first attempt: completed", RETRY_OUTPUT), \
        failure("uninterrupted", control)
    total = int(calls.removeprefix("import calls: "))
    assert total > 0, "the import went round the counting wrapper: the sweep would test nothing"

    expected = "first attempt: interrupted\n" + RETRY_OUTPUT
    results = run_all({n: at_import_call(sweep, n) for n in range(1, total + 1)})
    failed = [failure(f"import call {n} of {total}", result) for n, result in results.items()
              if result[:2] != (0, expected)]
    if failed:
        pytest.fail(f"{len(failed)} of {total} cases failed:\n" + "".join(failed),
                    pytrace=False)


def test_import_interrupted_by_a_signal_can_be_retried():
    results = run_all({delay: after_delay(delay) for delay in DELAYS})
    first_lines = {"first attempt: " + outcome for outcome in
                   ("interrupted", "interrupted after the import", "completed")}
    failed = []
    interrupted = 0
    for delay, result in results.items():
        status, out, err = result
        head, _, rest = out.partition("\n")
        if status != 0 or head not in first_lines or rest != RETRY_OUTPUT:
            failed.append(failure(f"interrupt after {delay * 1000:.2f} ms", result))
        interrupted += head == "first attempt: interrupted"
    if failed:
        pytest.fail(f"{len(failed)} of {len(DELAYS)} cases failed "
                    f"({interrupted} interrupted the import itself):\n" + "".join(failed),
                    pytrace=False)
    assert interrupted >= 3, (
        f"only {interrupted} of {len(DELAYS)} delays interrupted the import itself: the sweep "
        "hardly tests the interrupted import")
