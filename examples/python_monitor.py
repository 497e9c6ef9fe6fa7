#!/usr/bin/python3
"""Watches a ZORLINE device: identification once, then housekeeping, high-voltage supply and every
channel's readouts once a second for a number of rounds, and the display at the end. It only
reads; it changes no output.

    examples/python_monitor.py rfc2217://127.0.0.1:4001 [ROUNDS]

Outside an installed package: PYTHONPATH=python ZORLINE_LIBRARY=build/default/library/libCOM-ZOR4.so.1
"""
import sys
import time

import zorline

USAGE = "usage: python_monitor.py PORT [ROUNDS]"


def main() -> int:
    """Runs the watch; 1 with the reason when the device fails."""
    if len(sys.argv) not in (2, 3):
        print(USAGE, file=sys.stderr)
        return 2
    rounds = int(sys.argv[2]) if len(sys.argv) == 3 else 5
    try:
        with zorline.Device(sys.argv[1]) as dev:
            caps = dev.capabilities
            print(f"{dev.product_id}, firmware {dev.firmware_version}, {caps.channels} channels "
                  f"of {caps.voltage_min_v:+.0f}..{caps.voltage_max_v:+.0f} V")
            for n in range(rounds):
                if n:
                    time.sleep(1.0)
                hk, hv = dev.housekeeping(), dev.hv_supply()
                outputs = "  ".join(f"Ch{ch.number} {'on ' if ch.on else 'off'} {ch.measured:+9.3f} V"
                                    for ch in dev.channels)
                print(f"{dev.uptime}  supply {hk.supply_v:6.3f} V  CPU {hk.cpu_temperature_c:5.2f} degC  "
                      f"HV +{hv.positive_v:.1f}/-{hv.negative_v:.1f} V  {outputs}")
            print(dev.display().text(quadrants=True), end="")
    except zorline.ZorlineError as error:
        print(f"python_monitor: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
