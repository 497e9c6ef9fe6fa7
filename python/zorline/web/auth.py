"""Who is asking: sessions in encrypted cookies, bearer tokens, the CSRF token of cookie sessions,
login throttling, and the headers every answer carries.

A cookie session holds the user's name, a CSRF token, and when it started and was last used; it
ends after ``idle_s`` without use or ``max_age_s`` after the login. The role is read from the
users file at each request, so a removed user or a changed role counts at once.
"""
from __future__ import annotations

import asyncio
import collections
import json
import os
import secrets
import time
from dataclasses import dataclass, field
from typing import Any, Awaitable, Callable, Deque, Dict, NoReturn, Optional, Tuple, Type

from aiohttp import web
from aiohttp_session import get_session, new_session

from .accounts import User, Users

#: Idle time after which a session ends, s.
IDLE_S = 30 * 60.0
#: Time after the login at which a session ends however it is used, s.
MAX_AGE_S = 12 * 3600.0
#: Failed logins allowed per name and per address within :data:`THROTTLE_WINDOW_S`.
THROTTLE_FAILURES = 5
THROTTLE_WINDOW_S = 300.0
#: The header that carries the CSRF token of a cookie session on every write.
CSRF_HEADER = "X-CSRF-Token"
#: Routes open without a login.
PUBLIC = ("/api/login",)
_READ_METHODS = ("GET", "HEAD", "OPTIONS")


def fail(status: Type[web.HTTPException], reason: str, **extra: Any) -> NoReturn:
    """Ends the request with ``status`` and the JSON body ``{"error": reason, ...}``."""
    raise status(text=json.dumps({"error": reason, **extra}), content_type="application/json")


@dataclass
class Throttle:
    """Failed logins by key (a name, an address): a key with too many recent failures waits."""
    clock: Callable[[], float] = time.monotonic
    failures: int = THROTTLE_FAILURES
    window_s: float = THROTTLE_WINDOW_S
    _seen: Dict[str, Deque[float]] = field(default_factory=dict)

    def wait_s(self, *keys: str) -> float:
        """How long the keys must still wait before another attempt; 0 when they need not."""
        now = self.clock()
        longest = 0.0
        for key in keys:
            times = self._seen.get(key)
            while times and now - times[0] >= self.window_s:
                times.popleft()
            if times is not None and not times:
                del self._seen[key]  # memory stays flat whatever names are tried
            elif times is not None and len(times) >= self.failures:
                longest = max(longest, times[0] + self.window_s - now)
        return longest

    def failed(self, *keys: str) -> None:
        """Notes a failed attempt under each key."""
        now = self.clock()
        for key in keys:
            self._seen.setdefault(key, collections.deque(maxlen=self.failures)).append(now)

    def succeeded(self, name_key: str) -> None:
        """Forgets the failures of a name that logged in."""
        self._seen.pop(name_key, None)


@dataclass
class Policy:
    """The users and the rules of the sessions of one server."""
    users: Users
    idle_s: float = IDLE_S
    max_age_s: float = MAX_AGE_S
    clock: Callable[[], float] = time.time
    throttle: Throttle = field(default_factory=Throttle)
    _users_mtime: Optional[float] = None

    def current_users(self) -> Users:
        """The users file, read again when it changed on disk (``zorline web-user``)."""
        try:
            mtime = os.stat(self.users.path).st_mtime
        except OSError:
            mtime = None
        if mtime != self._users_mtime:
            self._users_mtime = mtime
            self.users.reload()
        return self.users


POLICY = "zorline.policy"


def policy(request: web.Request) -> Policy:
    """The server's :class:`Policy`."""
    rules: Policy = request.app[POLICY]
    return rules


async def authenticate(request: web.Request) -> Tuple[User, bool]:
    """The user of a request and whether a cookie session (not a token) carries it; 401 otherwise."""
    rules = policy(request)
    header = request.headers.get("Authorization", "")
    if header.startswith("Bearer "):
        user = rules.current_users().by_token(header[len("Bearer "):].strip())
        if user is None:
            fail(web.HTTPUnauthorized, "the token is not valid")
        return user, False
    session = await get_session(request)
    name = session.get("user")
    if not name:
        fail(web.HTTPUnauthorized, "log in first")
    now = rules.clock()
    if now - session.get("seen", 0) > rules.idle_s or now - session.get("created", 0) > rules.max_age_s:
        session.invalidate()
        fail(web.HTTPUnauthorized, "the session has expired: log in again")
    user = rules.current_users().user(name)
    if user is None:
        session.invalidate()
        fail(web.HTTPUnauthorized, "this user no longer exists")
    session["seen"] = now
    return user, True


