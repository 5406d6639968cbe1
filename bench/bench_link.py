"""Round trip of an acknowledged command through the link, beside a bare pyserial loop.

Both run against the same simulated chain on a pseudo-terminal in the same run, so the figures
are compared as ratios, not read as absolute numbers. Also measures the CPU time an idle
attached link costs per second of wall time. Prints figures; asserts nothing.

    build/venv/bin/python bench/bench_link.py [--commands 500] [--idle 5]
"""
import argparse
import os
import statistics
import sys
import threading
import time
import types

import serial

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))

from support.simchain import SimChain  # noqa: E402
from zelvokit.devicecore import Instrument  # noqa: E402
from zelvokit.linkhub import LinkHub  # noqa: E402

COMMAND = "M115"


def open_port(chain):
    return serial.Serial(chain.port, 115200, timeout=1.0, write_timeout=1.0)


def percentile(samples, q):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


def attach(chain):
    group = types.SimpleNamespace(inst=[], linkhub=None)
    inst = Instrument()
    inst.name = "bench"
    inst.instrument_number = 0
    inst.my_group = group
    group.inst.append(inst)
    port = open_port(chain)
    group.linkhub = LinkHub(port, group)
    return inst, group.linkhub, port


def link_round_trips(chain, count, warmup):
    inst, link, port = attach(chain)
    try:
        samples = []
        for i in range(warmup + count):
            t0 = time.perf_counter()
            inst.send_command(COMMAND)
            inst._require_ok()
            if i >= warmup:
                samples.append(time.perf_counter() - t0)
        return samples
    finally:
        link.stop()
        port.close()


def bare_round_trips(chain, count, warmup):
    with open_port(chain) as port:
        samples = []
        request = f"<I1 {COMMAND}>\n".encode()
        for i in range(warmup + count):
            t0 = time.perf_counter()
            port.write(request)
            reply = port.readline()
            if i >= warmup:
                samples.append(time.perf_counter() - t0)
            if not reply.startswith(b"I1 OK"):
                raise RuntimeError(f"unexpected reply {reply!r}")
        return samples


def thread_cpu(threads):
    return sum(time.clock_gettime(time.pthread_getcpuclockid(t.ident)) for t in threads)


def idle_cpu(chain, seconds):
    """CPU seconds per wall second: the link's two workers, and the whole process."""
    process_before, wall_before = time.process_time(), time.perf_counter()
    threading.Event().wait(seconds)  # the process without a link, as a baseline
    baseline = (time.process_time() - process_before) / (time.perf_counter() - wall_before)

    inst, link, port = attach(chain)
    try:
        inst.send_command(COMMAND)
        inst._require_ok()  # both workers are up
        workers = list(link.executor._threads)
        workers_before, process_before = thread_cpu(workers), time.process_time()
        wall_before = time.perf_counter()
        threading.Event().wait(seconds)
        wall = time.perf_counter() - wall_before
        return ((thread_cpu(workers) - workers_before) / wall,
                (time.process_time() - process_before) / wall, baseline)
    finally:
        link.stop()
        port.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--commands", type=int, default=500)
    parser.add_argument("--warmup", type=int, default=50)
    parser.add_argument("--idle", type=float, default=5.0, help="seconds of idle measurement")
    args = parser.parse_args()

    with SimChain([1]) as chain:
        link = link_round_trips(chain, args.commands, args.warmup)
        bare = bare_round_trips(chain, args.commands, args.warmup)
        workers, process, baseline = idle_cpu(chain, args.idle)

    def row(name, s):
        print(f"{name:<28} median {statistics.median(s) * 1e3:8.3f} ms   "
              f"p99 {percentile(s, 0.99) * 1e3:8.3f} ms   ({len(s)} commands)")

    print(f"Python {sys.version.split()[0]}, acknowledged command {COMMAND!r}, "
          "simulated chain on a pseudo-terminal")
    row("link: send_command+_require_ok", link)
    row("bare pyserial write+readline", bare)
    print(f"ratio link/bare              median {statistics.median(link) / statistics.median(bare):8.1f}x"
          f"     p99 {percentile(link, 0.99) / percentile(bare, 0.99):8.1f}x")
    print(f"idle attached link: workers {workers * 1e3:.2f} ms CPU per s ({workers * 100:.2f} % of a core); "
          f"whole process {process * 1e3:.2f} ms/s, without a link {baseline * 1e3:.2f} ms/s "
          f"(over {args.idle:g} s)")


if __name__ == "__main__":
    main()
