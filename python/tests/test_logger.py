"""zorline log against zor-sim: rows, columns and the schedule; a fault for a few readings and a
dropped connection; Ctrl+C and SIGTERM on a terminal; memory over many samples."""
from __future__ import annotations

import csv
import datetime
import gc
import math
import os
import pty
import re
import select
import signal
import subprocess
import sys
import time
import tracemalloc
from pathlib import Path
from typing import List

import pytest

from conftest import PYTHON_DIR, wait_until
from zorline import logger

CHANNEL_COLUMNS = ["Ch{n} set [V]", "Ch{n} on", "Ch{n} measured [V]"]
HEAD = ["time", "supply [V]", "5V rail [V]", "3V rail [V]", "CPU [degC]", "HV positive [V]",
        "HV negative [V]", "heatsink [degC]", "interlock closed"]


def start(url: str, path: Path, *options: str, **popen: object) -> subprocess.Popen:
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    return subprocess.Popen([sys.executable, "-m", "zorline", "log", url, "-o", str(path), *options],
                            env=env, **popen)  # type: ignore[call-overload]


def rows(path: Path) -> List[List[str]]:
    with open(path, encoding="utf-8", newline="") as file:
        return list(csv.reader(file))


def stamps(table: List[List[str]]) -> List[float]:
    return [datetime.datetime.fromisoformat(row[0]).timestamp() for row in table[1:]]


def test_ten_seconds_at_a_fifth_of_a_second(start_sim, tmp_path):
    sim = start_sim("--channels", "2", "--current-sensor", "--noise", "1")
    path = tmp_path / "log.csv"
    began = time.time()
    run = start(sim.url, path, "--interval", "0.2", "--duration", "10", stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, text=True)
    out, err = run.communicate(timeout=30)
    assert (run.returncode, out, err) == (0, f"50 samples written to {path}\n", "")
    table = rows(path)
    channels = [c.format(n=n) for n in (1, 2) for c in CHANNEL_COLUMNS]
    assert table[0] == HEAD + ["current [A]"] + channels + ["error"]
    assert len(table) == 1 + 50
    assert all(len(row) == len(table[0]) and row[-1] == "" for row in table[1:])
    for row in table[1:]:
        values = dict(zip(table[0], row))
        assert abs(float(values["supply [V]"]) - 24) < 0.5 and values["interlock closed"] == "1"
        assert abs(float(values["current [A]"])) < 1e-6 and values["Ch1 on"] == "0"
        assert float(values["Ch2 set [V]"]) == 0 and abs(float(values["Ch2 measured [V]"])) < 0.5
    # ISO 8601 with the offset, on a schedule counted from the first sample.
    first = datetime.datetime.fromisoformat(table[1][0])
    assert first.utcoffset() is not None and abs(first.timestamp() - began) < 2
    times = stamps(table)
    lateness = sorted(abs(at - times[0] - k * 0.2) for k, at in enumerate(times))
    # Half an interval: a logger that slept an interval after each sample would be seconds late
    # by the end, while a loaded machine may start a sample some tens of milliseconds late.
    assert lateness[int(0.99 * (len(lateness) - 1))] <= 0.1, lateness


def wait_rows(path: Path, count: int, timeout: float = 10.0) -> None:
    assert wait_until(lambda: path.exists() and len(rows(path)) >= count, timeout), f"{count} rows"