def require(request: web.Request, role: str) -> User:
    """The user of the request when their role is ``role`` or higher; 403 otherwise."""
    user: User = request["user"]
    if not user.may(role):
        fail(web.HTTPForbidden, f"{user.name} is a {user.role}: this needs an {role}"
             if role[0] in "aeiou" else f"{user.name} is a {user.role}: this needs a {role}")
    return user


@web.middleware
async def security(request: web.Request,
                   handler: Callable[[web.Request], Awaitable[web.StreamResponse]]) -> web.StreamResponse:
    """Authenticates every API request (401), checks the CSRF token of every write of a cookie
    session (403), and sets the headers that keep the page's texts texts."""
    try:
        if request.path.startswith("/api/") and request.path not in PUBLIC:
            user, cookie = await authenticate(request)
            request["user"] = user
            if cookie and request.method not in _READ_METHODS:
                session = await get_session(request)
                sent = request.headers.get(CSRF_HEADER, "")
                if not sent or not secrets.compare_digest(sent, session.get("csrf", "")):
                    fail(web.HTTPForbidden, f"the {CSRF_HEADER} header is missing or wrong: reload the page")
        response = await handler(request)
    except web.HTTPException as error:
        response = error
        _headers(request, response)
        raise
    _headers(request, response)
    return response


def _headers(request: web.Request, response: web.StreamResponse) -> None:
    if response.prepared:
        return
    # No inline script, nothing from elsewhere: a device text that holds markup stays text.
    response.headers.setdefault("Content-Security-Policy",
                                "default-src 'self'; img-src 'self' data:; object-src 'none'; "
                                "base-uri 'none'; frame-ancestors 'none'; form-action 'self'")
    response.headers.setdefault("X-Content-Type-Options", "nosniff")
    response.headers.setdefault("Referrer-Policy", "no-referrer")
    if request.path.startswith("/api/"):
        response.headers.setdefault("Cache-Control", "no-store")


async def login(request: web.Request) -> web.Response:
    """``POST /api/login`` with ``{"name": ..., "password": ...}``: a new session and its CSRF
    token; 401 for a wrong name or password, 429 after too many failures."""
    rules = policy(request)
    body = await json_body(request)
    name, password = body.get("name"), body.get("password")
    if not isinstance(name, str) or not isinstance(password, str):
        fail(web.HTTPUnprocessableEntity, "give a name and a password")
    keys = (f"name:{name}", f"address:{request.remote}")
    wait = rules.throttle.wait_s(*keys)
    if wait > 0:
        raise web.HTTPTooManyRequests(
            text=json.dumps({"error": f"too many failed logins: try again in {wait:.0f} s"}),
            content_type="application/json", headers={"Retry-After": str(max(1, round(wait)))})
    users = rules.current_users()
    user = await asyncio.get_running_loop().run_in_executor(None, users.check_password, name, password)
    if user is None:
        rules.throttle.failed(*keys)
        fail(web.HTTPUnauthorized, "wrong name or password")
    rules.throttle.succeeded(keys[0])
    session = await new_session(request)
    now = rules.clock()
    session.update({"user": user.name, "csrf": secrets.token_urlsafe(24), "created": now, "seen": now})
    return web.json_response({"name": user.name, "role": user.role, "csrf": session["csrf"]})


async def logout(request: web.Request) -> web.Response:
    """``POST /api/logout``: ends the cookie session."""
    session = await get_session(request)
    session.invalidate()
    return web.json_response({"logged_out": request["user"].name})


async def json_body(request: web.Request) -> Dict[str, Any]:
    """The request's JSON object; 422 when it is not one."""
    try:
        body = await request.json()
    except (ValueError, UnicodeDecodeError):
        fail(web.HTTPUnprocessableEntity, "the body is not JSON")
    if not isinstance(body, dict):
        fail(web.HTTPUnprocessableEntity, "the body must be a JSON object")
    return body
