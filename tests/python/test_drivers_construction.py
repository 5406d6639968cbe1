"""Driver construction across every family: identity, argument conversion, axes and hooks."""
import importlib
import inspect
import math

import pytest

from zelvokit.devicecore import Instrument


def driver_class(module, name):
    return getattr(importlib.import_module("zelvokit.instruments." + module), name)


# Every model the group can build: module, class, extra constructor arguments between the
# position and the group, product name, type code.
MODELS = [
    ("rollerdrive", "ZelvoPeriS", (), "Zelvo Peri S", 1),
    ("rollerdrive", "ZelvoRollerdriveXL", (), "Zelvo Peri XL", 5),
    ("rollerdrive", "ZelvoPeriT", (), "Zelvo Peri T 6-roller", 10),
    ("rollerdrive", "ZelvoPeriP", (), "Zelvo Peri P", 11),
    ("rollerdrive", "ZelvoPeriT3Roller", (), "Zelvo Peri T 3-roller", 15),
    ("plungerdrive", "ZelvoPlungerdrive", (1000.0,), "Zelvo Piston 1 mL", 4),
    ("plungerdrive", "ZelvoPlungerdrive", (5000.0,), "Zelvo Piston 5 mL", 12),
    ("plungerdrive", "ZelvoPlungerdrive", (100.0,), "Zelvo Piston 100 \u00b5L", 16),
    ("portwheel", "ZelvoPortwheel032", (), "Zelvo Portwheel 0.032", 2),
    ("portwheel", "ZelvoPortwheel052", (), "Zelvo Portwheel 0.052", 6),
    ("portwheel", "ZelvoPortwheel096", (), "Zelvo Portwheel 0.096", 17),
    ("coilgate", "ZelvoSolVal", (), "Zelvo Sol Val", 3),
    ("coilgate", "ZelvoSolValXL", (), "Zelvo Sol Val XL", 7),
    ("liftrail", "ZelvoLiftrail", (), "Zelvo Liftrail", 9),
    ("gantry", "ZelvoGantry", (), "Zelvo Gantry", 8),
    ("gasreg", "ZelvoGasreg", (), "Zelvo MFC", 14),
]
MODEL_IDS = [f"{m[1]}-{m[4]}" for m in MODELS]

# One class per constructor shape, for the argument checks.
CLASSES = sorted({(m[0], m[1]) for m in MODELS})
CLASS_IDS = [c[1] for c in CLASSES]


@pytest.mark.parametrize("module,cls_name,extra,name,code", MODELS, ids=MODEL_IDS)
def test_group_construction_sets_identity_and_sends_nothing(
    fake_group, fake_link, module, cls_name, extra, name, code
):
    inst = driver_class(module, cls_name)(2, *extra, fake_group)
    assert isinstance(inst, Instrument)
    assert (inst.name, inst.instrument_id_number) == (name, code)
    assert type(inst.instrument_id_number) is int
    assert inst.instrument_number == 2
    assert inst.my_group is fake_group
    assert inst._last_bad_reply is None and inst.firmware_version is None
    for flag in ("flag_DONE", "flag_OK", "flag_POSITION", "flag_OTHER", "flag_NOTOK"):
        assert getattr(inst, flag).empty() and getattr(inst, flag).maxsize == 1
    assert fake_link.sent() == []


@pytest.mark.parametrize("module,cls_name", CLASSES, ids=CLASS_IDS)
def test_defaults_are_position_zero_without_group(module, cls_name):
    inst = driver_class(module, cls_name)()
    assert inst.instrument_number == 0 and inst.my_group is None


@pytest.mark.parametrize("module,cls_name", CLASSES, ids=CLASS_IDS)
@pytest.mark.parametrize(
    "number,expected", [(2.9, 2), (-0.5, 0), (True, 1), (3, 3)], ids=["float", "neg", "bool", "int"]
)
def test_number_is_converted_like_int(module, cls_name, number, expected):
    inst = driver_class(module, cls_name)(number)
    assert inst.instrument_number == expected and type(inst.instrument_number) is int


@pytest.mark.parametrize("module,cls_name", CLASSES, ids=CLASS_IDS)
@pytest.mark.parametrize(
    "number,error",
    [("1", TypeError), (None, TypeError), (b"1", TypeError), ([1], TypeError),
     (math.nan, ValueError), (math.inf, OverflowError), (1j, TypeError)],
    ids=["str", "None", "bytes", "list", "nan", "inf", "complex"],
)
def test_number_that_is_not_an_integer_is_refused(module, cls_name, number, error):
    with pytest.raises(error):
        driver_class(module, cls_name)(number)


@pytest.mark.parametrize("module,cls_name", CLASSES, ids=CLASS_IDS)
def test_too_many_arguments_are_refused(module, cls_name):
    cls = driver_class(module, cls_name)
    extra = (1000.0,) if cls_name == "ZelvoPlungerdrive" else ()
    with pytest.raises(TypeError):
        cls(0, *extra, None, None)
    with pytest.raises(TypeError):
        cls(0, bogus=1)


@pytest.mark.parametrize("module,cls_name", CLASSES, ids=CLASS_IDS)
def test_keywords_name_the_parameters(module, cls_name):
    group = object()
    inst = driver_class(module, cls_name)(parent=group, number=4)
    assert (inst.instrument_number, inst.my_group) == (4, group)


