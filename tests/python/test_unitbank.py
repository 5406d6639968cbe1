"""UnitBank: groups built from type codes and product names, the container, and stop_all."""
import ast
import inspect
import logging
import pathlib
import queue
import re
import subprocess
import sys
import threading
import typing

import pytest
from support.replies import put_newest

from zelvokit import unitbank
from zelvokit.unitbank import UnitBank

RESERVED_0 = ("Instrument ID 0 is reserved and never assigned \u2014 a board reporting it failed "
              "to parse its own ID, or a leader could not read it")
RESERVED_65535 = ("Instrument ID 65535 means unconfigured / safe mode \u2014 the unit enumerates "
                  "but refuses motion until it is provisioned, so this is a commissioning "
                  "problem, not an unsupported instrument")


class ListSubclass(list):
    pass


# ---------------------------------------------------------------------------------------------
# Module and constructor checks (these fail before any driver module is needed)


def test_module_loads_without_driver_modules_and_holds_reserved_codes_and_logger():
    code = ("import sys, zelvokit.unitbank as u; "
            "print(sorted(m for m in sys.modules if m.startswith('zelvokit.instruments.')))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"
    assert unitbank._RESERVED_CODES == {0: RESERVED_0, 65535: RESERVED_65535}
    assert unitbank.logger.name == "zelvokit.unitbank"
    assert unitbank.__doc__ == "UnitBank \u2014 a set of Zelvo instruments sharing one serial port."
    # what the module imports at load: logging, its annotations' typing names, the value error
    from zelvokit.exceptions import ZelvoValueError

    assert unitbank.logging is logging and unitbank.ZelvoValueError is ZelvoValueError
    assert (unitbank.List, unitbank.Union) == (typing.List, typing.Union)


def test_signatures_are_visible_to_introspection():
    # compared as objects: interpreters print the union differently (3.14: "int | str")
    P = inspect.Parameter
    assert inspect.signature(UnitBank) == inspect.Signature([
        P("instrument_list", P.POSITIONAL_OR_KEYWORD,
          annotation=typing.List[typing.Union[int, str]]),
        P("group_number", P.POSITIONAL_OR_KEYWORD, default=0, annotation=int)])
    assert typing.get_type_hints(UnitBank.__init__) == {
        "instrument_list": typing.List[typing.Union[int, str]], "group_number": int}
    assert UnitBank.__init__.__doc__ is None
    group = UnitBank([])
    assert str(inspect.signature(group.stop_all)) == "()"
    assert str(inspect.signature(group.__getitem__)) == "(index)"
    assert UnitBank.__len__.__doc__ is None
    assert UnitBank.stop_all.__doc__.startswith("Send a stop to every instrument of the group, ")


def test_stub_declares_what_the_module_offers():
    stub = ast.parse(pathlib.Path(unitbank.__file__).with_name("unitbank.pyi").read_text())
    top = {n.target.id for n in stub.body if isinstance(n, ast.AnnAssign)
           and ast.unparse(n.annotation) != "TypeAlias"}   # aliases exist for the checker only
    # names the module binds by importing them are re-exported in the stub ("import X as X")
    top |= {a.asname for n in stub.body if isinstance(n, (ast.Import, ast.ImportFrom))
            for a in n.names if a.asname == a.name}
    classes = [n for n in stub.body if isinstance(n, ast.ClassDef)]
    assert top | {c.name for c in classes} == {n for n in vars(unitbank) if not n.startswith("__")}
    (cls,) = classes
    declared = {item.name for item in cls.body if isinstance(item, ast.FunctionDef)}
    offered = {n for n, v in vars(UnitBank).items() if callable(v)} - {"_pybind11_conduit_v1_", "__new__"}
    assert declared == offered
    attributes = {item.target.id for item in cls.body if isinstance(item, ast.AnnAssign)}
    assert attributes == set(vars(UnitBank([])))


@pytest.mark.parametrize("args, kwargs, named, expected", [
    (((1, 2),), {}, "instrument_list", "list"),
    ((ListSubclass([1]),), {}, "instrument_list", "list"),
    ((None,), {}, "instrument_list", "list"),
    (([1], "1"), {}, "group_number", "int"),
    (([1],), {"group_number": None}, "group_number", "int"),
    # group_number is converted first, so a bad one is named even with a bad list
    (((1,), "1"), {}, "group_number", "int"),
])
def test_constructor_refuses_wrong_argument_types(args, kwargs, named, expected):
    with pytest.raises(TypeError, match=f"'{named}'.*expected {expected}"):
        UnitBank(*args, **kwargs)


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "missing 1 required positional argument: 'instrument_list'"),
    (([], 0, 1), {}, "takes from 2 to 3 positional arguments but 4 were given"),
    (([],), {"group": 1}, "got an unexpected keyword argument 'group'"),
    (([],), {"instrument_list": []}, "got multiple values for argument 'instrument_list'"),
])
def test_constructor_argument_count_errors_are_the_interpreters(args, kwargs, message):
    with pytest.raises(TypeError, match=re.escape(f"UnitBank.__init__() {message}")):
        UnitBank(*args, **kwargs)


