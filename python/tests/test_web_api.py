"""zorline web's JSON API against zor-sims: every route for each role, sessions, CSRF, tokens,
throttling, expiry, values refused, unreachable devices, ramps, the audit trail's user names, the
display and the change stream."""
from __future__ import annotations

import asyncio
import io
import json
import os
import subprocess
import time
from pathlib import Path
from typing import Any, Callable, Dict

import pytest

pytest.importorskip("aiohttp")
pytest_asyncio = pytest.importorskip("pytest_asyncio")
pytest.importorskip("aiohttp_session")
pytest.importorskip("argon2")

from conftest import ZOR_SIM, Simulator  # noqa: E402
from web_fixtures import ROLE_OF, Clock, login, make_users, sim_screen, wait_for, write_lab  # noqa: E402

import zorline  # noqa: E402
from zorline.web.app import make_app  # noqa: E402
from zorline.web.auth import Throttle  # noqa: E402

pytestmark = pytest.mark.asyncio


@pytest.fixture
def clock() -> Clock:
    return Clock()


@pytest.fixture
def throttle_clock() -> Clock:
    return Clock()


@pytest.fixture
def lab_setup(tmp_path: Path, start_sim: Callable[..., Simulator], refused_url: str) -> Dict[str, Any]:
    sim = start_sim()
    lab_path = write_lab(tmp_path, sim, refused_url)
    return {"sim": sim, "lab": zorline.Lab.load(lab_path), "users": make_users(tmp_path / "users.json"),
            "audit": tmp_path / "audit.jsonl"}


@pytest_asyncio.fixture
async def client(aiohttp_client: Any, lab_setup: Dict[str, Any], clock: Clock, throttle_clock: Clock) -> Any:
    app = make_app(lab_setup["lab"], lab_setup["users"], idle_s=600, max_age_s=3600, period_s=0.05,
                   clock=clock, throttle=Throttle(clock=throttle_clock))
    client = await aiohttp_client(app)
    await wait_for(client, "hv", lambda s: s.get("reachable"), headers=await _token_header(lab_setup, "vera"))
    return client


async def _token_header(lab_setup: Dict[str, Any], name: str) -> Dict[str, str]:
    return {"Authorization": f"Bearer {lab_setup['users'].new_token(name)}"}


# Every route, by the least role that may use it (None: any logged-in user).
ROUTES = [
    ("GET", "/api/me", None, None, 200),
    ("GET", "/api/devices", None, None, 200),
    ("GET", "/api/devices/hv", None, None, 200),
    ("GET", "/api/devices/hv/readings", None, None, 200),
    ("GET", "/api/devices/hv/display.png", None, None, 200),
    ("GET", "/api/devices/hv/audit", None, None, 200),
    ("POST", "/api/devices/hv/channels/2", {"on": True}, "operator", 200),
    ("POST", "/api/devices/hv/channels/2", {"voltage": 12.5}, "operator", 200),
    ("POST", "/api/devices/hv/channels/1", {"voltage": 40}, "operator", 202),
    ("POST", "/api/devices/hv/keys", {"key": "down"}, "operator", 200),
    ("POST", "/api/devices/hv/keys", {"turn": -3}, "operator", 200),
    ("POST", "/api/devices/hv/keys", {"push": True}, "operator", 200),
    ("POST", "/api/devices/hv/all-off", None, "operator", 200),
    ("GET", "/api/users", None, "admin", 200),
    ("POST", "/api/users/vera", {"role": "viewer"}, "admin", 200),
]
RANK = {None: 0, "viewer": 0, "operator": 1, "admin": 2}


@pytest.mark.parametrize("name", ["vera", "otto", "ada"])
async def test_every_route_for_each_role(client: Any, name: str) -> None:
    csrf = await login(client, name)
    for method, path, body, least, allowed in ROUTES:
        if path.endswith("channels/1"):
            # The ramp of the previous role must be over before another starts.
            await wait_for(client, "hv", lambda s: (s["channels"][0]["ramp"] or {"done": True})["done"])
        response = await client.request(method, path, json=body, headers={"X-CSRF-Token": csrf})
        expected = allowed if RANK[ROLE_OF[name]] >= RANK[least] else 403
        assert response.status == expected, f"{name} {method} {path}: {await response.text()}"
        if expected == 403:
            assert "needs" in (await response.json())["error"]


