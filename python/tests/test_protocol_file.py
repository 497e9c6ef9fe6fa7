"""Protocol files written by ZorTester against zor-sim, read back and compared with what the tester
printed on its console; the same files with Windows line ends, cut at every byte, and files that
are not protocols.

The runs are short: small devices, large voltage steps and pause mode with the input ended, in
which every step ends after its first sample. They run side by side, once for the module."""
from __future__ import annotations

import datetime
import json
import os
import re
import subprocess
import sys
from pathlib import Path
from typing import Dict, Iterator, List

import pytest

from conftest import PYTHON_DIR, Simulator
from zor_sim import CommandRelay
from zorline import protocol_file
from zorline.protocol_file import ProtocolFormatError

ZORTESTER = os.environ.get("ZORTESTER", "")
# Seconds for ZorTester to connect to a relay.
RELAY_TIMEOUT = 10

# name: (zor-sim options, ZorTester's switches after the port, faults by (letter, n) of a relay)
RUNS = {
    "finished": (["--channels", "2", "--voltage-min", "-10", "--voltage-max", "10", "--current-sensor",
                  "--noise", "1"], ["-X", "{file}", "10", "1", "-T"], None),
    "no_sensor": (["--channels", "3", "--voltage-min", "-20", "--voltage-max", "20", "--noise", "1"],
                  ["-O2", "7.5", "-X", "{file}", "10", "0", "-T"], None),
    "interlock_open": (["--channels", "2", "--interlock", "open"], ["-X", "{file}", "1000", "0", "-T"], None),
    # The second step's measurement fails twice: the file ends with the first step.
    "failed": (["--channels", "1", "--voltage-min", "-10", "--voltage-max", "10"],
               ["-X", "{file}", "10", "0", "-T"], {("O", 2): "wrong-echo", ("O", 3): "wrong-echo"}),
}


class Run:
    """One finished ZorTester run: its console output and its protocol file."""

    def __init__(self, console: str, path: Path) -> None:
        self.console = console
        self.path = path
        self.lines = console.split("\n")

    def find(self, pattern: str) -> List["re.Match[str]"]:
        """Every console line that reads as ``pattern``."""
        return [m for m in (re.fullmatch(pattern, line) for line in self.lines) if m]


@pytest.fixture(scope="module")
def runs(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Dict[str, Run]]:
    """Every run of RUNS, all at the same time."""
    if not ZORTESTER:
        pytest.skip("ZORTESTER names no ZorTester")
    folder = tmp_path_factory.mktemp("protocols")
    sims, relays, started = [], [], {}
    try:
        for name, (options, switches, faults) in RUNS.items():
            sim = Simulator(options)
            sims.append(sim)
            url = sim.url
            if faults:
                relay = CommandRelay(sim, faults, timeout=RELAY_TIMEOUT)
                relays.append(relay)
                url = relay.url
            path = folder / f"{name}.txt"
            arguments = [a.replace("{file}", str(path)) for a in switches]
            started[name] = (subprocess.Popen([ZORTESTER, url, *arguments], stdin=subprocess.DEVNULL,
                                              stdout=subprocess.PIPE, stderr=subprocess.PIPE), path)
        done = {}
        for name, (process, path) in started.items():
            out, err = process.communicate(timeout=60)
            assert (process.returncode, err) == (0, b""), name
            done[name] = Run(out.decode("latin-1"), path)
        yield done
    finally:
        for process, _ in started.values():
            if process.poll() is None:
                process.kill()
                process.wait()
        for relay in relays:
            relay.close()
        for sim in sims:
            sim.stop()


def console_uptimes(run: Run) -> List[datetime.timedelta]:
    return [datetime.timedelta(hours=int(h), minutes=int(m), seconds=int(s), milliseconds=10 * int(c))
            for h, m, s, c in (x.groups() for x in run.find(r"Device uptime: (\d+):(\d\d):(\d\d)\.(\d\d) sec\."))]


