"""zorline web on a lab whose device ``hv`` is reached through ZorlineDS (``port = "tango://..."``,
registered in a Tango database of the tests' own) beside a device reached directly: the list and
the state, writes that reach the simulator and name the user in the audit trail, the lab file's
limits, All off, a change by the command line in the change stream, and a stopped server said
plainly and found again once it is back. Everything runs as users run it: ZorlineDS, ``zorline
web`` and the command line in processes of their own."""
from __future__ import annotations

import asyncio
import itertools
import json
import re
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Dict, Iterator, Tuple

import pytest

pytest.importorskip("tango", reason="python3-tango is not installed")
aiohttp = pytest.importorskip("aiohttp", reason="python3-aiohttp is not installed")
pytest.importorskip("pytest_asyncio", reason="python3-pytest-asyncio is not installed")
pytest.importorskip("aiohttp_session", reason="python3-aiohttp-session is not installed")
pytest.importorskip("argon2", reason="python3-argon2 is not installed")

from conftest import PYTHON_DIR, Simulator  # noqa: E402
from lab_toml import write_lab  # noqa: E402
import tango_db  # noqa: E402
from test_tango_db import database, register, start_server, stop_server  # noqa: E402,F401 (database: a fixture)
from test_web_command import Server  # noqa: E402
from web_fixtures import PASSWORDS, make_users  # noqa: E402

from zorline.web.accounts import USERS_FILE  # noqa: E402

pytestmark = pytest.mark.asyncio

#: Seconds a state may take to show in the web on a loaded machine: the reader's period is 0.3 s
#: and a read through Tango is a few exchanges of a few ms, so this is a wide margin.
SHOWS_S = 15.0
#: Seconds until the web finds a restarted ZorlineDS: the server's start, then the reader's next
#: attempt (every 3 s once the device was lost).
BACK_S = 40.0

_instances = itertools.count(1)


@dataclass
class Rig:
    """The lab: ``sim`` behind ZorlineDS ``server`` as device ``hv``, ``direct_sim`` as device
    ``direct``, and ``web``, a ``zorline web`` on the lab file ``lab`` at ``url``."""
    database: tango_db.TangoDatabase
    sim: Simulator
    direct_sim: Simulator
    instance: str
    tango_name: str
    port: str
    server: subprocess.Popen
    lab: Path
    audit: Path
    users: Any
    web: Server
    url: str

    def restart_server(self) -> None:
        self.server = start_server(self.database, self.instance, [self.tango_name])


@pytest.fixture
def rig(database: tango_db.TangoDatabase, start_sim: Callable[..., Simulator], tmp_path: Path) -> Iterator[Rig]:
    sim, direct_sim = start_sim(), start_sim("--channels", "2")
    instance = f"web{next(_instances)}"
    name = f"lab/web/{instance}"
    register(instance, {name: sim.url})
    server = start_server(database, instance, [name])
    port = f"tango://{database.tango_host}/{name}"
    lab = write_lab(tmp_path / "lab.toml", {"audit": "audit.jsonl", "devices": {
        "hv": {"port": port, "description": "through ZorlineDS", "channels": {
            "front": {"number": 1, "min_v": 0, "max_v": 1000, "max_rate_v_per_s": 500},
            "back": {"number": 2}}},
        "direct": {"port": direct_sim.url}}})
    users = make_users(tmp_path / USERS_FILE)  # beside the lab file, where zorline web looks
    web = Server("--config", str(lab), "--listen", "127.0.0.1:0")
    rig = Rig(database, sim, direct_sim, instance, name, port, server, lab, tmp_path / "audit.jsonl", users,
              web, "")
    try:
        first = web.line()
        assert first.startswith("zorline web: 2 device(s) of "), first
        rig.url = first.split()[-1]
        yield rig
    finally:
        if web.process.poll() is None:
            web.stop()
        if rig.server.poll() is None:
            stop_server(rig.server)
    # Whatever the device did, the server said it in lines of its own.
    assert "Traceback" not in web.errors, web.errors


