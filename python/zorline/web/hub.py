"""One device of the web server: the one reader loop that keeps its state for every browser, its
last hour of readings, and its writes, which go through the package's envelope like any other
tool's.

The reader loop runs in its own thread, because every library call blocks; it opens the device
through the lab (with the lab file's limits, rates and audit file), reads everything at each
period, and hands a changed state to ``on_change``. However many browsers watch, the device line
carries one reader's exchanges.
"""
from __future__ import annotations

import collections
import threading
import time
from typing import Any, Callable, Deque, Dict, List, Optional, Tuple, TypeVar

from .. import audit
from ..device import Device
from ..errors import ZorlineError
from ..lab import Lab

_T = TypeVar("_T")
#: Time between two readings of a device, s: a change anywhere shows within a second.
PERIOD_S = 0.3
#: Time between two attempts to open a device that could not be opened, s.
OPEN_RETRY_S = 3.0
#: The readings kept for the plots, one a second, s.
HISTORY_S = 3600
#: Time between two samples of the history, s.
SAMPLE_S = 1.0


class Unreachable(ZorlineError):
    """The device cannot be reached now; ``reason`` is the library's."""


class DeviceHub:
    """The device ``name`` of ``lab``, read every ``period_s`` by one thread."""

    def __init__(self, lab: Lab, name: str, on_change: Callable[[str, Dict[str, Any]], None],
                 period_s: float = PERIOD_S, clock: Callable[[], float] = time.time) -> None:
        self.lab = lab
        self.name = name
        self.spec = lab.config.devices[name]
        self.period_s = period_s
        self._on_change = on_change
        self._clock = clock
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._wake = threading.Event()
        self._thread: Optional[threading.Thread] = None
        self.device: Optional[Device] = None
        self._identity: Dict[str, Any] = {}
        self._display: bytes = b""
        self._display_version = 0
        self._state: Dict[str, Any] = self._unreachable_state("not read yet")
        self._png: Tuple[int, bytes] = (-1, b"")
        self._ramps: Dict[int, Dict[str, Any]] = {}
        self.history: Deque[Dict[str, Any]] = collections.deque(maxlen=int(HISTORY_S / SAMPLE_S))
        self._last_sample = 0.0
        self.reads = 0  # library exchanges of the reader loop, for the bench

    # The reader loop

    def start(self) -> None:
        """Starts the reader thread."""
        self._thread = threading.Thread(target=self._loop, name=f"zorline web {self.name}", daemon=True)
        self._thread.start()

    def stop(self, timeout: float = 10.0) -> None:
        """Ends the reader thread; the lab closes the device."""
        self._stop.set()
        self._wake.set()
        if self._thread is not None:
            self._thread.join(timeout)

    def poke(self) -> None:
        """Reads again now (after a write), not at the end of the period."""
        self._wake.set()

    def _loop(self) -> None:
        next_open = 0.0
        while not self._stop.is_set():
            if self.device is None and time.monotonic() >= next_open:
                next_open = time.monotonic() + OPEN_RETRY_S
                self._open()
            if self.device is not None:
                self._read()
            self._wake.wait(self.period_s)
            self._wake.clear()

    def _open(self) -> None:
        try:
            device = self.lab.device(self.name)
            # The envelope's reconnection: a lost line is reopened by the next reading.
            device.reconnect = True
            caps = device.capabilities
            self._identity = {
                "product_id": device.product_id, "product_number": device.product_number,
                "firmware": f"{device.firmware_version} of {device.firmware_date}",
                "channels": caps.channels, "voltage_min_v": caps.voltage_min_v,
                "voltage_max_v": caps.voltage_max_v, "current_sensor": caps.current_sensor,
            }
        except (ZorlineError, OSError) as error:
            self._publish(self._unreachable_state(str(error)))
            return
        self.device = device

    def _read(self) -> None:
        device = self.device
        assert device is not None
        try:
            channels = [self._channel(device, n) for n in range(1, self._identity["channels"] + 1)]
            hk, hv = device.housekeeping(), device.hv_supply()
            state: Dict[str, Any] = {
                "name": self.name, "description": self.spec.description, "port": device.port,
                "reachable": True, "reason": None, "identification": self._identity,
                "interlock_closed": device.interlock_closed, "channels": channels,
                "outputs_on": sum(1 for c in channels if c["on"]),
                "housekeeping": hk._asdict(), "hv_supply": hv._asdict(),
                "current_a": device.current if self._identity["current_sensor"] else None,
            }
            display = device.display().data
            self.reads += 4 * len(channels) + 4 + bool(self._identity["current_sensor"])
        except (ZorlineError, OSError) as error:
            self._publish(self._unreachable_state(str(error)))
            return
        with self._lock:
            if display != self._display:
                self._display = display
                self._display_version += 1
            state["display"] = self._display_version
        self._sample(state)
        self._publish(state)

    def _channel(self, device: Device, number: int) -> Dict[str, Any]:
        channel = device.channel(number)
        limits = channel.limits
        names = [n for n, c in self.lab.config.channels.items()
                 if c.device == self.name and c.number == number]
        with self._lock:
            ramp = dict(self._ramps[number]) if number in self._ramps else None
        return {"number": number, "name": names[0] if names else None, "voltage": channel.voltage,
                "measured": channel.measured, "on": channel.on,
                "limits": {"min_v": limits.min_v, "max_v": limits.max_v,
                           "max_rate_v_per_s": limits.max_rate_v_per_s},
                "ramp": ramp}

    def _unreachable_state(self, reason: str) -> Dict[str, Any]:
        return {"name": self.name, "description": self.spec.description, "port": self.spec.port,
                "reachable": False, "reason": reason, "identification": self._identity,
                "interlock_closed": None, "channels": [], "outputs_on": None,
                "housekeeping": None, "hv_supply": None, "current_a": None,
                "display": self._display_version}

    def _sample(self, state: Dict[str, Any]) -> None:
        now = self._clock()
        if now - self._last_sample < SAMPLE_S:
            return
        self._last_sample = now
        with self._lock:
            self.history.append({
                "t": now, "measured": [c["measured"] for c in state["channels"]],
                "voltage": [c["voltage"] for c in state["channels"]],
                "on": [c["on"] for c in state["channels"]],
                "supply_v": state["housekeeping"]["supply_v"],
                "cpu_temperature_c": state["housekeeping"]["cpu_temperature_c"],
                "heatsink_temperature_c": state["hv_supply"]["heatsink_temperature_c"]})

    def _publish(self, state: Dict[str, Any]) -> None:
        with self._lock:
            changed = state != self._state
            self._state = state
        if changed:
            self._on_change(self.name, state)

    # What the routes ask for

    @property
    def state(self) -> Dict[str, Any]:
        """The state last read (or why the device cannot be reached)."""
        with self._lock:
            return self._state

    def readings(self, since: float) -> List[Dict[str, Any]]:
        """The samples of the history taken after ``since`` (a time of the clock)."""
        with self._lock:
            return [s for s in self.history if s["t"] > since]

    def png(self) -> bytes:
        """The display last read as a PNG; made once per change of the display."""
        with self._lock:
            version, data = self._display_version, self._display
            if self._png[0] == version:
                return self._png[1]
        if not data:
            raise Unreachable(f"the display of {self.name} has not been read: {self.state['reason']}")
        from ..display import Display  # pylint: disable=import-outside-toplevel
        png = Display(data).png(scale=4)
        with self._lock:
            self._png = (version, png)
        return png

    # Writes, each in the calling thread (never the event loop's) and in the user's name

    def write(self, user: str, action: Callable[[Device], _T]) -> _T:
        """Runs ``action`` on the device with the audit trail naming ``user``; :class:`Unreachable`
        when the device is not open. The reader reads again at once after it."""
        device = self.device
        if device is None:
            raise Unreachable(f"{self.name} cannot be reached: {self.state['reason']}")
        try:
            with audit.acting_for(user):
                return action(device)
        finally:
            self.poke()

    def ramping(self, number: int) -> bool:
        """Whether a ramp started here runs on channel ``number``."""
        with self._lock:
            ramp = self._ramps.get(number)
            return ramp is not None and not ramp["done"]

    def start_ramp(self, user: str, number: int, volts: float, rate_v_per_s: Optional[float] = None
                   ) -> threading.Thread:
        """Ramps channel ``number`` to ``volts`` at ``rate_v_per_s`` (by default its rate limit)
        in a thread of its own (checked before: see the routes); its progress is in the
        channel's ``ramp`` of the state."""
        with self._lock:
            self._ramps[number] = {"target": volts, "value": None, "done": False, "error": None}

        def progress(values: Dict[int, float]) -> None:
            with self._lock:
                self._ramps[number]["value"] = values.get(number)
            self.poke()

        def run() -> None:
            error: Optional[str] = None
            try:
                reached = self.write(user, lambda d: d.channel(number).ramp_to(volts, rate_v_per_s,
                                                                                     on_progress=progress))
                with self._lock:
                    self._ramps[number]["value"] = reached
                if abs(float(reached) - volts) > 0.05:  # cancelled, by All off or the server's end
                    error = "cancelled"
            except (ZorlineError, OSError, ValueError, TypeError) as failure:
                error = str(failure)
            with self._lock:
                self._ramps[number].update(done=True, error=error)
            self.poke()

        thread = threading.Thread(target=run, name=f"zorline web ramp {self.name} Ch{number}", daemon=True)
        thread.start()
        return thread