def check_head(run: Run, p: protocol_file.Protocol) -> None:
    """Identification, capabilities, the first uptime and the supply means as the console showed
    them."""
    stamp = run.find(r"Test protocol created at (.*)")[0].group(1)
    assert p.created == stamp
    assert p.created_at == datetime.datetime.strptime(stamp, "%a, %m/%d/%Y, %H:%M:%S")
    assert f"Product number: {p.product_number}" in run.lines
    assert f"Product identification: {p.product_id}" in run.lines
    assert f"Firmware version: {p.firmware_version}" in run.lines
    assert f"Firmware date: {p.firmware_date}" in run.lines
    c = p.capabilities
    assert c is not None
    assert f"\tNumber of channels: {c.channels}" in run.lines
    assert f"\tOutput voltage range: {c.voltage_min_v:+.0f}V..{c.voltage_max_v:+.0f}V" in run.lines
    assert f"\tPrecision: {c.precision_mv:.0f}mV" in run.lines
    assert f"\tCurrent sensor: {'installed' if c.current_sensor else 'not installed'}" in run.lines
    assert f"\tShutdown temperature: {c.shutdown_temperature_c:.0f}degC" in run.lines
    assert console_uptimes(run)[0] == p.uptime_start
    hk, hv = p.housekeeping, p.hv_supply
    assert (f"Housekeeping data: Supply: {hk['supply'].mean:.3f}V\t5V: {hk['5V'].mean:.3f}V\t"
            f"3V: {hk['3V'].mean:.3f}V\tCPU: {hk['CPU'].mean:.2f}degC") in run.lines
    assert (f"HV supply data: Positive: {hv['positive'].mean:.3f}V\tNegative: {hv['negative'].mean:.3f}V\t"
            f"Heatsink: {hv['heatsink'].mean:.2f}degC") in run.lines
    assert [s.unit for s in hk.values()] == ["V", "V", "V", "degC"]
    assert [s.spread_unit for s in hv.values()] == ["mV", "mV", "mK"]
    # Noisy readings: a deviation, and spreads on either side that cover the deviation.
    for s in list(hk.values()) + list(hv.values()):
        assert 0 < s.deviation <= max(s.upper, s.lower) and s.upper > 0 and s.lower > 0, s


def check_steps(run: Run, p: protocol_file.Protocol) -> None:
    """Each step's means, and its distances from the set voltage, as the console showed them."""
    shown = run.find(r"Measured output voltages:(.*)")
    assert len(shown) == len(p.steps)
    for step, line in zip(p.steps, shown):
        figures = re.findall(r"\tCh(\d): ([-+]\d+\.\d+)V \+(\d+)mV, -(\d+)mV", line.group(1))
        assert [int(f[0]) for f in figures] == [ch.channel for ch in step.channels]
        for ch, (_, mean, high, low) in zip(step.channels, figures):
            # The file's mean to 0.1 mV, the console's to 1 mV.
            assert abs(ch.mean_v - float(mean)) <= 0.00055
            # The console's distances of the largest and the smallest sample from the set voltage.
            assert abs(abs(ch.mean_v + ch.upper_spread_mv / 1000 - step.set_v) * 1000 - float(high)) <= 0.7
            assert abs(abs(ch.mean_v - ch.lower_spread_mv / 1000 - step.set_v) * 1000 - float(low)) <= 0.7


def test_finished_run_with_sensor_and_skipped_steps(runs):
    run = runs["finished"]
    p = protocol_file.read(run.path)
    check_head(run, p)
    assert p.capabilities.current_sensor and p.sensor_current is not None
    assert run.find(r"Sensor current: (.*)A")[0].group(1) == f"{p.sensor_current.mean:+.3E}"
    assert (p.interlock_closed, p.voltage_test_skipped, p.finished) == (True, False, True)
    assert p.saved_voltages_v == [0.0, 0.0]
    assert [s.set_v for s in p.steps] == [-10.0, 0.0, 10.0]
    assert all([c.channel for c in s.channels] == [1, 2] for s in p.steps)
    check_steps(run, p)
    shown = run.find(r"Testing finished, maximum voltage difference between set and measured values: (\d+)mV")
    assert p.max_difference_mv == float(shown[0].group(1))
    assert p.considered_v == (0.0, 0.0)
    assert [p.considered(s.set_v) for s in p.steps] == [False, True, False]
    first, last = console_uptimes(run)
    assert (p.uptime_start, p.uptime_end) == (first, last)
    assert p.lines == len(run.path.read_bytes().split(b"\n")) - 1


def test_run_without_sensor_and_without_skipped_steps(runs):
    run = runs["no_sensor"]
    p = protocol_file.read(run.path)
    check_head(run, p)
    assert p.sensor_current is None and p.considered_v is None
    assert p.saved_voltages_v == [0.0, 7.5, 0.0]
    assert [s.set_v for s in p.steps] == [-20.0, -10.0, 0.0, 10.0, 20.0]
    check_steps(run, p)
    assert p.finished and p.uptime_end == console_uptimes(run)[1]


