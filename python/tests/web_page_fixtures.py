"""What the tests of zorline web's page in a browser share: a lab file on one zor-sim and an
unreachable device, an operator and a viewer, ``zorline web`` serving them, and the folder that
keeps the screenshots."""
from __future__ import annotations

import os
from pathlib import Path
from typing import Any, Callable, Iterator

import pytest

from conftest import Simulator
from lab_toml import write_lab
from test_web_command import Server, zorline

# The unreachable device's port, with markup the page must show as text.
MARKED = "<script>alert(1)</script>"


@pytest.fixture
def site(tmp_path: Path, start_sim: Callable[..., Simulator], refused_url: str) -> Iterator[Any]:
    """(zor-sim, the page's URL, the lab file): device "hv" on zor-sim with channel 1 "front"
    limited to 1000 V at 60 V/s, device "gone" unreachable; users otto (operator) and vera
    (viewer), passwords NAME-pass-1."""
    sim = start_sim()
    lab = write_lab(tmp_path / "lab.toml", {"audit": "audit.jsonl", "devices": {
        # 60 V/s: 10 s to 600 V, time to watch it and stop it.
        "hv": {"port": sim.url, "channels": {"front": {"number": 1, "max_v": 1000, "max_rate_v_per_s": 60}}},
        "gone": {"port": f"{refused_url}/{MARKED}"}}})
    for name, role in (("otto", "operator"), ("vera", "viewer")):
        assert zorline("web-user", "--config", str(lab), "add", name, "--role", role,
                       stdin=f"{name}-pass-1\n").returncode == 0
    server = Server("--config", str(lab), "--listen", "127.0.0.1:0")
    url = server.line().split()[-1]
    yield sim, url, lab
    server.stop()


@pytest.fixture
def screenshot_folder(tmp_path: Path) -> Path:
    """$ZOR_SCREENSHOTS (the build folder under CTest), else the test's temporary folder."""
    folder = Path(os.environ.get("ZOR_SCREENSHOTS") or tmp_path / "screenshots")
    folder.mkdir(parents=True, exist_ok=True)
    return folder
