"""Instrument drivers, one module per family."""

from typing import TYPE_CHECKING

# The driver modules load on first use, so that zelvokit.instruments.rollerdrive works after a
# bare `import zelvokit` without every `import zelvokit` paying for them: loading all of them
# takes as long again as the package itself, and a script that drives one family needs one.
_DRIVER_MODULES = ("coilgate", "gantry", "gasreg", "liftrail", "plungerdrive", "portwheel",
                   "probebook", "process", "rollerdrive")

if TYPE_CHECKING:
    # A type checker sees the modules themselves, and so refuses a misspelt one.
    from . import (coilgate, gantry, gasreg, liftrail, plungerdrive, portwheel, probebook,
                   process, rollerdrive)
else:
    def __getattr__(name):
        if name in _DRIVER_MODULES:
            import importlib

            # The import binds the module as this package's attribute: this runs once a name.
            return importlib.import_module(f"{__name__}.{name}")
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_DRIVER_MODULES))