def test_interlock_open(runs):
    run = runs["interlock_open"]
    p = protocol_file.read(run.path)
    assert (p.interlock_closed, p.voltage_test_skipped, p.finished) == (False, True, True)
    assert p.saved_voltages_v is None and p.steps == [] and p.max_difference_mv is None
    assert p.uptime_end is None and p.uptime_start == console_uptimes(run)[0]
    assert "Interlock is open, voltage test skipped!" in run.lines


def test_run_that_failed_mid_way(runs):
    run = runs["failed"]
    assert any(line.startswith("Error at COM_ZOR4_Get_OutputMonitor") for line in run.lines)
    p = protocol_file.read(run.path)
    assert not p.finished
    assert [s.set_v for s in p.steps] == [-10.0]
    assert p.max_difference_mv is None and p.uptime_end is None
    assert p.lines == len(run.path.read_bytes().split(b"\n")) - 1


def test_windows_line_ends_read_the_same(runs):
    for name in ("finished", "interlock_open"):
        data = runs[name].path.read_bytes()
        assert b"\r" not in data
        assert protocol_file.parse(data.replace(b"\n", b"\r\n")) == protocol_file.parse(data)


def test_a_file_cut_anywhere_reads_up_to_its_last_complete_record(runs):
    data = runs["finished"].path.read_bytes()
    whole = protocol_file.parse(data)
    line_ends = [i + 1 for i, byte in enumerate(data) if byte == 0x0A]
    previous = protocol_file.parse(data[:line_ends[0]])
    # Only the last line end missing: every record is complete.
    assert protocol_file.parse(data[:-1]) == whole
    for size in range(line_ends[0], len(data) - 1):
        p = protocol_file.parse(data[:size])
        assert not p.finished, size
        # Nothing read grows back or changes: a cut file is a prefix of the whole one.
        assert len(p.steps) >= len(previous.steps) and p.steps == whole.steps[:len(p.steps)], size
        assert p.lines >= previous.lines
        previous = p
    # Cut in the middle of the second step's line: the first step only.
    second = data.index(b"Set: +00.0V")
    p = protocol_file.parse(data[:second + 30])
    assert ([s.set_v for s in p.steps], p.lines) == ([-10.0], data[:second].count(b"\n"))
    # Nothing but the beginning of the first line is not a protocol yet.
    with pytest.raises(ProtocolFormatError, match="line 1: expected"):
        protocol_file.parse(data[:10])


def test_files_that_are_not_protocols_name_the_line(runs):
    data = runs["finished"].path.read_bytes()
    lines = data.split(b"\n")

    def edited(number: int, text: bytes) -> bytes:
        return b"\n".join(lines[:number - 1] + [text] + lines[number:])

    def number_of(start: bytes) -> int:
        return next(n for n, line in enumerate(lines, 1) if line.startswith(start))

    step = number_of(b"Set: ")
    uptime, product = number_of(b"Device uptime: "), number_of(b"Product number: ")
    channels = number_of(b"\tNumber of channels: ")
    cases = [
        (runs["finished"].console.encode("latin-1"), 1, '"Test protocol created at ..."'),
        (b"", 1, '"Test protocol created at ..."'),
        (bytes(range(256)) * 4, 1, '"Test protocol created at ..."'),
        (edited(11, b"\tPrecision: 100 mV"), 11, "the precision"),
        (edited(step, lines[step - 1].rsplit(b"\t", 1)[0]), step, "a voltage step of 2 channels"),
        (edited(step, lines[step - 1].replace(b"Ch2", b"Ch3")), step, "a voltage step of 2 channels"),
        (edited(step, lines[step - 1] + b"\tCh3: +00.0000V \xb1 0.00mV (+0.0mV, -0.0mV)"), step,
         "a voltage step of 2 channels"),
        (edited(18, lines[17].replace(b"\xb1", b"+/-")), 18, "the statistics of supply"),
        (data + b"more\n", len(lines), "the end of the file"),
        # Numbers no tester writes: beyond a timedelta, beyond Python's digits for int().
        (edited(uptime, b"Device uptime: 99999999999:00:00.00 sec."), uptime, '"Device uptime: H:MM:SS.HH sec."'),
        (edited(product, b"Product number: " + b"7" * 4301), product, '"Product number: N"'),
        (edited(channels, b"\tNumber of channels: " + b"2" * 4301), channels, "the number of channels"),
        (edited(step, lines[step - 1].replace(b"Ch2", b"Ch" + b"2" * 4301)), step, "a voltage step of 2 channels"),
    ]
    for text, number, expected in cases:
        with pytest.raises(ProtocolFormatError) as caught:
            protocol_file.parse(text, "p.txt")
        assert caught.value.line == number, (caught.value, number)
        assert str(caught.value).startswith(f"p.txt, line {number}: expected {expected}")