async def test_without_a_session_every_route_is_401(client: Any) -> None:
    for method, path, body in [(m, p, b) for m, p, b, _, _ in ROUTES] + [
            ("GET", "/api/stream", None), ("POST", "/api/all-off", None), ("POST", "/api/logout", None),
            ("POST", "/api/users", {"name": "eve", "role": "admin", "password": "eve-pass-1"})]:
        response = await client.request(method, path, json=body)
        assert response.status == 401, f"{method} {path}"
        assert (await response.json())["error"] == "log in first"
    bogus = {"Cookie": "zorline_session=not-an-encrypted-session"}
    assert (await client.get("/api/devices", headers=bogus)).status == 401


async def test_writes_need_the_csrf_token_of_the_session_but_a_token_needs_none(
        client: Any, lab_setup: Dict[str, Any]) -> None:
    csrf = await login(client, "otto")
    path, body = "/api/devices/hv/channels/3", {"on": True}
    for headers in ({}, {"X-CSRF-Token": "x" + csrf}):
        response = await client.post(path, json=body, headers=headers)
        assert response.status == 403, await response.text()
        assert "X-CSRF-Token" in (await response.json())["error"]
    state = (await (await client.get("/api/devices/hv")).json())
    assert state["channels"][2]["on"] is False  # nothing was sent
    assert (await client.post(path, json=body, headers={"X-CSRF-Token": csrf})).status == 200
    client.session.cookie_jar.clear()
    token = await _token_header(lab_setup, "otto")
    assert (await client.post(path, json={"on": False}, headers=token)).status == 200
    assert (await client.post(path, json={"on": False},
                              headers={"Authorization": "Bearer not-a-token"})).status == 401
    viewer = await _token_header(lab_setup, "vera")
    assert (await client.post(path, json={"on": False}, headers=viewer)).status == 403


@pytest.mark.parametrize("path,body,status,reason", [
    ("/api/devices/hv/channels/1", {"voltage": 1200}, 422, "max_v"),
    ("/api/devices/hv/channels/1", {"voltage": -5}, 422, "min_v"),
    ("/api/devices/hv/channels/1", {"voltage": 100, "rate_v_per_s": 900}, 422, "max_rate"),
    ("/api/devices/hv/channels/2", {"voltage": 3500}, 422, "3000"),
    ("/api/devices/hv/channels/2", {"voltage": "100"}, 422, "number"),
    ("/api/devices/hv/channels/2", {"voltage": True}, 422, "number"),
    ("/api/devices/hv/channels/2", {"on": "yes"}, 422, "true or false"),
    ("/api/devices/hv/channels/2", {"on": True, "voltage": 1}, 422, "give"),
    ("/api/devices/hv/channels/2", [1], 422, "object"),
    ("/api/devices/hv/keys", {"key": "sideways"}, 422, "sideways"),
    ("/api/devices/hv/keys", {"turn": 100000}, 422, "9999"),
    ("/api/devices/hv/channels/9", {"on": True}, 404, "channels 1..4"),
    ("/api/devices/hv/channels/x", {"on": True}, 404, "no channel"),
    ("/api/devices/nothere/channels/1", {"on": True}, 404, "no device"),
])
async def test_bad_values_and_limits_are_refused_with_the_reason(
        client: Any, path: str, body: Any, status: int, reason: str) -> None:
    csrf = await login(client, "otto")
    response = await client.post(path, json=body, headers={"X-CSRF-Token": csrf})
    assert response.status == status
    assert reason in (await response.json())["error"]
    state = await (await client.get("/api/devices/hv")).json()
    assert [(c["voltage"], c["on"]) for c in state["channels"]] == [(0.0, False)] * 4


async def test_an_unreachable_device_is_503_with_the_library_reason(client: Any) -> None:
    csrf = await login(client, "otto")
    listed = {d["name"]: d for d in await (await client.get("/api/devices")).json()}
    assert listed["hv"]["reachable"] is True and listed["hv"]["channels"][0]["name"] == "front"
    gone = listed["gone"]
    assert gone["reachable"] is False and "refused" in gone["reason"].lower()
    for path, body in (("/api/devices/gone/channels/1", {"on": True}), ("/api/devices/gone/all-off", None),
                       ("/api/devices/gone/keys", {"push": True}), ("/api/devices/gone/display.png", None)):
        response = await client.request("GET" if body is None and path.endswith(".png") else "POST", path,
                                        json=body, headers={"X-CSRF-Token": csrf})
        assert response.status == 503, path
        assert "refused" in (await response.json())["error"].lower()
    everywhere = await client.post("/api/all-off", headers={"X-CSRF-Token": csrf})
    assert everywhere.status == 503
    answer = await everywhere.json()
    assert "channels" in answer["devices"]["hv"] and "refused" in answer["devices"]["gone"]["error"].lower()


