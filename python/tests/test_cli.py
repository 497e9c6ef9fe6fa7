"""The zorline command line, run as `python3 -m zorline` against zor-sim."""
from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

PYTHON_DIR = Path(__file__).resolve().parent.parent


def zorline(*args: str) -> subprocess.CompletedProcess:
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    return subprocess.run([sys.executable, "-m", "zorline", *args], capture_output=True, text=True,
                          env=env, timeout=30, check=False)


def test_info(start_sim):
    sim = start_sim("--channels", "2", "--current-sensor")
    run = zorline("info", sim.url)
    assert run.returncode == 0 and run.stderr == ""
    lines = run.stdout.splitlines()
    assert f"Port:            {sim.url}" in lines
    assert "Product:         ZORLINE HV-4 simulated" in lines
    assert "Firmware:        1.02 of Dec 11 2026" in lines
    assert "Channels:        2, -3000..+3000 V, precision 0.100 V" in lines
    assert "Interlock:       closed" in lines
    assert any(line.startswith("Current:") for line in lines)
    channels = [line for line in lines if line.startswith("Ch") and line[2].isdigit()]
    assert [c.split(":")[0] for c in channels] == ["Ch1", "Ch2"]
    assert all("set +0.0 V" in c and c.endswith(", off") for c in channels)


def test_set_and_switch_checked_as_the_tester_checks(sim):
    run = zorline("set", sim.url, "2", "-12.34")
    assert (run.returncode, run.stdout) == (0, "Output voltage:\tCh2: -12.3V\n")
    run = zorline("switch", sim.url, "0", "on")
    assert (run.returncode, run.stdout) == (0, "Output state:\tCh1: on\tCh2: on\tCh3: on\tCh4: on\n")
    run = zorline("switch", sim.url, "3", "off")
    assert (run.returncode, run.stdout) == (0, "Output state:\tCh3: off\n")
    info = zorline("info", sim.url).stdout
    assert "Ch2:             set -12.3 V" in info and "Ch3:             set +0.0 V, measured +0.000 V, off" in info
    for args, error in [
        (("set", sim.url, "5", "1"), "Wrong channel specified: 5, allowed range: 1..4"),
        (("set", sim.url, "0", "1"), "Wrong channel specified: 0, allowed range: 1..4"),
        (("set", sim.url, "1", "3000.5"), "Wrong voltage specified: 3000.5, allowed range: -3000..+3000"),
        (("set", sim.url, "1", "nan"), "Wrong voltage specified: nan, allowed range: -3000..+3000"),
        (("switch", sim.url, "5", "on"), "Wrong channel specified: 5, allowed range: 0..4"),
    ]:
        run = zorline(*args)
        assert (run.returncode, run.stdout, run.stderr) == (1, "", f"zorline: {error}\n"), args


def test_display_in_the_terminal_and_as_png(sim, tmp_path):
    golden = (Path(__file__).parent / "golden" / "status_screen.txt").read_text(encoding="utf-8")
    png = tmp_path / "screen.png"
    run = zorline("display", sim.url, "--png", str(png))
    assert run.returncode == 0 and run.stdout == golden
    pytest.importorskip("PIL")
    assert png.read_bytes().startswith(b"\x89PNG")


def test_failures_are_one_line_and_non_zero(refused_url, sim):
    run = zorline("info", refused_url)
    assert (run.returncode, run.stdout) == (1, "")
    assert run.stderr == f"zorline: cannot open {refused_url}: connection refused (errno 111)\n"
    sim.control("fault wrong-echo 1 W")
    run = zorline("set", sim.url, "1", "5")
    assert run.returncode == 1 and run.stderr.count("\n") == 1
    assert "COM_ZOR4_GetHardwareCapability: Wrong command received (-13)" in run.stderr
    assert zorline("switch", sim.url, "1", "maybe").returncode == 2
    assert zorline().returncode == 2


def test_the_python_example_reads_the_device(sim):
    example = PYTHON_DIR.parent / "examples" / "python_monitor.py"
    if not example.exists():
        pytest.skip("no examples folder beside the package")
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    run = subprocess.run([sys.executable, str(example), sim.url, "2"], capture_output=True, text=True,
                         env=env, timeout=30, check=False)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0] == "ZORLINE HV-4 simulated, firmware 1.02, 4 channels of -3000..+3000 V"
    assert len(lines) == 3 + 32 and all("Ch4 off" in line for line in lines[1:3])
