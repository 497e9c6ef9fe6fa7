#!/usr/bin/env python3
"""Runs the benchmarks of bench/ and prints their table (bench/run calls it): the library's CPU per
exchange, paced exchanges against zor-sim beside their floors and the pyserial script, one H
exchange by every way in (C, pyserial, the zorline package, Tango, ser2net with and without its
character delay), all eight slots at once, the package's overhead per call over the C call,
ZorTester idle in its key loop, the cycle's and the test protocol's timed commands as zor-sim's
trace records them, and the test protocol's duration against its prediction.

Usage: report.py BUILD_DIR [--smoke]

zor-sim stands in for the wire, so it runs with a timer slack of 1 ns: its byte pacing then follows
the wire's schedule instead of the kernel's default 50 us grouping of wake-ups. The programs
measured (the library's, pyserial's, ZorTester) run with the default slack, as users run them.
"""
import argparse
import json
import math
import os
import re
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "interop"))
from interop_util import free_port, wait_for_port  # noqa: E402  (the loopback helpers of the interop checks)
PR_SET_TIMERSLACK = 29
CLASSES = [  # key, title, characters out, characters back: as bench/exchanges.cpp
    ("fixed", "fixed reply, no data (H)", 2, 18),
    ("data", "fixed reply, with data (o set)", 7, 7),
    ("variable", "variable-length reply (P)", 2, 24),
    ("display", "whole display (L)", 2, 2050),
    ("row", "display row (l)", 3, 259),
]
CHARACTER_US = 11 * 1e6 / 230400


# The library's reads (the normal time-outs of its serial port): a read returns when its bytes are
# in or 10 ms after it began; the next one follows a 5 ms sleep.
READ_TIMEOUT_US = 10000
REPEAT_SLEEP_US = 5000


def wire_us(out_chars, back_chars):
    return (out_chars + back_chars) * CHARACTER_US


def floor_us(out_chars, back_chars):
    """The least an exchange can take with the library's reads on an exact wire: the echo's read
    ends when the echo is in, one character after the command; the reply's read begins then and
    gives up after 10 ms, then sleeps 5 ms before the next, and so on. A reply whose last byte
    falls into a sleep is taken when the next read begins (the display row: its 258 characters
    need 12.3 ms). Otherwise the wire time itself."""
    start = (out_chars + 1) * CHARACTER_US
    end = wire_us(out_chars, back_chars)
    period = READ_TIMEOUT_US + REPEAT_SLEEP_US
    reads_begun = (end - start) // period
    read_start = start + reads_begun * period
    return end if end <= read_start + READ_TIMEOUT_US else read_start + period


def percentile(values, p):
    """Nearest rank."""
    ordered = sorted(values)
    return ordered[max(0, math.ceil(p / 100 * len(ordered)) - 1)]


def load():
    return os.getloadavg()[0]


def precise_timers():
    import ctypes
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0)


class Simulator:
    def __init__(self, path, *options, trace=None):
        self.process = subprocess.Popen([path, "--listen", "127.0.0.1:0", *options], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=trace, preexec_fn=precise_timers)
        ready, _, _ = select.select([self.process.stdout], [], [], 10)
        banner = self.process.stdout.readline().decode() if ready else ""
        match = re.match(r"zor-sim listening on (rfc2217://\S+)", banner)
        if not match:
            self.stop()
            raise SystemExit("bench: zor-sim did not start: %r" % banner)
        self.url = match.group(1)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def run_json(command, timeout):
    done = subprocess.run(command, stdout=subprocess.PIPE, timeout=timeout, check=True)
    return json.loads(done.stdout)


# ---- CPU per exchange ----