class Browser:
    """A browser's side of the API: a cookie session of ``name`` with its CSRF token."""

    def __init__(self, url: str) -> None:
        # unsafe: the cookie of a server named by its IP address (127.0.0.1) is kept too.
        self.http = aiohttp.ClientSession(url, cookie_jar=aiohttp.CookieJar(unsafe=True),
                                          timeout=aiohttp.ClientTimeout(total=30))
        self.csrf = ""

    async def login(self, name: str) -> "Browser":
        response = await self.http.post("/api/login", json={"name": name, "password": PASSWORDS[name]})
        assert response.status == 200, await response.text()
        self.csrf = (await response.json())["csrf"]
        return self

    async def get(self, path: str) -> Tuple[int, Any]:
        async with self.http.get(path) as response:
            return response.status, await response.json()

    async def post(self, path: str, body: Any = None) -> Tuple[int, Any]:
        async with self.http.post(path, json=body, headers={"X-CSRF-Token": self.csrf}) as response:
            return response.status, await response.json()

    async def state(self, device: str, condition: Callable[[Dict[str, Any]], bool],
                    timeout: float = SHOWS_S) -> Dict[str, Any]:
        """The device's state once ``condition`` holds; fails with the last state after ``timeout``."""
        deadline = time.monotonic() + timeout
        while True:
            status, state = await self.get(f"/api/devices/{device}")
            assert status == 200, state
            if condition(state):
                return state
            assert time.monotonic() < deadline, f"{device} never reached the condition: {state}"
            await asyncio.sleep(0.1)

    async def close(self) -> None:
        await self.http.close()


async def browser(rig: Rig, name: str) -> Browser:
    return await Browser(rig.url).login(name)


def sim_channels(sim: Simulator) -> Dict[int, Tuple[float, bool]]:
    """Each channel's set voltage and output as zor-sim itself tells them (its ``status``)."""
    assert sim.process.stdin is not None
    sim.process.stdin.write(b"status\n")
    sim.process.stdin.flush()
    channels = {}
    while (line := sim.line()) != "ok":
        found = re.match(r"CH(\d+) set\s+([-+]?\d+\.\d)V .* (on|off)$", line)
        if found:
            channels[int(found[1])] = (float(found[2]), found[3] == "on")
    return channels


def wait_sim(sim: Simulator, condition: Callable[[Dict[int, Tuple[float, bool]]], bool]) -> Dict[int, Any]:
    deadline = time.monotonic() + SHOWS_S
    while not condition(channels := sim_channels(sim)):
        assert time.monotonic() < deadline, f"zor-sim never reached the condition: {channels}"
        time.sleep(0.05)
    return channels


def by_name(devices: Any) -> Dict[str, Dict[str, Any]]:
    return {d["name"]: d for d in devices}


