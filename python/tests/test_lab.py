"""A lab of two zor-sims (four channels of -3000..+3000 V, two of -500..+1000 V): the lab by name
from Python and from the command line, read back from the simulators' traces."""
from __future__ import annotations

import fcntl
import json
import os
import re
import select
import subprocess
import sys
import termios
import time
from pathlib import Path
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Tuple

import pytest

import sim_trace
from conftest import Simulator, wait_until
from lab_toml import write_lab

import zorline
from zorline.lab_file import LabFileError

PYTHON_DIR = Path(__file__).resolve().parent.parent


class TracedSim:
    """A zor-sim with its trace in a file, and the writes read from it."""

    def __init__(self, sim: Simulator, trace: Path) -> None:
        self.sim = sim
        self.trace = trace
        self.url = sim.url

    def control(self, command: str) -> str:
        return self.sim.control(command)

    def commands(self) -> List[sim_trace.Command]:
        """Every command of the host so far."""
        return sim_trace.commands(self.trace)

    def sets(self, since: float = -1.0) -> List[Tuple[float, int, float]]:
        """The voltage writes: time, channel from 1, volts."""
        return [(s.time, s.channel, s.counts / 10) for s in sim_trace.voltage_steps(self.trace) if s.time > since]

    def switches(self, since: float = -1.0) -> List[Tuple[float, int, bool]]:
        """The output writes: time, channel from 1, on."""
        return [(c.time, int(c.text[1]) + 1, c.text[2] == "Y") for c in sim_trace.state_commands(self.trace)
                if c.time > since]

    def last_time(self) -> float:
        commands = self.commands()
        return commands[-1].time if commands else -1.0


def lab_tables(a: str, b: str) -> Dict[str, Any]:
    """The lab of the tests: a (front 0..1800 V at 20 V/s, back at 100 V/s, spare) and b (lens
    -500..900 V at 200 V/s), at the URLs ``a`` and ``b``."""
    return {
        "audit": "audit.jsonl",
        "devices": {
            "a": {"port": a, "channels": {
                "front": {"number": 1, "min_v": 0, "max_v": 1800, "max_rate_v_per_s": 20, "settle_v": 0.5},
                "back": {"number": 2, "max_rate_v_per_s": 100},
                "spare": {"number": 4}}},
            "b": {"port": b, "channels": {
                "lens": {"number": 2, "min_v": -500, "max_v": 900, "max_rate_v_per_s": 200}}},
        },
        "groups": {"pair": ["back", "lens"]},
        "sequences": {
            "s": {"up": [{"require_interlock": True}, {"switch": "front", "on": True}, {"ramp": "front", "to": 4},
                         {"settle": "front"}, {"wait_s": 0.5}, {"switch": "pair", "on": True},
                         {"ramp": "pair", "to": -20}]},
            "slow": {"up": [{"switch": "front", "on": True}, {"ramp": "front", "to": 100}]},
        },
    }


class Lab(NamedTuple):
    a: TracedSim
    b: TracedSim
    path: Path


@pytest.fixture
def lab(tmp_path, start_sim) -> Lab:
    """A lab file of two simulators that differ in channels and range."""
    def traced(name: str, *options: str) -> TracedSim:
        trace = tmp_path / f"{name}.trace"
        return TracedSim(start_sim("--trace", "--time-constant", "20", *options, stderr=trace), trace)

    a = traced("a")
    b = traced("b", "--channels", "2", "--voltage-min", "-500", "--voltage-max", "1000")
    return Lab(a, b, write_lab(tmp_path / "lab.toml", lab_tables(a.url, b.url)))


def zorline_cli(lab_path: Optional[Path], *args: str, stdin: Optional[int] = subprocess.DEVNULL,
                timeout: float = 60) -> subprocess.CompletedProcess:
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    config = ["--config", str(lab_path)] if lab_path else []
    return subprocess.run([sys.executable, "-m", "zorline", *config, *args],
                          capture_output=True, text=True, env=env, timeout=timeout, check=False,
                          stdin=stdin)


