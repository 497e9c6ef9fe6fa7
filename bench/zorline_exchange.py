#!/usr/bin/env python3
"""The housekeeping exchange (H) from Python, timed per call: through the zorline package, or
through the same library function called with bare ctypes (arguments made once), to tell the
package's own share.

Usage: zorline_exchange.py URL COUNT package|ctypes
Prints the JSON of paced_bench, with the thread's CPU per call beside:
{"fixed": {"failures": N, "us": [...], "cpu_us": C}}
Needs the package on PYTHONPATH and the library in ZORLINE_LIBRARY.
"""
import ctypes
import json
import sys
import time

import zorline
from zorline import _library


def main():
    url, count, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    with zorline.Device(url) as dev:
        if mode == "package":
            call = dev.housekeeping
        else:
            values = [ctypes.c_double() for _ in range(4)]
            references = [ctypes.byref(v) for v in values]
            function = _library.library().COM_ZOR4_Get_HousekeepingData

            def call():
                if function(dev.slot, *references) != 0:
                    raise zorline.ZorlineError("housekeeping failed")
        for _ in range(3):  # warm-up, as paced_bench
            call()
        result = {"failures": 0, "us": []}
        cpu_start = time.thread_time()
        for _ in range(count):
            start = time.perf_counter()
            try:
                call()
            except zorline.ZorlineError:
                result["failures"] += 1
                dev.purge()
                continue
            result["us"].append(round((time.perf_counter() - start) * 1e6, 1))
        # The time waited for the device is no CPU: what remains is the library's and Python's.
        result["cpu_us"] = (time.thread_time() - cpu_start) * 1e6 / count
    print(json.dumps({"fixed": result}))


if __name__ == "__main__":
    main()