def test_device_texts_with_control_characters(runs, tmp_path):
    data = runs["finished"].path.read_bytes()
    line = b"Product identification: ZORLINE HV-4 simulated"
    assert line + b"\n" in data
    # As the tester writes an identification that holds ESC: shown visibly, read back as written.
    escaped = tmp_path / "escaped.txt"
    escaped.write_bytes(data.replace(line, b"Product identification: HV\\x1b[31m-4\\x0a"))
    p = protocol_file.read(escaped)
    assert (p.product_id, p.finished, p.steps) == ("HV\\x1b[31m-4\\x0a", True, protocol_file.parse(data).steps)
    # The bytes themselves (a file of an older tester) reach no terminal.
    raw = tmp_path / "raw.txt"
    raw.write_bytes(data.replace(line, b"Product identification: HV\x1b[31m-4\x9b2J"))
    run = zorline_command("protocol", str(raw))
    assert run.returncode == 0 and "Product:         HV\\x1b[31m-4\\x9b2J" in run.stdout.splitlines()
    assert "\x1b" not in run.stdout and "\x9b" not in run.stdout


def test_numbers_out_of_range_end_with_one_line(runs, tmp_path):
    data = runs["finished"].path.read_bytes()
    for name, old, new in [("uptime", b"Device uptime: 0:", b"Device uptime: 99999999999:"),
                           ("digits", b"Product number: ", b"Product number: " + b"1" * 4301)]:
        path = tmp_path / f"{name}.txt"
        path.write_bytes(data.replace(old, new, 1))
        run = zorline_command("protocol", str(path))
        assert (run.returncode, run.stdout) == (1, "") and run.stderr.count("\n") == 1, run.stderr
        assert run.stderr.startswith(f"zorline: {path}, line ")


def zorline_command(*args: str) -> subprocess.CompletedProcess:
    """`python3 -m zorline` with the package of this tree."""
    return subprocess.run([sys.executable, "-m", "zorline", *args], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=str(PYTHON_DIR)), timeout=30, check=False)


def test_json_and_csv(runs):
    path = runs["finished"].path
    p = protocol_file.read(path)
    data = json.loads(p.to_json())
    assert data["finished"] is True and data["capabilities"]["channels"] == 2
    assert data["housekeeping"]["supply"]["mean"] == p.housekeeping["supply"].mean
    assert data["created_at"] == p.created_at.isoformat()
    assert data["uptime_end_s"] == p.uptime_end.total_seconds()
    assert data["steps"][2]["channels"][1]["mean_v"] == p.steps[2].channels[1].mean_v
    rows = [line.split(",") for line in p.to_csv().splitlines()]
    assert rows[0] == protocol_file.CSV_HEADER
    assert len(rows) == 1 + 3 * 2
    assert [(r[0], r[1], r[2], r[8]) for r in rows[1:]] == [
        ("1", "-10.0", "1", "0"), ("1", "-10.0", "2", "0"), ("2", "0.0", "1", "1"), ("2", "0.0", "2", "1"),
        ("3", "10.0", "1", "0"), ("3", "10.0", "2", "0")]
    assert float(rows[5][3]) == p.steps[2].channels[0].mean_v


def test_command_line(runs, tmp_path):
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))

    def zorline(*args: str) -> subprocess.CompletedProcess:
        return subprocess.run([sys.executable, "-m", "zorline", *args], capture_output=True, text=True,
                              env=env, timeout=30, check=False)

    path = str(runs["finished"].path)
    run = zorline("protocol", path, "--json")
    assert run.returncode == 0 and json.loads(run.stdout) == protocol_file.read(path).as_dict()
    run = zorline("protocol", path, "--csv")
    assert run.returncode == 0 and run.stdout == protocol_file.read(path).to_csv()
    run = zorline("protocol", path)
    assert run.returncode == 0 and "Product number:  74565" in run.stdout.splitlines()
    assert "Run:             finished" in run.stdout.splitlines()
    bad = tmp_path / "bad.txt"
    bad.write_bytes(b"Hello\n")
    run = zorline("protocol", str(bad))
    assert (run.returncode, run.stdout) == (1, "")
    assert run.stderr == f"zorline: {bad}, line 1: expected \"Test protocol created at ...\", found 'Hello'\n"
    run = zorline("protocol", str(tmp_path / "none.txt"))
    assert run.returncode == 1 and "No such file" in run.stderr
