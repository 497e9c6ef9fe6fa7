"""What the tests of zorline web share: a lab file on zor-sims, a users file with one user of each
role, the server's application with a clock the tests move, and a client that logs in."""
from __future__ import annotations

import asyncio
import io
import time
from pathlib import Path
from typing import Any, Dict, Optional

from conftest import Simulator
import lab_toml

PASSWORDS = {"vera": "viewer-pass-1", "otto": "operator-pass-1", "ada": "admin-pass-1"}
ROLE_OF = {"vera": "viewer", "otto": "operator", "ada": "admin"}


class Clock:
    """A clock that stands still until a test moves it."""

    def __init__(self) -> None:
        self.now = 1_000_000.0

    def __call__(self) -> float:
        return self.now


def write_lab(folder: Path, sim: Simulator, unreachable_url: str) -> Path:
    """A lab file: device "hv" on the simulator (channel "front" limited to 0..1000 V at
    500 V/s, channel "back" without limits) and device "gone", which nobody answers."""
    return lab_toml.write_lab(folder / "lab.toml", {"audit": "audit.jsonl", "devices": {
        "hv": {"port": sim.url, "description": "test rack", "channels": {
            "front": {"number": 1, "min_v": 0, "max_v": 1000, "max_rate_v_per_s": 500},
            "back": {"number": 2}}},
        "gone": {"port": unreachable_url}}})


def make_users(path: Path) -> Any:
    """The users file with vera (viewer), otto (operator) and ada (admin)."""
    from zorline.web.accounts import Users
    users = Users(path)
    for name, password in PASSWORDS.items():
        users.add(name, ROLE_OF[name], password)
    return users


async def login(client: Any, name: str) -> str:
    """Logs ``client`` in as ``name``; the CSRF token."""
    response = await client.post("/api/login", json={"name": name, "password": PASSWORDS[name]})
    assert response.status == 200, await response.text()
    return (await response.json())["csrf"]


async def wait_for(client: Any, device: str, condition: Any, timeout: float = 10.0,
                   headers: Optional[Dict[str, str]] = None) -> Dict[str, Any]:
    """The device's state once ``condition(state)`` holds; fails after ``timeout``."""
    deadline = time.monotonic() + timeout
    while True:
        response = await client.get(f"/api/devices/{device}", headers=headers)
        state = await response.json()
        if condition(state):
            return state
        assert time.monotonic() < deadline, f"{device} never reached the condition: {state}"
        await asyncio.sleep(0.05)


def sim_screen(sim: Simulator) -> str:
    """zor-sim's screen as 64 lines of 128 "0" and "1", from its status answer (the screen in half
    blocks inside a frame, then "ok")."""
    stdin = sim.process.stdin
    assert stdin is not None
    stdin.write("status\n" if isinstance(stdin, io.TextIOBase) else b"status\n")  # type: ignore[arg-type]
    stdin.flush()
    # The answer is many lines: read them whole (a select() on a buffered pipe misses the rest).
    read = getattr(sim, "line", None) or (lambda: sim.process.stdout.readline().strip())  # type: ignore[union-attr]
    rows = []
    while (line := read()) != "ok":
        assert line, "zor-sim ended"
        if line.startswith("\u2502"):
            rows.append(line[1:-1])
    assert len(rows) == 32 and all(len(r) == 128 for r in rows), rows
    return "\n".join("".join("1" if c in ("\u2580\u2588" if y % 2 == 0 else "\u2584\u2588") else "0"
                             for c in rows[y // 2]) for y in range(64))