async def test_the_device_through_zorlineds_is_listed_written_and_audited(rig: Rig) -> None:
    otto = await browser(rig, "otto")
    try:
        hv = await otto.state("hv", lambda s: s["reachable"])
        status, listed = await otto.get("/api/devices")
        assert status == 200 and list(by_name(listed)) == ["hv", "direct"]
        assert by_name(listed)["hv"]["port"] == rig.port and by_name(listed)["hv"]["reason"] is None
        assert hv["identification"]["channels"] == 4 and hv["interlock_closed"] is True
        assert [(c["number"], c["name"], c["voltage"], c["measured"], c["on"]) for c in hv["channels"]] == [
            (1, "front", 0.0, 0.0, False), (2, "back", 0.0, 0.0, False), (3, None, 0.0, 0.0, False),
            (4, None, 0.0, 0.0, False)]
        assert hv["channels"][0]["limits"] == {"min_v": 0.0, "max_v": 1000.0, "max_rate_v_per_s": 500.0}
        await otto.state("direct", lambda s: s["reachable"] and len(s["channels"]) == 2)

        assert await otto.post("/api/devices/hv/channels/2", {"voltage": -250.5}) == \
            (200, {"channel": 2, "voltage": -250.5})
        assert await otto.post("/api/devices/hv/channels/2", {"on": True}) == (200, {"channel": 2, "on": True})
        # A channel with a rate limit ramps on the server, its progress in the state.
        assert await otto.post("/api/devices/hv/channels/1", {"voltage": 480}) == \
            (202, {"channel": 1, "ramping": {"target": 480.0, "rate_v_per_s": 500.0}})
        ramped = await otto.state("hv", lambda s: (s["channels"][0]["ramp"] or {}).get("done")
                                  and s["channels"][0]["voltage"] == 480.0)
        assert ramped["channels"][0]["ramp"] == {"target": 480.0, "value": 480.0, "done": True, "error": None}
        # The lab file's limit holds through Tango as it does on a direct line: nothing is sent.
        status, refused = await otto.post("/api/devices/hv/channels/1", {"voltage": 1200})
        assert status == 422 and "max_v" in refused["error"], refused
        assert wait_sim(rig.sim, lambda c: c[2] == (-250.5, True))[1] == (480.0, False)
        shown = await otto.state("hv", lambda s: s["channels"][1]["on"] and s["channels"][1]["measured"] < -200)
        assert [c["voltage"] for c in shown["channels"]] == [480.0, -250.5, 0.0, 0.0]

        records = [json.loads(line) for line in rig.audit.read_text().splitlines()]
        ours = [(r["user"], r["action"], r["channel"], r["asked"], r["confirmed"]) for r in records
                if r["port"] == rig.port]
        assert ("otto", "voltage", 2, -250.5, -250.5) in ours and ("otto", "output", 2, True, True) in ours
        assert [(user, action) for user, action, *_ in ours][-2:] == [("otto", "ramp start"), ("otto", "ramp end")]
        assert [r for r in records if r["action"] == "voltage" and r["asked"] == 1200] == []
        status, trail = await otto.get("/api/devices/hv/audit")
        assert status == 200 and [(r["user"], r["action"]) for r in trail["records"]][-4:] == [
            ("otto", "voltage"), ("otto", "output"), ("otto", "ramp start"), ("otto", "ramp end")]

        # All off halfway through a slow ramp: the ramp stops where it was, and says so.
        assert (await otto.post("/api/devices/hv/channels/1", {"voltage": 900, "rate_v_per_s": 50}))[0] == 202
        await otto.state("hv", lambda s: ((s["channels"][0]["ramp"] or {}).get("value") or 0) > 500)
        status, answer = await otto.post("/api/devices/hv/all-off")
        assert status == 200, answer
        assert answer["channels"]["2"] == {"on": False, "voltage": -250.5, "error": None}
        held = wait_sim(rig.sim, lambda c: not any(on for _, on in c.values()))
        assert 500 < held[1][0] < 900 and held[2] == (-250.5, False)
        stopped = await otto.state("hv", lambda s: s["channels"][0]["ramp"]["done"] and s["outputs_on"] == 0)
        assert stopped["channels"][0]["ramp"]["error"] == "cancelled"
        await otto.state("hv", lambda s: s["channels"][0]["voltage"] == held[1][0])
        records = [json.loads(line) for line in rig.audit.read_text().splitlines() if rig.port in line]
        assert {(r["user"], r["action"]) for r in records[-2:]} == {("otto", "all off"), ("otto", "ramp stop")}

        # All off everywhere, to 0 V: the channel with a rate limit is ramped down at it.
        status, answer = await otto.post("/api/all-off", {"zero": True})
        assert status == 200 and list(answer["devices"]) == ["hv", "direct"], answer
        assert sim_channels(rig.sim) == {n: (0.0, False) for n in (1, 2, 3, 4)}
        assert sim_channels(rig.direct_sim) == {n: (0.0, False) for n in (1, 2)}
        ramp_down = [r for r in rig.audit.read_text().splitlines() if rig.port in r and '"ramp end"' in r][-1]
        assert json.loads(ramp_down)["confirmed"] == {"1": 0.0}
    finally:
        await otto.close()


def zorline(rig: Rig, *args: str) -> subprocess.CompletedProcess:
    """The command line on the lab file, in a process of its own."""
    return subprocess.run([sys.executable, "-m", "zorline", "--config", str(rig.lab), *args],
                          capture_output=True, text=True, timeout=60, cwd=PYTHON_DIR)


