"""The process/sensor board's driver: construction as a group does it, its stop, its probe lookups."""
import inspect
import math
import queue

import pytest

from zelvokit.devicecore import Instrument
from zelvokit.instruments.probebook import Probebook
from zelvokit.instruments.process import ZelvoProcess


def test_constructed_with_position_and_group(fake_group):
    board = ZelvoProcess(2, fake_group)
    assert isinstance(board, Instrument)
    assert board.name == "Zelvo Process (pH / sensor)"
    assert board.instrument_id_number == 13
    assert board.instrument_number == 2
    assert board.my_group is fake_group
    # The base state comes first: five single-slot flag queues and the bookkeeping attributes.
    assert list(vars(board))[:9] == ["flag_DONE", "flag_OK", "flag_POSITION", "flag_OTHER", "flag_NOTOK",
                                     "_last_bad_reply", "my_group", "instrument_number", "firmware_version"]
    assert all(type(board.__dict__[f]) is queue.Queue and board.__dict__[f].maxsize == 1
               for f in list(vars(board))[:5])
    assert board.firmware_version is None and board._last_bad_reply is None


def test_signatures_show_every_parameter():
    assert str(inspect.signature(ZelvoProcess)) == "(number=0, parent=None)"
    board = ZelvoProcess()
    assert str(inspect.signature(board.stop)) == "()"
    for op in ("lookup_probe", "get_sensor_name", "describe_probe"):
        assert str(inspect.signature(getattr(board, op))) == "(sensor_id)"


def test_defaults_and_keywords(fake_group):
    board = ZelvoProcess()
    assert board.instrument_number == 0 and board.my_group is None
    board = ZelvoProcess(parent=fake_group, number=4)
    assert board.instrument_number == 4 and board.my_group is fake_group


@pytest.mark.parametrize("number, stored", [(3, 3), (True, 1), (2.9, 2), (-1.5, -1), (10**20, 10**20)])
def test_number_converted_as_int_does(number, stored):
    board = ZelvoProcess(number, None)
    assert board.instrument_number == stored and type(board.instrument_number) is int


@pytest.mark.parametrize(
    "number, error",
    [("1", TypeError), (None, TypeError), (b"1", TypeError), ([1], TypeError), (1j, TypeError),
     (math.nan, ValueError), (math.inf, OverflowError)],
    ids=repr,
)
def test_number_that_int_refuses(number, error):
    with pytest.raises(error):
        ZelvoProcess(number, None)


def test_other_arguments_refused():
    with pytest.raises(TypeError):
        ZelvoProcess(0, None, 1)
    with pytest.raises(TypeError):
        ZelvoProcess(0, group=None)


def test_stop_sends_nothing_and_returns_none(fake_group, fake_link):
    board = ZelvoProcess(0, fake_group)
    assert board.stop() is None
    assert fake_link.sent() == []
    with pytest.raises(TypeError):
        board.stop(1)


def test_lookups_go_through_the_registry(fake_group, fake_link):
    board = ZelvoProcess(1, fake_group)
    assert type(board.probebook) is Probebook
    assert board.lookup_probe("242428-43131234567") == {
        "ref": "242428-4313", "sensor": "pH", "glass": "PHI", "a_length_mm": 120}
    assert board.get_sensor_name(sensor_id="243590-3111") == "COND"
    assert board.describe_probe("243666-122") == "Dissolved-oxygen Probe, H2 cap, 160 mm long"
    assert board.describe_probe("") == "Unknown probe or no connection"
    assert board.get_sensor_name("999") == "--"
    assert fake_link.sent() == []
    with pytest.raises(TypeError, match="sensor_id"):
        board.describe_probe(None)


def test_a_registry_of_the_callers_own(fake_group):
    book = Probebook()
    book.POLILYTE_ARC = {"55-1": {"sensor": "DO", "cap": "H9", "a_length_mm": 80}}
    board = ZelvoProcess(0, fake_group)
    board.probebook = book
    assert board.describe_probe("55-17") == "Dissolved-oxygen Probe, H9 cap, 80 mm long"
    assert ZelvoProcess(0, fake_group).get_sensor_name("55-17") == "--"