def in_terminal(args: List[str], env: Dict[str, str]) -> Tuple[subprocess.Popen, int]:
    """A zorline process on a pseudo-terminal of its own, its controlling terminal, so that a
    Ctrl+C typed there reaches it as from a keyboard; the process and the terminal's master."""
    master, slave = os.openpty()

    def take_terminal() -> None:
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    process = subprocess.Popen([sys.executable, "-m", "zorline", *args], stdin=slave, stdout=slave,
                               stderr=slave, env=env, start_new_session=True, preexec_fn=take_terminal)
    os.close(slave)
    return process, master


def read_until(master: int, wanted: Callable[[bytes], bool], timeout: float = 20.0) -> bytes:
    """What the terminal shows until ``wanted`` holds for it, the end or the time is out."""
    out = b""
    deadline = time.monotonic() + timeout
    while not wanted(out) and time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
    return out


def state(url: str, channels: int) -> List[Tuple[float, bool]]:
    with zorline.Device(url) as dev:
        return [(dev.channel(n).voltage, dev.channel(n).on) for n in range(1, channels + 1)]


def preset(url: str, values: Dict[int, Tuple[float, bool]]) -> None:
    with zorline.Device(url) as dev:
        for number, (volts, on) in values.items():
            dev.channel(number).set_voltage(volts)
            dev.channel(number).switch(on)


# Python


def test_the_lab_opens_its_devices_when_used_and_closes_them(lab):
    with zorline.Lab.load(lab.path) as the_lab:
        assert the_lab._devices == {}
        assert the_lab.channel("lens").channel.device.capabilities.voltage_max_v == 1000
        assert list(the_lab._devices) == ["b"]
        device = the_lab.device("b")
    assert device.closed
    with zorline.Lab.load(lab.path) as the_lab:
        with pytest.raises(zorline.ArgumentError, match=r"no channel named frnt in .*lab.toml \(did you mean front\?\)"):
            the_lab.channel("frnt")
        # A limit is checked before anything is sent.
        with pytest.raises(zorline.LimitError, match=r"Ch1: 1900 V is above the highest voltage 1800 V \(max_v, "
                           r".*lab.toml: devices.a.channels.front\); nothing was sent"):
            the_lab.channel("front").ramp_to(1900)
        # In a group, one channel's refusal sends nothing to any.
        with pytest.raises(zorline.LimitError, match=r"Ch2: 950 V is above the highest voltage 900 V \(max_v, "
                           r".*lab.toml: devices.b.channels.lens\)"):
            the_lab.group("pair").ramp_to(950)
    assert lab.a.sets() == [] and lab.b.sets() == []


@pytest.mark.parametrize("change, message", [
    (("max_v = 900\n", "max_v = 1200\n"), "devices.b.channels.lens.max_v: 1200 V is outside the range of "
     "{b}, -500..+1000 V"),
    (('[devices.b.channels.lens]\nnumber = 2', '[devices.b.channels.lens]\nnumber = 3'),
     "devices.b.channels.lens.number: {b} has channels 1..2, not 3"),
])
def test_what_a_device_cannot_do_is_refused_when_it_is_opened(lab, change, message):
    lab.path.write_text(lab.path.read_text().replace(*change), encoding="utf-8")
    with zorline.Lab.load(lab.path) as the_lab:
        the_lab.device("a")
        with pytest.raises(LabFileError) as caught:
            the_lab.device("b")
        assert str(caught.value) == f"{lab.path}: " + message.format(b=lab.b.url)
        assert "b" not in the_lab._devices
    # The device was closed again: another client gets it.
    assert state(lab.b.url, 2) == [(0.0, False), (0.0, False)]


# status, off --all


