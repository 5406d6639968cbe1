"""What a failed import of the package leaves behind, used afterwards.

An import cut short by Ctrl-C leaves objects of the failed attempt alive: the traceback that
reports the interrupt holds the attempt's classes (a notebook keeps the last traceback, a
debugger shows its frames), and a second Ctrl-C landing in the interpreter's own clean-up of the
failed import leaves the half-made module in sys.modules, where the next import finds it. The
package's compiled modules undo a failed initialisation so that it can be retried; what they
leave must still end in a Python outcome, as a pure-Python package's leftovers do: a working
object, or an exception that says which module's import did not complete. Never a crash.

A compiled module's file is also loaded once however many names import it, so a second copy
under another name (its folder on sys.path, then `import linkhub`) would share the first copy's
state. It is refused before it touches anything, and the first copy, a live link included, goes
on working.

Each case runs in a fresh interpreter. The first interrupt lands just after a class is bound in
its module, at the first event of the interpreter's audit hooks that follows (an import, a class
attribute set, a compile); the second, where a case has one, is raised by a trace function at the
line of the interpreter's import code that takes the failed module out of sys.modules.
"""
import os
import re
import textwrap

import pytest

from support import fresh

TIME_BOUND = 60  # seconds a script may take on a loaded machine; each needs about one

# The main class of every compiled module: (module, class). Probebook is a plain Python class.
CLASSES = [
    ("zelvokit.devicecore", "Instrument"),
    ("zelvokit.linkhub", "LinkHub"),
    ("zelvokit.discovery", "ZelvoInterface"),
    ("zelvokit.unitbank", "UnitBank"),
    ("zelvokit.instruments.rollerdrive", "ZelvoPeriS"),
    ("zelvokit.instruments.plungerdrive", "ZelvoPlungerdrive"),
    ("zelvokit.instruments.portwheel", "ZelvoPortwheel032"),
    ("zelvokit.instruments.coilgate", "ZelvoSolVal"),
    ("zelvokit.instruments.liftrail", "ZelvoLiftrail"),
    ("zelvokit.instruments.gantry", "ZelvoGantry"),
    ("zelvokit.instruments.gasreg", "ZelvoGasreg"),
    ("zelvokit.instruments.probebook", "Probebook"),
    ("zelvokit.instruments.process", "ZelvoProcess"),
]
MODULES = [module for module, _ in CLASSES]

# How the old class is used: the statement that makes an object of it.
WAYS = {
    "called": "old()",
    "__new__": "old.__new__(old)",
    "a subclass called": "type('Sub', (old,), {})()",
}
WHEN = ["before a retry", "after a retry"]

PREAMBLE = r'''
import importlib, sys
sys.path.insert(0, {tests!r})
MODULE, NAME = {module!r}, {name!r}
MODULES = {modules!r}

# An audit hook raises KeyboardInterrupt at the first audited event once NAME is bound in
# MODULE's namespace, and keeps what was bound. It passes over attribute reads of frames and
# code objects, which a trace function makes as it looks at a frame.
bound = []

def interrupt_once_bound(event, args):
    if bound or event == "object.__getattr__":
        return
    module = sys.modules.get(MODULE)
    if module is not None and NAME in vars(module):
        bound.append(vars(module)[NAME])
        raise KeyboardInterrupt("Ctrl-C once %s was bound" % NAME)

def first_import():
    sys.addaudithook(interrupt_once_bound)
    try:
        import zelvokit, zelvokit.instruments
        importlib.import_module(MODULE)
    except KeyboardInterrupt as e:
        print("first import:", e)
    else:
        print("first import: completed")

def import_all():
    for name in MODULES:
        importlib.import_module(name)

def outcome(make):
    """What make() came to, in one line: the class of what it made, or the exception, with its
    cause after it."""
    try:
        made = make()
    except Exception as e:
        chain = []
        while e is not None:
            chain.append("%s: %s" % (type(e).__name__, e))
            e = e.__cause__
        return " <- ".join(chain)
    return "made " + type(made).__name__
'''


def preamble(module, name):
    tests = os.path.dirname(os.path.abspath(__file__))
    return PREAMBLE.format(tests=tests, module=module, name=name, modules=MODULES)


def script(module, name, body):
    return preamble(module, name) + textwrap.dedent(body)