async def test_a_ramp_shows_its_progress_and_the_audit_names_the_user(
        client: Any, lab_setup: Dict[str, Any]) -> None:
    csrf = await login(client, "otto")
    headers = {"X-CSRF-Token": csrf}
    assert (await client.post("/api/devices/hv/channels/1", json={"on": True}, headers=headers)).status == 200
    response = await client.post("/api/devices/hv/channels/1", json={"voltage": 300, "rate_v_per_s": 100},
                                 headers=headers)
    assert response.status == 202
    assert (await response.json())["ramping"] == {"target": 300, "rate_v_per_s": 100}
    busy = await client.post("/api/devices/hv/channels/1", json={"voltage": 10}, headers=headers)
    assert busy.status == 422 and "ramping" in (await busy.json())["error"]
    midway = await wait_for(client, "hv", lambda s: 0 < ((s["channels"][0]["ramp"] or {}).get("value") or 0) < 300)
    assert midway["channels"][0]["ramp"]["done"] is False
    done = await wait_for(client, "hv", lambda s: s["channels"][0]["ramp"]["done"])
    assert done["channels"][0]["voltage"] == 300.0 and done["channels"][0]["ramp"]["error"] is None
    records = [json.loads(line) for line in lab_setup["audit"].read_text().splitlines()]
    ours = [(r["user"], r["action"]) for r in records if r["port"] == lab_setup["sim"].url]
    assert ("otto", "output") in ours and ("otto", "ramp start") in ours and ("otto", "ramp end") in ours
    assert {user for user, _ in ours} == {"otto"}
    trail = await (await client.get("/api/devices/hv/audit")).json()
    assert [r["action"] for r in trail["records"]][-2:] == ["ramp start", "ramp end"]


async def test_all_off_stops_a_ramp_and_switches_everything_off(client: Any, lab_setup: Dict[str, Any]) -> None:
    csrf = await login(client, "otto")
    headers = {"X-CSRF-Token": csrf}
    for channel in (1, 2):
        assert (await client.post(f"/api/devices/hv/channels/{channel}", json={"on": True},
                                  headers=headers)).status == 200
    await client.post("/api/devices/hv/channels/1", json={"voltage": 900, "rate_v_per_s": 50}, headers=headers)
    await wait_for(client, "hv", lambda s: ((s["channels"][0]["ramp"] or {}).get("value") or 0) > 0)
    response = await client.post("/api/all-off", headers=headers)
    assert response.status == 503  # "gone" cannot be reached ...
    answer = (await response.json())["devices"]["hv"]["channels"]
    assert all(c["on"] is False and c["error"] is None for c in answer.values())  # ... "hv" is off
    state = await wait_for(client, "hv", lambda s: s["channels"][0]["ramp"]["done"] and s["outputs_on"] == 0)
    assert 0 < state["channels"][0]["voltage"] < 900  # the ramp stopped where it was
    assert state["channels"][0]["ramp"]["error"] == "cancelled"
    assert state["channels"][0]["ramp"]["value"] == state["channels"][0]["voltage"]
    actions = [json.loads(line)["action"] for line in lab_setup["audit"].read_text().splitlines()]
    assert "all off" in actions and "ramp stop" in actions


async def test_login_throttling(client: Any, throttle_clock: Clock) -> None:
    for _ in range(5):
        response = await client.post("/api/login", json={"name": "otto", "password": "wrong password"})
        assert response.status == 401
    refused = await client.post("/api/login", json={"name": "otto", "password": "operator-pass-1"})
    assert refused.status == 429 and int(refused.headers["Retry-After"]) > 0
    # Another name from the same address is throttled too, as the address has failed 5 times.
    other = await client.post("/api/login", json={"name": "vera", "password": "viewer-pass-1"})
    assert other.status == 429
    throttle_clock.now += 301
    assert (await client.post("/api/login", json={"name": "otto", "password": "operator-pass-1"})).status == 200