def test_status_shows_every_channel_and_why_a_device_is_unreachable(lab, refused_url):
    preset(lab.a.url, {1: (12.5, True)})
    lab.b.control("interlock open")
    with open(lab.path, "a", encoding="utf-8") as stream:
        stream.write(f'[devices.gone]\nport = "{refused_url}"\n[devices.gone.channels.x]\nnumber = 1\n')
    run = zorline_cli(lab.path, "status")
    assert run.returncode == 1 and run.stderr == ""
    lines = [line.split() for line in run.stdout.splitlines()]
    assert lines[0] == ["DEVICE", "CHANNEL", "NO", "SET", "V", "MEASURED", "V", "OUTPUT", "LIMITS", "INTERLOCK"]
    # The measured voltage on its way to the set one (zor-sim's time constant).
    assert lines[1][:4] == ["a", "front", "1", "+12.5"] and re.fullmatch(r"\+\d+\.\d{3}", lines[1][4])
    assert 0 < float(lines[1][4]) <= 12.5
    assert lines[1][5:] == ["on", "0..1800", "V,", "20", "V/s", "closed"]
    assert lines[2] == ["a", "back", "2", "+0.0", "+0.000", "off", "100", "V/s", "closed"]
    assert lines[3] == ["a", "spare", "4", "+0.0", "+0.000", "off", "-", "closed"]
    assert lines[4] == ["b", "lens", "2", "+0.0", "+0.000", "off", "-500..900", "V,", "200", "V/s", "open"]
    assert run.stdout.splitlines()[5].split()[:7] == ["gone", "-", "-", "-", "-", "-", "-"]
    assert f"unreachable: cannot open {refused_url}: connection refused" in run.stdout
    # A device that is connected but answers nothing: one failed call, within the library's bounds.
    lab.a.control("fault silent 1000")
    started = time.monotonic()
    run = zorline_cli(lab.path, "status")
    assert run.returncode == 1 and time.monotonic() - started < 20
    rows = run.stdout.splitlines()
    assert rows[1].split()[:2] == ["a", "-"] and "unreachable: " in rows[1] and "(-10)" in rows[1]
    assert rows[2].split()[:6] == ["b", "lens", "2", "+0.0", "+0.000", "off"]


def test_off_all_reaches_every_device_it_can(lab, refused_url):
    preset(lab.a.url, {1: (5, True), 3: (7, True)})
    preset(lab.b.url, {1: (9, True), 2: (3, True)})
    text = lab.path.read_text()
    lab.path.write_text(text.replace("[devices.b]", f'[devices.gone]\nport = "{refused_url}"\n[devices.b]'))
    run = zorline_cli(lab.path, "off", "--all")
    assert run.returncode == 1
    assert run.stdout.splitlines() == [
        "a: Ch1 off, Ch2 off, Ch3 off, Ch4 off",
        f"gone: not reached: cannot open {refused_url}: connection refused (errno 111)",
        "b: Ch1 off, Ch2 off"]
    assert [on for _, on in state(lab.a.url, 4)] == [False] * 4
    assert [on for _, on in state(lab.b.url, 2)] == [False] * 2


# set and switch by name


def test_set_by_name_ramps_at_the_file_rate(lab):
    run = zorline_cli(lab.path, "set", "front", "10")
    assert (run.returncode, run.stdout, run.stderr) == (0, "front: set +10.0 V\n", "")
    sets = lab.a.sets()
    assert {channel for _, channel, _ in sets} == {1} and sets[-1][2] == 10.0
    # The ramp starts from the set value it reads.
    start = [c.time for c in lab.a.commands() if c.text == "o0" and c.time < sets[0][0]][-1]
    for at, _, volts in sets:
        # Never ahead of 20 V/s, and the values only go up.
        assert volts <= 20 * (at - start) + 0.1 + 1e-6, (at - start, volts)
    assert [v for _, _, v in sets] == sorted(v for _, _, v in sets)
    assert 0.5 - 0.005 <= sets[-1][0] - start <= 2.5
    # Above the limit: refused with nothing sent.
    before = lab.a.last_time()
    run = zorline_cli(lab.path, "set", "front", "1801")
    assert run.returncode == 1
    assert run.stderr == (f"zorline: {lab.a.url}: Ch1: 1801 V is above the highest voltage 1800 V (max_v, "
                          f"{lab.path}: devices.a.channels.front); nothing was sent\n")
    assert lab.a.sets(before) == []
    # A group: each channel at its own rate; the port-and-number form still works.
    run = zorline_cli(lab.path, "set", "pair", "-30")
    assert run.stdout == "back: set -30.0 V\nlens: set -30.0 V\n"
    run = zorline_cli(lab.path, "switch", "pair", "on")
    assert (run.returncode, run.stdout) == (0, "back: on\nlens: on\n")
    assert state(lab.b.url, 2) == [(0.0, False), (-30.0, True)]
    run = zorline_cli(None, "set", lab.b.url, "1", "-12.5")
    assert run.stdout == "Output voltage:\tCh1: -12.5V\n"
    lab.b.control("interlock open")
    run = zorline_cli(lab.path, "switch", "lens", "off")
    assert (run.returncode, run.stdout) == (0, "lens: off\n")
    run = zorline_cli(lab.path, "switch", "lens", "on")
    assert (run.returncode, run.stdout, run.stderr) == (1, "lens: off\n", "zorline: lens: the device kept the output off\n")