def first_line(name):
    return f"first import: Ctrl-C once {name} was bound"


def left_class_error(module, name, way):
    if way == "a subclass called":
        return (f"TypeError: cannot create 'Sub' instances: it derives from a class left from "
                f"an import of {module} that did not complete")
    return (f"TypeError: cannot create '{name}' instances: the class is left from an import of "
            f"{module} that did not complete")


# ---------------------------------------------------------------------------------------------
# A failed attempt's class, used before and after the module is imported again.

CLASS_CASES = [(module, name, way, when)
               for module, name in CLASSES for way in WAYS for when in WHEN]


def class_case_script(module, name, way, when):
    return script(module, name, f"""
        first_import()
        old, = bound
        if {when == "after a retry"!r}:
            import_all()
        print("use:", outcome(lambda: {WAYS[way]}))
    """)


@pytest.fixture(scope="module")
def class_outcomes(request):
    cases = fresh.selected(request, "case")
    with fresh.started({case: class_case_script(*case) for case in cases}, TIME_BOUND) as futures:
        yield futures


@pytest.mark.parametrize("case", CLASS_CASES, ids=" / ".join)
def test_class_left_from_a_failed_import_makes_nothing_broken(class_outcomes, case):
    module, name, way, when = case
    status, out, err = class_outcomes[case].result()
    if name == "Probebook":  # a Python class works on, as in a pure-Python package
        use = "made Sub" if way == "a subclass called" else "made Probebook"
    else:
        use = left_class_error(module, name, way)
    assert (status, out) == (0, f"{first_line(name)}\nuse: {use}\n"), err


def test_function_left_from_a_failed_import_names_its_module():
    """A module function of the failed attempt (connect) needs the module's state: before the
    module is imported again it has none, after it the function uses the new one."""
    code = script("zelvokit.discovery", "connect", """
        first_import()
        old_connect, = bound
        from support.simchain import SimChain, listed
        print("before:", outcome(lambda: old_connect(port="/dev/zelvo-none")))
        import_all()
        chain = SimChain([1])
        listed(chain.port)
        iface = old_connect(port=chain.port, settle_delay=0, announce_timeout=0.05)
        print("after:", type(iface).__name__)
        iface.close()
        chain.close()
    """)
    status, out, err = fresh.run(code, TIME_BOUND)
    assert (status, out) == (0, first_line("connect") + "\n"
                             "before: RuntimeError: cannot use zelvokit.discovery: this is left "
                             "from an import of the module that did not complete\n"
                             "after: ZelvoInterface\n"), err


# ---------------------------------------------------------------------------------------------
# A second interrupt in the interpreter's removal of the failed module: the half-made module
# stays in sys.modules.

DOUBLE_INTERRUPT = r'''
import dis
import importlib._bootstrap as bootstrap

def removal_line():
    """The line of the interpreter's import code that takes a failed module out of
    sys.modules: `del sys.modules[spec.name]` in _load_unlocked."""
    line = None
    for instruction in dis.get_instructions(bootstrap._load_unlocked):
        positions = getattr(instruction, "positions", None)
        if positions is not None and positions.lineno is not None:
            line = positions.lineno
        elif type(instruction.starts_line) is int:
            line = instruction.starts_line
        if instruction.opname == "DELETE_SUBSCR":
            return line
    raise AssertionError("no removal from sys.modules in _load_unlocked")

REMOVAL = removal_line()

def second_interrupt(frame, event, arg):
    if (bound and event == "line" and frame.f_code.co_name == "_load_unlocked"
            and frame.f_lineno == REMOVAL and frame.f_locals["spec"].name == MODULE):
        sys.settrace(None)
        raise KeyboardInterrupt("second Ctrl-C at the removal of " + MODULE)
    return second_interrupt

sys.settrace(second_interrupt)
first_import()
sys.settrace(None)
print("half-made module in sys.modules:", MODULE in sys.modules)

def use_package():
    import zelvokit
    from zelvokit.instruments.probebook import Probebook
    from support.simchain import SimChain, identifying, listed
    codes = [1, 2, 3, 4, 8, 9, 13, 14]
    with SimChain(codes, responder=identifying(codes)) as chain:
        listed(chain.port)
        with zelvokit.connect(port=chain.port, settle_delay=0, announce_timeout=0.05) as iface:
            bank = zelvokit.UnitBank(codes)
            iface.add_group(bank)
            assert [inst.identify(timeout=10.0) for inst in bank.inst] == codes
    return Probebook()

print("use:", outcome(use_package))
'''