async def test_unknown_name_and_bad_login_bodies(client: Any) -> None:
    assert (await client.post("/api/login", json={"name": "nobody", "password": "whatever1"})).status == 401
    assert (await client.post("/api/login", json={"name": "otto"})).status == 422
    assert (await client.post("/api/login", data=b"not json")).status == 422


@pytest.mark.parametrize("idle,elapsed,status", [(True, 599, 200), (True, 601, 401), (False, 3601, 401)])
async def test_sessions_expire(client: Any, clock: Clock, idle: bool, elapsed: float, status: int) -> None:
    await login(client, "vera")
    if not idle:
        for _ in range(7):  # used every 8 minutes: never idle, but too old in the end
            clock.now += 480
            assert (await client.get("/api/me")).status == 200
        elapsed -= 7 * 480
    clock.now += elapsed
    response = await client.get("/api/me")
    assert response.status == status
    if status == 401:
        assert "expired" in (await response.json())["error"]
        assert (await client.get("/api/me")).status == 401  # the session is gone, not just refused once


async def test_logout_ends_the_session_and_a_removed_user_is_out(client: Any, lab_setup: Dict[str, Any]) -> None:
    csrf = await login(client, "otto")
    assert (await client.post("/api/logout")).status == 403  # a write: needs the CSRF token
    assert (await client.post("/api/logout", headers={"X-CSRF-Token": csrf})).status == 200
    assert (await client.get("/api/devices")).status == 401
    await login(client, "vera")
    lab_setup["users"].remove("vera")
    response = await client.get("/api/devices")
    assert response.status == 401 and "no longer exists" in (await response.json())["error"]


async def test_admins_manage_users(client: Any, lab_setup: Dict[str, Any]) -> None:
    csrf = await login(client, "ada")
    headers = {"X-CSRF-Token": csrf}
    added = await client.post("/api/users", json={"name": "paul", "role": "operator",
                                                   "password": "paul-pass-1"}, headers=headers)
    assert added.status == 201 and (await added.json())["paul"] == "operator"
    for body in ({"name": "paul", "role": "operator", "password": "paul-pass-2"},
                 {"name": "<b>x</b>", "role": "viewer", "password": "long enough"},
                 {"name": "short", "role": "viewer", "password": "short"},
                 {"name": "rolf", "role": "king", "password": "long enough"}):
        assert (await client.post("/api/users", json=body, headers=headers)).status == 422
    assert (await client.post("/api/users/paul", json={"role": "viewer"}, headers=headers)).status == 200
    assert (await client.delete("/api/users/ada", headers=headers)).status == 422
    assert (await client.delete("/api/users/paul", headers=headers)).status == 200
    assert set((await (await client.get("/api/users")).json())) == {"vera", "otto", "ada"}
    assert os.stat(lab_setup["users"].path).st_mode & 0o777 == 0o600
    assert os.stat(lab_setup["users"].path + ".key").st_mode & 0o777 == 0o600


async def test_the_display_picture_is_zor_sims_screen(client: Any, lab_setup: Dict[str, Any]) -> None:
    from PIL import Image
    csrf = await login(client, "otto")
    await client.post("/api/devices/hv/channels/2", json={"voltage": 123.4}, headers={"X-CSRF-Token": csrf})
    def screen_of_png(data: bytes) -> str:
        image = Image.open(io.BytesIO(data)).convert("1")
        assert image.size == (512, 256)
        return "\n".join("".join("1" if image.getpixel((x * 4 + 1, y * 4 + 1)) == 0 else "0" for x in range(128))
                         for y in range(64))

    expected = sim_screen(lab_setup["sim"])
    deadline = time.monotonic() + 10.0
    while True:  # the reader loop shows the new screen within a period or two
        response = await client.get("/api/devices/hv/display.png")
        assert response.status == 200 and response.content_type == "image/png"
        if screen_of_png(await response.read()) == expected or time.monotonic() > deadline:
            break
        await asyncio.sleep(0.05)
    assert screen_of_png(await response.read()) == expected
    assert "1" in expected


