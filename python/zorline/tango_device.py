"""A ZORLINE device reached through ZorlineDS, the Tango device server that owns its port, with
the package's own API: ``zorline.Device("tango://HOST:PORT/lab/zorline/1")`` (or a plain
device name when ``TANGO_HOST`` is set) gives a :class:`TangoDevice`. The server's failures come
back as the package's exception classes (the reason ``ZORLINE_<class>`` names them). As on a
direct line, a lab file's soft limits hold on the client's side and an audit file records the
client's writes, in the name of the user a server acts for."""
from __future__ import annotations

import datetime
import os
import re
import time
from typing import Any, Callable, Dict, List, Optional, TypeVar, Union

from . import errors
from .audit import open_trail
from .device import Capabilities, Channel, ChannelState, Device, HVSupply, Housekeeping, _CommonDevice
from .display import HEIGHT, SIZE, WIDTH, Display
from .errors import AllOffError, ArgumentError, NotReadyError, ZorlineError
from .limits import Limits, rate_value, state_value

T = TypeVar("T")

#: Seconds a ramp started with ``wait=True`` may run beyond its planned time before it is an error.
RAMP_SLACK_S = 10.0

# domain/family/member: what Tango names a device in the database of TANGO_HOST.
_DEVICE_NAME = re.compile(r"[^/:\s]+/[^/:\s]+/[^/:\s]+")


def is_tango_name(port: object) -> bool:
    """Whether ``port`` names a Tango device: a ``tango://`` URL, or domain/family/member while
    ``TANGO_HOST`` is set (a device path starts with /, so it never matches)."""
    if not isinstance(port, str):
        return False
    return port.startswith("tango://") or (bool(os.environ.get("TANGO_HOST"))
                                           and _DEVICE_NAME.fullmatch(port) is not None)


def _error(failure: Exception, name: str) -> ZorlineError:
    """The package's exception for a Tango failure: the class the reason names, ArgumentError
    for a value Tango refused, NotReadyError when the server cannot be reached."""
    first = failure.args[0] if failure.args else None
    reason, text = getattr(first, "reason", ""), getattr(first, "desc", str(failure))
    if reason.startswith("ZORLINE_"):
        cls = getattr(errors, reason[len("ZORLINE_"):], None)
        cls = cls if isinstance(cls, type) and issubclass(cls, ZorlineError) else NotReadyError
    elif reason in ("API_WAttrOutsideLimit", "API_IncompatibleCmdArgumentType", "API_ReadOnlyMode"):
        cls = ArgumentError
    else:
        cls = NotReadyError
    error = cls.__new__(cls)
    ZorlineError.__init__(error, text.strip(), port=name)
    if isinstance(error, AllOffError):
        error.states = {}  # the server's answer names no channel
    return error


def _server_attribute(attribute: str, convert: Callable[[Any], T], doc: str) -> property:
    """A read-only property of the device: the server's ``attribute``, read at each access and
    converted."""
    return property(lambda self: convert(self._read(attribute)), doc=doc)


class _ThroughTango:
    """What the package offers but the server does not carry fails clearly, never with an
    AttributeError."""

    port = ""

    def __getattr__(self, name: str) -> Any:
        if name.startswith("_"):
            raise AttributeError(name)
        raise errors.NotFittedError(f"{name}: not available through Tango", port=self.port)