async def next_state(ws: Any, device: str, condition: Callable[[Dict[str, Any]], bool],
                     timeout: float = SHOWS_S) -> Dict[str, Any]:
    """The first state of ``device`` on the stream for which ``condition`` holds."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        assert left > 0, f"the stream sent no state of {device} that fits"
        message = await ws.receive_json(timeout=left)
        states = message["devices"] if message["type"] == "devices" else [message["device"]]
        for state in states:
            if state["name"] == device and condition(state):
                return state


async def test_a_change_by_the_command_line_shows_in_the_stream(rig: Rig) -> None:
    vera = await browser(rig, "vera")
    try:
        await vera.state("hv", lambda s: s["reachable"])
        async with vera.http.ws_connect("/api/stream") as ws:
            first = await ws.receive_json(timeout=SHOWS_S)
            assert first["type"] == "devices" and [d["name"] for d in first["devices"]] == ["hv", "direct"]
            done = await asyncio.to_thread(zorline, rig, "set", "back", "321.5")
            assert done.returncode == 0, done.stderr
            assert done.stdout.splitlines()[-1] == "back: set +321.5 V"
            start = time.monotonic()
            state = await next_state(ws, "hv", lambda s: s["reachable"] and s["channels"][1]["voltage"] == 321.5)
            assert state["channels"][1]["name"] == "back"
            # The reader's period is 0.3 s: the change is on the stream well within a second
            # (a loaded machine is given more).
            assert time.monotonic() - start < 5.0
            switched = await asyncio.to_thread(zorline, rig, "switch", "back", "on")
            assert switched.returncode == 0 and switched.stdout == "back: on\n", switched.stderr
            await next_state(ws, "hv", lambda s: s["reachable"] and s["channels"][1]["on"])
            # A channel with a rate limit: ramped on the server, its value confirmed at the end.
            ramped = await asyncio.to_thread(zorline, rig, "set", "front", "200")
            assert ramped.returncode == 0 and ramped.stdout.splitlines()[-1] == "front: set +200.0 V", ramped.stderr
            await next_state(ws, "hv", lambda s: s["reachable"] and s["channels"][0]["voltage"] == 200.0)
            # A change on the device itself: its interlock opened.
            rig.sim.control("interlock open")
            await next_state(ws, "hv", lambda s: s["interlock_closed"] is False)
    finally:
        await vera.close()
    records = [json.loads(line) for line in rig.audit.read_text().splitlines()]
    assert ("voltage", 2, 321.5) in [(r["action"], r["channel"], r["confirmed"]) for r in records
                                     if r["port"] == rig.port and r["program"] == "zorline"]


async def test_a_stopped_server_is_unreachable_with_a_reason_and_comes_back(rig: Rig) -> None:
    otto = await browser(rig, "otto")
    try:
        await otto.state("hv", lambda s: s["reachable"])
        stop_server(rig.server)
        lost = await otto.state("hv", lambda s: not s["reachable"])
        assert lost["reason"] and lost["channels"] == [] and lost["port"] == rig.port
        status, listed = await otto.get("/api/devices")
        assert status == 200 and by_name(listed)["hv"]["reachable"] is False
        assert by_name(listed)["direct"]["reachable"] is True  # the other device is not held up
        for path, body in (("/api/devices/hv/channels/2", {"on": True}),
                           ("/api/devices/hv/channels/2", {"voltage": 10}),
                           ("/api/devices/hv/all-off", None)):
            status, answer = await otto.post(path, body)
            assert status == 503, (path, answer)
            assert answer["error"] and "Traceback" not in answer["error"]
        status, everywhere = await otto.post("/api/all-off")
        assert status == 503 and "channels" in everywhere["devices"]["direct"]
        assert everywhere["devices"]["hv"]["error"]

        rig.restart_server()
        back = await otto.state("hv", lambda s: s["reachable"], timeout=BACK_S)
        assert len(back["channels"]) == 4 and back["reason"] is None
        assert await otto.post("/api/devices/hv/channels/3", {"voltage": 77.7}) == \
            (200, {"channel": 3, "voltage": 77.7})
        assert wait_sim(rig.sim, lambda c: c[3][0] == 77.7)
    finally:
        await otto.close()
    rig.web.stop()
    assert "Traceback" not in rig.web.errors, rig.web.errors


async def test_a_name_that_is_not_exported_is_said_plainly(database: tango_db.TangoDatabase, tmp_path: Path,
                                                           start_sim: Callable[..., Simulator]) -> None:
    """A device registered but whose server never ran, and one not in the database at all."""
    sim = start_sim()
    instance = f"web{next(_instances)}"
    register(instance, {f"lab/web/{instance}": sim.url})
    lab = write_lab(tmp_path / "lab.toml", {"devices": {
        "silent": {"port": f"tango://{database.tango_host}/lab/web/{instance}"},
        "unknown": {"port": f"tango://{database.tango_host}/lab/web/nobody"}}})
    make_users(tmp_path / USERS_FILE)
    web = Server("--config", str(lab), "--listen", "127.0.0.1:0")
    try:
        otto = await Browser(web.line().split()[-1]).login("otto")
        try:
            for device, reason in (("silent", "not exported"), ("unknown", "not defined")):
                state = await otto.state(device, lambda s: s["reason"] != "not read yet")
                assert state["reachable"] is False and reason in state["reason"], state
                status, answer = await otto.post(f"/api/devices/{device}/channels/1", {"on": True})
                assert status == 503 and answer["error"], answer
        finally:
            await otto.close()
    finally:
        web.stop()
    assert "Traceback" not in web.errors, web.errors
