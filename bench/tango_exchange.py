#!/usr/bin/env python3
"""A set-voltage write and a measured-voltage read of channel 1, timed per call: from the zorline
package directly, or through the Tango device server ZorlineDS (started here without a database on
a free loopback port; its reads are served from the server's last reading cycle, see
tango_scale.py for one that asks the device). Through ZorlineDS also a housekeeping reading, for
the table's row beside the package's own (zorline_exchange.py).

Usage: tango_exchange.py URL COUNT package|tango [ZORLINEDS (the program, for tango)]
Prints {"set": {"failures": N, "us": [...]}, "measured": {...}} and, for tango, "housekeeping": {...};
exit status 3 when PyTango is missing (tango mode). Needs the package and tests/support on PYTHONPATH and the library in ZORLINE_LIBRARY.
"""
import json
import signal
import subprocess
import sys
import time

import zorline

from zor_sim import free_port  # tests/support, on PYTHONPATH from bench/run


def timed(call, count):
    result = {"failures": 0, "us": []}
    for i in range(count):
        start = time.perf_counter()
        try:
            call(i)
        except Exception:  # pylint: disable=broad-except
            result["failures"] += 1
            continue
        result["us"].append(round((time.perf_counter() - start) * 1e6, 1))
    return result


def volts(i):
    return 100.0 + (i % 50) * 0.1  # a new value each call, on the device's grid


def package_calls(url, count):
    with zorline.Device(url) as dev:
        ch = dev.channel(1)
        for i in range(3):  # warm-up
            ch.set_voltage(volts(i))
            ch.measured  # pylint: disable=pointless-statement
        return {"set": timed(lambda i: ch.set_voltage(volts(i)), count),
                "measured": timed(lambda i: ch.measured, count)}


def connect(tango, name, server):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and server.poll() is None:
        try:
            proxy = tango.DeviceProxy(name)
            proxy.ping()
            return proxy
        except tango.DevFailed:
            time.sleep(0.1)
    raise SystemExit("bench: ZorlineDS did not start")


def tango_calls(url, count, program):
    try:
        import tango  # pylint: disable=import-outside-toplevel
    except ImportError:
        sys.exit(3)
    port = free_port()
    server = subprocess.Popen([sys.executable, program, "bench", "-nodb", "-dlist", "bench/zorline/1",
                               "-ORBendPoint", "giop:tcp:127.0.0.1:%d" % port, "--port", url],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        proxy = connect(tango, "tango://127.0.0.1:%d/bench/zorline/1#dbase=no" % port, server)
        proxy.set_source(tango.DevSource.DEV)
        for i in range(3):
            proxy.write_attribute("SetVoltage1", volts(i))
            proxy.read_attribute("MeasuredVoltage1")
        return {"set": timed(lambda i: proxy.write_attribute("SetVoltage1", volts(i)), count),
                "measured": timed(lambda i: proxy.read_attribute("MeasuredVoltage1"), count),
                "housekeeping": timed(lambda i: proxy.read_attribute("SupplyVoltage"), count)}
    finally:
        server.send_signal(signal.SIGINT)
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def main():
    url, count, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if mode == "package":
        result = package_calls(url, count)
    else:
        result = tango_calls(url, count, sys.argv[4])
    print(json.dumps(result))


if __name__ == "__main__":
    main()
