"""Every operation of every module is called the way a Python function is called, and errors
raised while the caller handles another one chain the way the interpreter chains them.

The operations are found by introspection, so an operation added later is covered too. The
expected argument errors come from a Python function declared with the same signature and
called the same way, which keeps the table true on every interpreter version."""
import importlib
import inspect

import pytest

from support.replies import OK, bad, responder  # noqa: F401  (fixture)
from zelvokit.exceptions import ZelvoCommandRejectedError

MODULES = ["zelvokit.devicecore", "zelvokit.linkhub", "zelvokit.unitbank", "zelvokit.discovery"] + [
    f"zelvokit.instruments.{name}" for name in
    ["rollerdrive", "plungerdrive", "portwheel", "coilgate", "liftrail", "gantry", "gasreg",
     "probebook", "process"]]

# pybind11's own hook for exchanging objects between extension modules, and the interpreter's
# own __new__ that a class with an allocation of its own carries: not operations.
NOT_OPERATIONS = {"_pybind11_conduit_v1_", "__new__"}


def operations():
    """(where, owner, attribute name, function, is_method) for every function a module defines,
    on its classes and at module level."""
    found, seen = [], set()
    for module_name in MODULES:
        module = importlib.import_module(module_name)
        for name, value in vars(module).items():
            if getattr(value, "__module__", None) != module_name or id(value) in seen:
                continue
            seen.add(id(value))
            if isinstance(value, type):
                for attr, raw in vars(value).items():
                    if attr in NOT_OPERATIONS:
                        continue
                    func = raw.__func__ if isinstance(raw, staticmethod) else raw
                    if callable(func) and not isinstance(raw, (type, property)):
                        found.append((f"{value.__qualname__}.{attr}", value, attr, func,
                                      not isinstance(raw, staticmethod)))
            elif callable(value):
                found.append((name, module, name, value, False))
    return found


OPERATIONS = operations()
IDS = [op[0] for op in OPERATIONS]


def test_every_module_has_operations():
    covered = {op[3].__module__ for op in OPERATIONS}
    assert covered == set(MODULES)


def reference(func):
    """A Python function with func's parameters, defaults and qualified name, doing nothing."""
    namespace, params, star = {}, [], False
    for i, p in enumerate(inspect.signature(func).parameters.values()):
        if p.kind is p.VAR_POSITIONAL:
            text, star = "*" + p.name, True
        elif p.kind is p.VAR_KEYWORD:
            text = "**" + p.name
        else:
            text = p.name if p.kind is not p.KEYWORD_ONLY or star else "*, " + p.name
            star = star or p.kind is p.KEYWORD_ONLY
        if p.default is not p.empty:
            namespace[f"_default{i}"] = p.default
            text += f"=_default{i}"
        params.append(text)
    exec(f"def {func.__name__}({', '.join(params)}): pass", namespace)
    ref = namespace[func.__name__]
    ref.__qualname__ = func.__qualname__
    return ref


def type_error_of(func, *args, **kwargs):
    with pytest.raises(TypeError) as info:
        func(*args, **kwargs)
    return str(info.value)


@pytest.mark.parametrize("where, owner, attr, func, is_method", OPERATIONS, ids=IDS)
def test_argument_errors_are_the_interpreters(where, owner, attr, func, is_method):
    ref = reference(func)
    params = inspect.signature(func).parameters.values()
    kinds = {p.kind for p in params}
    # The receiver is any object: the interpreter checks the arguments before the body runs.
    receiver = [object()] if is_method else []
    if inspect.Parameter.VAR_POSITIONAL not in kinds:
        surplus = receiver + [None] * (len(params) + 1 - len(receiver))
        expected = type_error_of(ref, *surplus)
        assert "positional argument" in expected
        assert type_error_of(func, *surplus) == expected
    if inspect.Parameter.VAR_KEYWORD not in kinds:
        expected = type_error_of(ref, *receiver, no_such_keyword=1)
        assert "unexpected keyword argument 'no_such_keyword'" in expected
        assert type_error_of(func, *receiver, no_such_keyword=1) == expected
    required = [p for p in params if p.default is p.empty and p.kind in (
        p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)]
    if required:
        expected = type_error_of(ref)
        assert "missing" in expected
        assert type_error_of(func) == expected


@pytest.mark.parametrize("where, owner, attr, func, is_method", OPERATIONS, ids=IDS)
def test_operations_are_named_and_declared_as_in_a_class_body(where, owner, attr, func, is_method):
    scope = owner.__qualname__ + "." if isinstance(owner, type) else ""
    assert func.__qualname__ == scope + func.__name__
    # An alias is the very function bound under its own name.
    assert func.__name__ == attr or getattr(owner, func.__name__) is getattr(owner, attr)
    params = list(inspect.signature(func).parameters.values())
    assert all(p.kind is not p.POSITIONAL_ONLY for p in params)
    if is_method:
        assert params[0].name == "self" and params[0].kind is params[0].POSITIONAL_OR_KEYWORD
    assert "pybind11" not in repr(func)


# Calls written out as a user writes them, with the interpreter's texts.
@pytest.mark.parametrize("call, pattern", [
    (lambda: _make("portwheel", "ZelvoPortwheel032").select_port(1, True, 3),
     r"^(\w+\.)?select_port\(\) takes from 2 to 3 positional arguments but 4 were given$"),
    (lambda: _make("portwheel", "ZelvoPortwheel032").select_port(port=1),
     r"^(\w+\.)?select_port\(\) got an unexpected keyword argument 'port'$"),
    (lambda: _make("rollerdrive", "ZelvoPeriS")(1, None, 3),
     r"^(ZelvoPeriS\.)?__init__\(\) takes from 1 to 3 positional arguments but 4 were given$"),
    (lambda: _make("plungerdrive", "ZelvoPlungerdrive")(volume=5.0),
     r"^(ZelvoPlungerdrive\.)?__init__\(\) got an unexpected keyword argument 'volume'$"),
    (lambda: _devicecore().Instrument()._query_other(),
     r"^(Instrument\.)?_query_other\(\) missing 2 required positional arguments: 'gcode' and 'what'$"),
    (lambda: _devicecore().Instrument(1),
     r"^(Instrument\.)?__init__\(\) takes 1 positional argument but 2 were given$"),
], ids=["too-many", "unknown-keyword", "constructor-too-many", "constructor-keyword", "missing",
        "base-constructor"])