def test_failed_readings_and_a_dropped_connection(start_sim, tmp_path):
    sim = start_sim("--channels", "1")
    path = tmp_path / "log.csv"
    run = start(sim.url, path, "-i", "0.1", "-d", "5", "--reconnect", "0.5", stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, text=True)
    try:
        wait_rows(path, 6)
        sim.control("fault wrong-echo 3 H")
        wait_rows(path, 16)
        sim.control("disconnect")
        out, err = run.communicate(timeout=30)
    finally:
        run.kill()
    assert run.returncode == 0 and err == ""
    table = rows(path)
    header, data = table[0], table[1:]
    assert header == HEAD + [c.format(n=1) for c in CHANNEL_COLUMNS] + ["error"]
    assert all(len(row) == len(header) for row in data)
    # Three samples without the housekeeping readings; the rest of those samples is there.
    faulty = [row for row in data if "(-13)" in row[-1]]
    assert len(faulty) == 3
    for row in faulty:
        assert row[1:5] == [""] * 4 and all(row[5:-1])
        assert "COM_ZOR4_Get_HousekeepingData: Wrong command received (-13)" in row[-1]
    # The dropped connection: samples that begin without it have empty cells (and a reopening
    # that fails in the middle of a sample keeps what it read); then the device again.
    lost = [i for i, row in enumerate(data) if "connection lost" in row[-1] or "not connected" in row[-1]]
    outage = [data[i] for i in lost if data[i][-1].startswith(("connection lost", "not connected"))]
    assert len(outage) >= 2 and all(not any(row[1:-1]) for row in outage), [data[i] for i in lost]
    assert lost[-1] < len(data) - 3 and all(all(row[1:-1]) and not row[-1] for row in data[lost[-1] + 1:])
    # The schedule goes on through both: about 50 samples, none on the same deadline. A sample
    # starts at its deadline or later (less than an interval later, even on a loaded machine), so
    # the deadline it belongs to is the whole number of intervals since the first.
    times = stamps(table)
    deadlines = [math.floor((at - times[0]) / 0.1 + 0.005) for at in times]
    assert len(data) >= 40 and all(b > a for a, b in zip(deadlines, deadlines[1:])), deadlines


def read_terminal(master: int, until: float) -> bytes:
    out = b""
    while time.monotonic() < until:
        ready, _, _ = select.select([master], [], [], 0.05)
        if ready:
            try:
                out += os.read(master, 4096)
            except OSError:
                break
    return out


@pytest.mark.parametrize("signal_number", [signal.SIGINT, signal.SIGTERM], ids=["ctrl-c", "sigterm"])
def test_a_signal_ends_the_run_with_a_complete_file(sim, tmp_path, signal_number):
    path = tmp_path / "log.csv"
    master, slave = pty.openpty()
    run = start(sim.url, path, "-i", "0.1", stdin=subprocess.DEVNULL, stdout=slave, stderr=subprocess.PIPE)
    os.close(slave)
    try:
        wait_rows(path, 8)
        terminal = read_terminal(master, time.monotonic() + 0.3)
        run.send_signal(signal_number)
        assert run.wait(timeout=5) == 0
        terminal += read_terminal(master, time.monotonic() + 0.3)
    finally:
        run.kill()
        os.close(master)
    assert run.stderr is not None and run.stderr.read() == b""
    data = path.read_bytes()
    assert data.endswith(b"\n")
    table = rows(path)
    assert len(table) >= 8 and all(len(row) == len(table[0]) for row in table)
    # The live line, rewritten in place with the count, then the closing line.
    text = terminal.decode()
    assert re.search(r"\r7 samples, 0:00:0\d, supply 24 V, Ch1 0 V, Ch2 0 V, Ch3 0 V, Ch4 0 V\x1b\[K\r8 samples", text)
    assert text.endswith(f"\r\n{len(table) - 1} samples written to {path}\r\n")


def test_memory_stays_flat_over_many_samples(sim, tmp_path):
    with open(tmp_path / "log.csv", "w", encoding="utf-8", newline="") as output:
        log = logger.Logger(sim.url, interval=0.001)
        sizes = []

        def measure() -> None:
            if log.samples in (100, 400):
                gc.collect()  # what the collector frees in its own time is not kept
                sizes.append(tracemalloc.get_traced_memory()[0])
            if log.samples == 400:
                log.stop()

        log._show = lambda *_: measure()  # type: ignore[assignment]
        tracemalloc.start()
        try:
            assert log.run(output) == 400
        finally:
            tracemalloc.stop()
    assert sizes[1] - sizes[0] < 16 * 1024, sizes


def test_a_port_that_does_not_open_ends_at_once_without_a_file(refused_url, tmp_path):
    path = tmp_path / "log.csv"
    run = start(refused_url, path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = run.communicate(timeout=30)
    assert (run.returncode, out) == (1, "")
    assert err == f"zorline: cannot open {refused_url}: connection refused (errno 111)\n"
    assert not path.exists()
    for bad in (["-i", "0"], ["-i", "soon"], ["-d", "-1"]):
        run = start(refused_url, path, *bad, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        run.communicate(timeout=30)
        assert run.returncode == 2, bad
