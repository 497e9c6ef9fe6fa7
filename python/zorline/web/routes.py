"""The JSON API's routes (see zorline-web(1) for the whole list).

Reads answer from the reader loops' last state and never touch a device; writes run the
envelope's calls (limits, ramps, all off, the audit trail) in a worker thread, in the name of the
user who asked. Status codes: 401 without a session or token, 403 for a role too low or a
missing CSRF token, 404 for an unknown device or channel, 422 for a bad value or a limit, 503
when the device cannot be reached (with the library's reason).
"""
from __future__ import annotations

import asyncio
import json
import math
from typing import Any, Callable, Dict, List, Optional, TypeVar

from aiohttp import web

from .. import audit
from ..device import Device
from ..errors import AllOffError, ArgumentError, ZorlineError
from ..limits import rate_value
from .accounts import ROLES, AccountError
from .auth import fail, json_body, policy, require
from .hub import DeviceHub

_T = TypeVar("_T")
HUBS = "zorline.hubs"
SETTINGS = "zorline.settings"
#: The most audit lines one request returns.
AUDIT_LINES = 200


def hub_of(request: web.Request) -> DeviceHub:
    """The hub of the device named in the path; 404 for an unknown name."""
    hubs: Dict[str, DeviceHub] = request.app[HUBS]
    name = request.match_info["name"]
    if name not in hubs:
        fail(web.HTTPNotFound, f"no device named {name}")
    return hubs[name]


async def in_thread(function: Callable[[], _T]) -> _T:
    """Runs a blocking call off the event loop."""
    return await asyncio.get_running_loop().run_in_executor(None, function)


async def device_write(request: web.Request, hub: DeviceHub, action: Callable[[Device], _T]) -> _T:
    """Runs a write through the envelope in a worker thread, in the user's name, and maps its
    refusals and failures to 422 and 503."""
    name = request["user"].name
    try:
        return await in_thread(lambda: hub.write(name, action))
    except (ArgumentError, TypeError, ValueError) as error:  # LimitError is an ArgumentError
        fail(web.HTTPUnprocessableEntity, str(error))
    except AllOffError as error:
        fail(web.HTTPServiceUnavailable, str(error), channels=_states(error.states))
    except ZorlineError as error:
        fail(web.HTTPServiceUnavailable, str(error))


def _states(states: Dict[int, Any]) -> Dict[str, Any]:
    return {str(n): {"on": s.on, "voltage": s.voltage, "error": None if s.error is None else str(s.error)}
            for n, s in states.items()}


def _channel_number(request: web.Request, hub: DeviceHub) -> int:
    text = request.match_info["channel"]
    count = hub.state["identification"].get("channels")
    if not text.isdigit() or (count is not None and not 1 <= int(text) <= count):
        fail(web.HTTPNotFound, f"{hub.name} has no channel {text}"
             + (f" (channels 1..{count})" if count else ""))
    return int(text)


