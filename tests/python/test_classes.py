"""Every compiled class behaves as a Python class does: the interpreter's messages name it by its
short name, running __init__ again re-initialises, and a subclass's own __init__ may call the
base's late or never."""
import importlib
import pickle

import pytest
import serial

from zelvokit.devicecore import Instrument
from zelvokit.discovery import ZelvoInterface
from zelvokit.linkhub import LinkHub
from zelvokit.unitbank import UnitBank

FLAGS = ("flag_DONE", "flag_OK", "flag_POSITION", "flag_OTHER", "flag_NOTOK")


def driver_class(module, name):
    return getattr(importlib.import_module("zelvokit.instruments." + module), name)


# Every driver class: module, class, extra constructor arguments after the position.
DRIVERS = [
    ("rollerdrive", "ZelvoPeriS", ()),
    ("rollerdrive", "ZelvoRollerdriveXL", ()),
    ("rollerdrive", "ZelvoPeriT", ()),
    ("rollerdrive", "ZelvoPeriP", ()),
    ("rollerdrive", "ZelvoPeriT3Roller", ()),
    ("rollerdrive", "_RollerdriveBase", (1, "Zelvo Peri S")),
    ("plungerdrive", "ZelvoPlungerdrive", (5000.0,)),
    ("portwheel", "ZelvoPortwheel032", ()),
    ("portwheel", "ZelvoPortwheel052", ()),
    ("portwheel", "ZelvoPortwheel096", ()),
    ("portwheel", "_PortwheelBase", (2, "Zelvo Portwheel 0.032")),
    ("coilgate", "ZelvoSolVal", ()),
    ("coilgate", "ZelvoSolValXL", ()),
    ("coilgate", "_SolValBase", (3, "Zelvo Sol Val")),
    ("liftrail", "ZelvoLiftrail", ()),
    ("gantry", "ZelvoGantry", ()),
    ("gasreg", "ZelvoGasreg", ()),
    ("process", "ZelvoProcess", ()),
]
DRIVER_IDS = [d[1] for d in DRIVERS]


def compiled_classes():
    classes = [Instrument, UnitBank, LinkHub, ZelvoInterface]
    classes += [driver_class(module, name) for module, name, _ in DRIVERS]
    return classes


# ---------------------------------------------------------------------------------------------
# Names


@pytest.mark.parametrize("cls", compiled_classes(), ids=lambda c: c.__name__)
def test_messages_name_the_class_as_for_a_python_class(cls):
    obj = cls.__new__(cls)          # the object before __init__ has filled it
    with pytest.raises(AttributeError) as info:
        obj.no_such_attribute
    assert str(info.value) == f"'{cls.__name__}' object has no attribute 'no_such_attribute'"
    # repr and pickling still find the class by its module and qualified name
    assert repr(cls) == f"<class '{cls.__module__}.{cls.__qualname__}'>"
    assert object.__repr__(obj).startswith(f"<{cls.__module__}.{cls.__qualname__} object at 0x")
    assert pickle.loads(pickle.dumps(cls)) is cls


# ---------------------------------------------------------------------------------------------
# Running __init__ again


@pytest.mark.parametrize("module,cls_name,extra", DRIVERS, ids=DRIVER_IDS)
def test_running_a_driver_init_again_starts_afresh(fake_group, module, cls_name, extra):
    cls = driver_class(module, cls_name)
    inst = cls(3, *extra, fake_group)
    fresh = dict(vars(cls(4, *extra)))
    old_flags = {flag: getattr(inst, flag) for flag in FLAGS}
    inst.flag_NOTOK.put("NOTOK")
    inst.name = "renamed"
    inst.firmware_version = "v1.2.3"
    inst._last_bad_reply = "BAD 0x101"

    assert inst.__init__(4, *extra) is None
    assert inst.instrument_number == 4 and inst.my_group is None
    assert inst.name == fresh["name"] and inst.firmware_version is None
    assert inst._last_bad_reply is None
    for flag in FLAGS:
        assert getattr(inst, flag) is not old_flags[flag] and getattr(inst, flag).empty()
    assert vars(inst).keys() == fresh.keys()


def test_running_the_instrument_init_again_creates_the_nine_attributes_afresh():
    inst = Instrument()
    before = dict(vars(inst))
    inst.my_group, inst.instrument_number, inst.name = object(), 5, "P1"
    inst.__init__()
    assert list(vars(inst))[:9] == list(before)
    assert all(getattr(inst, flag) is not before[flag] for flag in FLAGS)
    assert (inst.my_group, inst.instrument_number, inst.name) == (None, 0, "P1")
    with pytest.raises(TypeError, match=r"takes 1 positional argument but 2 were given"):
        inst.__init__(1)


def test_running_the_group_init_again_builds_new_drivers():
    group = UnitBank([1, 2])
    first = list(group.inst)
    group.linkhub = object()
    group.__init__([4], 7)
    assert group.group_number == 7 and group.linkhub is None
    assert [d.instrument_id_number for d in group.inst] == [4]
    assert group.inst[0] is not first[0] and group.inst[0].my_group is group


def test_running_the_interface_init_again_scans_afresh(monkeypatch):
    monkeypatch.setattr(serial.tools.list_ports, "comports", lambda: [])
    iface = ZelvoInterface(vendor_ids=0x2341)
    iface.groups.append("group")
    iface.rollcall_failures.append("COM9: silent")
    groups = iface.groups
    iface.__init__(scan_all_ports=True)
    assert iface.groups == [] and iface.groups is not groups
    assert iface.rollcall_failures == []
    assert iface.vendor_ids is None and iface.scan_all_ports is True


# ---------------------------------------------------------------------------------------------
# Subclasses with their own __init__


@pytest.mark.parametrize("module,cls_name,extra", DRIVERS, ids=DRIVER_IDS)
def test_a_subclass_init_may_skip_the_base_init_or_call_it_late(module, cls_name, extra):
    base = driver_class(module, cls_name)

    class Never(base):
        def __init__(self, label):
            self.label = label

    never = Never("mine")
    assert isinstance(never, Instrument) and never.label == "mine"
    assert not hasattr(never, "flag_OK") and not hasattr(never, "name")
    # the base's __init__ still works on it later, as an ordinary method
    base.__init__(never, 2, *extra)
    assert never.instrument_number == 2 and never.label == "mine"

    class Late(base):
        def __init__(self, number):
            self.instrument_number = "not yet"
            self.label = "set first"
            super().__init__(number, *extra)

    late = Late(5)
    assert late.instrument_number == 5 and late.label == "set first"
    assert late.flag_OK.maxsize == 1

    class OnlyTheCore(base):
        def __init__(self):
            Instrument.__init__(self)     # the base of all, from a subclass further down
            self.name = "bench"

    core = OnlyTheCore()
    assert core.name == "bench" and core.instrument_number == 0
    assert not hasattr(core, "instrument_id_number")


def test_a_subclass_new_reaches_the_compiled_class():
    base = driver_class("rollerdrive", "ZelvoPeriS")

    class Counted(base):
        made = 0

        def __new__(cls, *args):
            cls.made += 1
            return super().__new__(cls)

    assert Counted(3).instrument_number == 3 and Counted.made == 1
