"""Write the interpreter's own float formatting for a large random sample of doubles.

Each line: the double's 64-bit pattern in hex, repr, '.1f', '.3f', '.3g', '.0f', round(x, 4)
as its bit pattern. The core's number text is checked against this file line by line.
"""
import math
import random
import struct
import sys


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def sample(rng):
    # Random bit patterns: every exponent, subnormals, NaNs with either sign.
    for _ in range(60000):
        yield struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
    # Random decimals: short mantissas over the whole exponent range, and values the drivers use.
    for _ in range(60000):
        mant = rng.randint(1, 10 ** rng.randint(1, 17))
        exp = rng.randint(-330, 310)
        x = float(f"{mant}e{exp}")
        yield -x if rng.random() < 0.3 else x
    for _ in range(40000):
        yield round(rng.uniform(-1e5, 1e5), rng.randint(0, 6))
    # Exact ties and switch points of the layouts.
    for k in range(-6, 8):
        for m in (0.5, 1.5, 2.5, 0.125, 0.375, 9.5, 99.5, 999.5, 9995.0, 0.05, 0.0005):
            yield m * 10.0 ** k
    for x in (0.0, -0.0, 1.0, 120.0, 5.5, 1e-05, 1e-4, 1e15, 1e16, 9999999999999998.0, 2.0**53,
              1.7976931348623157e308, 2.2250738585072014e-308, 5e-324, math.inf, -math.inf,
              math.nan, 40000.5, 0.00015, 1.00005, 2.00005):
        yield x


def main(path):
    rng = random.Random(20261214)
    with open(path, "w") as out:
        for x in sample(rng):
            r = round(x, 4) if math.isfinite(x) else x
            out.write(f"{bits(x):016x} {x!r} {x:.1f} {x:.3f} {x:.3g} {x:.0f} {bits(r):016x}\n")


if __name__ == "__main__":
    main(sys.argv[1])