def cpu_rows(build, smoke):
    results = run_json([os.path.join(build, "bench", "cpu_bench"), "--benchmark_format=json",
                        "--benchmark_min_time=%s" % ("0.01" if smoke else "0.5"),
                        "--benchmark_repetitions=%d" % (1 if smoke else 3)], 300)
    best = {}
    for b in results["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        ns = b["cpu_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
        best[b["run_name"]] = min(ns, best.get(b["run_name"], ns))
    rows = []
    for key, title, out_chars, back_chars in CLASSES:
        if key not in best:
            raise SystemExit("bench: cpu_bench gave no result for " + key)
        share = best[key] / (wire_us(out_chars, back_chars) * 1e3)
        rows.append((title, wire_us(out_chars, back_chars), best[key], share))
    return rows


# ---- paced end to end ----

def paced_samples(build, url, smoke):
    """Per class and client, the samples of the round with the lowest median: ours and theirs take
    turns class by class, so a busy spell of the machine hits both alike."""
    counts = {"fixed": 300, "data": 300, "variable": 300, "display": 12, "row": 60}
    rounds = 1 if smoke else 3
    ours = [os.path.join(build, "bench", "paced_bench"), url]
    theirs = [sys.executable, os.path.join(HERE, "pyserial_alternative.py"), url]
    best = {}
    for _ in range(rounds):
        for key, *_ in CLASSES:
            count = "3" if smoke else str(counts[key])
            for client, command in (("ours", ours), ("theirs", theirs)):
                result = run_json(command + [count, key], 600)[key]
                if result["failures"] or not result["us"]:
                    raise SystemExit("bench: %s: %d of the %s exchanges failed" %
                                     (client, result["failures"], key))
                kept = best.get((client, key))
                if kept is None or percentile(result["us"], 50) < percentile(kept, 50):
                    best[(client, key)] = result["us"]
    return best


def exchange_split(trace_path):
    """Where the time of each exchange above its wire time goes, in us, from zor-sim's trace:
    zor-sim's lateness from the command's first byte to the echo (ideally the command's characters
    and one more), its stretch of the reply beyond the reply's characters, and the client's share
    from the reply's last byte leaving zor-sim to the next command arriving (loopback both ways)."""
    exchanges, current = [], None
    with open(trace_path) as trace:
        for entry in trace:
            match = TRACE_DATA.match(entry)
            if not match:
                continue
            us, data = float(match.group(1)) * 1e6, match.group(3).split()
            if match.group(2) == "host>":
                if current is None or "echo" in current:
                    current = {"command": us, "out": 0, "back": 0}
                current["out"] += len(data)
            elif current is not None:
                current.setdefault("echo", us)
                current["back"] += len(data)
                if data[-1] == "0D":
                    current["end"] = us
                    exchanges.append(current)
                    current = None
    exchanges = exchanges[5:]  # the warm-up
    late = [e["echo"] - e["command"] - e["out"] * CHARACTER_US for e in exchanges]
    stretch = [e["end"] - e["echo"] - (e["back"] - 1) * CHARACTER_US for e in exchanges]
    client = [b["command"] - a["end"] for a, b in zip(exchanges, exchanges[1:])]
    return late, stretch, client


def split_rows(build, smoke):
    """Our client and pyserial's, each against a zor-sim that traces the exchange."""
    count = "8" if smoke else "200"
    clients = [("ours", [os.path.join(build, "bench", "paced_bench")]),
               ("pyserial", [sys.executable, os.path.join(HERE, "pyserial_alternative.py")])]
    rows = []
    with tempfile.TemporaryDirectory() as scratch:
        for client, command in clients:
            trace_path = os.path.join(scratch, "trace")
            with open(trace_path, "w") as trace:
                simulator = Simulator(os.path.join(build, "simulator", "zor-sim"), "--trace", trace=trace)
                try:
                    run_json(command + [simulator.url, count, "fixed", "data", "variable"], 300)
                finally:
                    simulator.stop()
            late, stretch, gaps = exchange_split(trace_path)
            own = [e - CHARACTER_US + s for e, s in zip(late, stretch)]  # zor-sim's share beyond the wire
            rows.append((client, len(gaps), statistics.median(late), statistics.median(stretch),
                         percentile(own, 99), percentile(gaps, 50), percentile(gaps, 99)))
    return rows


def paced_rows(samples):
    rows = []
    for key, title, out_chars, back_chars in CLASSES:
        ours, theirs = samples[("ours", key)], samples[("theirs", key)]
        rows.append((key, title, wire_us(out_chars, back_chars), floor_us(out_chars, back_chars),
                     percentile(ours, 50), percentile(ours, 99), len(ours),
                     percentile(theirs, 50), percentile(theirs, 99)))
    return rows


# ---- the Python package ----

def zorline_samples(build, url, count, mode):
    """Times H from Python (bench/zorline_exchange.py), with the package and library of this tree."""
    env = dict(os.environ, PYTHONPATH=os.path.join(os.path.dirname(HERE), "python"),
               ZORLINE_LIBRARY=os.path.join(build, "library", "libCOM-ZOR4.so.1"),
               PYTHONDONTWRITEBYTECODE="1")
    command = [sys.executable, os.path.join(HERE, "zorline_exchange.py"), url, str(count), mode]
    done = subprocess.run(command, stdout=subprocess.PIPE, timeout=300, check=True, env=env)
    result = json.loads(done.stdout)["fixed"]
    if result["failures"] or not result["us"]:
        raise SystemExit("bench: zorline (%s): %d of the H exchanges failed" % (mode, result["failures"]))
    return result


def python_rows(build, smoke):
    """H against an unpaced zor-sim: the median per exchange of the C call (paced_bench), of the
    same function through bare ctypes and through the package, and the CPU per call of the two
    from Python (their difference is the package's own work: waiting for the device costs no
    CPU). The best of three rounds each, taking turns so that a busy spell hits all alike."""
    count = 20 if smoke else 2000
    simulator = Simulator(os.path.join(build, "simulator", "zor-sim"), "--no-pacing")
    best = {}

    def keep(key, value):
        best[key] = min(value, best.get(key, value))

    try:
        for _ in range(1 if smoke else 3):
            c_us = run_json([os.path.join(build, "bench", "paced_bench"), simulator.url, str(count),
                             "fixed"], 300)["fixed"]["us"]
            keep("C", percentile(c_us, 50))
            for mode in ("ctypes", "package"):
                result = zorline_samples(build, simulator.url, count, mode)
                keep(mode, percentile(result["us"], 50))
                keep(mode + " cpu", result["cpu_us"])
    finally:
        simulator.stop()
    return best


# ---- through the Tango server ----

def tango_samples(build, url, smoke):
    """A set-voltage write and a measured-voltage read from the zorline package and through
    ZorlineDS, and a housekeeping reading through ZorlineDS (bench/tango_exchange.py), against the
    same zor-sim; None without PyTango."""
    count = "3" if smoke else "300"
    env = dict(os.environ, PYTHONPATH=os.path.join(os.path.dirname(HERE), "python"),
               ZORLINE_LIBRARY=os.path.join(build, "library", "libCOM-ZOR4.so.1"),
               PYTHONDONTWRITEBYTECODE="1")
    script = [sys.executable, os.path.join(HERE, "tango_exchange.py"), url, count]
    samples = {}
    for mode, extra in (("package", []), ("tango", [os.path.join(build, "python", "ZorlineDS")])):
        done = subprocess.run(script + [mode] + extra, stdout=subprocess.PIPE, timeout=600, env=env)
        if done.returncode == 3:
            return None
        if done.returncode != 0:
            raise SystemExit("bench: tango_exchange.py %s failed" % mode)
        for call, result in json.loads(done.stdout).items():
            if result["failures"] or not result["us"]:
                raise SystemExit("bench: %s: %d of the %s calls failed" % (mode, result["failures"], call))
            samples[(mode, call)] = result["us"]
    return samples


# ---- through ser2net ----

def ser2net_samples(build, smoke):
    """H through ser2net, a network serial port server as labs run them, with its default
    character delay (it holds the device's bytes until the line has been quiet for two characters,
    at least 1 ms) and without. ser2net reaches zor-sim as an RFC 2217 client (its telnet(rfc2217)
    connector): a pty pair made by socat carries no modem lines (ser2net reports them all off),
    and the library checks DSR, DCD and CTS before every command. None without ser2net."""
    if shutil.which("ser2net") is None:
        return None
    count = "3" if smoke else "300"
    samples = {}
    simulator = Simulator(os.path.join(build, "simulator", "zor-sim"))
    try:
        with tempfile.TemporaryDirectory() as scratch:
            for chardelay in (False, True):
                port = free_port()
                config = os.path.join(scratch, "ser2net.yaml")
                host, sim_port = simulator.url[len("rfc2217://"):].rsplit(":", 1)
                with open(config, "w") as out:
                    out.write("connection: &bench\n"
                              "  accepter: telnet(rfc2217),tcp,127.0.0.1,%d\n"
                              "  connector: telnet(rfc2217),tcp(nodelay),%s,%s\n"
                              "  options:\n"
                              "    chardelay: %s\n" % (port, host, sim_port, "true" if chardelay else "false"))
                server = subprocess.Popen(["ser2net", "-n", "-c", config, "-P", os.path.join(scratch, "pid")],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    if not wait_for_port(port, 5):
                        raise SystemExit("bench: ser2net did not listen on port %d" % port)
                    time.sleep(0.2)  # its connection for the readiness check is gone again
                    result = run_json([os.path.join(build, "bench", "paced_bench"),
                                       "rfc2217://127.0.0.1:%d" % port, count, "fixed"], 300)["fixed"]
                finally:
                    server.terminate()
                    server.wait(10)
                if result["failures"] or not result["us"]:
                    raise SystemExit("bench: %d of the H exchanges through ser2net failed" % result["failures"])
                samples[chardelay] = result["us"]
                time.sleep(0.2)  # zor-sim sees the connection of the one before end
    finally:
        simulator.stop()
    return samples


# ---- all the slots at once ----

SLOT_COUNTS = (1, 2, 4, 8)


def slots_rows(build, smoke):
    """Rounds of readouts on 1, 2, 4 and 8 slots at once, each slot against its own zor-sim:
    (slots, p50 and p99 of a round in us, rounds)."""
    count = "3" if smoke else "100"
    simulators = []
    try:
        for _ in range(max(SLOT_COUNTS)):
            simulators.append(Simulator(os.path.join(build, "simulator", "zor-sim")))
        rows = []
        for slots in SLOT_COUNTS:
            result = run_json([os.path.join(build, "bench", "slots_bench"), count] +
                              [s.url for s in simulators[:slots]], 300)
            if result["failures"] or not result["us"]:
                raise SystemExit("bench: %d readouts on %d slots failed" % (result["failures"], slots))
            rows.append((slots, percentile(result["us"], 50), percentile(result["us"], 99), len(result["us"])))
            time.sleep(0.2)
        return rows
    finally:
        for simulator in simulators:
            simulator.stop()


# ---- idle ----

def on_cpu_ns(pid):
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
            total += int(f.read().split()[0])
    return total


def idle_share(build, url, seconds):
    """CPU of ZorTester in its key loop on a terminal, over `seconds`, as a share of one core."""
    master, slave = os.openpty()
    process = subprocess.Popen([os.path.join(build, "tester", "ZorTester"), url], stdin=slave,
                               stdout=slave, stderr=slave, start_new_session=True)
    try:
        output, deadline = b"", time.monotonic() + 10
        while b"Press '?' for help" not in output:
            ready, _, _ = select.select([master], [], [], max(0, deadline - time.monotonic()))
            if not ready:
                raise SystemExit("bench: ZorTester did not reach its key loop: %r" % output)
            output += os.read(master, 4096)
        time.sleep(0.5)
        start, start_ns = time.monotonic(), on_cpu_ns(process.pid)
        time.sleep(seconds)
        used_ns, elapsed = on_cpu_ns(process.pid) - start_ns, time.monotonic() - start
        os.write(master, b"\x1b")
        process.wait(timeout=10)
        return used_ns / (elapsed * 1e9)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        os.close(master)
        os.close(slave)


# ---- schedule keeping ----

TRACE_DATA = re.compile(r"^\s*([0-9.]+) (host>|dev> ) data((?: [0-9A-F]{2})+)  \|")


def commands_of(trace_path):
    """The command lines the host sent, each with the time its first byte reached zor-sim."""
    commands, line, since = [], "", None
    with open(trace_path) as trace:
        for entry in trace:
            match = TRACE_DATA.match(entry)
            if not match or match.group(2) != "host>":
                continue
            seconds = float(match.group(1))
            for byte in match.group(3).split():
                if since is None:
                    since = seconds
                if byte == "0D":
                    commands.append((since, line))
                    line, since = "", None
                else:
                    line += chr(int(byte, 16))
    return commands


def run_tester(build, url, arguments, stop_after=None):
    """ZorTester with its keys on a pipe; SPACE after stop_after seconds, then the end of input."""
    process = subprocess.Popen([os.path.join(build, "tester", "ZorTester"), url, "-Q", *arguments],
                               stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    try:
        if stop_after is not None:
            time.sleep(stop_after)
            process.stdin.write(b" ")
            process.stdin.flush()
        process.stdin.close()
        process.wait(timeout=400)  # a 21-step test protocol takes 142 s
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def cycle_deviations(commands, period_ms):
    """Each setting after the first against the first one plus whole half periods, in ms."""
    edges = [t for t, line in commands if line.startswith("o") and len(line) == 6]
    half = period_ms // 2  # both phases of an even period
    return [(t - edges[0]) * 1e3 - k * half for k, t in enumerate(edges) if k > 0]


def protocol_deviations(commands):
    """The samples of the test protocol against their schedule, in ms: the housekeeping readings
    500 ms apart from the first, and in every voltage step the first monitor reading of each sample
    2000 ms (first step) or 1500 ms after the step's first setting, then every 500 ms."""
    deviations = []
    housekeeping = [t for t, line in commands if line == "H"]
    deviations += [(t - housekeeping[0]) * 1e3 - 500 * k for k, t in enumerate(housekeeping) if k > 0]
    step_start, settle, sample, previous, previous_t = None, 2000, 0, "", 0.0
    for t, line in commands:
        if line.startswith("o") and len(line) == 6 and not previous.startswith("o"):
            if step_start is not None:
                settle = 1500
            step_start, sample = t, 0
        elif (line.startswith("O") and step_start is not None and
              (not previous.startswith("O") or t - previous_t > 0.2)):  # a sample's first reading
            deviations.append((t - step_start) * 1e3 - settle - 500 * sample)
            sample += 1
        previous, previous_t = line, t
    return deviations


PROTOCOL_RANGE = (0, 1000)  # zor-sim's output range in the schedule runs, V


def protocol_steps(step):
    """The voltage steps of a test protocol over PROTOCOL_RANGE."""
    low, high = PROTOCOL_RANGE
    return int((high - low) / step + 1e-9) + 1


def protocol_prediction_s(steps):
    """The test protocol's waits: ten housekeeping samples 500 ms apart, then per voltage step the
    settling (2000 ms the first, 1500 ms the later ones) and ten samples 500 ms apart. The
    exchanges between the timed phases (identification, switching, restoring) come on top."""
    return 10 * 0.5 + sum((2.0 if i == 0 else 1.5) + 10 * 0.5 for i in range(steps))


def protocol_duration_s(commands):
    """From the protocol's first command (the product number) to its last (the second uptime)."""
    starts = [t for t, line in commands if line == "N"]
    ends = [t for t, line in commands if line == "U"]
    return ends[-1] - starts[0]


def schedule_rows(build, smoke):
    """Runs the cycle at both periods and a test protocol (one voltage step in a smoke run, 21 in a
    full one) against a zor-sim that traces the exchange; the deviations of the edges its trace
    shows, and the protocol's duration beside its prediction: (rows, (steps, predicted s,
    measured s))."""
    step = 2000 if smoke else 50
    runs = [("cycle, period 1000 ms", ["-W1", "50", "150", "1000"], 1.2 if smoke else 20.2),
            ("cycle, period 50 ms", ["-W1", "50", "150", "50"], 0.3 if smoke else 10.0),
            ("test protocol, sample waits", ["-x", "", str(step), "0"], None)]
    rows, duration = [], None
    with tempfile.TemporaryDirectory() as scratch:
        for title, arguments, seconds in runs:
            trace_path = os.path.join(scratch, "trace")
            with open(trace_path, "w") as trace:
                simulator = Simulator(os.path.join(build, "simulator", "zor-sim"), "--trace",
                                      "--voltage-min", str(PROTOCOL_RANGE[0]),
                                      "--voltage-max", str(PROTOCOL_RANGE[1]), trace=trace)
                try:
                    if arguments[0] == "-x":
                        arguments[1] = os.path.join(scratch, "protocol.txt")
                    run_tester(build, simulator.url, arguments, seconds)
                finally:
                    simulator.stop()
            commands = commands_of(trace_path)
            if arguments[0] == "-x":
                deviations = protocol_deviations(commands)
                steps = protocol_steps(step)
                duration = (steps, protocol_prediction_s(steps), protocol_duration_s(commands))
            else:
                deviations = cycle_deviations(commands, int(arguments[3]))
            if not deviations:
                raise SystemExit("bench: no timed edges in the trace of the " + title)
            late = [abs(d) for d in deviations]
            rows.append((title, len(deviations), statistics.median(deviations), percentile(late, 99),
                         min(deviations), max(deviations)))
    return rows, duration


# ---- the table ----

def verdict(met):
    return "met" if met else "NOT met"


def ms(us):
    return us / 1e3


def print_cpu(cpu):
    print("CPU per exchange, over a zero-latency line in the process (target: below 1 % of wire)")
    print("  %-32s %10s %10s %10s  %s" % ("class", "wire us", "CPU ns", "CPU/wire", "target"))
    for title, wire, ns, share in cpu:
        print("  %-32s %10.1f %10.0f %9.4f%%  %s" % (title, wire, ns, share * 100, verdict(share < 0.01)))


# The classes whose p99 has a target: the short exchanges a monitoring loop makes.
P99_TARGET = {"fixed": 1.5, "data": 1.5, "variable": 1.5}


AT_FLOOR = 1.01  # a p50 this close to its floor leaves nothing to be faster by


def print_paced(paced, split):
    print("Paced end to end against zor-sim (230400 8E1 pacing, loopback), per exchange, in ms")
    print("  floor: the wire time, or where the library's reads set a higher one (a read gives up after")
    print("  10 ms and sleeps 5 ms before the next), that; targets: p50 within 1.05 x floor, p99 within")
    print("  1.5 x for H, o and P; faster than the pyserial script (or both at the floor)")
    print("  %-32s %7s %7s %7s %7s %5s %6s %-7s %6s %-7s %7s %7s %6s %s" %
          ("class", "wire", "floor", "p50", "p99", "n", "p50/fl", "", "p99/fl", "", "py p50", "py p99",
           "ours/py", ""))
    why = []
    _, _, late, stretch, own99, _, _ = split[0]  # our client's exchanges
    simulator_us = {"p50": late - CHARACTER_US + stretch, "p99": own99}
    for key, title, wire, floor, p50, p99, n, py50, py99 in paced:
        ratio, tail, versus = p50 / floor, p99 / floor, p50 / py50
        tail_met = tail <= P99_TARGET[key] if key in P99_TARGET else True
        faster = versus < 1.0 or (ratio <= AT_FLOOR and py50 / floor <= AT_FLOOR)
        if not faster and py50 < floor:
            why.append("%s: the pyserial script reads until the terminator without a time-out, so it is not"
                       " held to the floor that the library's specified reads set" % title)
        if ratio > 1.05 or not tail_met:
            which, ours, theirs = ("p50", p50, py50) if ratio > 1.05 else ("p99", p99, py99)
            why.append("%s: of the %.0f us beyond the floor at %s, zor-sim's own share is %.1f us (its echo"
                       " beyond one character and its stretch, from the trace below); the rest is the client's"
                       " wake-up and loopback on this machine, which the pyserial script pays too (its %s:"
                       " %.3f x)" % (title, ours - floor, which, simulator_us[which], which, theirs / floor))
        print("  %-32s %7.3f %7.3f %7.3f %7.3f %5d %6.3f %-7s %6.3f %-7s %7.3f %7.3f %6.3f  %s" %
              (title, ms(wire), ms(floor), ms(p50), ms(p99), n, ratio, verdict(ratio <= 1.05), tail,
               verdict(tail_met) if key in P99_TARGET else "", ms(py50), ms(py99), versus, verdict(faster)))
    for text in why:
        print(textwrap.fill(text, 100, initial_indent="  ", subsequent_indent="    ", break_on_hyphens=False))
    print("  Beyond the wire time, from zor-sim's trace of H, o and P exchanges, in us: zor-sim's echo")
    print("  after the command's terminator arrived (ideally one character, %.1f), its stretch of the" % CHARACTER_US)
    print("  reply beyond its characters (medians), the p99 of the two together beyond the character, the")
    print("  client from a reply's last byte out of zor-sim to the next command in, loopback both ways")
    print("  included (the trace's own writes too):")
    for client, n, late, stretch, own99, p50, p99 in split:
        print("    %-10s zor-sim %5.1f + %4.1f  (p99 %5.1f)   client p50 %6.0f  p99 %6.0f   (%d exchanges)" %
              (client, late, stretch, own99, p50, p99, n))


def print_paths(paths):
    """paths: (title, samples in us or None, why left out)."""
    wire = wire_us(2, 18)
    print("The whole path: H (housekeeping, %.3f ms on the wire) against paced zor-sim, each way in, in ms" % ms(wire))
    print("  %-46s %8s %8s %5s %9s %9s" % ("way in", "p50", "p99", "n", "p50/wire", "over C"))
    base = None
    for title, samples, missing in paths:
        if samples is None:
            print("  %-46s (%s: left out)" % (title, missing))
            continue
        p50 = percentile(samples, 50)
        base = p50 if base is None else base
        print("  %-46s %8.3f %8.3f %5d %9.3f %+9.3f" %
              (title, ms(p50), ms(percentile(samples, 99)), len(samples), p50 / wire, ms(p50 - base)))
    print("  (ser2net reaches zor-sim as an RFC 2217 client: a socat pty pair has no modem lines, and")
    print("  the library checks DSR, DCD and CTS before every command)")


# Characters on the wire of one slot's round in slots_bench: H (2 + 18), S (2 + 16), O0 (3 + 9).
SLOT_ROUND_CHARS = 50


def print_slots(rows):
    print("All the slots at once: one thread and one zor-sim per slot, every round a housekeeping, HV")
    print("  supply and channel reading on each slot (%.3f ms on the wire a slot); the library takes one" %
          ms(SLOT_ROUND_CHARS * CHARACTER_US))
    print("  call at a time, so a round grows linearly (target: per slot within 1.10 x of one slot's)")
    print("  %-8s %10s %10s %12s %8s %6s" % ("slots", "round p50", "round p99", "per slot p50", "vs 1", "rounds"))
    one = rows[0][1]
    for slots, p50, p99, n in rows:
        per_slot = p50 / slots
        print("  %-8d %10.3f %10.3f %12.3f %8.3f %6d  %s" %
              (slots, ms(p50), ms(p99), ms(per_slot), per_slot / one, n, verdict(per_slot / one <= 1.10)))


def print_python(python):
    overhead = python["package cpu"] - python["ctypes cpu"]
    print("The Python package's overhead per call: H against zor-sim without pacing, in us")
    print("  (target: the package's own CPU below 20 us a call over the C call through bare ctypes)")
    print("  median per exchange: C call %7.1f   bare ctypes %7.1f   zorline %7.1f" %
          (python["C"], python["ctypes"], python["package"]))
    print("  CPU per call:                        bare ctypes %7.1f   zorline %7.1f   overhead %5.1f  %s" %
          (python["ctypes cpu"], python["package cpu"], overhead, verdict(overhead < 20)))


def print_schedule(schedule, duration):
    print("Schedule keeping: arrival of each timed command at zor-sim against its schedule, in ms")
    print("  (target: within 2 ms at p99; the first command of a run or phase sets its schedule)")
    print("  %-32s %5s %8s %8s %8s %8s" % ("run", "edges", "median", "p99 |d|", "min", "max"))
    for title, n, median, p99, low, high in schedule:
        print("  %-32s %5d %8.3f %8.3f %8.3f %8.3f  %s" % (title, n, median, p99, low, high, verdict(p99 <= 2.0)))
    steps, predicted, measured = duration
    print("  Test protocol of %d voltage step%s (%g V to %g V), from the product number to the second" %
          (steps, "" if steps == 1 else "s", PROTOCOL_RANGE[0], PROTOCOL_RANGE[1]))
    print("  uptime: predicted %.1f s by its waits (5 s of housekeeping samples, then 7 s for the first"
          % predicted)
    print("  step and 6.5 s for every further one: settling, ten samples 500 ms apart); measured %.3f s," % measured)
    print("  %+.3f s, the exchanges between the timed phases  %s (target: within 1 %%)" %
          (measured - predicted, verdict(abs(measured - predicted) <= 0.01 * predicted)))


def print_tango(samples):
    print("Through the Tango server ZorlineDS against paced zor-sim, per call, in ms: channel 1 from")
    print("  the zorline package and from a DeviceProxy on loopback (the read is served from the")
    print("  server's last reading cycle)")
    if samples is None:
        print("  (python3-tango is not installed: left out)")
        return
    print("  %-36s %8s %8s %8s %8s %5s" % ("call", "zorline", "p99", "Tango", "p99", "n"))
    for call, title in (("set", "set voltage (write SetVoltage1)"),
                        ("measured", "measured voltage (MeasuredVoltage1)")):
        ours, tango = samples[("package", call)], samples[("tango", call)]
        print("  %-36s %8.3f %8.3f %8.3f %8.3f %5d" %
              (title, ms(percentile(ours, 50)), ms(percentile(ours, 99)),
               ms(percentile(tango, 50)), ms(percentile(tango, 99)), len(tango)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--smoke", action="store_true")
    args = parser.parse_args()
    build, smoke = os.path.abspath(args.build), args.smoke
    idle_seconds = 0.5 if smoke else 10
    before = load()
    cpu = cpu_rows(build, smoke)
    simulator = Simulator(os.path.join(build, "simulator", "zor-sim"))
    try:
        samples = paced_samples(build, simulator.url, smoke)
        paced = paced_rows(samples)
        zorline_paced = zorline_samples(build, simulator.url, 3 if smoke else 300, "package")["us"]
        tango = tango_samples(build, simulator.url, smoke)
        idle = idle_share(build, simulator.url, idle_seconds)
    finally:
        simulator.stop()
    ser2net = ser2net_samples(build, smoke)
    slots = slots_rows(build, smoke)
    split = split_rows(build, smoke)
    schedule, duration = schedule_rows(build, smoke)
    python = python_rows(build, smoke)
    after = load()

    print("COM-ZOR4 benchmarks%s: build %s; load %.2f before, %.2f after" %
          (" (smoke run, figures not meaningful)" if smoke else "", build, before, after))
    print()
    print_cpu(cpu)
    print()
    print_paced(paced, split)
    print()
    no_ser2net = "ser2net is not installed"
    print_paths([
        ("C library (paced_bench)", samples[("ours", "fixed")], None),
        ("pyserial script", samples[("theirs", "fixed")], None),
        ("zorline package (Device.housekeeping)", zorline_paced, None),
        ("Tango: DeviceProxy reads SupplyVoltage", tango[("tango", "housekeeping")] if tango else None,
         "python3-tango is not installed"),
        ("ser2net, character delay off", ser2net[False] if ser2net else None, no_ser2net),
        ("ser2net, default character delay", ser2net[True] if ser2net else None, no_ser2net),
    ])
    print()
    print_slots(slots)
    print()
    print_python(python)
    print()
    print("Idle: ZorTester in its key loop on a terminal for %g s: %.3f %% of one core (target: "
          "below 1 %%) %s" % (idle_seconds, idle * 100, verdict(idle < 0.01)))
    print()
    print_schedule(schedule, duration)
    print()
    print_tango(tango)


if __name__ == "__main__":
    main()
