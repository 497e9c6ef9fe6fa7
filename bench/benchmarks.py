#!/usr/bin/env python3
"""Runs the benchmarks of bench/ and prints their table (bench/run calls it): the library's CPU per
exchange, paced exchanges against zor-sim beside their floors and the pyserial script, one H
exchange by every way in (C, pyserial, the zorline package, Tango, ser2net with and without its
character delay), all eight slots at once, the package's overhead per call over the C call,
ZorTester idle in its key loop, the cycle's and the test protocol's timed commands as zor-sim's
trace records them, the test protocol's duration against its prediction, and the zorline package's
ramps at 10, 100 and 1000 V/s (rate and schedule lag).

Usage: benchmarks.py BUILD_DIR [--smoke]
(with tests/support on PYTHONPATH for the simulator harness, as bench/run sets it)

measure.py runs them, tables.py prints the table.
"""
import argparse
import os

from measure import measure
from tables import print_table


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--smoke", action="store_true")
    args = parser.parse_args()
    print_table(measure(os.path.abspath(args.build), args.smoke))


if __name__ == "__main__":
    main()
