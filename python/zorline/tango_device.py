"""A ZORLINE device reached through ZorlineDS, the Tango device server that owns its port, with
the package's own API: ``zorline.Device("tango://HOST:PORT/lab/zorline/1")`` (or a plain
device name when ``TANGO_HOST`` is set) gives a :class:`TangoDevice`. The server's failures come
back as the package's exception classes (the reason ``ZORLINE_<class>`` names them)."""
from __future__ import annotations

import datetime
import os
import re
import time
from typing import Any, Callable, Dict, List, Optional, TypeVar

from . import errors
from .device import Capabilities, HVSupply, Housekeeping, _CommonDevice
from .display import HEIGHT, SIZE, WIDTH, Display
from .errors import ArgumentError, NotReadyError, ZorlineError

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

    @property
    def voltage(self) -> float:
        """The set value in V (what the device confirmed)."""
        return float(self.device._read(f"SetVoltage{self.number}"))

    def set_voltage(self, volts: float) -> float:
        """Sets the voltage at once and returns what the device confirmed."""
        self.device._write(f"RampRate{self.number}", 0.0)
        self.device._write(f"SetVoltage{self.number}", float(volts))
        return self.voltage

    @property
    def on(self) -> bool:
        """Whether the output is on."""
        return bool(self.device._read(f"Output{self.number}"))

    def switch(self, on: bool) -> bool:
        """Switches the output and returns the state the device confirmed."""
        self.device._write(f"Output{self.number}", bool(on))
        return self.on

    @property
    def measured(self) -> float:
        """The measured output voltage in V."""
        return float(self.device._read(f"MeasuredVoltage{self.number}"))

    def ramp_to(self, volts: float, rate_v_per_s: float, *, wait: bool = True) -> float:
        """Ramps the set voltage to ``volts`` at ``rate_v_per_s`` (V/s) on the server; with
        ``wait`` returns the confirmed value once the ramp ended, else at once the value now."""
        if not rate_v_per_s > 0:
            raise ArgumentError(f"a ramp needs a rate above 0 V/s, not {rate_v_per_s}", port=self.device.port)
        start = self.voltage
        self.device._write(f"RampRate{self.number}", float(rate_v_per_s))
        self.device._write(f"SetVoltage{self.number}", float(volts))
        if wait:
            bound = abs(float(volts) - start) / rate_v_per_s + RAMP_SLACK_S
            deadline = time.monotonic() + bound
            while self.device._call(lambda p: str(p.state())) == "MOVING":
                if time.monotonic() > deadline:
                    raise NotReadyError(f"the ramp of Ch{self.number} still runs after {bound:.1f} s",
                                        port=self.device.port)
                time.sleep(0.05)
        return self.voltage


class TangoDevice(_CommonDevice[TangoChannel], _ThroughTango):
    """A device through ZorlineDS: the package's :class:`zorline.Device` API for channels,
    readings, ramps, all off, the display and the keypad."""

    _channel_class = TangoChannel

    def __init__(self, name: str) -> None:
        import tango  # pylint: disable=import-outside-toplevel  (needed only here)
        self._tango = tango
        self.port = name
        self._proxy: Optional[Any] = None
        proxy = self._call(lambda _: tango.DeviceProxy(name), connect=True)
        self._call(lambda _: proxy.ping(), connect=True)  # a server that is not there fails here
        proxy.set_source(tango.DevSource.DEV)  # the server's cycle, else the device
        self._proxy = proxy

    def __repr__(self) -> str:
        return f"<zorline.TangoDevice {self.port}>"

    @property
    def closed(self) -> bool:
        """Whether :meth:`close` was called."""
        return self._proxy is None

    def close(self) -> None:
        """Lets go of the server (the server keeps the port)."""
        self._proxy = None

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

    def all_off(self) -> None:
        """Stops the ramps and switches every output off, each confirmed (on the server)."""
        self._call(lambda p: p.command_inout("AllOff"))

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
        self._call(lambda p: p.command_inout("Press", key))

    def turn(self, steps: int) -> None:
        """Turns the encoder, clockwise when positive."""
        self._call(lambda p: p.command_inout("Turn", int(steps)))

    def push(self) -> None:
        """Presses the encoder's button."""
        self._call(lambda p: p.command_inout("Push"))

    def purge(self) -> None:
        """Empties the line's queues."""
        self._call(lambda p: p.command_inout("Purge"))

    def device_purge(self) -> bool:
        """Has the device empty its own buffers; what it answered."""
        return bool(self._call(lambda p: p.command_inout("DevicePurge")))
