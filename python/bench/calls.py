#!/usr/bin/env python3
"""What the package costs over plain ctypes, side by side in one run against the simulator:

    VELKCOM_LIBRARY=build/src/libvelkcom.so.1 VELKCOM_SIM=build/sim/velkcom-sim \\
        PYTHONPATH=python /usr/bin/python3 python/bench/calls.py [--rounds N]

- link up: hand-written ctypes polling (the baseline) against velkcom.Link, alternating;
- one status query (check_status, one exchange with a drive) through the bare ctypes
  function, velkcom.raw, an Axis without checks and an Axis with checks, in interleaved
  blocks, so that the machine's load falls on all of them alike.

Prints medians and the spread between the quartiles.
"""
import argparse
import ctypes
import statistics
import time

import velkcom
from velkcom import _lib, raw
from velkcom.sim import Bus


def plain_link_up(lib, port):
    if _lib.Channel.closed:
        lib.reopen_velk()
    listed = (ctypes.c_int32 * 16)(*([0, 0] + [-1] * 14))
    start = time.perf_counter()
    while lib.init_velk_config(port.encode(), 20, 2, 0, 0, listed) != 1:
        if time.perf_counter() - start > 10:
            raise SystemExit("the plain link did not come up")
        time.sleep(0.01)
    took = time.perf_counter() - start
    lib.close_velk()
    _lib.Channel.closed = True  # as velkcom.raw.close_velk records it
    return took


def package_link_up(port):
    start = time.perf_counter()
    with velkcom.Link(port, axes=[0, 1]):
        took = time.perf_counter() - start
    return took


def summary(name, samples, unit, scale):
    quartiles = statistics.quantiles(samples, n=4) if len(samples) > 1 else samples * 3
    print("  %-34s %9.3f %s   (quartiles %.3f to %.3f, %d samples)" % (
        name, statistics.median(samples) * scale, unit, quartiles[0] * scale,
        quartiles[2] * scale, len(samples)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--calls", type=int, default=200, help="calls per block")
    options = parser.parse_args()
    lib = _lib.library()
    with Bus(count=2, servo_on=True) as bus:
        print("link up, %d rounds each, alternating:" % options.rounds)
        plain, package = [], []
        for _ in range(options.rounds):
            plain.append(plain_link_up(lib, bus.port))
            package.append(package_link_up(bus.port))
        summary("plain ctypes (baseline)", plain, "s", 1)
        summary("velkcom.Link", package, "s", 1)

        with velkcom.Link(bus.port, axes=[0, 1]) as link:
            checked, unchecked = link.axis(0), link.axis(0, check=False)
            ways = [("bare ctypes function (baseline)", lambda: lib.check_status(0)),
                    ("velkcom.raw.check_status", lambda: raw.check_status(0)),
                    ("Axis.status(), check=False", unchecked.status),
                    ("Axis.status(), check=True", checked.status)]
            samples = {name: [] for name, _ in ways}
            for _ in range(options.rounds):
                for name, call in ways:
                    start = time.perf_counter()
                    for _ in range(options.calls):
                        call()
                    samples[name].append((time.perf_counter() - start) / options.calls)
            print("one status query, %d blocks of %d calls each, interleaved:"
                  % (options.rounds, options.calls))
            for name, _ in ways:
                summary(name, samples[name], "ms", 1000)


if __name__ == "__main__":
    main()
