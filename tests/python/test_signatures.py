"""Introspection shows every parameter of the compiled classes and methods.

Compiled methods carry their signature in their docstring; a wrongly marked instance parameter
makes inspect drop the first real parameter, which this catches across the modules.
"""
import inspect

import pytest

from zelvokit.devicecore import Instrument
from zelvokit.instruments.gasreg import ZelvoGasreg
from zelvokit.instruments.plungerdrive import ZelvoPlungerdrive
from zelvokit.instruments.rollerdrive import ZelvoPeriS, ZelvoPeriT3Roller
from zelvokit.unitbank import UnitBank


@pytest.mark.parametrize("target, expected", [
    (ZelvoPeriS, "(number: 'int' = 0, parent=None) -> 'None'"),
    (ZelvoPeriT3Roller, "(number: 'int' = 0, parent=None) -> 'None'"),
    (ZelvoPlungerdrive, "(number=0, pump_volume=1000.0, parent=None)"),
    (UnitBank, "(instrument_list: List[Union[int, str]], group_number: int = 0)"),
    (lambda: Instrument()._require_ok, "(what='command', extra_timeout=0.0)"),
    (lambda: Instrument()._wait_for_ok, "(extra_timeout=0.0, what='command')"),
    (lambda: Instrument().send_command, "(*gcodes)"),
    (lambda: Instrument()._wait_for_done, "(timeout=None)"),
    (lambda: ZelvoGasreg(0).stop, "()"),
], ids=["peri-s", "peri-t3", "plunger", "unitbank", "require_ok", "wait_for_ok", "send_command",
        "wait_for_done", "gasreg-stop"])
def test_signature_lists_every_parameter(target, expected):
    if not isinstance(target, type):
        target = target()
    assert str(inspect.signature(target)) == expected
