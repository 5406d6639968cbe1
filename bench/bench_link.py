"""Round trips through the link beside a bare pyserial loop, and what an attached link costs.

Everything runs against simulated chains on pseudo-terminals in one run, so the figures are
compared as ratios, not read as absolute numbers. Reports:

- the round trip of an acknowledged command (median and p99), through the link and through a
  bare pyserial write+readline loop on a second chain, in alternating batches;
- 200 back-to-back firmware-version queries (get_firmware_version), total time;
- the CPU time the link's workers spend per second of wall time while idle, for one link and
  for four links at once;
- the same while the port trickles a reply stream in one byte every 0.5 ms, as a slow adapter
  delivers it.

Prints figures; asserts nothing.

    build/venv/bin/python bench/bench_link.py [--commands 500] [--idle 5] [--trickle 5]
"""
import argparse
import os
import statistics
import subprocess
import sys
import threading
import time
import types

import serial

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))

from support.simchain import SimChain  # noqa: E402
from zelvokit.devicecore import Instrument  # noqa: E402
from zelvokit.linkhub import LinkHub  # noqa: E402

COMMAND = "M400"
VERSION = "V2.3 build 117"
TRICKLE_STREAM = b"I1 POS X:123.456 $$$\r\n"


def respond(addr, cmd):
    return [f"I{addr} {VERSION}"] if cmd == "M115" else [f"I{addr} OK"]


def open_port(chain):
    return serial.Serial(chain.port, 115200, timeout=1.0, write_timeout=1.0)


def percentile(samples, q):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


class Attached:
    """One instrument in a group of one, attached to a link on its own port."""

    def __init__(self, chain):
        group = types.SimpleNamespace(inst=[], linkhub=None)
        self.inst = Instrument()
        self.inst.name = "bench"
        self.inst.instrument_number = 0
        self.inst.my_group = group
        group.inst.append(self.inst)
        self.port = open_port(chain)
        self.link = group.linkhub = LinkHub(self.port, group)

    def round_trip(self):
        self.inst.send_command(COMMAND)
        self.inst._require_ok()

    def workers(self):
        self.round_trip()  # both workers are up
        return list(self.link.executor._threads)

    def close(self):
        self.link.stop()
        self.port.close()


def timed(fn, count):
    samples = []
    for _ in range(count):
        t0 = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - t0)
    return samples


def round_trips(link_chain, bare_chain, count, warmup, batch=50):
    """Round trips through a link on one chain and through a bare pyserial loop on another, in
    alternating batches, so that both see the same load of a shared machine."""
    a = Attached(link_chain)
    port = open_port(bare_chain)
    request = f"<I1 {COMMAND}>\n".encode()

    def bare():
        port.write(request)
        reply = port.readline()
        if not reply.startswith(b"I1 OK"):
            raise RuntimeError(f"unexpected reply {reply!r}")

    try:
        timed(a.round_trip, warmup)
        timed(bare, warmup)
        link_samples, bare_samples = [], []
        while len(link_samples) < count:
            n = min(batch, count - len(link_samples))
            link_samples += timed(a.round_trip, n)
            bare_samples += timed(bare, n)
        return link_samples, bare_samples
    finally:
        a.close()
        port.close()


def firmware_queries(chain, count):
    a = Attached(chain)
    try:
        a.round_trip()
        t0 = time.perf_counter()
        for _ in range(count):
            if a.inst.get_firmware_version() != VERSION:
                raise RuntimeError("no firmware version")
        return time.perf_counter() - t0
    finally:
        a.close()


def thread_cpu(threads):
    return sum(time.clock_gettime(time.pthread_getcpuclockid(t.ident)) for t in threads)


def cpu_per_second(threads, seconds):
    before, wall_before = thread_cpu(threads), time.perf_counter()
    threading.Event().wait(seconds)
    return (thread_cpu(threads) - before) / (time.perf_counter() - wall_before)


def idle_cpu(chains, seconds):
    """CPU seconds per wall second of the workers of one link on each chain, all idle."""
    links = [Attached(c) for c in chains]
    try:
        return cpu_per_second([t for a in links for t in a.workers()], seconds)
    finally:
        for a in links:
            a.close()


TRICKLE_FEEDER = """
import os, sys, time
fd, interval, stream = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3].encode()
n, due = 0, time.perf_counter()
while True:
    os.write(fd, stream[n:n + 1])
    n = (n + 1) % len(stream)
    due += interval
    pause = due - time.perf_counter()
    if pause > 0:
        time.sleep(pause)
"""


def trickle_cpu(chain, seconds, interval):
    """The workers' CPU per wall second while the port delivers one byte every `interval` s.

    The bytes come from a separate process, so the feeder does not compete for this
    process's GIL and only the link's own work is measured."""
    a = Attached(chain)
    feeder = None
    try:
        workers = a.workers()
        feeder = subprocess.Popen(
            [sys.executable, "-c", TRICKLE_FEEDER, str(chain.master), repr(interval),
             TRICKLE_STREAM.decode()], pass_fds=[chain.master])
        threading.Event().wait(0.5)  # the feeder is up and the stream flowing
        return cpu_per_second(workers, seconds)
    finally:
        if feeder is not None:
            feeder.kill()
            feeder.wait()
        a.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--commands", type=int, default=500)
    parser.add_argument("--warmup", type=int, default=50)
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--idle", type=float, default=5.0, help="seconds of each idle measurement")
    parser.add_argument("--trickle", type=float, default=5.0, help="seconds of trickle measurement")
    parser.add_argument("--byte-interval", type=float, default=0.0005)
    args = parser.parse_args()

    chains = [SimChain([1], responder=respond) for _ in range(4)]
    try:
        link, bare = round_trips(chains[0], chains[1], args.commands, args.warmup)
        queries = firmware_queries(chains[0], args.queries)
        idle_one = idle_cpu(chains[:1], args.idle)
        idle_four = idle_cpu(chains, args.idle)
        trickle = trickle_cpu(chains[0], args.trickle, args.byte_interval)
    finally:
        for c in chains:
            c.close()

    def row(name, s):
        print(f"{name:<32} median {statistics.median(s) * 1e3:8.3f} ms   "
              f"p99 {percentile(s, 0.99) * 1e3:8.3f} ms   ({len(s)} commands)")

    def cpu(name, per_second):
        print(f"{name:<32} {per_second * 1e3:8.2f} ms CPU per s ({per_second * 100:.2f} % of a core)")

    print(f"Python {sys.version.split()[0]}, acknowledged command {COMMAND!r}, "
          "simulated chains on pseudo-terminals")
    row("link: send_command+_require_ok", link)
    row("bare pyserial write+readline", bare)
    print(f"{'ratio link/bare':<32} median {statistics.median(link) / statistics.median(bare):8.1f}x"
          f"      p99 {percentile(link, 0.99) / percentile(bare, 0.99):8.1f}x")
    print(f"{f'{args.queries} firmware queries':<32} {queries:8.3f} s "
          f"({queries / args.queries * 1e3:.3f} ms each)")
    cpu(f"idle, 1 link (workers)", idle_one)
    cpu(f"idle, 4 links (workers)", idle_four)
    cpu(f"trickle 1 B/{args.byte_interval * 1e3:g} ms (workers)", trickle)


if __name__ == "__main__":
    main()