def test_calls_as_written(call, pattern):
    with pytest.raises(TypeError, match=pattern):
        call()


def _make(module, name):
    cls = getattr(importlib.import_module(f"zelvokit.instruments.{module}"), name)
    return cls if name in ("ZelvoPeriS", "ZelvoPlungerdrive") else cls()


def _devicecore():
    return importlib.import_module("zelvokit.devicecore")


# ---------------------------------------------------------------------------------------------
# Chaining. Each case raises inside the caller's `except` block and names the chain of
# __context__ links from the error raised down to the caller's exception, by type and refusal
# code, and which links are also the __cause__.


def syringe(fake_group, responder, *replies):
    from zelvokit.instruments.plungerdrive import ZelvoPlungerdrive

    p = ZelvoPlungerdrive(2, 1000.0, fake_group)
    p._previous_volume, p._previous_valve = 250.0, 0
    fw = responder(p)
    for reply in replies:
        fw.answer(reply)
    return lambda: p.run(2000, 400.0)


def bare_refusal(fake_group, responder):
    from zelvokit.devicecore import Instrument

    inst = Instrument()
    inst.name, inst.my_group = "P1", fake_group
    responder(inst).answer(bad("0x202"))
    return lambda: (inst.send_command("G1"), inst._require_ok())


def roller_count(fake_group, responder):
    from zelvokit.instruments.rollerdrive import ZelvoPeriT

    return lambda: ZelvoPeriT(2, fake_group).set_rollers("six")


def gas_reading(fake_group, responder):
    from zelvokit.instruments.gasreg import ZelvoGasreg

    board = ZelvoGasreg(0, fake_group)
    responder(board).answer(("flag_OTHER", "C1 X: 250 Z: 250"))
    return lambda: board.read_flow()


def vendor_ids(fake_group, responder):
    from zelvokit.discovery import ZelvoInterface

    return lambda: ZelvoInterface._normalize_vendor_ids(5.5)


HOMING = [OK, OK, bad("0x210")]
RETRIED = [OK, OK, bad("0x301"), OK, OK, OK]

# (the operation, the chain by type name or refusal code, the indices in the chain whose
# exception is the __cause__ of the one before it, whether it was raised from None)
CHAINS = {
    "plain refusal": (bare_refusal, ["0x202"], [], False),
    "home required": (lambda g, r: syringe(g, r, *HOMING),
                      ["ZelvoPositionUnknownError", "0x210"], [1], False),
    "retry refused": (lambda g, r: syringe(g, r, *RETRIED, bad("0x302")), ["0x302", "0x301"], [],
                      False),
    "retry home required": (lambda g, r: syringe(g, r, *RETRIED, bad("0x210")),
                            ["ZelvoPositionUnknownError", "0x210", "0x301"], [1], False),
    "conversion stays the context": (roller_count, ["ZelvoValueError", "ValueError"], [], False),
    "missing field is the cause": (gas_reading, ["ZelvoValueError", "KeyError"], [1], False),
    "from None": (vendor_ids, ["ZelvoValueError", "TypeError"], [], True),
}


def label(exc):
    if isinstance(exc, ZelvoCommandRejectedError) and type(exc) is ZelvoCommandRejectedError:
        return exc.code
    return type(exc).__name__


def contexts(exc):
    """The chain of __context__ links from exc, checked to end."""
    chain, seen = [], set()
    while exc is not None:
        assert id(exc) not in seen, "the chain of contexts loops"
        seen.add(id(exc))
        chain.append(exc)
        exc = exc.__context__
    return chain


def check_chain(exc, labels, causes, suppressed):
    """exc's chain of contexts is labels, then what was being handled when it was raised."""
    chain = contexts(exc)
    assert [label(e) for e in chain[:len(labels)]] == labels
    for i, link in enumerate(chain[:len(labels)]):
        assert link.__cause__ is (chain[i + 1] if i + 1 in causes else None)
    # `raise ... from` suppresses the context in tracebacks, as the interpreter does.
    assert exc.__suppress_context__ is (suppressed or exc.__cause__ is not None)
    return chain[len(labels):]


@pytest.mark.parametrize("make, labels, causes, suppressed", CHAINS.values(), ids=CHAINS.keys())
def test_errors_raised_while_the_caller_handles_one_chain_to_it(fake_group, responder, make,
                                                                 labels, causes, suppressed):
    operation = make(fake_group, responder)
    try:
        raise LookupError("the caller's own error")
    except LookupError as outer:
        with pytest.raises(Exception) as info:
            operation()
        # The caller's exception ends the chain and is left as it was.
        assert check_chain(info.value, labels, causes, suppressed) == [outer]
        assert outer.__context__ is None and outer.__cause__ is None


@pytest.mark.parametrize("make, labels, causes, suppressed", CHAINS.values(), ids=CHAINS.keys())
def test_errors_raised_outside_a_handler_chain_only_to_their_own(fake_group, responder, make,
                                                                  labels, causes, suppressed):
    with pytest.raises(Exception) as info:
        make(fake_group, responder)()
    assert check_chain(info.value, labels, causes, suppressed) == []