# sequences


def test_power_up_and_down_in_order_with_the_waits(lab):
    progress: List[str] = []
    with zorline.Lab.load(lab.path) as the_lab:
        up = the_lab.sequence("s")
        standing = up.run(on_progress=lambda p: progress.append(f"{p.step}/{p.total} {p.text}") if not p.values else None)
    assert progress == ["1/7 require the interlock of every device closed", "2/7 switch front on",
                        "3/7 ramp front to 4 V", "4/7 wait until front has settled", "5/7 wait 0.5 s",
                        "6/7 switch pair on", "7/7 ramp pair to -20 V"]
    assert [str(s) for s in standing] == ["front: +4.0 V, on", "back: -20.0 V, on", "lens: -20.0 V, on"]
    a_sets, a_switches = lab.a.sets(), lab.a.switches()
    # On a: front on, then its ramp, then (after the settling reads and the wait) back on and its ramp.
    assert [s[1:] for s in a_switches] == [(1, True), (2, True)]
    front = [s for s in a_sets if s[1] == 1]
    back = [s for s in a_sets if s[1] == 2]
    assert a_switches[0][0] < front[0][0] and front[-1][2] == 4.0
    assert back[0][0] - front[-1][0] >= 0.5 and a_switches[1][0] - front[-1][0] >= 0.5
    settling = [c for c in lab.a.commands() if c.text == "O0" and front[-1][0] <= c.time <= a_switches[1][0]]
    assert settling, "the settle step reads the measured voltage"
    assert back[-1][2] == -20.0 and [s[2] for s in lab.b.sets()][-1] == -20.0
    # Power-down (none in the file): the channels last touched first, each to 0 V, then off.
    mark_a, mark_b = lab.a.last_time(), lab.b.last_time()
    run = zorline_cli(lab.path, "down", "s")
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[0] == "[1/6] ramp lens to 0 V"
    assert run.stdout.splitlines()[-4:] == ["s down: done", "  lens: +0.0 V, off", "  back: +0.0 V, off",
                                            "  front: +0.0 V, off"]
    writes = sorted([(t, "a", c, v) for t, c, v in lab.a.sets(mark_a) + lab.a.switches(mark_a)])
    order = [(dev, c, v) for _, dev, c, v in writes if v in (0.0, False)]
    assert order == [("a", 2, 0.0), ("a", 2, False), ("a", 1, 0.0), ("a", 1, False)]
    assert lab.b.switches(mark_b)[-1][1:] == (2, False) and lab.b.sets(mark_b)[-1][1:] == (2, 0.0)
    assert state(lab.a.url, 2) == [(0.0, False), (0.0, False)]
    audit = [json.loads(line) for line in (lab.path.parent / "audit.jsonl").read_text().splitlines()]
    assert [r["action"] for r in audit if r["action"].startswith("sequence")] == [
        "sequence s up start", "sequence s up end", "sequence s down start", "sequence s down end"]
    assert audit[-1]["confirmed"]["front"] == {"set_v": 0.0, "on": False, "error": None}