class TangoChannel(_ThroughTango):
    """One output channel through the server, numbered from 1."""

    def __init__(self, device: "TangoDevice", number: int) -> None:
        self.device = device
        self.number = number
        self.port = device.port

    def __repr__(self) -> str:
        return f"<TangoChannel {self.number} of {self.device.port}>"

    # The soft limits (kept by the device, shared by its channel objects) and the check of a
    # voltage against them and the range are a direct line's.
    limits = Channel.limits
    check_voltage = Channel.check_voltage

    @property
    def voltage(self) -> float:
        """The set value in V (what the device confirmed)."""
        return float(self.device._read(f"SetVoltage{self.number}"))

    def set_voltage(self, volts: float) -> float:
        """Sets the voltage and returns what the device confirmed: at once, or ramped at the
        channel's rate limit where it has one. Refused before anything is sent when outside the
        range or the limits."""
        if self.limits.max_rate_v_per_s is not None:
            return float(self.ramp_to(volts))

        def write() -> float:
            value = self.check_voltage(volts)
            self.device._write(f"RampRate{self.number}", 0.0)
            self.device._write(f"SetVoltage{self.number}", value)
            return self.voltage
        return self.device._audited("voltage", self.number, volts, write)

    @property
    def on(self) -> bool:
        """Whether the output is on."""
        return bool(self.device._read(f"Output{self.number}"))

    def switch(self, on: bool) -> bool:
        """Switches the output and returns the state the device confirmed."""
        def write() -> bool:
            self.device._write(f"Output{self.number}", state_value(on))
            return self.on
        return self.device._audited("output", self.number, on, write)

    @property
    def measured(self) -> float:
        """The measured output voltage in V."""
        return float(self.device._read(f"MeasuredVoltage{self.number}"))

    def ramp_to(self, volts: float, rate_v_per_s: Optional[float] = None, *, wait: bool = True,
                on_progress: Optional[Callable[[Dict[int, float]], None]] = None) -> Union[float, "TangoRamp"]:
        """Ramps the set voltage to ``volts`` at ``rate_v_per_s`` (V/s; by default the channel's
        rate limit) on the server; with ``wait`` returns the confirmed value once the ramp ended
        (``on_progress`` gets ``{number: value}`` meanwhile), else at once the running
        :class:`TangoRamp`. Refused before anything is sent when outside the range or the limits."""
        limit = self.limits.max_rate_v_per_s
        if rate_v_per_s is None and limit is None:
            raise ArgumentError(f"Ch{self.number} has no rate limit: give the ramp a rate", port=self.device.port)
        rate = rate_value(limit if rate_v_per_s is None else rate_v_per_s)
        value = self.check_voltage(volts)
        self.limits.check_rate(rate, self.device.port, self.number)
        ramp = TangoRamp(self, value, rate)
        if not wait:
            return ramp
        try:
            return ramp.wait(on_progress)[self.number]
        except BaseException as error:  # Ctrl+C, a lost server: the ramp holds where it is
            ramp.cancel(error)
            raise


class TangoRamp:
    """A ramp of one channel that runs on the server: what :class:`zorline.Ramp` offers the lab
    (``done``, ``values``, ``wait``, ``cancel``)."""

    def __init__(self, channel: TangoChannel, target: float, rate_v_per_s: float) -> None:
        self.channel = channel
        self.target = target
        device, number = channel.device, channel.number
        self.values = {number: channel.voltage}
        self.bound_s = abs(target - self.values[number]) / rate_v_per_s + RAMP_SLACK_S
        device._audit("ramp start", None, confirmed={str(number): self.values[number]},
                      asked={"targets": {str(number): target}, "rates": {str(number): rate_v_per_s}})
        device._write(f"RampRate{number}", rate_v_per_s)
        device._write(f"SetVoltage{number}", target)
        self._deadline = time.monotonic() + self.bound_s
        self._ended = False

    @property
    def done(self) -> bool:
        """Whether the ramp ended (the server moves nothing any more, or the target is reached);
        ``values`` is read again on each look."""
        if not self._ended:
            self.values[self.channel.number] = self.channel.voltage
            moving = self.channel.device._call(lambda p: str(p.state())) == "MOVING"
            self._ended = not moving or abs(self.values[self.channel.number] - self.target) < 0.05
        return self._ended

    def wait(self, on_progress: Optional[Callable[[Dict[int, float]], None]] = None) -> Dict[int, float]:
        """Waits until the ramp ended (at most its planned time and a slack, then
        :class:`NotReadyError`); the confirmed value by channel."""
        device, number = self.channel.device, self.channel.number
        while not self.done:
            if time.monotonic() > self._deadline:
                raise NotReadyError(f"the ramp of Ch{number} still runs after {self.bound_s:.1f} s",
                                    port=device.port)
            if on_progress is not None:
                on_progress(dict(self.values))
            time.sleep(0.05)
        self.values[number] = self.channel.voltage
        # Short of the target: stopped on the server (All off, Stop, an open interlock).
        reached = abs(self.values[number] - self.target) < 0.05
        device._audit("ramp end" if reached else "ramp stop", None, asked={str(number): self.target},
                      confirmed={str(number): self.values[number]})
        return dict(self.values)

    def cancel(self, error: Optional[BaseException] = None) -> Dict[int, float]:
        """Halts the device's ramps where they are (the server's Stop); the value reached, as
        far as the server can still be asked (``error``: why, for the audit trail)."""
        device, number = self.channel.device, self.channel.number
        self._ended = True
        try:
            device._call(lambda p: p.command_inout("Stop"))
            self.values[number] = self.channel.voltage
        except ZorlineError as failure:
            error = error or failure
        device._audit("ramp stop", None, asked={str(number): self.target},
                      confirmed={str(number): self.values[number]}, error=error)
        return dict(self.values)


