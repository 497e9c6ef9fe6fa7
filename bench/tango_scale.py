#!/usr/bin/env python3
"""ZorlineDS under many clients, against paced zor-sim: the exchanges per second on the line with
one client and with 50 clients in 5 processes, all subscribed to every channel's change events
(the server's reading cycle is the same for any number of clients); the latency from a change
in zor-sim (the interlock opened or closed) to the clients' events; a read served from the cycle
against one that asks the device (the package's own read).

Usage: tango_scale.py BUILD [--smoke]; prints the table's rows. Needs python3-tango (else it says
so and ends with 0).
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# bench/run puts the package, the tests' simulator harness and their Tango database on PYTHONPATH.
from zor_sim import free_port  # noqa: E402  (the tests' simulator harness)
import tango_db  # noqa: E402  (the tests' own Tango database)

CHANNEL_ATTRIBUTES = ["%s%d" % (kind, n) for n in range(1, 5)
                      for kind in ("SetVoltage", "Output", "MeasuredVoltage")] + ["InterlockClosed"]


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(share / 100.0 * (len(ordered) - 1))))] if ordered else float("nan")


def clients(name, count, seconds):
    """One process's clients: each subscribes to every channel's change events for ``seconds``;
    prints the events' count and the times (time.time()) and values of InterlockClosed's."""
    import tango  # pylint: disable=import-outside-toplevel
    interlock, received = [], [0]

    def keep(event):
        if event.err:
            return
        received[0] += 1
        if event.attr_value.name.lower() == "interlockclosed":
            interlock.append((time.time(), bool(event.attr_value.value)))

    proxies = [tango.DeviceProxy(name) for _ in range(count)]
    subscriptions = [(p, p.subscribe_event(a, tango.EventType.CHANGE_EVENT, keep))
                     for p in proxies for a in CHANNEL_ATTRIBUTES]
    print("subscribed", flush=True)
    time.sleep(seconds)  # the measurement's window, timed by the main process
    print(json.dumps({"events": received[0], "interlock": list(interlock)}), flush=True)
    for proxy, subscription in subscriptions:
        proxy.unsubscribe_event(subscription)


class Setup:
    """zor-sim (paced, tracing the exchange) and ZorlineDS on loopback, registered in a Tango
    database of its own (MariaDB and tango-db), else without one: Tango's events then time out
    after some 10 s (no heartbeat without a database) and the clients subscribe again."""

    def __init__(self, build):
        self.trace = tempfile.NamedTemporaryFile(prefix="zorline-scale-", suffix=".trace")
        self.sim = subprocess.Popen([os.path.join(build, "simulator", "zor-sim"), "--listen", "127.0.0.1:0",
                                     "--noise", "0", "--trace"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=self.trace, universal_newlines=True)
        self.url = self.sim.stdout.readline().split()[-1]
        program = [sys.executable, os.path.join(build, "python", "ZorlineDS"), "bench"]
        env = dict(os.environ, PYTHONPATH=os.path.join(os.path.dirname(HERE), "python"),
                   PYTHONDONTWRITEBYTECODE="1")
        self.database = None
        if not tango_db.missing():
            self.database = tango_db.TangoDatabase().start()
            os.environ["TANGO_HOST"] = env["TANGO_HOST"] = self.database.tango_host
            try:
                import tango  # pylint: disable=import-outside-toplevel
                info = tango.DbDevInfo()
                info.server, info._class, info.name = "ZorlineDS/bench", "ZorlineDS", "bench/zorline/1"
                tango.Database().add_device(info)
                tango.Database().put_device_property("bench/zorline/1", {"Port": [self.url]})
            except BaseException:
                self.database.stop()
                raise
            self.name = "bench/zorline/1"
            options = ["-ORBendPoint", "giop:tcp:127.0.0.1:"]
        else:
            port = free_port()
            self.name = "tango://127.0.0.1:%d/bench/zorline/1#dbase=no" % port
            options = ["-nodb", "-dlist", "bench/zorline/1", "-ORBendPoint", "giop:tcp:127.0.0.1:%d" % port,
                       "--port", self.url]
        self.server = subprocess.Popen(program + options, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       env=env)

    def control(self, command):
        self.sim.stdin.write(command + "\n")
        self.sim.stdin.flush()
        return self.sim.stdout.readline().strip()

    def commands(self):
        """The host's commands so far (carriage returns in its data)."""
        with open(self.trace.name) as trace:
            return sum(line.split().count("0D") for line in trace if " host> data " in line)

    def stop_server(self):
        if self.server.poll() is None:
            self.server.send_signal(signal.SIGINT)
            try:
                self.server.wait(10)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()

    def stop(self):
        self.stop_server()
        self.sim.terminate()
        self.sim.wait()
        self.trace.close()
        if self.database is not None:
            self.database.stop()