def _number(value: Any, what: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        fail(web.HTTPUnprocessableEntity, f"{what} must be a number, not {json.dumps(value)}")
    return float(value)


# Reads

async def me(request: web.Request) -> web.Response:
    """``GET /api/me``: the user, the role, the CSRF token of a cookie session, the settings the
    page needs."""
    from aiohttp_session import get_session  # pylint: disable=import-outside-toplevel
    user = request["user"]
    session = await get_session(request)
    return web.json_response({"name": user.name, "role": user.role, "csrf": session.get("csrf"),
                              **request.app[SETTINGS]})


async def devices(request: web.Request) -> web.Response:
    """``GET /api/devices``: every device's state, in the lab file's order."""
    return web.json_response([hub.state for hub in request.app[HUBS].values()])


async def device(request: web.Request) -> web.Response:
    """``GET /api/devices/NAME``: the device's state with its channels."""
    return web.json_response(hub_of(request).state)


async def readings(request: web.Request) -> web.Response:
    """``GET /api/devices/NAME/readings[?since=T]``: the samples of the last hour (one a second)
    after the Unix time T."""
    hub = hub_of(request)
    try:
        since = float(request.query.get("since", "0"))
    except ValueError:
        fail(web.HTTPUnprocessableEntity, "since must be a Unix time in s")
    return web.json_response({"samples": hub.readings(since)})


async def display_png(request: web.Request) -> web.Response:
    """``GET /api/devices/NAME/display.png``: the display last read, 512 x 256."""
    hub = hub_of(request)
    try:
        png = await in_thread(hub.png)
    except ZorlineError as error:
        fail(web.HTTPServiceUnavailable, str(error))
    return web.Response(body=png, content_type="image/png")


async def audit_trail(request: web.Request) -> web.Response:
    """``GET /api/devices/NAME/audit``: the device's newest lines of the audit trail, newest last."""
    hub = hub_of(request)
    path = hub.lab.audit_path
    port = hub.state["port"]

    def lines() -> List[Dict[str, Any]]:
        try:
            records = [e.record for e in audit.read(path) if not isinstance(e, int)]
        except FileNotFoundError:
            return []
        return [r for r in records if r.get("port") == port][-AUDIT_LINES:]
    if not path:
        return web.json_response({"audit": None, "records": []})
    try:
        records = await in_thread(lines)
    except OSError as error:
        fail(web.HTTPServiceUnavailable, f"the audit file cannot be read: {error}")
    return web.json_response({"audit": path, "records": records})


# Writes

async def channel_write(request: web.Request) -> web.Response:
    """``POST /api/devices/NAME/channels/N`` with ``{"voltage": V}`` (optionally
    ``"rate_v_per_s"``; ramped where a rate applies: 202 with the ramp, its progress in the
    state) or ``{"on": true|false}``."""
    require(request, "operator")
    hub = hub_of(request)
    number = _channel_number(request, hub)
    body = await json_body(request)
    if set(body) == {"on"}:
        if not isinstance(body["on"], bool):
            fail(web.HTTPUnprocessableEntity, f"on must be true or false, not {json.dumps(body['on'])}")
        on = await device_write(request, hub, lambda d: d.channel(number).switch(body["on"]))
        return web.json_response({"channel": number, "on": on})
    if "voltage" not in body or not set(body) <= {"voltage", "rate_v_per_s"}:
        fail(web.HTTPUnprocessableEntity, 'give {"voltage": V} (with "rate_v_per_s" to ramp) or {"on": true|false}')
    volts = _number(body["voltage"], "voltage")
    rate = None if body.get("rate_v_per_s") is None else _number(body["rate_v_per_s"], "rate_v_per_s")
    if hub.ramping(number):
        fail(web.HTTPUnprocessableEntity, f"Ch{number} is ramping: wait for it, or use All off")

    def check(d: Device) -> Optional[float]:
        """Everything a ramp checks before it starts; the rate that applies, if any."""
        channel = d.channel(number)
        channel.check_voltage(volts)
        if rate is not None:
            channel.limits.check_rate(rate_value(rate), d.port, number)
        return rate if rate is not None else channel.limits.max_rate_v_per_s
    applies = await device_write(request, hub, check)
    if applies is None:
        voltage = await device_write(request, hub, lambda d: d.channel(number).set_voltage(volts))
        return web.json_response({"channel": number, "voltage": voltage})
    hub.start_ramp(request["user"].name, number, volts, rate)
    return web.json_response({"channel": number, "ramping": {"target": volts, "rate_v_per_s": applies}},
                             status=202)


async def all_off(request: web.Request) -> web.Response:
    """``POST /api/devices/NAME/all-off`` (optionally ``{"zero": true}``): stops the ramps and
    switches every output off, each confirmed."""
    require(request, "operator")
    hub = hub_of(request)
    zero = await _zero(request)
    states = await device_write(request, hub, lambda d: d.all_off(zero=zero))
    return web.json_response({"device": hub.name, "channels": _states(states)})


async def all_off_everywhere(request: web.Request) -> web.Response:
    """``POST /api/all-off``: All off on every device; 503 when any could not be brought off,
    with each device's answer."""
    require(request, "operator")
    zero = await _zero(request)
    answers: Dict[str, Any] = {}
    failed = False
    for name, hub in request.app[HUBS].items():
        try:
            states = await device_write(request, hub, lambda d: d.all_off(zero=zero))
            answers[name] = {"channels": _states(states)}
        except web.HTTPException as error:
            failed = True
            answers[name] = json.loads(error.text or "{}")
    if failed:
        fail(web.HTTPServiceUnavailable, "not every device was switched off", devices=answers)
    return web.json_response({"devices": answers})


async def _zero(request: web.Request) -> bool:
    if not request.can_read_body:
        return False
    zero = (await json_body(request)).get("zero", False)
    if not isinstance(zero, bool):
        fail(web.HTTPUnprocessableEntity, "zero must be true or false")
    return zero


async def front_panel(request: web.Request) -> web.Response:
    """``POST /api/devices/NAME/keys`` with ``{"key": "up|down|left|right|enter"}``,
    ``{"turn": STEPS}`` or ``{"push": true}``: the keypad and the encoder."""
    require(request, "operator")
    hub = hub_of(request)
    body = await json_body(request)
    if set(body) == {"key"} and isinstance(body["key"], str):
        await device_write(request, hub, lambda d: d.press(body["key"]))
    elif set(body) == {"turn"} and isinstance(body["turn"], int) and not isinstance(body["turn"], bool):
        await device_write(request, hub, lambda d: d.turn(body["turn"]))
    elif body == {"push": True}:
        await device_write(request, hub, lambda d: d.push())
    else:
        fail(web.HTTPUnprocessableEntity, 'give {"key": NAME}, {"turn": STEPS} or {"push": true}')
    return web.json_response({"device": hub.name, "done": body})


# Users, for admins

async def users_list(request: web.Request) -> web.Response:
    """``GET /api/users``: every user's name and role."""
    require(request, "admin")
    return web.json_response(policy(request).current_users().names())


async def user_add(request: web.Request) -> web.Response:
    """``POST /api/users`` with ``{"name", "role", "password"}``."""
    require(request, "admin")
    body = await json_body(request)
    users = policy(request).current_users()
    await _account(lambda: users.add(body.get("name"), body.get("role", "viewer"), body.get("password")))
    return web.json_response(users.names(), status=201)


async def user_change(request: web.Request) -> web.Response:
    """``POST /api/users/NAME`` with ``{"password"}`` and/or ``{"role"}``."""
    require(request, "admin")
    name = request.match_info["user"]
    body = await json_body(request)
    users = policy(request).current_users()
    if body.get("role") not in (None, *ROLES) or not set(body) <= {"role", "password"} or not body:
        fail(web.HTTPUnprocessableEntity, f'give "password" and/or "role" ({", ".join(ROLES)})')
    await _account(lambda: users.change(name, body.get("password"), body.get("role")))
    return web.json_response(users.names())


async def user_remove(request: web.Request) -> web.Response:
    """``DELETE /api/users/NAME``; an admin cannot remove themselves."""
    user = require(request, "admin")
    name = request.match_info["user"]
    if name == user.name:
        fail(web.HTTPUnprocessableEntity, "you cannot remove yourself")
    users = policy(request).current_users()
    await _account(lambda: users.remove(name))
    return web.json_response(users.names())


async def _account(change: Callable[[], None]) -> None:
    try:
        await in_thread(change)  # argon2 takes its time on purpose
    except AccountError as error:
        fail(web.HTTPUnprocessableEntity, str(error))


def add_routes(app: web.Application) -> None:
    """The API's routes on ``app``."""
    app.router.add_get("/api/me", me)
    app.router.add_get("/api/devices", devices)
    app.router.add_get("/api/devices/{name}", device)
    app.router.add_get("/api/devices/{name}/readings", readings)
    app.router.add_get("/api/devices/{name}/display.png", display_png)
    app.router.add_get("/api/devices/{name}/audit", audit_trail)
    app.router.add_post("/api/devices/{name}/channels/{channel}", channel_write)
    app.router.add_post("/api/devices/{name}/all-off", all_off)
    app.router.add_post("/api/devices/{name}/keys", front_panel)
    app.router.add_post("/api/all-off", all_off_everywhere)
    app.router.add_get("/api/users", users_list)
    app.router.add_post("/api/users", user_add)
    app.router.add_post("/api/users/{user}", user_change)
    app.router.add_delete("/api/users/{user}", user_remove)
