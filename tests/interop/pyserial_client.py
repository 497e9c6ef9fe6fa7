#!/usr/bin/env python3
"""pyserial's RFC 2217 client against zor-sim: negotiation, modem lines, a command, run-time control.

Usage: pyserial_client.py PATH-TO-ZOR-SIM
"""
import sys
import time

from interop_util import fail, import_serial, watchdog
from zor_sim import Simulator, SimulatorError

serial = import_serial()
watchdog(30)


def wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.01)
    fail("no " + what + " within %.1f s" % seconds)


def command(port, text):
    port.reset_input_buffer()
    port.write(text.encode() + b"\r")
    reply = port.read_until(b"\r", 64)
    return reply.decode(errors="replace")


def control(sim, line):
    try:
        sim.control(line)
    except SimulatorError as error:
        fail("control '%s': %s" % (line, error))


def main():
    try:
        sim = Simulator(sys.argv[1], "--firmware-version", "0A17", stderr=None, timeout=5)
    except SimulatorError as error:
        fail(str(error))
    with sim:
        if sim.host != "127.0.0.1":
            fail("zor-sim listens on %s, not on loopback" % sim.url)
        sim.timeout = 3  # for the answers to control commands
        port = serial.serial_for_url(sim.url, baudrate=230400, bytesize=8, parity="E", stopbits=1, timeout=1)
        try:
            # The device answers on DTR with DSR and DCD, and on RTS with CTS.
            port.dtr = False
            port.rts = False
            wait_until(lambda: not port.dsr and not port.cd and not port.cts, 2, "DSR, DCD and CTS off")
            port.dtr = True
            wait_until(lambda: port.dsr and port.cd and not port.cts, 2, "DSR and DCD on with RTS off")
            port.rts = True
            wait_until(lambda: port.dsr and port.cd and port.cts, 2, "CTS on")

            reply = command(port, "V")
            if reply != "V0A17\r":
                fail("V answered %r" % reply)
            control(sim, "fault wrong-echo 1 V")
            reply = command(port, "V")
            if reply != "v0A17\r":
                fail("V with a wrong-echo fault answered %r" % reply)
            control(sim, "interlock open")
            reply = command(port, "I")
            if reply != "IN\r":
                fail("I with the interlock open answered %r" % reply)
            print("pyserial client: lines and commands ok", flush=True)
        finally:
            port.close()

        rc = sim.stop(seconds=3)
        if rc != 0:
            fail("zor-sim ended with %s on SIGTERM" % rc)
    print("PASS", flush=True)


if __name__ == "__main__":
    main()