async def test_the_stream_sends_every_state_then_each_change(client: Any, lab_setup: Dict[str, Any]) -> None:
    await login(client, "vera")
    async with client.ws_connect("/api/stream") as ws:
        first = await ws.receive_json(timeout=5)
        assert first["type"] == "devices" and {d["name"] for d in first["devices"]} == {"hv", "gone"}
        lab_setup["sim"].control("interlock open")  # a change on the device itself
        while True:
            message = await ws.receive_json(timeout=5)
            if message["device"]["name"] == "hv" and message["device"]["interlock_closed"] is False:
                break
        token = await _token_header(lab_setup, "otto")  # and one by a script, with a token
        assert (await client.post("/api/devices/hv/channels/4", json={"voltage": -55.5}, headers=token)).status == 200
        while True:
            message = await ws.receive_json(timeout=5)
            if message["device"]["name"] == "hv" and message["device"]["channels"][3]["voltage"] == -55.5:
                break
    foreign = await client.get("/api/stream", headers={"Origin": "http://elsewhere.example",
                                                      "Upgrade": "websocket", "Connection": "Upgrade",
                                                      "Sec-WebSocket-Version": "13",
                                                      "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="})
    assert foreign.status == 403


async def test_device_texts_stay_texts(aiohttp_client: Any, tmp_path: Path, refused_url: str,
                                       start_sim: Callable[..., Simulator]) -> None:
    """Every page is static and fills device texts in as text: no page carries a device text, the
    JSON carries it as data, and the headers forbid inline script. The texts: the library's
    reason for a port named with markup, and the identification where zor-sim can be given one."""
    marked = "<script>alert(1)</script>"
    help_text = subprocess.run([ZOR_SIM, "--help"], capture_output=True, text=True, check=False).stdout
    sim = start_sim(*(["--product-id", f"HV {marked}"] if "--product-id" in help_text else []))
    write_lab(tmp_path, sim, f"{refused_url}/{marked}")
    app = make_app(zorline.Lab.load(tmp_path / "lab.toml"), make_users(tmp_path / "users.json"), period_s=0.05)
    client = await aiohttp_client(app)
    await login(client, "vera")
    state = await wait_for(client, "hv", lambda s: s["reachable"])
    if "--product-id" in help_text:
        assert state["identification"]["product_id"] == f"HV {marked}"
    gone = await wait_for(client, "gone", lambda s: s["reason"] != "not read yet")
    assert marked in gone["reason"]
    for path in ("/", "/static/app.js", "/static/style.css"):
        response = await client.get(path)
        assert response.status == 200 and marked not in await response.text()
        policy = response.headers["Content-Security-Policy"]
        assert "default-src 'self'" in policy and "'unsafe-inline'" not in policy
    script = await (await client.get("/static/app.js")).text()
    for sink in ("innerHTML", "outerHTML", "insertAdjacentHTML", "document.write"):
        assert sink not in script
    api = await client.get("/api/devices")
    assert api.content_type == "application/json" and api.headers["X-Content-Type-Options"] == "nosniff"


async def test_a_lost_device_is_said_plainly_and_comes_back(client: Any, lab_setup: Dict[str, Any]) -> None:
    await login(client, "vera")
    lab_setup["sim"].control("disconnect")
    lost = await wait_for(client, "hv", lambda s: not s["reachable"])
    assert lost["reason"] and lost["channels"] == []
    back = await wait_for(client, "hv", lambda s: s["reachable"], timeout=20)
    assert len(back["channels"]) == 4


async def test_readings_keep_one_sample_a_second(client: Any, clock: Clock, lab_setup: Dict[str, Any]) -> None:
    await login(client, "vera")
    first = (await (await client.get("/api/devices/hv/readings")).json())["samples"]
    assert len(first) == 1 and first[0]["voltage"] == [0.0] * 4
    token = await _token_header(lab_setup, "otto")
    await client.post("/api/devices/hv/channels/2", json={"voltage": 77.7}, headers=token)
    await wait_for(client, "hv", lambda s: s["channels"][1]["voltage"] == 77.7)
    clock.now += 1.0
    since = first[0]["t"]
    while True:  # the next reading after the clock moved is sampled
        later = (await (await client.get(f"/api/devices/hv/readings?since={since}")).json())["samples"]
        if later:
            break
        await wait_for(client, "hv", lambda s: True)
    assert [s["t"] for s in later] == [clock.now] and later[0]["voltage"][1] == 77.7
    assert (await client.get("/api/devices/hv/readings?since=soon")).status == 422