# Axes and hooks: what the core's abort, homed_axes and interrupt guard read of each family.
HOOKS = [
    ("rollerdrive", "ZelvoPeriS", ["X"], True, None, None),
    ("plungerdrive", "ZelvoPlungerdrive", ["X"], True, "0x210", "the pump"),
    ("portwheel", "ZelvoPortwheel096", ["X"], True, "0x210", "the valve"),
    ("coilgate", "ZelvoSolValXL", None, False, None, None),
    ("liftrail", "ZelvoLiftrail", ["X"], True, "0x210", "the stage"),
    ("gantry", "ZelvoGantry", ["X", "Y"], True, "0x210", "the gantry"),
    ("gasreg", "ZelvoGasreg", None, False, None, None),
]


@pytest.mark.parametrize(
    "module,cls_name,axes,retire,home_code,home_noun", HOOKS, ids=[h[1] for h in HOOKS]
)
def test_axes_and_hooks(module, cls_name, axes, retire, home_code, home_noun):
    cls = driver_class(module, cls_name)
    a, b = cls(), cls()
    if axes is None:
        assert not hasattr(a, "primary_axis") and not hasattr(a, "all_axes")
    else:
        assert a.primary_axis == "X" and a.all_axes == axes
        assert a.all_axes is not b.all_axes
    if retire:
        assert cls._HAS_STOP_AND_RETIRE is True
    else:
        # Left to the base class, whose value means "no stop-and-retire command".
        own = cls.__mro__[: cls.__mro__.index(Instrument)]
        assert not any("_HAS_STOP_AND_RETIRE" in vars(c) for c in own)
    assert cls._HOME_REQUIRED_CODE == home_code
    assert cls._HOME_REQUIRED_NOUN == home_noun


FAMILY_BASES = [
    ("rollerdrive", "_RollerdriveBase"),
    ("portwheel", "_PortwheelBase"),
    ("coilgate", "_SolValBase"),
]


class Text(str):
    pass


@pytest.mark.parametrize("module,base_name", FAMILY_BASES, ids=[b[1] for b in FAMILY_BASES])
def test_family_base_constructor_takes_any_model(module, base_name):
    base = driver_class(module, base_name)
    inst = base(True, 99.7, "Custom unit", "grp")
    assert (inst.instrument_number, inst.instrument_id_number, inst.name, inst.my_group) == (
        1, 99, "Custom unit", "grp")
    assert base(0, 1, name="n").my_group is None


@pytest.mark.parametrize("module,base_name", FAMILY_BASES, ids=[b[1] for b in FAMILY_BASES])
@pytest.mark.parametrize("bad", [b"name", None, 5, Text("name")], ids=["bytes", "None", "int", "subclass"])
def test_family_base_name_must_be_exactly_str(module, base_name, bad):
    with pytest.raises(TypeError, match="name") as info:
        driver_class(module, base_name)(0, 1, bad)
    notes = getattr(info.value, "__notes__", [])
    assert bool(notes) == isinstance(bad, Text)


@pytest.mark.parametrize("module,base_name", FAMILY_BASES, ids=[b[1] for b in FAMILY_BASES])
def test_family_base_type_code_must_be_a_number(module, base_name):
    with pytest.raises(TypeError, match="instrument_id_number"):
        driver_class(module, base_name)(0, "1", "name")



@pytest.mark.parametrize("module,cls_name", CLASSES, ids=CLASS_IDS)
def test_signatures_are_introspectable(module, cls_name):
    cls = driver_class(module, cls_name)
    params = inspect.signature(cls).parameters
    expected = ["number", "pump_volume", "parent"] if cls_name == "ZelvoPlungerdrive" else ["number", "parent"]
    assert list(params) == expected
    assert params["number"].default == 0 and params["parent"].default is None
    assert list(inspect.signature(cls.__init__).parameters) == ["self"] + expected
    inst = cls(0)
    assert list(inspect.signature(inst.stop).parameters) == []
    assert list(inspect.signature(inst.reset).parameters) == []


# A constructor of a class further up the chain, called on an object of a compiled model, used
# to abort the whole interpreter inside the binding library; now it is an ordinary method that
# fills the object as a Python base class's __init__ would.
FOREIGN_INITS = [(m, c, "Instrument", ()) for m, c in CLASSES] + [
    ("portwheel", "ZelvoPortwheel096", "_PortwheelBase", (1, 17, "x", None)),
    ("coilgate", "ZelvoSolValXL", "_SolValBase", (1, 7, "x", None)),
]


@pytest.mark.parametrize("module,cls_name,base_name,args", FOREIGN_INITS,
                         ids=[f"{f[2]}-on-{f[1]}" for f in FOREIGN_INITS])
def test_a_constructor_further_up_fills_the_object(module, cls_name, base_name, args):
    model = driver_class(module, cls_name)
    base = Instrument if base_name == "Instrument" else driver_class(module, base_name)

    class Mine(model):
        def __init__(self):
            base.__init__(self, *args)

    mine = Mine()
    assert mine.instrument_number == (args[0] if args else 0)
    assert getattr(mine, "name", None) == (args[2] if args else None)
    assert mine.flag_OK.maxsize == 1

    model.__init__(mine, 3)
    assert mine.instrument_number == 3 and mine.name != "x"