def test_a_failed_step_stops_the_sequence_and_tells_where_each_channel_stands(lab):
    lab.b.control("interlock open")
    run = zorline_cli(lab.path, "up", "s")
    assert run.returncode == 1
    assert "s up stopped at step 1 of 7: require the interlock of every device closed: " \
           "the interlock of b is open" in run.stderr
    assert run.stdout.endswith("Where each channel stands:\n  front: +0.0 V, off\n  back: +0.0 V, off\n"
                               "  lens: +0.0 V, off\n")
    assert lab.a.switches() == [] and lab.b.switches() == []
    # Without the interlock step, the output that does not come on stops it before any ramp.
    lab.a.control("interlock open")
    mark = lab.a.last_time()
    run = zorline_cli(lab.path, "up", "slow")
    assert run.returncode == 1
    assert "slow up stopped at step 1 of 2: switch front on: front: the device kept the output off " \
           "(is the interlock open?)" in run.stderr
    assert run.stdout.endswith("Where each channel stands:\n  front: +0.0 V, off\n")
    assert lab.a.sets(mark) == []


@pytest.mark.parametrize("how", ["ctrl-c", "sigterm"])
def test_an_interrupted_power_up_leaves_no_channel_ramping(lab, how):
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    process, master = in_terminal(["--config", str(lab.path), "up", "slow"], env)
    try:
        # Halfway up to 100 V at 20 V/s.
        shown = read_until(master, lambda out: re.search(rb"front \+[1-9]\d\.\d V", out) is not None)
        if how == "ctrl-c":
            os.write(master, b"\x03")
        else:
            process.terminate()
        shown += read_until(master, lambda out: False, timeout=10)
        assert process.wait(timeout=10) == 130
    finally:
        process.kill()
        os.close(master)
    text = shown.decode()
    assert "[2/2] ramp front to 100 V" in text and "\rfront" not in text.split("[2/2]")[0]
    assert "zorline: slow up stopped at step 2 of 2: ramp front to 100 V: " \
           f"{'interrupted' if how == 'ctrl-c' else 'ended by signal'}" in text
    stands = text.split("Where each channel stands:\r\n")[1].split("\r\n")[0].strip()
    volts = float(stands.split()[1])
    assert stands == f"front: {volts:+.1f} V, on" and 10 <= volts < 100
    # Nothing moves any more: the last value written is the one reported.
    settled = lab.a.sets()
    time.sleep(0.3)
    assert lab.a.sets() == settled and settled[-1][2] == volts
    audit = [json.loads(line) for line in (lab.path.parent / "audit.jsonl").read_text().splitlines()]
    stop = [r for r in audit if r["action"] == "sequence slow up stop"]
    assert len(stop) == 1 and stop[0]["asked"] == "step 2: ramp front to 100 V"
    assert stop[0]["confirmed"] == {"front": {"set_v": volts, "on": True, "error": None}}
    assert stop[0]["error"] == ("interrupted" if how == "ctrl-c" else "ended by signal")
    # The ramp's own stop is there too, with the same value.
    ramp_stop = [r for r in audit if r["action"] == "ramp stop"]
    assert ramp_stop and ramp_stop[-1]["confirmed"] == {"1": volts}
    # The power-down from there.
    run = zorline_cli(lab.path, "down", "slow")
    assert run.returncode == 0 and state(lab.a.url, 1) == [(0.0, False)]


def test_a_channel_that_does_not_settle_in_time_stops_the_sequence(start_sim, tmp_path):
    sim = start_sim("--time-constant", "60000")  # a load that takes a minute to charge
    path = write_lab(tmp_path / "lab.toml", {
        "devices": {"d": {"port": sim.url, "channels": {"x": {"number": 1, "settle_v": 1}}}},
        "sequences": {"s": {"up": [{"switch": "x", "on": True}, {"ramp": "x", "to": 50},
                                   {"settle": "x", "timeout_s": 0.3}, {"wait_s": 60}]}}})
    started = time.monotonic()
    with zorline.Lab.load(path) as the_lab:
        with pytest.raises(zorline.SequenceStopped) as caught:
            the_lab.sequence("s").run()
    assert time.monotonic() - started < 10
    assert caught.value.step == 3 and isinstance(caught.value.__cause__, zorline.SettleTimeoutError)
    assert re.fullmatch(r"wait until x has settled: x has not settled within 0.3 s: measured \+\d+\.\d{3} V, "
                        r"set \+50.0 V, tolerance 1 V", caught.value.reason)
    assert [str(s) for s in caught.value.standing] == ["x: +50.0 V, on"]


