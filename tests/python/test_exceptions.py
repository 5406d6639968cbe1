import pytest

import zelvokit
from zelvokit import exceptions

KINDS = [
    "ZelvoCommandRejectedError",
    "ZelvoConnectionError",
    "ZelvoHardwareError",
    "ZelvoInstrumentMismatchError",
    "ZelvoNotSupportedError",
    "ZelvoPositionUnknownError",
    "ZelvoTimeoutError",
    "ZelvoValueError",
]


@pytest.mark.parametrize("name", KINDS)
def test_every_kind_is_an_ordinary_zelvo_error_and_not_an_os_error(name):
    cls = getattr(exceptions, name)
    assert issubclass(cls, exceptions.ZelvoError)
    assert issubclass(cls, Exception)
    assert not issubclass(cls, OSError)
    assert getattr(zelvokit, name) is cls


def test_rejected_error_carries_code_and_reply():
    err = exceptions.ZelvoCommandRejectedError("P1: firmware rejected command.", code="0x210",
                                               reply="BAD 0x210")
    assert str(err) == "P1: firmware rejected command."
    assert (err.code, err.reply) == ("0x210", "BAD 0x210")
    bare = exceptions.ZelvoCommandRejectedError("x", code=None, reply="BAD")
    assert bare.code is None
