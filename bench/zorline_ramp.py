#!/usr/bin/env python3
"""A ramp of the zorline package against zor-sim, timed from the package's side: the rate it
kept and how far each confirmed step was behind the schedule.

Usage: zorline_ramp.py URL RATE SECONDS
Ramps channel 1 from -3000 V up for SECONDS at RATE V/s (at most to +3000 V) and prints
{"rate": R, "measured_rate": M, "send_lag_v": [...], "lag_v": [...], "exchange_s": [...]}: the lag
of every step behind the schedule as it is handed to the library and as the device has confirmed
it, and the times of 20 set-voltage exchanges before the ramp (a step's own time). Needs the package on PYTHONPATH and the library in ZORLINE_LIBRARY.
"""
import json
import sys
import time

import zorline


def main():
    url, rate, seconds = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
    start = -3000.0
    target = min(3000.0, round(start + rate * seconds, 1))
    confirmed, sent = [], []
    with zorline.Device(url) as dev:
        write = dev._write_voltage

        def timed_write(number, volts):
            # The moment a step leaves the package: its lag there is the schedule's own.
            sent.append((time.monotonic(), volts))
            return write(number, volts)

        ch = dev.channel(1)
        exchanges = []
        for _ in range(20):
            before = time.perf_counter()
            ch.set_voltage(start)
            exchanges.append(time.perf_counter() - before)
        dev._write_voltage = timed_write
        ramp = ch.ramp_to(target, rate, wait=False,
                          on_progress=lambda values: confirmed.append((time.monotonic(), values[1])))
        ramp.wait(seconds * 2 + 30)
    began = ramp.started_at
    lag = [start + rate * (t - began) - v for t, v in confirmed if v < target]
    send_lag = [start + rate * (t - began) - v for t, v in sent if v < target]
    end_time = confirmed[-1][0]
    print(json.dumps({"rate": rate, "measured_rate": (target - start) / (end_time - began),
                      "send_lag_v": send_lag, "lag_v": lag, "exchange_s": exchanges}))


if __name__ == "__main__":
    main()
