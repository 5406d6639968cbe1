"""Model tables and constants of the syringe pump, the valves and the stages."""
import re

import pytest

from zelvokit.instruments import coilgate, gantry, liftrail, plungerdrive, portwheel
from zelvokit.instruments.coilgate import ZelvoSolVal, _SolValBase
from zelvokit.instruments.gantry import ZelvoGantry
from zelvokit.instruments.gasreg import ZelvoGasreg
from zelvokit.instruments.liftrail import ZelvoLiftrail
from zelvokit.instruments.plungerdrive import ZelvoPlungerdrive
from zelvokit.instruments.portwheel import (
    ZelvoPortwheel032,
    ZelvoPortwheel052,
    ZelvoPortwheel096,
    _PortwheelBase,
)

# Syringe volume -> type code, product name, speed ceiling, homing speed.
SYRINGES = [
    (1000.0, 4, "Zelvo Piston 1 mL", 40000.0, 12000.0),
    (100, 16, "Zelvo Piston 100 \u00b5L", 4000.0, 1200.0),
    (5000.0, 12, "Zelvo Piston 5 mL", 200000.0, 60000.0),
    (250.0, 4, "Zelvo Piston 1 mL", 40000.0, 3000.0),
    (100.0000001, 4, "Zelvo Piston 1 mL", 40000.0, 100.0000001 * 60.0 / 5.0),
    (0.0, 4, "Zelvo Piston 1 mL", 40000.0, 0.0),
]


@pytest.mark.parametrize("volume,code,name,max_speed,homing", SYRINGES)
def test_syringe_volume_picks_the_model(volume, code, name, max_speed, homing):
    pump = ZelvoPlungerdrive(pump_volume=volume)
    assert (pump.instrument_id_number, pump.name) == (code, name)
    assert pump.max_speed == max_speed and pump.homing_speed == homing
    assert pump.piston_volume == volume and type(pump.piston_volume) is float
    assert (pump._previous_valve, pump._previous_volume) == (9, 0.0)
    assert pump.estimated_run_time == 0.0 and pump.estimated_home_time == 0.0


def test_syringe_defaults_to_the_1ml_model():
    pump = ZelvoPlungerdrive()
    assert (pump.instrument_id_number, pump.piston_volume, pump.my_group) == (4, 1000.0, None)


@pytest.mark.parametrize("volume", ["1000", None, [1000.0]])
def test_syringe_volume_must_be_a_number(volume):
    with pytest.raises(TypeError):
        ZelvoPlungerdrive(0, volume)


def test_syringe_ceiling_is_looked_up_through_the_object():
    class Finer(ZelvoPlungerdrive):
        MAX_SPEED_BY_ID = {4: 20000.0}

    assert Finer().max_speed == 20000.0
    assert list(ZelvoPlungerdrive.MAX_SPEED_BY_ID.items()) == [
        (16, 4000.0), (4, 40000.0), (12, 200000.0)]


def test_syringe_class_constants():
    c = ZelvoPlungerdrive
    assert c._VALVE_PATH_CODES == ("0x301", "0x302")
    assert c.__annotations__ == {
        "_HAS_STOP_AND_RETIRE": "bool",
        "_HOME_REQUIRED_CODE": "str",
        "_HOME_REQUIRED_NOUN": "str",
        "_VALVE_PATH_CODES": "tuple",
        "MAX_SPEED_BY_ID": "dict",
    }
    assert plungerdrive._POS_VALUE_TEMPLATE == r"{}\s*([-+]?(?:\d+\.?\d*|\.\d+))"
    assert plungerdrive._FIRST_NUMBER_RE.pattern == r"[-+]?(?:\d+\.?\d*|\.\d+)"
    assert plungerdrive._FIRST_NUMBER_RE.flags == re.UNICODE


@pytest.mark.parametrize(
    "cls,orifice", [(ZelvoPortwheel032, 0.032), (ZelvoPortwheel052, 0.052), (ZelvoPortwheel096, 0.096)]
)
def test_selector_valve_models(cls, orifice):
    valve = cls()
    assert cls.ORIFICE == orifice
    assert valve._current_port is None and valve.estimated_run_time == 0.0
    assert not hasattr(valve, "estimated_home_time")