@pytest.mark.parametrize("value, error", [(float("nan"), ValueError), (float("inf"), OverflowError)])
def test_group_number_conversion_errors_are_the_interpreters(value, error):
    with pytest.raises(error):
        UnitBank([], value)


# ---------------------------------------------------------------------------------------------
# Building from type codes

# code: (class, product name); the syringe pump's three models share one class
MODELS = {
    1: ("ZelvoPeriS", "Zelvo Peri S"),
    2: ("ZelvoPortwheel032", "Zelvo Portwheel 0.032"),
    3: ("ZelvoSolVal", "Zelvo Sol Val"),
    4: ("ZelvoPlungerdrive", "Zelvo Piston 1 mL"),
    5: ("ZelvoRollerdriveXL", "Zelvo Peri XL"),
    6: ("ZelvoPortwheel052", "Zelvo Portwheel 0.052"),
    7: ("ZelvoSolValXL", "Zelvo Sol Val XL"),
    8: ("ZelvoGantry", "Zelvo Gantry"),
    9: ("ZelvoLiftrail", "Zelvo Liftrail"),
    10: ("ZelvoPeriT", "Zelvo Peri T 6-roller"),
    11: ("ZelvoPeriP", "Zelvo Peri P"),
    12: ("ZelvoPlungerdrive", "Zelvo Piston 5 mL"),
    13: ("ZelvoProcess", "Zelvo Process (pH / sensor)"),
    14: ("ZelvoGasreg", "Zelvo MFC"),
    15: ("ZelvoPeriT3Roller", "Zelvo Peri T 3-roller"),
    16: ("ZelvoPlungerdrive", "Zelvo Piston 100 \u00b5L"),
    17: ("ZelvoPortwheel096", "Zelvo Portwheel 0.096"),
}


def identity(driver):
    """What a group promises of each driver it made."""
    return (type(driver).__name__, driver.name, driver.instrument_id_number)


def test_every_type_code_builds_its_model_in_chain_order():
    from zelvokit.devicecore import Instrument

    codes = list(range(17, 0, -1))  # descending, so a position mix-up cannot hide
    group = UnitBank(codes)
    assert [identity(d) for d in group.inst] == [(*MODELS[c], c) for c in codes]
    assert [d.instrument_number for d in group.inst] == list(range(17))
    assert all(d.my_group is group and isinstance(d, Instrument) for d in group.inst)
    assert group.linkhub is None
    assert group.group_number == 0
    assert len(group) == 17


@pytest.mark.parametrize("code, message", [
    (0, RESERVED_0),
    (65535, RESERVED_65535),
    (False, RESERVED_0),  # False equals 0
    (18, "Unknown instrument type code: 18"),
    (-1, "Unknown instrument type code: -1"),
    (2**70, f"Unknown instrument type code: {2**70}"),
])
def test_reserved_and_unknown_codes_are_refused(code, message):
    from zelvokit.exceptions import ZelvoValueError

    with pytest.raises(ZelvoValueError) as info:
        UnitBank([1, code])
    assert str(info.value) == message
    assert info.value.__cause__ is None and info.value.__context__ is None


def test_reserved_codes_are_read_from_the_module_at_each_build(monkeypatch):
    from zelvokit.exceptions import ZelvoValueError

    monkeypatch.setitem(unitbank._RESERVED_CODES, 99, "ninety-nine is ours")
    with pytest.raises(ZelvoValueError, match="^ninety-nine is ours$"):
        UnitBank([99])


def test_integers_of_any_kind_are_codes_and_other_numbers_are_names():
    from zelvokit.exceptions import ZelvoValueError

    class Code(int):
        pass

    group = UnitBank([True, Code(2)])
    assert [identity(d)[0] for d in group.inst] == ["ZelvoPeriS", "ZelvoPortwheel032"]
    # a float is no type code: it reaches the name matcher as its text
    for value, text in [(1.0, "1.0"), (2.5, "2.5"), (None, "None")]:
        with pytest.raises(ZelvoValueError) as info:
            UnitBank([value])
        assert str(info.value) == f"Unrecognised instrument name: {text!r}"


