#!/usr/bin/env python3
"""Runs a command beside a native zor-sim on loopback, with the simulator's URL in ZOR_SIM_URL.

Usage: run_with_sim.py ZOR-SIM [SIM-OPTION...] -- COMMAND [ARGUMENT...]
The command's exit status is the result; the simulator is stopped after it in any case.
"""
import os
import subprocess
import sys

from zor_sim import Simulator, SimulatorError

START_TIMEOUT = 10
COMMAND_TIMEOUT = 120


def main(argv):
    if "--" not in argv or argv.index("--") < 2 or argv.index("--") == len(argv) - 1:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    split = argv.index("--")
    command = argv[split + 1:]
    try:
        sim = Simulator(argv[1], "--noise", "0", *argv[2:split], stderr=None, timeout=START_TIMEOUT)
    except SimulatorError:
        print("run_with_sim.py: zor-sim did not start", file=sys.stderr)
        return 1
    with sim:
        env = dict(os.environ, ZOR_SIM_URL=sim.url)
        try:
            return subprocess.run(command, env=env, timeout=COMMAND_TIMEOUT).returncode
        except subprocess.TimeoutExpired:
            print("run_with_sim.py: the command did not end within %d s" % COMMAND_TIMEOUT, file=sys.stderr)
            return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
