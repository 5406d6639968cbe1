"""Errors raised by zelvokit.

Every kind derives from :class:`ZelvoError`; none derives from :class:`OSError`, which the
serial link reserves for a lost port.
"""

__all__ = [
    "ZelvoError",
    "ZelvoCommandRejectedError",
    "ZelvoConnectionError",
    "ZelvoHardwareError",
    "ZelvoInstrumentMismatchError",
    "ZelvoNotSupportedError",
    "ZelvoPositionUnknownError",
    "ZelvoTimeoutError",
    "ZelvoValueError",
]


class ZelvoError(Exception):
    """Base class of every error the package raises on purpose."""


class ZelvoCommandRejectedError(ZelvoError):
    """The firmware refused a command (a ``BAD`` reply).

    ``code`` is the lower-case refusal code such as ``"0x210"``, or ``None`` for a bare
    ``BAD``; ``reply`` is the refusal line, stripped.
    """

    def __init__(self, message, code=None, reply=None):
        super().__init__(message)
        self.code = code
        self.reply = reply


class ZelvoConnectionError(ZelvoError):
    """The serial link is lost, no chain was found, or the cable is on a follower."""


class ZelvoHardwareError(ZelvoError):
    """The instrument reported a fault of its motor drive (``NOTOK``)."""


class ZelvoInstrumentMismatchError(ZelvoError):
    """A group does not match the instruments the roll call found on its port."""


class ZelvoNotSupportedError(ZelvoError):
    """The instrument does not offer the requested operation."""


class ZelvoPositionUnknownError(ZelvoError):
    """The position is not established: the instrument must be homed first."""


class ZelvoTimeoutError(ZelvoError):
    """No reply, completion or settling within the allowed time."""


class ZelvoValueError(ZelvoError):
    """An argument or a reply holds a value the operation cannot use."""
