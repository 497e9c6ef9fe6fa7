"""The change stream: ``GET /api/stream``, a WebSocket that sends every device's state when it
opens and then each device's state when it changes, as JSON messages
``{"type": "devices", "devices": [STATE, ...]}`` and ``{"type": "device", "device": STATE}``.

The reader loops publish into :class:`Watchers` from their threads; each watcher keeps only the
newest state of each device until it is sent, so a slow browser skips states instead of piling
them up, and memory stays flat.
"""
from __future__ import annotations

import asyncio
from typing import Any, Callable, Dict, List, Set

from aiohttp import WSCloseCode, WSMsgType, web

from .auth import fail, policy


class Watcher:
    """One browser's pending states, by device."""

    def __init__(self) -> None:
        self.pending: Dict[str, Dict[str, Any]] = {}
        self.ready = asyncio.Event()

    def put(self, name: str, state: Dict[str, Any]) -> None:
        """Keeps ``state`` as the newest of device ``name``."""
        self.pending[name] = state
        self.ready.set()

    def take(self) -> List[Dict[str, Any]]:
        """The pending states, now forgotten."""
        states, self.pending = list(self.pending.values()), {}
        self.ready.clear()
        return states


class Watchers:
    """Every open stream of a server, fed from the reader threads."""

    def __init__(self) -> None:
        self._loop: asyncio.AbstractEventLoop | None = None
        self.watchers: Set[Watcher] = set()
        self.sockets: Set[web.WebSocketResponse] = set()

    def attach(self, loop: asyncio.AbstractEventLoop) -> None:
        """The event loop that the streams run on."""
        self._loop = loop

    def publish(self, name: str, state: Dict[str, Any]) -> None:
        """Hands a device's new state to every watcher; safe from any thread."""
        loop = self._loop
        if loop is not None and not loop.is_closed():
            loop.call_soon_threadsafe(self._put, name, state)

    def _put(self, name: str, state: Dict[str, Any]) -> None:
        for watcher in self.watchers:
            watcher.put(name, state)

    async def close_all(self) -> None:
        """Closes every stream: the server is ending (the browsers reconnect to the next one)."""
        for ws in list(self.sockets):
            await ws.close(code=WSCloseCode.GOING_AWAY, message=b"server ending")


def stream_handler(states: Callable[[], List[Dict[str, Any]]], watchers: Watchers):  # type: ignore[no-untyped-def]
    """The handler of ``GET /api/stream`` on the hubs' states and the watchers."""

    async def stream(request: web.Request) -> web.WebSocketResponse:
        origin = request.headers.get("Origin")
        if origin is not None and origin.split("://", 1)[-1] != request.host:
            fail(web.HTTPForbidden, "the stream is open to this server's own pages only")
        ws = web.WebSocketResponse(heartbeat=30.0)
        await ws.prepare(request)
        watcher = Watcher()
        watchers.watchers.add(watcher)
        watchers.sockets.add(ws)
        loop = asyncio.get_running_loop()
        session_end = loop.time() + policy(request).max_age_s
        try:
            await ws.send_json({"type": "devices", "devices": states()})
            reader = asyncio.ensure_future(_until_closed(ws))
            while not ws.closed:
                waiting = asyncio.ensure_future(watcher.ready.wait())
                done, _ = await asyncio.wait({waiting, reader}, timeout=max(0.0, session_end - loop.time()),
                                             return_when=asyncio.FIRST_COMPLETED)
                if reader in done or not done:
                    waiting.cancel()
                    break  # closed by the browser, or the session's time is up
                for state in watcher.take():
                    await ws.send_json({"type": "device", "device": state})
            reader.cancel()
        finally:
            watchers.watchers.discard(watcher)
            watchers.sockets.discard(ws)
            await ws.close()
        return ws

    return stream


async def _until_closed(ws: web.WebSocketResponse) -> None:
    """Reads (and ignores) what the browser sends until it closes the stream."""
    async for message in ws:
        if message.type in (WSMsgType.CLOSE, WSMsgType.ERROR):
            break