# ---------------------------------------------------------------------------------------------
# Building from product names: name -> type code of the model built

NAMES = [
    # selector valves come first
    ("Rotary Val XL", 6), ("multi val 0.096", 17), ("rotary val", 2), ("rotary sol val", 2),
    # "xl" with a pump or a solenoid array; otherwise it falls through
    ("Zelvo Peri XL", 5), ("pump XL", 5), ("syringe pump XL", 5), ("sol val xl", 7),
    ("Gantry XL", 8), ("piston XL", 4), ("MFC XL", 14),
    # peristaltic: T and P need a standalone letter
    ("Peri S", 1), ("Peri T", 10), ("Zelvo Peri T 6-roller", 10), ("Peri T 3-roller", 15),
    ("peri t 3 roller", 15), ("Peri 3-roller", 1), ("Peri-T", 1), ("Peri P", 11),
    ("peristaltic", 1), ("Peri MFC", 1),
    # solenoid arrays
    ("Zelvo Sol Val", 3), ("solenoid valve", 3),
    # syringe: "100" as a size token, else any 5
    ("piston 5 mL", 12), ("Zelvo Piston 100 \u00b5L", 16), ("Piston 100uL", 16),
    ("piston 100-ul", 4), ("piston 50 ul", 12), ("piston 150 \u00b5L", 12), ("piston 0.5 mL", 12),
    ("piston 1000 \u00b5L", 4), ("piston", 4), ("piston 100\u03bcL", 4),
    ("PISTON 100 \u00b5L", 16), ("piston 100\u00b5l", 16),
    # stages, process board, gas board
    ("Gantry", 8), ("Z-axis stage", 9), ("process", 13), ("Zelvo MFC", 14),
    ("mass flow controller", 14),
    # text beyond ASCII: the interpreter's case mapping and white space
    ("PERI\u00a0T", 10), ("peri\u3000p", 11), ("\u00e9tage Z stage", 9), ("peri \udc80 t", 10),
    ("Zelvo Process (pH / sensor)", 13),
]


@pytest.mark.parametrize("name, code", NAMES)
def test_product_names_build_the_model_of_the_first_matching_rule(name, code):
    # case does not matter; beyond ASCII, upper() would turn the micro sign into a capital mu
    variants = {name, name.lower(), name.upper(), name.swapcase()} if name.isascii() else {name}
    for text in variants:
        (driver,) = UnitBank([text]).inst
        assert identity(driver) == (*MODELS[code], code), text


@pytest.mark.parametrize("name", [
    "solenoid", "XL", "XY stage", "mass-flow", "", "Multi",
    # the rules name no keyword of these drivers' own product names, so those are refused too
    "Zelvo Portwheel 0.032", "Zelvo Portwheel 0.096", "Zelvo Liftrail",
])
def test_names_no_rule_accepts_are_refused_in_the_callers_spelling(name):
    from zelvokit.exceptions import ZelvoValueError

    with pytest.raises(ZelvoValueError) as info:
        UnitBank([1, name])
    assert str(info.value) == f"Unrecognised instrument name: {name!r}"
    assert info.value.__cause__ is None and info.value.__context__ is None


def test_codes_and_names_mix_and_any_object_is_matched_by_its_text():
    class Named:
        def __str__(self):
            return "Rotary Valve 0.096"

    class Text(str):
        pass

    group = UnitBank(["Peri S", 2, Named(), Text("gantry")])
    assert [d.instrument_id_number for d in group.inst] == [1, 2, 17, 8]
    assert [d.instrument_number for d in group.inst] == [0, 1, 2, 3]


# ---------------------------------------------------------------------------------------------
# Construction failures and the driver imports


def test_an_error_ends_the_build_and_no_group_is_returned():
    from zelvokit.exceptions import ZelvoValueError

    made = []

    class Watched(UnitBank):
        def __init__(self, *args):
            made.append(self)
            super().__init__(*args)

    group = None
    with pytest.raises(ZelvoValueError, match="^Unknown instrument type code: 99$"):
        group = Watched([1, 99, 2])
    assert group is None
    # the driver for the entry before the bad one had been made; the one after was not
    assert [d.instrument_id_number for d in made[0].inst] == [1]


