"""Every public module, class and operation says what it does (help() is the reference)."""
import importlib
import inspect
import pkgutil
import re
import subprocess
import sys

import pytest

import zelvokit.exceptions
import zelvokit.instruments
from zelvokit.devicecore import Instrument

MODULES = ["zelvokit", "zelvokit.exceptions", "zelvokit.devicecore", "zelvokit.linkhub",
           "zelvokit.unitbank", "zelvokit.discovery"] + [
    f"zelvokit.instruments.{m.name}" for m in pkgutil.iter_modules(zelvokit.instruments.__path__)]


def text_of(obj):
    """The docstring without the text signature that compiled functions carry first."""
    doc = inspect.getdoc(obj) if not inspect.isroutine(obj) else (obj.__doc__ or "")
    return (doc or "").split("\n--\n\n", 1)[-1].strip()


def documented():
    """(qualified name, docstring, class or None) for the modules, their classes (a private base
    included: its operations are the models'), and the classes' public operations and
    properties. Construction is documented by the class."""
    for module_name in MODULES:
        module = importlib.import_module(module_name)
        yield module_name, text_of(module), None
        for name, obj in vars(module).items():
            if getattr(obj, "__module__", None) != module_name:
                continue
            if inspect.isclass(obj):
                yield f"{module_name}.{name}", text_of(obj), None
                for op_name, op in vars(obj).items():
                    if op_name.startswith("_"):
                        continue
                    if isinstance(op, (staticmethod, classmethod)):
                        op = op.__func__
                    if callable(op) or isinstance(op, property):
                        yield f"{module_name}.{name}.{op_name}", text_of(op), obj
            elif callable(obj) and not name.startswith("_"):
                yield f"{module_name}.{name}", text_of(obj), None


def test_every_public_module_class_and_operation_has_a_docstring():
    assert [name for name, doc, _ in documented() if not doc] == []


def test_every_driver_operation_that_sends_says_what_it_raises():
    """An operation of an instrument driver either says that it sends nothing or names what it
    raises: the caller of anything that talks to the hardware must know what to catch."""
    def sends(doc):
        flat = " ".join(doc.split()).lower()
        return not flat.startswith("no-op") and "sends nothing" not in flat

    silent = [name for name, doc, cls in documented()
              if name.startswith("zelvokit.instruments.") and cls is not None
              and issubclass(cls, Instrument)
              and not isinstance(vars(cls)[name.rsplit(".", 1)[1]], property)
              and sends(doc) and "raise" not in doc.lower()]
    assert silent == []


def test_every_error_a_docstring_names_is_one_of_the_package():
    named = {error for _, doc, _ in documented() for error in re.findall(r"\bZelvo\w*Error\b", doc)}
    assert named, "the docstrings name no error of the package at all"
    assert sorted(e for e in named if not hasattr(zelvokit.exceptions, e)) == []


# The sentence each operation's documentation opens with, as the instrument families give it;
# what the operation waits for and raises follows it.
PURPOSES = [
    ("devicecore.Instrument.stop", "Stop the instrument without resetting its position."),
    ("devicecore.Instrument.resume", "Resume a previously stopped operation."),
    ("devicecore.Instrument.reset",
     "Reset the instrument to a known state (e.g. zero the stepper counter)."),
    ("devicecore.Instrument.pause",
     "Pause the instrument's current move, remembering where it left off."),
    ("devicecore.Instrument.abort", "Stop the instrument and discard its outstanding move"),
    ("devicecore.Instrument.check_position", "Query and return the current instrument position."),
    ("instruments.portwheel._PortwheelBase.home",
     "Home the valve head to port 1 and recalibrate port positions."),
    ("instruments.portwheel._PortwheelBase.select_port",
     "Rotate the valve head to the specified port."),
    ("instruments.portwheel._PortwheelBase.stop",
     "Stop the valve without resetting its position."),
    ("instruments.portwheel._PortwheelBase.resume", "Resume a previously paused move."),
    ("instruments.portwheel._PortwheelBase.reset", "Reset the stepper position counter."),
    ("instruments.portwheel._PortwheelBase.check_position",
     "Query the hardware for the current port number (1\u201312)."),
    ("instruments.coilgate._SolValBase.initialize",
     "Initialize valve timing and PWM hold parameters."),
    ("instruments.coilgate._SolValBase.turn_on_valves", "Energise the specified valves."),
    ("instruments.coilgate._SolValBase.turn_off_valves", "De-energise all valves."),
    ("instruments.coilgate._SolValBase.stop",
     "No-op: solenoid state is preserved on assay pause."),
    ("instruments.coilgate._SolValBase.resume",
     "No-op: solenoid state is preserved on assay resume."),
    ("instruments.coilgate._SolValBase.reset",
     "Turn off all valves (called on assay termination)."),
]


@pytest.mark.parametrize("operation, purpose", PURPOSES, ids=[op for op, _ in PURPOSES])
def test_operation_documentation_opens_with_its_purpose(operation, purpose):
    module, cls, name = operation.rsplit(".", 2)
    op = getattr(getattr(importlib.import_module(f"zelvokit.{module}"), cls), name)
    assert text_of(op).startswith(purpose)


def test_driver_modules_are_reached_from_the_package_and_load_on_first_use():
    """help(zelvokit.instruments.rollerdrive.ZelvoPeriS.run) after a bare `import zelvokit`,
    without that import loading any driver module."""
    code = (
        "import sys, zelvokit\n"
        "loaded = lambda: sorted(m for m in sys.modules if m.startswith('zelvokit.instruments.'))\n"
        "print(loaded())\n"
        "print(zelvokit.instruments.rollerdrive.ZelvoPeriS.run.__module__, loaded())\n"
        "print(hasattr(zelvokit.instruments, 'rollerdrv'))\n"
        "import pkgutil\n"
        "print([m.name for m in pkgutil.iter_modules(zelvokit.instruments.__path__)\n"
        "       if m.name not in dir(zelvokit.instruments)])\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True).stdout.splitlines()
    assert out == ["[]",
                   "zelvokit.instruments.rollerdrive ['zelvokit.instruments.rollerdrive']",
                   "False",
                   "[]"]
