"""Fixtures: zor-sim started on a free loopback port, the package imported from the source tree."""
from __future__ import annotations

import os
import select
import socket
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable, Iterator, List, Optional

import pytest

PYTHON_DIR = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(PYTHON_DIR))

ZOR_SIM = os.environ.get("ZOR_SIM", "")


class Simulator:
    """One zor-sim process: its URL, and its control input (one command a line, answered).
    With ``stderr`` (a path) zor-sim's standard error, and so its ``--trace``, goes to that file."""

    def __init__(self, options: List[str], stderr: Optional[Path] = None) -> None:
        if not ZOR_SIM:
            pytest.skip("ZOR_SIM names no zor-sim")
        with open(stderr, "ab") if stderr else open(os.devnull, "wb") as errors:
            self.process = subprocess.Popen(
                [ZOR_SIM, *([] if "--listen" in options else ["--listen", "127.0.0.1:0"]), "--no-pacing",
                 *([] if "--noise" in options else ["--noise", "0"]), *options],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errors, text=True)
        first = self._line(5.0)
        if "rfc2217://" not in first:
            self.stop()
            raise RuntimeError(f"zor-sim did not start: {first!r}")
        self.url = first.split()[-1]

    def _line(self, timeout: float) -> str:
        assert self.process.stdout is not None
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        if not ready:
            raise TimeoutError("zor-sim did not answer")
        return self.process.stdout.readline().strip()

    def control(self, command: str) -> str:
        """Sends a control command and returns zor-sim's answer ("ok" or "error: ...")."""
        assert self.process.stdin is not None
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        answer = self._line(5.0)
        assert answer == "ok" or command == "lines", f"{command}: {answer}"
        return answer

    def stop(self) -> None:
        """Ends the simulator."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


@pytest.fixture
def start_sim() -> Iterator[Callable[..., Simulator]]:
    """Starts simulators with zor-sim options; all end with the test."""
    started: List[Simulator] = []

    def start(*options: str, stderr: Optional[Path] = None) -> Simulator:
        sim = Simulator(list(options), stderr)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def sim(start_sim: Callable[..., Simulator]) -> Simulator:
    """A simulated device with the default four channels, no current sensor."""
    return start_sim()


@pytest.fixture
def refused_url() -> str:
    """The URL of a loopback port that nobody listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"rfc2217://127.0.0.1:{port}"


def wait_until(condition: Callable[[], bool], timeout: float = 2.0) -> bool:
    """Polls condition until it holds or the time is out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return condition()