# What using the package gives after the double interrupt, for each module left half-made: the
# exception (and the start of its chain) that names the module whose import did not complete.
# Where the half-made module lacks a name that another module takes from it (connect, which the
# package's __init__ imports, or a model class a group imports), the interpreter's own ImportError
# names the module, as it would for a pure-Python one.
NOT_IMPORTABLE = {"zelvokit.devicecore", "zelvokit.linkhub", "zelvokit.instruments.probebook"}
MISSING_NAME = {"zelvokit.discovery", "zelvokit.instruments.portwheel",
                "zelvokit.instruments.coilgate"}


def after_double_interrupt(module, name):
    """The pattern of what using the package gives with `module` left half-made."""
    if module in NOT_IMPORTABLE:
        return re.escape(f"ImportError: initialization failed <- ImportError: cannot import "
                         f"{module}: the module in sys.modules is left from an import of it that "
                         f"did not complete")
    if module in MISSING_NAME:
        return rf"ImportError: cannot import name '\w+' from '{re.escape(module)}'"
    return re.escape(left_class_error(module, name, "called"))


@pytest.fixture(scope="module")
def double_outcomes(request):
    cases = fresh.selected(request, "module_class")
    scripts = {case: script(*case, DOUBLE_INTERRUPT) for case in cases}
    with fresh.started(scripts, TIME_BOUND) as futures:
        yield futures


@pytest.mark.parametrize("module_class", CLASSES, ids=lambda case: case[0])
def test_half_made_module_left_in_sys_modules_is_named_not_crashed(double_outcomes,
                                                                   module_class):
    module, name = module_class
    status, out, err = double_outcomes[module_class].result()
    expected = after_double_interrupt(module, name)
    lines = out.splitlines()
    assert status == 0 and lines[:2] == [
        f"first import: second Ctrl-C at the removal of {module}",
        "half-made module in sys.modules: True"], (out, err)
    assert len(lines) == 3 and re.match("use: " + expected, lines[2]), (out, err)


# ---------------------------------------------------------------------------------------------
# A second copy of a compiled module, under another name.

SECOND_COPY = r'''
import gc, os, re
import zelvokit
from support.simchain import SimChain, identify_as_pump, listed

chain = SimChain([1], responder=identify_as_pump)
listed(chain.port)
iface = zelvokit.connect(port=chain.port, settle_delay=0, announce_timeout=0.05)
bank = zelvokit.UnitBank([1])
iface.add_group(bank)
pump = bank.inst[0]
import_all()

for name in MODULES:
    first = sys.modules[name]
    namespace = dict(vars(first))
    folder, short = os.path.dirname(first.__file__), name.rpartition(".")[2]
    sys.path.insert(0, folder)
    try:
        importlib.import_module(short)
    except ImportError as e:
        print("second copy:", e, "| cause:", e.__cause__)
    else:
        print("second copy imported:", short)
    finally:
        sys.path.remove(folder)
    kept = vars(first).keys() == namespace.keys() and all(
        vars(first)[key] is value for key, value in namespace.items())
    print("first copy's namespace kept:", kept)

# Nothing but the package holds the compiled patterns now; a reply that is not plain ASCII is
# routed by them.
re.purge()
gc.collect()
bank.linkhub.zelvo_read_queue.put("I1 OK \u00b5")
print("routed:", repr(pump.flag_OK.get(timeout=10.0)))
print("identify:", pump.identify(timeout=10.0))
print("new group:", outcome(lambda: zelvokit.UnitBank([1])))
iface.close()
chain.close()
'''


def test_second_copy_is_refused_and_the_first_copy_with_its_live_link_goes_on():
    status, out, err = fresh.run(script(None, None, SECOND_COPY), TIME_BOUND)
    copies = "".join(
        f"second copy: {module} is already imported from this file, and it cannot be imported "
        f"a second time as {module.rpartition('.')[2]} | cause: None\n"
        "first copy's namespace kept: True\n" for module in MODULES)
    assert (status, out) == (0, copies + "routed: 'OK \u00b5'\nidentify: 1\nnew group: made "
                             "UnitBank\n"), err