def test_an_interrupted_set_says_where_it_stopped(lab):
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    process, master = in_terminal(["--config", str(lab.path), "set", "front", "100"], env)
    try:
        shown = read_until(master, lambda out: re.search(rb"front \+[1-9]\d\.\d V", out) is not None)
        os.write(master, b"\x03")
        shown += read_until(master, lambda out: False, timeout=10)
        assert process.wait(timeout=10) == 130
    finally:
        process.kill()
        os.close(master)
    stands = shown.decode().split("Interrupted; where each channel stands:\r\n")[1].strip()
    volts = float(stands.split()[1])
    assert stands == f"front: {volts:+.1f} V, off" and 10 <= volts < 100
    settled = lab.a.sets()
    time.sleep(0.3)
    assert lab.a.sets() == settled and settled[-1][2] == volts


def test_a_lost_connection_stops_the_sequence_and_down_brings_it_back(lab):
    dropped = []

    def progress(p: zorline.lab.Progress) -> None:
        if p.values.get("front", 0.0) >= 10 and not dropped:
            dropped.append(lab.a.control("disconnect"))

    with zorline.Lab.load(lab.path) as the_lab:
        with pytest.raises(zorline.SequenceStopped) as caught:
            the_lab.sequence("slow").run(on_progress=progress)
    stop = caught.value
    assert stop.step == 2 and "connection" in stop.reason and "lost" in stop.reason
    assert stop.standing[0].set_v is None and "lost" in stop.standing[0].error
    assert str(stop.standing[0]).startswith("front: unknown (")
    audit = [json.loads(line) for line in (lab.path.parent / "audit.jsonl").read_text().splitlines()]
    assert audit[-1]["action"] == "sequence slow up stop" and "lost" in audit[-1]["error"]
    # What the device holds is where the last step left it (the last one sent, or the one before
    # when the connection dropped with the last one still unread); down takes it from there.
    [(held, on)] = state(lab.a.url, 1)
    assert on and 10 <= held < 100 and held in [volts for _, _, volts in lab.a.sets()[-2:]]
    run = zorline_cli(lab.path, "down", "slow")
    assert run.returncode == 0 and state(lab.a.url, 1) == [(0.0, False)]


def test_a_stop_from_python_leaves_no_ramp_running(lab):
    def progress(p: zorline.lab.Progress) -> None:
        if p.values.get("front", 0.0) >= 10:
            raise KeyboardInterrupt

    with zorline.Lab.load(lab.path) as the_lab:
        with pytest.raises(zorline.SequenceStopped) as caught:
            the_lab.sequence("slow").run(on_progress=progress)
        held = caught.value.standing[0]
        assert (held.channel, held.on, caught.value.step) == ("front", True, 2) and 10 <= held.set_v < 100
        time.sleep(0.3)
        assert the_lab.channel("front").channel.voltage == held.set_v


# snapshot and restore


