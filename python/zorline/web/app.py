"""The web server: the lab's devices, each behind one :class:`~.hub.DeviceHub`, the page, the
JSON API and the change stream on one aiohttp application."""
from __future__ import annotations

import asyncio
import importlib.resources
import ssl
import time
from typing import Any, Callable, Dict, Optional

from aiohttp import web
from aiohttp_session import setup as setup_sessions
from aiohttp_session.cookie_storage import EncryptedCookieStorage

from ..lab import Lab
from . import auth, routes
from .accounts import Users, session_key
from .hub import PERIOD_S, DeviceHub
from .stream import Watchers, stream_handler

#: Set voltages whose magnitude is above this ask for a confirmation on the page, V.
CONFIRM_ABOVE_V = 500.0
STATIC = importlib.resources.files(__package__) / "static"


def make_app(lab: Lab, users: Users, *, secure: bool = False, idle_s: float = auth.IDLE_S,
             max_age_s: float = auth.MAX_AGE_S, confirm_above_v: float = CONFIRM_ABOVE_V,
             period_s: float = PERIOD_S, clock: Callable[[], float] = time.time,
             throttle: Optional[auth.Throttle] = None) -> web.Application:
    """The application for ``lab``'s devices and ``users``. The reader loops start with the
    application and end with it; the lab's devices are closed then. ``secure`` marks the
    session cookie for HTTPS only."""
    app = web.Application(client_max_size=64 * 1024)
    setup_sessions(app, EncryptedCookieStorage(
        session_key(users.path), cookie_name="zorline_session", httponly=True, secure=secure,
        samesite="Strict", max_age=int(max_age_s)))
    app.middlewares.append(auth.security)  # inside the sessions' middleware
    app[auth.POLICY] = auth.Policy(users, idle_s=idle_s, max_age_s=max_age_s, clock=clock,
                                   throttle=throttle or auth.Throttle())
    app[routes.SETTINGS] = {"confirm_above_v": confirm_above_v}
    watchers = Watchers()
    hubs: Dict[str, DeviceHub] = {name: DeviceHub(lab, name, watchers.publish, period_s, clock)
                                  for name in lab.config.devices}
    app[routes.HUBS] = hubs
    app.router.add_post("/api/login", auth.login)
    app.router.add_post("/api/logout", auth.logout)
    app.router.add_get("/api/stream", stream_handler(lambda: [h.state for h in hubs.values()], watchers))
    routes.add_routes(app)
    app.router.add_get("/", _page("index.html", "text/html"))
    for name, kind in (("app.js", "text/javascript"), ("style.css", "text/css")):
        app.router.add_get(f"/static/{name}", _page(name, kind))

    async def start(_: web.Application) -> None:
        watchers.attach(asyncio.get_running_loop())
        for hub in hubs.values():
            hub.start()

    async def stop(_: web.Application) -> None:
        def close() -> None:
            for hub in hubs.values():
                hub.stop()
            lab.close()  # stops running ramps at their last confirmed values, closes the ports
        await asyncio.get_running_loop().run_in_executor(None, close)

    async def closing(_: web.Application) -> None:
        await watchers.close_all()

    app.on_startup.append(start)
    app.on_shutdown.append(closing)
    app.on_cleanup.append(stop)
    return app


def _page(name: str, content_type: str) -> Callable[[web.Request], Any]:
    """A handler serving one file of the package's static folder, read once."""
    body = (STATIC / name).read_bytes()

    async def handler(_: web.Request) -> web.Response:
        return web.Response(body=body, content_type=content_type, charset="utf-8")
    return handler


def tls_context(cert: str, key: str) -> ssl.SSLContext:
    """A server TLS context of the certificate chain and key files."""
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    return context
