"""zorline ramp, off, set --max-step and --version, run as `python3 -m zorline` against zor-sim;
Ctrl+C in a pseudo-terminal and signals during the clean-up."""
from __future__ import annotations

import os
import pty
import re
import select
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import List

import pytest

import zorline
from conftest import wait_until
from sim_trace import commands, start_traced, state_commands, voltage_steps, writes

PYTHON_DIR = Path(__file__).resolve().parent.parent
ENV = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))


def zorline_run(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "zorline", *args], capture_output=True, text=True,
                          env=ENV, timeout=60, check=False)


class Terminal:
    """`zorline` on a pseudo-terminal of its own (its controlling terminal, in the foreground)."""

    def __init__(self, *args: str) -> None:
        self.pid, self.fd = pty.fork()
        if self.pid == 0:  # the child: nothing of pytest's may run here
            try:
                os.execve(sys.executable, [sys.executable, "-m", "zorline", *args], ENV)
            finally:
                os._exit(127)
        self.output = b""

    def read_until(self, pattern: str, timeout: float = 20.0) -> str:
        """Reads until the output matches ``pattern``; the output so far."""
        deadline = time.monotonic() + timeout
        while not re.search(pattern, self.output.decode(errors="replace")):
            left = deadline - time.monotonic()
            assert left > 0, f"no {pattern!r} in {self.output!r}"
            if select.select([self.fd], [], [], left)[0]:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:
                    chunk = b""
                assert chunk, f"ended without {pattern!r}: {self.output!r}"
                self.output += chunk
        return self.output.decode(errors="replace")

    def finish(self, timeout: float = 20.0) -> int:
        """Reads to the end and returns the exit status."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if select.select([self.fd], [], [], 0.1)[0]:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    break
                self.output += chunk
        _, status = os.waitpid(self.pid, 0)
        os.close(self.fd)
        return os.waitstatus_to_exitcode(status)

    def lines(self) -> List[str]:
        return self.output.decode(errors="replace").replace("\r\n", "\n").split("\n")


def test_version():
    run = zorline_run("--version")
    assert run.returncode == 0
    assert run.stdout.strip() == f"zorline {zorline.__version__}, library {zorline.library_version()}"


def test_ramp_moves_at_the_rate_and_ends_with_the_confirmed_value(start_sim, tmp_path):
    sim, trace = start_traced(start_sim, tmp_path, "--time-constant", "20")
    assert zorline_run("switch", sim.url, "2", "on").returncode == 0
    run = zorline_run("ramp", sim.url, "2", "-2.5", "--rate", "10", "--settle", "0.05")
    assert (run.returncode, run.stdout, run.stderr) == (0, "Output voltage:\tCh2: -2.5V\n", "")
    steps = voltage_steps(trace, 2)
    assert steps[-1].counts == -25 and len(steps) >= 25 / 10
    # The schedule begins after the reading of the start value: the ramp cannot end sooner.
    begun = max(c.time for c in commands(trace) if c.text == "o1" and c.time <= steps[0].time)
    assert steps[-1].time - begun >= 0.25


@pytest.mark.parametrize("args, status, message", [
    (["ramp", "{url}", "1", "4000", "--rate", "10"], 1, "4000 V is outside -3000..+3000 V"),
    (["ramp", "{url}", "5", "10", "--rate", "10"], 1, "Wrong channel specified: 5"),
    (["ramp", "{url}", "1", "10", "--rate", "0"], 2, "must be above 0"),
    (["ramp", "{url}", "1", "nan", "--rate", "10"], 2, "not a finite number"),
    (["ramp", "{url}", "1", "10"], 2, "--rate"),
    (["set", "{url}", "1", "150", "--max-step", "100"], 1, "above --max-step 100 V; nothing was sent"),
])
def test_refused_commands_send_nothing(start_sim, tmp_path, args, status, message):
    sim, trace = start_traced(start_sim, tmp_path)
    run = zorline_run(*(a.format(url=sim.url) for a in args))
    assert run.returncode == status and message in run.stderr and run.stdout == ""
    assert len(run.stderr.strip().splitlines()) == 1 or status == 2
    assert writes(trace) == []


def test_set_within_max_step_and_off_with_zero(start_sim, tmp_path):
    sim, trace = start_traced(start_sim, tmp_path)
    run = zorline_run("set", sim.url, "1", "100", "--max-step", "100")
    assert (run.returncode, run.stdout) == (0, "Output voltage:\tCh1: 100.0V\n")
    assert zorline_run("switch", sim.url, "0", "on").returncode == 0
    run = zorline_run("off", sim.url, "--zero")
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["Output state:\tCh1: off\tCh2: off\tCh3: off\tCh4: off",
                                       "Output voltage:\tCh1: 0.0V\tCh2: 0.0V\tCh3: 0.0V\tCh4: 0.0V"]
    assert [s.counts for s in voltage_steps(trace, 1)] == [1000, 0]


def test_ctrl_c_stops_a_ramp_and_says_where_the_channel_is(start_sim, tmp_path):
    sim, trace = start_traced(start_sim, tmp_path)
    assert zorline_run("switch", sim.url, "3", "on").returncode == 0
    term = Terminal("ramp", sim.url, "3", "100", "--rate", "20")
    term.read_until(r"Ch3: +\+[1-9]\d*\.\d V -> \+100\.0 V at 20 V/s +\d+\.\d %")
    os.write(term.fd, b"\x03")
    status = term.finish()
    assert status == 128 + signal.SIGINT, term.output
    out = "\n".join(term.lines())
    held = re.search(r"Ch3: holds \+(\d+\.\d) V, output on", out)
    assert "SIGINT: the ramp stopped" in out and held, out
    assert "Traceback" not in out
    assert voltage_steps(trace, 3)[-1].counts == round(float(held[1]) * 10)
    assert 1.0 <= float(held[1]) < 100.0
    with zorline.Device(sim.url) as dev:
        assert dev.channel(3).voltage == float(held[1]) and dev.channel(3).on


@pytest.mark.parametrize("second", [signal.SIGTERM, signal.SIGHUP])
def test_a_further_signal_during_the_clean_up_is_noted_and_the_output_switched_off(start_sim, tmp_path, second):
    sim, trace = start_traced(start_sim, tmp_path)
    assert zorline_run("switch", sim.url, "1", "on").returncode == 0
    term = Terminal("ramp", sim.url, "1", "100", "--rate", "20")
    term.read_until(r"Ch1: +\+[1-9]\d*\.\d V")
    # Both signals pending at once while the program is stopped: on a loaded machine it could
    # otherwise finish its clean-up between the two kill calls, and the second would come after it.
    os.kill(term.pid, signal.SIGSTOP)
    os.kill(term.pid, signal.SIGINT)
    os.kill(term.pid, second)
    os.kill(term.pid, signal.SIGCONT)
    status = term.finish()
    out = "\n".join(term.lines())
    # Python takes two pending signals lowest number first: either may be the one that stopped it.
    first, noted = (signal.SIGINT, second) if status == 128 + signal.SIGINT else (second, signal.SIGINT)
    assert status == 128 + first, out
    assert f"{first.name}: the ramp stopped" in out
    assert f"{noted.name} noted: finishing, the outputs are being switched off" in out
    assert re.search(r"Ch1: holds \+\d+\.\d V, output off", out), out
    assert [c.text for c in state_commands(trace)][-1] == "B0N"
    with zorline.Device(sim.url) as dev:
        assert not dev.channel(1).on


def test_ctrl_backslash_ends_a_ramp_at_once_saying_what_may_still_be_on(start_sim, tmp_path):
    sim, _ = start_traced(start_sim, tmp_path)
    term = Terminal("ramp", sim.url, "2", "100", "--rate", "20")
    term.read_until(r"Ch2: +\+[1-9]\d*\.\d V")
    os.write(term.fd, b"\x1c")
    assert term.finish() == 128 + signal.SIGQUIT
    assert "zorline: SIGQUIT: ending at once: high voltage may still be on: Ch2" in "\n".join(term.lines())


@pytest.mark.parametrize("args, first, state, finishing", [
    (["off", "--zero"], "B0N", "off", "the outputs are being switched off"),
    (["switch", "0", "on"], "B0Y", "on", "the writes under way complete"),
])
def test_signals_during_off_or_switch_are_noted_and_it_completes(start_sim, tmp_path, args, first, state,
                                                                 finishing):
    # Each command takes 0.1 s, so that the signals come while the outputs are switched.
    sim, trace = start_traced(start_sim, tmp_path, "--processing-time", "100000")
    with zorline.Device(sim.url) as dev:
        for ch in dev.channels:
            ch.on = state == "off"
    command = subprocess.Popen([sys.executable, "-m", "zorline", args[0], sim.url, *args[1:]], env=ENV,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert wait_until(lambda: any(c.text == first for c in commands(trace)), timeout=20)
    command.send_signal(signal.SIGTERM)
    command.send_signal(signal.SIGINT)
    out, err = command.communicate(timeout=60)
    taken = signal.Signals(command.returncode - 128)
    assert taken in (signal.SIGTERM, signal.SIGINT), err
    # Told once, for the signal taken first; the second changes nothing.
    assert err == f"zorline: {taken.name} noted: finishing, {finishing}\n"
    assert out.splitlines()[0] == "Output state:\t" + "\t".join(f"Ch{n}: {state}" for n in range(1, 5))
    letter = first[-1]
    assert [c.text for c in state_commands(trace)][-4:] == [f"B{n}{letter}" for n in range(4)]
