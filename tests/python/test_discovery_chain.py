"""Discovery end to end: real pyserial on simulated chains (pseudo-terminals), with the port
listing replaced so that it shows them as USB boards."""
import logging
import os
import threading
import time

import pytest
import serial
import serial.tools.list_ports
from serial.tools.list_ports_common import ListPortInfo

from zelvokit import discovery
from zelvokit.discovery import connect
from zelvokit.exceptions import ZelvoConnectionError, ZelvoInstrumentMismatchError
from zelvokit.unitbank import UnitBank

HINT = discovery._NOT_CHAIN_HEAD_HINT
# Phases with about a second of slack over the scripted delays (a banner BANNER_DELAY after
# opening, a late answer LATE_ANSWER after the probe), so a loaded machine still sees each event
# in its phase; a silent port costs under three seconds.
TIMING = dict(settle_delay=0.05, announce_timeout=1.2, probe_timeout=1.6, rollcall_timeout=3.0,
              rollcall_retry_interval=1.0)
BANNER_DELAY = 0.25   # after the port is opened, as a board that resets on open
LATE_ANSWER = 0.4


@pytest.fixture
def bench(simchain, monkeypatch):
    """Simulated boards listed as USB serial ports. bench.add(...) makes a chain and lists it;
    every port object discovery opens is kept in bench.opened; a chain with a banner prints it
    a moment after its port is opened."""
    chains = []
    opened = []
    timers = []
    real_serial = serial.Serial

    class Board(real_serial):
        closed_at = None

        def open(self):
            super().open()
            self.opened_at = time.monotonic()
            opened.append(self)
            chain = next((c for c in chains if c.port == self.port), None)
            if chain is not None and chain.banner is not None:
                timer = threading.Timer(BANNER_DELAY, chain.send_banner)
                timers.append(timer)
                timer.start()

        def close(self):
            if self.closed_at is None and self.is_open:
                self.closed_at = time.monotonic()
            super().close()

    def listing():
        infos = []
        for chain in chains:
            info = ListPortInfo(chain.port, skip_link_detection=True)
            info.vid, info.serial_number = chain.vid, chain.serial_number
            infos.append(info)
        return infos

    def add(*args, vid=0x2341, serial_number=None, **kwargs):
        chain = simchain(*args, **kwargs)
        chain.vid, chain.serial_number = vid, serial_number
        chains.append(chain)
        return chain

    monkeypatch.setattr(serial, "Serial", Board)
    monkeypatch.setattr(serial.tools.list_ports, "comports", listing)
    yield type("Bench", (), {"add": staticmethod(add), "opened": opened})
    for timer in timers:
        timer.cancel()
        timer.join()
    for port in opened:
        port.close()


def ports_of(bench, chain):
    return [p for p in bench.opened if p.port == chain.port]


def test_scan_keeps_chains_that_make_themselves_known(bench, caplog):
    caplog.set_level(logging.DEBUG, logger="zelvokit.discovery")
    announcing = bench.add([4, 1, 3], banner="*** ZELVO chain controller ***")
    answering = bench.add([2])
    late = bench.add([5, 6], rollcall_items=[LATE_ANSWER, "I0 5 6"])
    silent = bench.add(rollcall="")
    follower = bench.add(rollcall="I3 BAD 0x10C", banner="zelvo")
    unlisted = bench.add([7], vid=None)
    iface = connect(**TIMING)
    try:
        assert iface.ports == [announcing.port, answering.port, late.port]
        assert iface.instruments_list == [[4, 1, 3], [2], [5, 6]]
        assert iface._rollcall_cache == [None, "I0 2\r\n", "I0 5 6\r\n"]
        assert iface.rollcall_failures == [f"{follower.port}: {HINT}"]
        assert all(p.is_open for p in iface.zelvo_serials)
        for chain in (silent, follower):
            assert [p.is_open for p in ports_of(bench, chain)] == [False]
        assert ports_of(bench, unlisted) == [] and unlisted.received == []
        # the announcing chain was never probed by the scan, only roll-called once
        assert announcing.received == ["<I-99>"] and answering.received == ["<I-99>"]
        assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
            ("DEBUG", f"Skipping {unlisted.port}: no USB vendor id (pass scan_all_ports=True "
                      "to probe it)."),
            ("WARNING", f"Dropping detected port {follower.port}: {HINT}."),
        ]
    finally:
        iface.close()


def test_answer_split_between_probe_and_rollcall_keeps_the_chain(bench):
    """The probe stops reading at "I0 4"; the rest of the line and DONE arrive afterwards (late
    enough that a stalled probe loop still reads "I0 4" alone)."""
    chain = bench.add([4, 1, 3], rollcall_items=[b"I0 4", 1.0, b" 1 3\r\nDONE\r\n"])
    iface = connect(**TIMING)
    try:
        assert iface._rollcall_cache == ["I0 4"]
        assert iface.instruments_list == [[4, 1, 3]]
    finally:
        iface.close()


def test_selection_opens_only_the_selected_board(bench):
    mine = bench.add([2], serial_number="A1B2C3")
    other = bench.add([3], serial_number="FFFF")
    with connect(usb_serial="a1b2c3", **TIMING) as iface:
        assert iface.ports == [mine.port]
    assert ports_of(bench, other) == [] and other.received == []


