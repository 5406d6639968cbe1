"""Every public module, class and operation says what it does (help() is the reference)."""
import importlib
import inspect
import pkgutil
import re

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
