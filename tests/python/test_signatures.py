"""Introspection shows every parameter of the compiled classes and methods.

Compiled methods carry their signature in their docstring; a wrongly marked instance parameter
makes inspect drop the first real parameter, which this catches across the modules.
"""
import inspect
from typing import List, Union

import pytest

from zelvokit.devicecore import Instrument
from zelvokit.instruments.gasreg import ZelvoGasreg
from zelvokit.instruments.plungerdrive import ZelvoPlungerdrive
from zelvokit.instruments.rollerdrive import ZelvoPeriS, ZelvoPeriT3Roller
from zelvokit.unitbank import UnitBank


# UnitBank's annotation is a typing object, which interpreters print differently (3.14 writes
# the union as "int | str"): its expected signature is built from the same objects and printed
# by the running interpreter.
_P = inspect.Parameter
UNITBANK = inspect.Signature([
    _P("instrument_list", _P.POSITIONAL_OR_KEYWORD, annotation=List[Union[int, str]]),
    _P("group_number", _P.POSITIONAL_OR_KEYWORD, default=0, annotation=int),
])


@pytest.mark.parametrize("target, expected", [
    (ZelvoPeriS, "(number: 'int' = 0, parent=None) -> 'None'"),
    (ZelvoPeriT3Roller, "(number: 'int' = 0, parent=None) -> 'None'"),
    (ZelvoPlungerdrive, "(number=0, pump_volume=1000.0, parent=None)"),
    (UnitBank, UNITBANK),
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
    assert str(inspect.signature(target)) == str(expected)