def window(setup, processes, per_process, seconds, toggle_s):
    """Clients subscribed for ``seconds``; the interlock toggled every ``toggle_s``. The line's
    commands per second, and each change's latency to each client's event (ms)."""
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    # The clients listen a little past the last change, so that its events arrive.
    workers = [subprocess.Popen([sys.executable, __file__, "--clients", setup.name, str(per_process),
                                 str(seconds + 2.5)], stdout=subprocess.PIPE, universal_newlines=True, env=env)
               for _ in range(processes)]
    for worker in workers:
        if worker.stdout.readline().strip() != "subscribed":
            raise SystemExit("bench: a client process did not subscribe")
    start, before, changes, closed = time.monotonic(), setup.commands(), [], True
    while time.monotonic() - start < seconds - toggle_s:
        time.sleep(toggle_s)
        closed = not closed
        changes.append((time.time(), closed))
        setup.control("interlock " + ("closed" if closed else "open"))
    rate = (setup.commands() - before) / (time.monotonic() - start)
    latencies = []
    for worker in workers:
        result = json.loads(worker.stdout.read())
        worker.wait()
        for at, value in changes:
            seen = [t for t, v in result["interlock"] if v == value and t >= at]
            if seen:
                latencies.append((seen[0] - at) * 1000)
    if not closed:  # closed again once the clients have seen it open
        setup.control("interlock closed")
    return rate, latencies, len(changes) * processes


def reads(setup, count):
    """A read of MeasuredVoltage1 through ZorlineDS (from its cycle) and one by the package on
    the port (it asks the device, the server stopped first: the port has one owner), in ms."""
    import tango  # pylint: disable=import-outside-toplevel
    import zorline  # pylint: disable=import-outside-toplevel
    proxy = tango.DeviceProxy(setup.name)
    proxy.set_source(tango.DevSource.DEV)
    served = []
    for _ in range(count):
        start = time.perf_counter()
        proxy.read_attribute("MeasuredVoltage1")
        served.append((time.perf_counter() - start) * 1000)
    setup.stop_server()
    asked = []
    with zorline.Device(setup.url) as dev:
        for _ in range(count):
            start = time.perf_counter()
            dev.channel(1).measured  # pylint: disable=pointless-statement
            asked.append((time.perf_counter() - start) * 1000)
    return served, asked


def wait_for_server(setup):
    import tango  # pylint: disable=import-outside-toplevel
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and setup.server.poll() is None:
        try:
            tango.DeviceProxy(setup.name).ping()
            return
        except tango.DevFailed:
            time.sleep(0.1)
    raise SystemExit("bench: ZorlineDS did not start")


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--clients":
        clients(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]))
        return
    build, smoke = os.path.abspath(sys.argv[1]), "--smoke" in sys.argv[2:]
    print("ZorlineDS under many clients, against paced zor-sim (one reading cycle a second):", flush=True)
    try:
        import tango  # noqa: F401  pylint: disable=import-outside-toplevel,unused-import
    except ImportError:
        print("  (python3-tango is not installed: left out)")
        return
    os.environ.setdefault("ZORLINE_LIBRARY", os.path.join(build, "library", "libCOM-ZOR4.so.1"))
    seconds, toggle_s, count = (3.0, 1.0, 5) if smoke else (12.0, 1.3, 200)
    setup = Setup(build)
    if setup.database is None:
        print("  (no Tango database here: the events time out after some 10 s, so a change may be missed)")
    try:
        wait_for_server(setup)
        one = window(setup, 1, 1, seconds, toggle_s)
        many = window(setup, 5, 10, seconds, toggle_s)
        served, asked = reads(setup, count)
    finally:
        setup.stop()
    print("  %-52s %10s %9s %9s %6s" % ("clients, each subscribed to every channel", "commands/s",
                                         "event p50", "p99 (ms)", "events"))
    for title, (rate, latencies, expected) in (("1 client", one), ("50 clients in 5 processes", many)):
        print("  %-52s %10.1f %9.1f %9.1f %3d/%d" % (title, rate, percentile(latencies, 50),
                                                    percentile(latencies, 99), len(latencies), expected))
    print("  %-52s %10s %9.3f %9.3f %6d" % ("read MeasuredVoltage1 through ZorlineDS (its cycle)", "",
                                             percentile(served, 50), percentile(served, 99), len(served)))
    print("  %-52s %10s %9.3f %9.3f %6d" % ("read by the package (asks the device)", "",
                                             percentile(asked, 50), percentile(asked, 99), len(asked)))


if __name__ == "__main__":
    main()