def test_snapshot_then_restore_after_changes(lab, tmp_path):
    preset(lab.a.url, {1: (100, True), 2: (-40, False)})
    preset(lab.b.url, {2: (250, True)})
    snapshot = tmp_path / "snap.json"
    run = zorline_cli(lab.path, "snapshot", "-o", str(snapshot))
    assert (run.returncode, run.stdout) == (0, f"4 channels of 2 devices written to {snapshot}\n")
    data = json.loads(snapshot.read_text())
    assert data["devices"]["a"]["product_number"] == 0x12345 and data["devices"]["b"]["port"] == lab.b.url
    assert data["devices"]["a"]["channels"]["front"] == {"number": 1, "set_v": 100.0, "on": True}
    assert data["taken"].endswith("+00:00")
    # Changed since: front off at 0 V, back on at 10 V, lens at 300 V.
    preset(lab.a.url, {1: (0, False), 2: (10, True)})
    preset(lab.b.url, {2: (300, True)})
    expected = [f"Snapshot of {data['taken']} against the devices now:", "  front: +0.0 V off -> +100.0 V on",
                "  back: +10.0 V on -> -40.0 V off", "  lens: +300.0 V on -> +250.0 V on"]
    # Without a terminal and without --yes it only shows.
    mark_a, mark_b = lab.a.last_time(), lab.b.last_time()
    run = zorline_cli(lab.path, "restore", str(snapshot))
    assert run.returncode == 0
    assert run.stdout.splitlines() == expected + ["Not applied: no terminal to confirm on (--yes applies it)"]
    assert lab.a.sets(mark_a) == lab.a.switches(mark_a) == lab.b.sets(mark_b) == []
    # On a terminal it asks; "n" leaves everything, "y" applies.
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    for answer in (b"n\r", b"y\r"):
        process, master = in_terminal(["--config", str(lab.path), "restore", str(snapshot)], env)
        try:
            shown = read_until(master, lambda out: b"Apply? [y/N] " in out)
            os.write(master, answer)
            shown += read_until(master, lambda out: False, timeout=30)
            assert process.wait(timeout=30) == 0, shown
        finally:
            process.kill()
            os.close(master)
        if answer == b"n\r":
            assert b"Not applied" in shown and lab.a.sets(mark_a) == []
    lines = shown.decode().replace("\r\n", "\n").split("Apply? [y/N] y\n")[1].splitlines()
    assert lines == ["front: +100.0 V", "back: -40.0 V", "lens: +250.0 V", "front: on", "back: off"]
    assert state(lab.a.url, 2) == [(100.0, True), (-40.0, False)] and state(lab.b.url, 2)[1] == (250.0, True)
    # Voltages first, ramped at each channel's rate, outputs last.
    a_sets, a_switches = lab.a.sets(mark_a), lab.a.switches(mark_a)
    assert a_switches and max(t for t, _, _ in a_sets) < min(t for t, _, _ in a_switches)
    front = [s for s in a_sets if s[1] == 1]
    assert front[-1][0] - front[0][0] >= (100 - 0.1) / 20 * 0.9 and len(front) > 10
    # Already there: nothing to do.
    run = zorline_cli(lab.path, "restore", str(snapshot), "--yes")
    assert run.stdout.splitlines()[1:] == ["  no difference: nothing to restore"]


def test_an_interrupted_restore_switches_nothing_on_and_says_where_it_stopped(lab, tmp_path):
    snapshot = tmp_path / "snap.json"
    preset(lab.a.url, {1: (100, True)})
    assert zorline_cli(lab.path, "snapshot", "-o", str(snapshot)).returncode == 0
    preset(lab.a.url, {1: (0, False)})
    mark = lab.a.last_time()
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    process, master = in_terminal(["--config", str(lab.path), "restore", str(snapshot), "--yes"], env)
    try:
        read_until(master, lambda out: b"front: +0.0 V off -> +100.0 V on" in out)
        assert wait_until(lambda: len(lab.a.sets(mark)) >= 5, timeout=20)  # up the ramp at 20 V/s
        os.write(master, b"\x03")
        shown = read_until(master, lambda out: False, timeout=10).decode()
        assert process.wait(timeout=10) == 130
    finally:
        process.kill()
        os.close(master)
    stands = shown.split("Interrupted; where each channel stands:\r\n")[1].strip()
    volts = lab.a.sets(mark)[-1][2]
    assert stands == f"front: {volts:+.1f} V, off" and 0 < volts < 100
    assert lab.a.switches(mark) == []