def test_every_build_imports_all_driver_modules_even_for_an_empty_list():
    code = ("import sys; from zelvokit.unitbank import UnitBank; "
            "before = {m for m in sys.modules if m.startswith('zelvokit.instruments.')}; "
            "UnitBank([]); "
            "after = {m for m in sys.modules if m.startswith('zelvokit.instruments.')}; "
            "print(sorted(before), sorted(after - before))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    before, after = out.stdout.strip().split("] [")
    assert before == "["
    for module in ["rollerdrive", "portwheel", "coilgate", "plungerdrive", "gantry", "liftrail",
                   "process", "gasreg"]:
        assert f"'zelvokit.instruments.{module}'" in after


def test_driver_classes_are_imported_anew_at_each_build(monkeypatch):
    import zelvokit.instruments.rollerdrive as rollerdrive
    import zelvokit.instruments.process as process

    class MyPeriS(rollerdrive.ZelvoPeriS):
        pass

    monkeypatch.setattr(rollerdrive, "ZelvoPeriS", MyPeriS)
    assert type(UnitBank(["peri s", 1])[1]) is MyPeriS

    # a missing driver class or module makes every group fail, whatever it holds
    monkeypatch.delattr(process, "ZelvoProcess")
    with pytest.raises(ImportError, match="cannot import name 'ZelvoProcess'"):
        UnitBank([])
    monkeypatch.setitem(sys.modules, "zelvokit.instruments.gasreg", None)
    with pytest.raises(ImportError):
        UnitBank([1])


def test_a_second_build_appends_a_second_set_numbered_from_zero():
    group = UnitBank([1, 2])
    group._build_instruments()
    assert [(d.instrument_id_number, d.instrument_number) for d in group.inst] == [
        (1, 0), (2, 1), (1, 0), (2, 1)]


# ---------------------------------------------------------------------------------------------
# The container


def test_group_keeps_the_callers_list_and_indexes_like_a_list():
    names = [1, "rotary val", 9]
    group = UnitBank(names, 2.7)
    assert group.group_number == 2
    assert group.instrument_name_list is names
    names.append(4)  # the caller's list changes; the drivers do not
    assert len(group) == 3 and len(group.inst) == 3

    assert group[-1] is group.inst[2]
    assert group[1.9] is group.inst[1]
    assert group[True] is group.inst[1]
    assert list(group) == group.inst
    with pytest.raises(IndexError):
        group[3]
    with pytest.raises(TypeError, match="'index'"):
        group[0:2]
    with pytest.raises(TypeError, match="'index'"):
        group["0"]
    assert repr(group) == ("UnitBank(group=2, instruments=['Zelvo Peri S', "
                           "'Zelvo Portwheel 0.032', 'Zelvo Liftrail'])")
    assert UnitBank([], True).group_number == 1
    assert UnitBank(group_number=5, instrument_list=[]).group_number == 5


def test_empty_group_is_false_and_prints_an_empty_list():
    group = UnitBank([])
    assert len(group) == 0 and not group
    assert list(group) == []
    assert repr(group) == "UnitBank(group=0, instruments=[])"
    assert group.stop_all() is None


def test_printing_needs_every_drivers_name():
    group = UnitBank([1, 2])
    del group.inst[1].name
    with pytest.raises(AttributeError):
        repr(group)


# ---------------------------------------------------------------------------------------------
# stop_all through a fake link

ENVELOPE = re.compile(r"<I(\d+) (.*)>")


class AnsweringChain:
    """Answers each command the group's drivers queue on the fake link, as the link's
    distributor would: per address a reply put into the instrument's acknowledgement queue
    ("OK" unless told otherwise), None for silence, or a list of those taken one per command."""

    def __init__(self, group, link, replies=None):
        self.group, self.link, self.replies = group, link, dict(replies or {})
        self.commands = []  # (address, command) in the order they were queued
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self.group.linkhub = self.link
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._done.set()
        self._thread.join()

    def addresses(self):
        return [address for address, _ in self.commands]

    def _run(self):
        while not self._done.is_set():
            try:
                envelope = self.link.zelvo_write_queue.get(timeout=0.01)
            except queue.Empty:
                continue
            if isinstance(envelope, bytes):
                envelope = envelope.decode()
            address, command = ENVELOPE.search(envelope).groups()
            address = int(address)
            self.commands.append((address, command))
            reply = self.replies.get(address, "OK")
            if isinstance(reply, list):
                reply = reply.pop(0) if reply else "OK"
            if reply is not None:
                put_newest(self.group.inst[address - 1].flag_OK, reply)


def stop_records(caplog):
    return [r for r in caplog.records if r.name == "zelvokit.unitbank"]


SILENCE = 0.2  # acknowledgement timeout of a driver the test leaves unanswered


@pytest.mark.parametrize("reply, error", [
    (None, "ZelvoTimeoutError"),
    ("BAD 0x123", "ZelvoCommandRejectedError"),
])
def test_a_failed_stop_is_logged_and_the_others_are_still_stopped(
        fake_link, caplog, reply, error):
    caplog.set_level(logging.DEBUG, logger="zelvokit.unitbank")
    group = UnitBank([1, 2, 9])
    group.inst[1].OK_TIMEOUT = SILENCE
    with AnsweringChain(group, fake_link, {2: reply}) as chain:
        assert group.stop_all() is None
    assert chain.addresses() == [1, 2, 3]
    (record,) = stop_records(caplog)
    assert record.levelno == logging.WARNING
    assert record.msg == "stop() failed for %s"
    assert record.args == ("Zelvo Portwheel 0.032",)
    assert type(record.exc_info[1]).__name__ == error  # the error rides along for the log
    # with its traceback, which shows the group's stop even for an error raised without frames
    assert record.exc_info[2] is not None
    assert "Traceback (most recent call last):" in caplog.text and "in stop_all" in caplog.text
    assert f"zelvokit.exceptions.{error}: Zelvo Portwheel 0.032: " in caplog.text


def test_a_pending_fault_is_logged_and_the_stop_is_sent_again(fake_link, caplog):
    from zelvokit.exceptions import ZelvoHardwareError

    caplog.set_level(logging.WARNING, logger="zelvokit.unitbank")
    group = UnitBank([1, 2, 9])
    group.inst[1].flag_NOTOK.put("NOTOK")
    with AnsweringChain(group, fake_link) as chain:
        group.stop_all()
    # the fault report took the first stop's place; the second one went out and was taken
    assert chain.addresses() == [1, 2, 3]
    (record,) = stop_records(caplog)
    assert record.args == ("Zelvo Portwheel 0.032",)
    assert isinstance(record.exc_info[1], ZelvoHardwareError)


def test_a_fault_is_followed_by_one_more_stop_only(fake_link, caplog):
    from zelvokit.exceptions import ZelvoHardwareError, ZelvoTimeoutError

    caplog.set_level(logging.WARNING, logger="zelvokit.unitbank")
    group = UnitBank([1, 2, 9])
    group.inst[1].OK_TIMEOUT = SILENCE
    group.inst[1].flag_NOTOK.put("NOTOK")
    calls = []
    real_stop = group.inst[1].stop

    def counted_stop():
        calls.append(1)
        return real_stop()

    group.inst[1].stop = counted_stop
    with AnsweringChain(group, fake_link, {2: None}) as chain:
        group.stop_all()
    assert len(calls) == 2
    assert chain.addresses() == [1, 2, 3]
    errors = [type(r.exc_info[1]) for r in stop_records(caplog)]
    assert errors == [ZelvoHardwareError, ZelvoTimeoutError]


def test_every_family_can_be_stopped_together(fake_link, caplog):
    caplog.set_level(logging.WARNING, logger="zelvokit.unitbank")
    group = UnitBank(list(range(1, 18)))
    with AnsweringChain(group, fake_link) as chain:
        group.stop_all()
    assert stop_records(caplog) == []
    # solenoid arrays (codes 3, 7) and the process board (13) send nothing to stop
    silent = {3, 7, 13}
    assert set(chain.addresses()) == {a for a in range(1, 18) if a not in silent}


def test_a_keyboard_interrupt_ends_the_stops_at_once(fake_link, caplog):
    caplog.set_level(logging.WARNING, logger="zelvokit.unitbank")
    group = UnitBank([1, 2, 9])

    def interrupted():
        raise KeyboardInterrupt

    group.inst[1].stop = interrupted
    with AnsweringChain(group, fake_link) as chain:
        with pytest.raises(KeyboardInterrupt):
            group.stop_all()
    assert chain.addresses() == [1]
    assert stop_records(caplog) == []


def test_a_nameless_driver_is_named_by_its_own_text(caplog):
    caplog.set_level(logging.WARNING, logger="zelvokit.unitbank")
    group = UnitBank([1])
    driver = group.inst[0]
    del driver.name
    group.stop_all()  # no link: the send fails with the interpreter's attribute error
    (record,) = stop_records(caplog)
    assert record.args == (driver,)
    assert isinstance(record.exc_info[1], AttributeError)
    assert record.getMessage() == f"stop() failed for {driver}"
