"""UnitBank: groups built from type codes and product names, the container, and stop_all."""
import subprocess
import sys

import pytest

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


@pytest.mark.parametrize("value, error", [(float("nan"), ValueError), (float("inf"), OverflowError)])
def test_group_number_conversion_errors_are_the_interpreters(value, error):
    with pytest.raises(error):
        UnitBank([], value)
