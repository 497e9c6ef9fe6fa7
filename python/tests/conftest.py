"""Fixtures: zor-sim started on a free loopback port, the package imported from the source tree."""
from __future__ import annotations

import os
import time
from pathlib import Path
from typing import Callable, Iterator, List, Optional

import pytest
import zor_sim

# The package's folder, which CTest puts on PYTHONPATH with tests/support (the harness zor_sim).
PYTHON_DIR = Path(__file__).resolve().parent.parent

ZOR_SIM = os.environ.get("ZOR_SIM", "")


class Simulator(zor_sim.Simulator):
    """One zor-sim process without pacing (and without noise unless the options give it): its URL,
    and its control input (one command a line, answered). With ``stderr`` (a path) zor-sim's
    standard error, and so its ``--trace``, goes to that file."""

    def __init__(self, options: List[str], listen: str = "127.0.0.1:0", stderr: Optional[Path] = None) -> None:
        if not ZOR_SIM:
            pytest.skip("ZOR_SIM names no zor-sim")
        with open(stderr, "ab") if stderr else open(os.devnull, "wb") as errors:
            super().__init__(ZOR_SIM, "--no-pacing", *([] if "--noise" in options else ["--noise", "0"]),
                             *options, listen=listen, timeout=5.0, stderr=errors)


@pytest.fixture
def start_sim() -> Iterator[Callable[..., Simulator]]:
    """Starts simulators with zor-sim options; all end with the test."""
    started: List[Simulator] = []

    def start(*options: str, listen: str = "127.0.0.1:0", stderr: Optional[Path] = None) -> Simulator:
        sim = Simulator(list(options), listen, stderr)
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
    return f"rfc2217://127.0.0.1:{zor_sim.free_port()}"


def wait_until(condition: Callable[[], bool], timeout: float = 2.0) -> bool:
    """Polls condition until it holds or the time is out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return condition()
