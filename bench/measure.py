"""The measuring half of the benchmarks (bench/benchmarks.py prints the table from it): the wire's
model of an exchange, and each benchmark run against zor-sim with its figures gathered.

zor-sim stands in for the wire, so it runs with a timer slack of 1 ns: its byte pacing then follows
the wire's schedule instead of the kernel's default 50 us grouping of wake-ups. The programs
measured (the library's, pyserial's, ZorTester) run with the default slack, as users run them.

zor-sim is started by the simulator harness of the tests (tests/support/zor_sim.py), which bench/run
puts on PYTHONPATH.
"""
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
import time

import zor_sim
from zor_sim import free_port, wait_for_port

HERE = os.path.dirname(os.path.abspath(__file__))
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


def start_simulator(build, *options, trace=None):
    """The build's zor-sim on a free loopback port, with a timer slack of 1 ns; its standard error
    into `trace` when given."""
    try:
        return zor_sim.Simulator(os.path.join(build, "simulator", "zor-sim"), *options, stderr=trace,
                                 preexec_fn=precise_timers, timeout=10)
    except zor_sim.SimulatorError as error:
        raise SystemExit("bench: %s" % error) from None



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
                simulator = start_simulator(build, "--trace", trace=trace)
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

def package_environment(build):
    """The environment of a script on the package and library of this tree; the harness's folder
    stays on PYTHONPATH after the package's."""
    path = [os.path.join(os.path.dirname(HERE), "python")] + [os.environ.get("PYTHONPATH", "")]
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in path if p),
                ZORLINE_LIBRARY=os.path.join(build, "library", "libCOM-ZOR4.so.1"),
                PYTHONDONTWRITEBYTECODE="1")


def zorline_samples(build, url, count, mode):
    """Times H from Python (bench/zorline_exchange.py), with the package and library of this tree."""
    env = package_environment(build)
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
    simulator = start_simulator(build, "--no-pacing")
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


# ---- ramps of the zorline package ----

RAMP_RATES = (10.0, 100.0, 1000.0)


def ramp_rows(build, smoke):
    """A ramp at each rate against paced zor-sim (bench/zorline_ramp.py): 10 s each (the 1000 V/s
    one over the whole 6000 V range, 6 s), 0.3 s in a smoke run."""
    env = package_environment(build)
    rows = []
    simulator = start_simulator(build, "--noise", "0")
    try:
        for rate in RAMP_RATES:
            seconds = 0.3 if smoke else 10.0
            done = subprocess.run([sys.executable, os.path.join(HERE, "zorline_ramp.py"), simulator.url,
                                   str(rate), str(seconds)], stdout=subprocess.PIPE, timeout=120, check=True,
                                  env=env)
            rows.append(json.loads(done.stdout))
    finally:
        simulator.stop()
    return rows


# ---- through the Tango server ----

def tango_samples(build, url, smoke):
    """A set-voltage write and a measured-voltage read from the zorline package and through
    ZorlineDS, and a housekeeping reading through ZorlineDS (bench/tango_exchange.py), against the
    same zor-sim; None without PyTango."""
    count = "3" if smoke else "300"
    env = package_environment(build)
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
    simulator = start_simulator(build)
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
            simulators.append(start_simulator(build))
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
                simulator = start_simulator(build, "--trace", "--voltage-min", str(PROTOCOL_RANGE[0]),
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


def measure(build, smoke):
    """Every benchmark of the table, in the order they run: the figures by name."""
    idle_seconds = 0.5 if smoke else 10
    before = load()
    cpu = cpu_rows(build, smoke)
    simulator = start_simulator(build)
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
    ramps = ramp_rows(build, smoke)
    after = load()
    return dict(build=build, smoke=smoke, load=(before, after), cpu=cpu, samples=samples, paced=paced,
                zorline_paced=zorline_paced, tango=tango, idle=(idle_seconds, idle), ser2net=ser2net,
                slots=slots, split=split, schedule=schedule, duration=duration, python=python,
                ramps=ramps)