class TangoDevice(_CommonDevice[TangoChannel], _ThroughTango):
    """A device through ZorlineDS: the package's :class:`zorline.Device` API for channels,
    readings, ramps, all off, the display and the keypad."""

    _channel_class = TangoChannel

    def __init__(self, name: str, *, reconnect: bool = False, audit: Optional[str] = None) -> None:
        import tango  # pylint: disable=import-outside-toplevel  (needed only here)
        self._tango = tango
        self.port = name
        # The client reconnects by itself once the server is back: nothing to do here.
        self.reconnect = reconnect
        self._limits: Dict[int, Limits] = {}
        self._proxy: Optional[Any] = None
        proxy = self._call(lambda _: tango.DeviceProxy(name), connect=True)
        self._call(lambda _: proxy.ping(), connect=True)  # a server that is not there fails here
        proxy.set_source(tango.DevSource.DEV)  # the server's cycle, else the device
        self._proxy = proxy
        self._trail = open_trail(audit)
        self._product = self.product_number if self._trail is not None else None

    def __repr__(self) -> str:
        return f"<zorline.TangoDevice {self.port}>"

    @property
    def closed(self) -> bool:
        """Whether :meth:`close` was called."""
        return self._proxy is None

    def close(self) -> None:
        """Lets go of the server (the server keeps the port) and closes the audit file."""
        self._proxy = None
        if self._trail is not None:
            self._trail.close()

    # The audit lines are a direct line's (on self._trail, self.port and self._product).
    _audit = Device._audit
    _audited = Device._audited

    def _call(self, action: Callable[[Any], T], connect: bool = False) -> T:
        if self._proxy is None and not connect:
            raise errors.DeviceClosedError("the device is closed", port=self.port)
        try:
            return action(self._proxy)
        except self._tango.DevFailed as failure:
            raise _error(failure, self.port) from None

    def _read(self, attribute: str) -> Any:
        return self._call(lambda p: p.read_attribute(attribute).value)

    def _read_many(self, names: List[str]) -> Dict[str, Any]:
        """Several attributes in one request; a failed one raises its failure."""
        values = {}
        for read in self._call(lambda p: p.read_attributes(names)):
            values[read.name] = self._read(read.name) if read.has_failed else read.value
        return values

    def _write(self, attribute: str, value: Any) -> None:
        self._call(lambda p: p.write_attribute(attribute, value))

    @property
    def capabilities(self) -> Capabilities:
        """What the device can do."""
        values = self._read_many(["ChannelCount", "VoltageMin", "VoltageMax", "VoltagePrecision",
                                  "CurrentSensor", "ShutdownTemperature"])
        return Capabilities(int(values["ChannelCount"]), float(values["VoltageMin"]),
                            float(values["VoltageMax"]), float(values["VoltagePrecision"]),
                            bool(values["CurrentSensor"]), float(values["ShutdownTemperature"]))

    def _readings(self, names: List[str]) -> List[float]:
        values = self._read_many(names)
        return [float(values[name]) for name in names]

    def housekeeping(self) -> Housekeeping:
        """The device's supplies and processor temperature."""
        return Housekeeping(*self._readings(["SupplyVoltage", "Supply5V", "Supply3V", "CpuTemperature"]))

    def hv_supply(self) -> HVSupply:
        """The high-voltage supplies and the heatsink temperature."""
        return HVSupply(*self._readings(["HVPositive", "HVNegative", "HeatsinkTemperature"]))

    interlock_closed = _server_attribute("InterlockClosed", bool, "Whether the interlock is closed.")

    @property
    def current(self) -> float:
        """The current sensor's reading, A."""
        if not self.capabilities.current_sensor:
            raise errors.NoSensorError("the device has no current sensor", port=self.port)
        return float(self._read("Current"))

    uptime = _server_attribute("Uptime", lambda seconds: datetime.timedelta(seconds=float(seconds)),
                               "Time since the device's power-up.")
    firmware_version = _server_attribute("FirmwareVersion", str, 'The firmware version ("1.02").')
    firmware_date = _server_attribute("FirmwareDate", str, "The firmware date.")
    product_id = _server_attribute("ProductId", str, "The product identification.")
    product_number = _server_attribute("ProductNumber", int, "The product number.")

    def all_off(self, zero: bool = False) -> Dict[int, ChannelState]:
        """Stops the ramps and switches every output off, each confirmed (on the server); with
        ``zero=True`` then sets every set voltage to 0 V: at once where the channel has no rate
        limit, ramped at the limit where it has one. Each channel's state as read back."""
        zero = state_value(zero)

        def run() -> Dict[int, ChannelState]:
            self._call(lambda p: p.command_inout("AllOff"))
            if zero:
                self._zero()
            return {c.number: ChannelState(c.on, c.voltage) for c in self.channels}
        try:
            states = run()
        except BaseException as error:
            self._audit("all off", None, asked={"zero": zero}, error=error)
            raise
        self._audit("all off", None, asked={"zero": zero},
                    confirmed={str(n): {"on": s.on, "voltage": s.voltage} for n, s in states.items()})
        return states

    def _zero(self) -> None:
        ramps = []
        for channel in self.channels:
            rate = channel.limits.max_rate_v_per_s
            if rate is None:
                self._write(f"RampRate{channel.number}", 0.0)
                self._write(f"SetVoltage{channel.number}", 0.0)
            else:
                ramps.append(TangoRamp(channel, 0.0, rate))
        for ramp in ramps:
            ramp.wait()

    def stop(self) -> None:
        """Halts every ramp at the value it reached."""
        self._call(lambda p: p.command_inout("Stop"))

    def display(self) -> Display:
        """The whole display, from the server's image (lit pixels non-zero)."""
        image = self._read("Display")
        data = bytearray(SIZE)
        for y in range(HEIGHT):
            for x in range(WIDTH):
                if image[y][x]:
                    data[(y // 8) * WIDTH + x] |= 1 << (y % 8)
        return Display(bytes(data))

    def press(self, key: str) -> None:
        """Presses a keypad key (up, down, left, right, enter)."""
        self._audited("key", None, str(key).lower(), lambda: self._call(lambda p: p.command_inout("Press", key)))

    def turn(self, steps: int) -> None:
        """Turns the encoder, clockwise when positive."""
        self._audited("encoder", None, steps, lambda: self._call(lambda p: p.command_inout("Turn", int(steps))))

    def push(self) -> None:
        """Presses the encoder's button."""
        self._audited("encoder", None, "push", lambda: self._call(lambda p: p.command_inout("Push")))

    def purge(self) -> None:
        """Empties the line's queues."""
        self._call(lambda p: p.command_inout("Purge"))

    def device_purge(self) -> bool:
        """Has the device empty its own buffers; what it answered."""
        return bool(self._call(lambda p: p.command_inout("DevicePurge")))
