"""Every public module, class and operation says what it does (help() is the reference)."""
import importlib
import inspect
import pkgutil

import zelvokit.instruments

MODULES = ["zelvokit", "zelvokit.exceptions", "zelvokit.devicecore", "zelvokit.linkhub",
           "zelvokit.unitbank", "zelvokit.discovery"] + [
    f"zelvokit.instruments.{m.name}" for m in pkgutil.iter_modules(zelvokit.instruments.__path__)]


def text_of(obj):
    """The docstring without the text signature that compiled functions carry first."""
    doc = inspect.getdoc(obj) if not inspect.isroutine(obj) else (obj.__doc__ or "")
    return (doc or "").split("\n--\n\n", 1)[-1].strip()


def undocumented():
    """Modules, their classes (a private base included: its operations are the models'), and
    the classes' public operations and properties. Construction is documented by the class."""
    for module_name in MODULES:
        module = importlib.import_module(module_name)
        if not text_of(module):
            yield module_name
        for name, obj in vars(module).items():
            if getattr(obj, "__module__", None) != module_name:
                continue
            if inspect.isclass(obj):
                if not text_of(obj):
                    yield f"{module_name}.{name}"
                for op_name, op in vars(obj).items():
                    if op_name.startswith("_"):
                        continue
                    if isinstance(op, (staticmethod, classmethod)):
                        op = op.__func__
                    if (callable(op) or isinstance(op, property)) and not text_of(op):
                        yield f"{module_name}.{name}.{op_name}"
            elif callable(obj) and not name.startswith("_") and not text_of(obj):
                yield f"{module_name}.{name}"


def test_every_public_module_class_and_operation_has_a_docstring():
    assert list(undocumented()) == []