def test_port_given_through_a_symbolic_link_selects_its_board(bench, tmp_path):
    """A stable by-id style name (a relative link) selects the board it leads to; the
    interface records the listed device path."""
    mine = bench.add([2])
    other = bench.add([3])
    (tmp_path / "by-id").mkdir()
    link = tmp_path / "by-id" / "usb-Zelvo_chain_A1B2C3-if00"
    link.symlink_to(os.path.relpath(mine.port, link.parent))
    with connect(port=str(link), **TIMING) as iface:
        assert iface.ports == [mine.port] and iface.instruments_list == [[2]]
    assert ports_of(bench, other) == [] and other.received == []


def test_a_board_held_by_one_interface_is_busy_for_another(bench):
    """A second interface finds the held board busy, with or without a selection, and writes
    nothing to it; the first interface's link goes on getting every reply."""
    chain = bench.add([1])
    with connect(**TIMING) as first:
        group = UnitBank([1])
        first.add_group(group)
        for selection in ({}, {"port": chain.port}):
            with pytest.raises(ZelvoConnectionError, match="^No Zelvo devices found"):
                connect(**selection, **TIMING)
        pump = group.inst[0]
        for _ in range(10):
            pump.send_command("M115")
            pump._require_ok("firmware query")
        assert chain.wait_for_lines(11) == ["<I-99>"] + ["<I1 M115>"] * 10
    assert [p.is_open for p in ports_of(bench, chain)] == [False]


def test_selection_matching_nothing_touches_no_port(bench):
    chain = bench.add([2], serial_number="A1B2C3")
    with pytest.raises(ZelvoConnectionError) as info:
        connect(usb_serial="NOPE", port="/dev/none", **TIMING)
    assert str(info.value) == (
        "None of the requested Zelvo devices are present: '/dev/none', 'NOPE'.\n"
        f"Ports currently visible:\n  {chain.port}  serial=A1B2C3  vid=0x2341")
    assert bench.opened == [] and chain.received == []


@pytest.mark.parametrize("chains, message", [
    ([], "No Zelvo devices found. Check USB connections and driver installation."),
    ([dict(rollcall="")], "No Zelvo devices found. Check USB connections and driver "
                          "installation."),
    ([dict(rollcall="", banner="zelvo")], "Found Zelvo hardware but no port completed its "
                                          "roll call:\n  {0}: no reply to the roll-call probe"),
])
def test_connect_refuses_without_a_usable_chain(bench, chains, message):
    made = [bench.add(**kwargs) for kwargs in chains]
    with pytest.raises(ZelvoConnectionError) as info:
        connect(**TIMING)
    assert str(info.value) == message.format(*(c.port for c in made))
    assert all(not p.is_open for p in bench.opened)


def test_scan_probes_ports_concurrently(bench):
    """Six silent ports are probed at the same time: every port is opened before the first is
    given up, and the scan costs well under six probes one after the other (each probe takes
    at least `one_port`, so a sequential scan could not be this fast however loaded)."""
    for _ in range(6):
        bench.add(rollcall="")
    one_port = TIMING["settle_delay"] + TIMING["announce_timeout"] + TIMING["probe_timeout"]
    start = time.monotonic()
    with pytest.raises(ZelvoConnectionError):
        connect(**TIMING)
    elapsed = time.monotonic() - start
    assert len(bench.opened) == 6 and all(not p.is_open for p in bench.opened)
    assert max(p.opened_at for p in bench.opened) < min(p.closed_at for p in bench.opened)
    assert one_port <= elapsed < 6 * one_port


def scan_threads():
    return [t for t in threading.enumerate() if not t.name.startswith("simchain")]


def test_groups_bind_command_and_close(bench):
    """connect, a mismatched group, a matching one, commands acknowledged through the real
    link, and close() leaving no thread and no open port."""
    before = set(scan_threads())
    first = bench.add([2, 1])
    second = bench.add([3])
    iface = connect(**TIMING)
    assert iface.instruments_list == [[2, 1], [3]]

    with pytest.raises(ZelvoInstrumentMismatchError, match="at position 2 is type 3 in "
                                                           "software but type 1 on hardware"):
        iface.add_group(UnitBank([2, 3]))
    with pytest.raises(ZelvoInstrumentMismatchError, match="more instruments than detected"):
        iface.add_group(UnitBank([2, 1, 1]))
    valve_and_pump = UnitBank([2, 1])
    iface.add_group(valve_and_pump)
    lone = UnitBank([3], group_number=1)
    iface.add_group(lone)
    assert iface.groups == [valve_and_pump, lone]
    assert valve_and_pump.linkhub.zelvo_serial is iface.zelvo_serials[0]

    for inst in valve_and_pump.inst:
        inst.send_command("M115")
        inst._require_ok("firmware query")
    lone.inst[0].send_command("G4 X")
    lone.inst[0]._require_ok()
    assert first.wait_for_lines(3)[1:] == ["<I1 M115>", "<I2 M115>"]
    assert second.wait_for_lines(2)[1:] == ["<I1 G4 X>"]

    with pytest.raises(ZelvoConnectionError, match="group 2"):
        iface.add_group(UnitBank([3]))

    heard = len(first.received)
    iface.emergency_stop()         # the pump's and the valve's stop() go out through the link
    stops = first.wait_for_lines(heard + 2)[heard:]
    assert sorted(line[:3] for line in stops) == ["<I1", "<I2"]

    ports = list(iface.zelvo_serials)
    with iface:
        pass
    assert all(not p.is_open for p in ports) and iface.zelvo_serials == []
    assert set(scan_threads()) <= before
    assert iface.ports == [first.port, second.port]