def test_selector_valve_family():
    b = _PortwheelBase
    assert (b.NUM_PORTS, b.RUN_SPEED_RPM, b.ORIFICE, b.HOME_TIME_FLOOR_S) == (12, 40, None, 6.0)
    assert b.PORT_INCREMENT == 1 / 12
    assert portwheel.ZelvoPortwheel is ZelvoPortwheel032
    assert portwheel.ZelvoPortwheelXL is ZelvoPortwheel052


def test_solenoid_array_family():
    assert _SolValBase.VALVE_AXES == ("X", "Y", "Z", "A", "B", "C", "D", "E")
    a, b = ZelvoSolVal(), ZelvoSolVal()
    assert a._previous_valve_set == set() and a._previous_valve_set is not b._previous_valve_set
    assert a.estimated_run_time == 0.0
    assert coilgate.__doc__ == "Solenoid valve array instrument drivers."


# Each family's class constants, in the order the class declares them, with their declared types.
DECLARED = {
    _PortwheelBase: [("_HAS_STOP_AND_RETIRE", "bool"), ("NUM_PORTS", "int"),
                     ("PORT_INCREMENT", "float"), ("RUN_SPEED_RPM", "int"),
                     ("ORIFICE", "float | None"), ("_HOME_REQUIRED_CODE", "str"),
                     ("_HOME_REQUIRED_NOUN", "str"), ("HOME_TIME_FLOOR_S", "float")],
    _SolValBase: [("VALVE_AXES", "tuple")],
    ZelvoLiftrail: [("_HAS_STOP_AND_RETIRE", "bool"), ("_HOME_REQUIRED_CODE", "str"),
                    ("_HOME_REQUIRED_NOUN", "str"), ("Z_MAX", "float"), ("RUN_SPEED", "float"),
                    ("HOMING_SPEED", "float"), ("MICROSTEPPING", "int"),
                    ("STEPS_PER_MM", "float")],
    ZelvoGantry: [("_HAS_STOP_AND_RETIRE", "bool"), ("_HOME_REQUIRED_CODE", "str"),
                  ("_HOME_REQUIRED_NOUN", "str"), ("X_MAX", "float"), ("Y_MAX", "float"),
                  ("RUN_SPEED", "float"), ("HOMING_SPEED", "float")],
    ZelvoGasreg: [("NUM_CHANNELS", "int"), ("FULL_SCALE", "dict"), ("UNITS_CODE", "int"),
                  ("UNITS", "str"), ("GASES", "dict"), ("GAS_NAMES", "dict"),
                  ("REPLY_TIMEOUT", "float"), ("SETTLE_TOLERANCE", "float"),
                  ("SETTLE_TIMEOUT", "float"), ("SETTLE_POLL", "float")],
}


@pytest.mark.parametrize("cls", DECLARED, ids=lambda c: c.__name__)
def test_class_constants_publish_their_declared_types(cls):
    assert list(cls.__annotations__.items()) == DECLARED[cls]
    for name, text in DECLARED[cls]:
        assert isinstance(getattr(cls, name), eval(text)), name


def test_stage_constants():
    z = ZelvoLiftrail
    assert (z.Z_MAX, z.RUN_SPEED, z.HOMING_SPEED, z.MICROSTEPPING) == (45.0, 6.35, 2.54, 256)
    assert z.STEPS_PER_MM == (200 * 256) / 1.27 and repr(z.STEPS_PER_MM) == "40314.96062992126"
    stage = z()
    assert (stage.estimated_run_time, stage.estimated_home_time, stage._prev_z) == (0.0, 0.0, 0.0)
    assert liftrail.__doc__ == "Z-axis linear stage instrument driver."

    g = ZelvoGantry
    assert (g.X_MAX, g.Y_MAX, g.RUN_SPEED, g.HOMING_SPEED) == (190.0, 240.0, 160.0, 40.0)
    xy = g()
    assert xy.secondary_axis == "Y"
    assert (xy._prev_x, xy._prev_y, xy.estimated_run_time, xy.estimated_home_time) == (0.0,) * 4
    assert gantry.__doc__ == "XY gantry instrument driver."