def test_a_channel_whose_voltage_is_not_confirmed_is_not_switched_on(lab, tmp_path):
    snapshot = tmp_path / "snap.json"
    preset(lab.b.url, {2: (5, True)})
    zorline_cli(lab.path, "snapshot", "-o", str(snapshot))
    preset(lab.a.url, {1: (0, True)})
    zorline_cli(lab.path, "snapshot", "-o", str(snapshot))
    preset(lab.b.url, {2: (0, False)})
    preset(lab.a.url, {1: (0, False)})
    # The limits changed since the snapshot: lens may no longer be at 5 V.
    lab.path.write_text(lab.path.read_text().replace("min_v = -500", "min_v = 10"), encoding="utf-8")
    mark_a, mark_b = lab.a.last_time(), lab.b.last_time()
    run = zorline_cli(lab.path, "restore", str(snapshot), "--yes")
    assert run.returncode == 1
    assert run.stdout.splitlines()[-3:] == [
        f"lens: voltage not restored: {lab.b.url}: Ch2: 5 V is below the lowest voltage 10 V "
        f"(min_v, {lab.path}: devices.b.channels.lens); nothing was sent",
        "front: on", "lens: left off, its voltage was not confirmed"]
    assert lab.b.sets(mark_b) == lab.b.switches(mark_b) == []
    assert [s[1:] for s in lab.a.switches(mark_a)] == [(1, True)]


def test_a_snapshot_of_another_device_is_refused_unless_forced(lab, tmp_path):
    snapshot = tmp_path / "snap.json"
    preset(lab.a.url, {1: (3, False)})
    assert zorline_cli(lab.path, "snapshot", "-o", str(snapshot)).returncode == 0
    data = json.loads(snapshot.read_text())
    data["devices"]["a"]["product_number"] = 4711
    snapshot.write_text(json.dumps(data))
    preset(lab.a.url, {1: (0, False)})
    mark = lab.a.last_time()
    run = zorline_cli(lab.path, "restore", str(snapshot), "--yes")
    assert (run.returncode, run.stdout) == (1, "")
    assert run.stderr == (f"zorline: a: the snapshot was taken from product number 4711, {lab.a.url} is product "
                          f"number {0x12345}; not restored (--force restores it anyway)\n")
    assert lab.a.sets(mark) == []
    run = zorline_cli(lab.path, "restore", str(snapshot), "--yes", "--force")
    assert run.returncode == 0 and state(lab.a.url, 1) == [(3.0, False)]
    snapshot.write_text("{\"devices\": 3}")
    run = zorline_cli(lab.path, "restore", str(snapshot))
    assert run.returncode == 1 and "not a snapshot of zorline" in run.stderr


# log --all


def test_log_all_writes_every_device_into_its_own_file(lab, tmp_path):
    folder = tmp_path / "logs"
    run = zorline_cli(lab.path, "log", "--all", "-o", str(folder), "-i", "0.1", "-d", "0.35")
    assert run.returncode == 0, run.stderr
    a = (folder / "a.csv").read_text().splitlines()
    b = (folder / "b.csv").read_text().splitlines()
    # The same deadlines for both (a slow sample skips the ones it overran, for both alike).
    samples = len(a) - 1
    assert len(b) == len(a) and 1 <= samples <= 4
    assert "Ch4 set [V]" in a[0] and "Ch3 set [V]" not in b[0] and "Ch2 set [V]" in b[0]
    assert all(row.endswith(",") for row in a[1:] + b[1:]), "no reading failed"
    assert run.stdout.splitlines() == [f"a: {samples} samples written to {folder / 'a.csv'}",
                                       f"b: {samples} samples written to {folder / 'b.csv'}"]
    # The file's folder for the CSV files, taken from beside the file.
    lab.path.write_text(lab.path.read_text() + '[logger]\ninterval_s = 0.05\ndirectory = "csv"\n')
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    run = subprocess.run([sys.executable, "-m", "zorline", "log", "--all", "-d", "0.3"], cwd=elsewhere,
                         env=dict(os.environ, PYTHONPATH=str(PYTHON_DIR), ZORLINE_CONFIG=str(lab.path)),
                         capture_output=True, text=True, timeout=60, check=False)
    assert run.returncode == 0, run.stderr
    assert len((lab.path.parent / "csv" / "b.csv").read_text().splitlines()) >= 2
    assert not list(elsewhere.iterdir())
