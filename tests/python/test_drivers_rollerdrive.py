"""Peristaltic pump family: model constants, the T pump's two heads, calibration defaults."""
import pytest

from zelvokit.instruments import rollerdrive
from zelvokit.instruments.rollerdrive import (
    ZelvoPeriP,
    ZelvoPeriS,
    ZelvoPeriT,
    ZelvoPeriT3Roller,
    ZelvoRollerdriveXL,
    _RollerdriveBase,
)

# class, speed ceiling, roller count of the fitted head
PUMPS = [
    (ZelvoPeriS, 150.0, 3),
    (ZelvoRollerdriveXL, 300.0, 3),
    (ZelvoPeriT, 300.0, 6),
    (ZelvoPeriP, 150.0, 3),
    (ZelvoPeriT3Roller, 300.0, 3),
]


@pytest.mark.parametrize("cls,max_rpm,rollers", PUMPS, ids=[p[0].__name__ for p in PUMPS])
def test_model_state_after_construction(cls, max_rpm, rollers):
    pump = cls()
    assert cls.MAX_RPM == max_rpm
    assert pump.rollers == rollers
    assert pump.estimated_run_time == 0.0 and pump._last_flow_rate == 0.0
    # Every model starts from the (1, 3) tubing calibration, the 6-roller T pump included.
    assert pump.calibration_speed == 18.0
    assert pump._calibration_rpm == 60.0 and type(pump._calibration_rpm) is float


def test_family_constants():
    assert _RollerdriveBase.CALIBRATION_RPM == 60 and type(_RollerdriveBase.CALIBRATION_RPM) is int
    assert _RollerdriveBase.MAX_RPM is None
    assert _RollerdriveBase.ROLLERS == 3
    assert _RollerdriveBase.REV_PER_SEC_TO_G2 == 1.398101
    assert _RollerdriveBase.TUBING_PRESETS == {(1, 3): 18.0, (2, 4): 64.0, (3, 5): 94.0}
    assert all(type(v) is int for key in _RollerdriveBase.TUBING_PRESETS for v in key)
    assert _RollerdriveBase.__annotations__ == {
        "_HAS_STOP_AND_RETIRE": "bool",
        "CALIBRATION_RPM": "int",
        "MAX_RPM": "float | None",
        "ROLLERS": "int",
        "REV_PER_SEC_TO_G2": "float",
    }


def test_t_pump_heads_share_one_constructor_and_table():
    assert issubclass(ZelvoPeriT3Roller, ZelvoPeriT)
    assert "__init__" not in ZelvoPeriT3Roller.__dict__
    assert ZelvoPeriT3Roller.__module__ == "zelvokit.instruments.rollerdrive"
    assert (ZelvoPeriT.INSTRUMENT_ID, ZelvoPeriT.DISPLAY_NAME) == (10, "Zelvo Peri T 6-roller")
    assert (ZelvoPeriT3Roller.INSTRUMENT_ID, ZelvoPeriT3Roller.DISPLAY_NAME) == (
        15, "Zelvo Peri T 3-roller")
    assert ZelvoPeriT3Roller.TUBING_PRESETS_BY_ROLLERS is ZelvoPeriT.TUBING_PRESETS_BY_ROLLERS
    table = ZelvoPeriT.TUBING_PRESETS_BY_ROLLERS
    assert sorted(table) == [3, 6]
    assert table[3][(1.6, 4.8)] == 11.22 and table[6][(4.8, 8.0)] == 38.16
    assert list(table[6]) == [(0.8, 4.0), (1.6, 4.8), (2.4, 5.6), (3.2, 6.4), (4.8, 8.0)]


def test_t_pump_identity_comes_through_the_object():
    class Custom(ZelvoPeriT):
        INSTRUMENT_ID = 42.9
        DISPLAY_NAME = "Custom T"

    pump = Custom(1, "grp")
    assert (pump.instrument_id_number, pump.name, pump.my_group) == (42, "Custom T", "grp")

    class BadName(ZelvoPeriT):
        DISPLAY_NAME = b"bytes"

    with pytest.raises(TypeError, match="name"):
        BadName()


def test_base_pump_has_no_speed_ceiling():
    pump = _RollerdriveBase(0, 99, "Prototype")
    assert pump.instrument_id_number == 99 and pump.MAX_RPM is None and pump.rollers == 3


def test_python_subclass_reaches_the_model_constructor():
    class Mine(ZelvoPeriS):
        def __init__(self, group):
            super().__init__(3, group)

    pump = Mine("grp")
    assert (pump.name, pump.instrument_number, pump.my_group) == ("Zelvo Peri S", 3, "grp")


def test_module_contents():
    assert rollerdrive.__doc__ == "Peristaltic pump instrument drivers."
    assert rollerdrive.ZelvoValueError.__name__ == "ZelvoValueError"
