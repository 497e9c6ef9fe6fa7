"""ZorlineDS: ZORLINE devices in a Tango control system (PyTango, Debian's python3-tango).

One Tango device per ZORLINE device, any number of them (up to the library's eight port slots) in
one server process; every library call goes through the package's one process-wide lock. The
device property ``Port`` names the device's port (a COM number, a device path or an
``rfc2217://HOST:PORT`` URL); without a Tango database the server's option ``--port
[DEVICE=]PORT`` gives it instead.

Each device has the channel attributes its capabilities give (``SetVoltageN``, ``OutputN``,
``MeasuredVoltageN``, ``Current`` with the sensor); the write values of the set points follow what
the device holds. Every reading is polled by default with change and archive thresholds that fit
the device: the polling of the state (every ``POLL_MS``) runs one cycle that reads every reading
once (one ``H`` exchange for the four housekeeping attributes, one ``S`` exchange for the three
supply ones) and pushes the change and archive events, so a client subscribes without configuring
anything. A client's read within a cycle is served from it; outside, it asks the device. Writes,
commands, faults and reconnections go to Tango's logging streams.

States: ON when any output is on, OFF when none, ALARM while the interlock is open, FAULT when the
device does not answer (the status then holds the library's texts). Any successful call brings the
state back; in FAULT the port is reopened every few seconds.
"""
from __future__ import annotations

import math
import os
import re
import sys
import time
from decimal import Decimal
from typing import Any, Callable, Dict, List, NamedTuple, NoReturn, Optional, Sequence, Set, Tuple, \
    TypeVar, Union

import tango
from tango import AttrDataFormat, AttrWriteType, DevState
from tango.server import Device, attribute, command, device_property, run

from .device import Capabilities, port_from_text
from .device import Device as ZorlineDevice
from .display import HEIGHT, WIDTH
from .errors import ArgumentError, NotFittedError, ZorlineError
from .limits import Limits
from .ramp import Ramp

#: Polling period of the measured values and of the state, ms.
POLL_MS = 1000
#: Seconds a cycle's values serve clients' reads: a polling cycle that comes late does not turn
#: them into exchanges.
FRESH_S = 1.5 * POLL_MS / 1000
#: Seconds between two reopenings of the port while the device is in FAULT.
RECONNECT_S = 3.0
#: Change and archive thresholds of the temperatures (degrees Celsius) and supplies (V).
TEMPERATURE_CHANGE = 0.1
SUPPLY_CHANGE = 0.001
#: Degrees below the shutdown temperature where a temperature's warning range begins.
WARNING_MARGIN_C = 10.0
#: Value of a lit pixel in the image attribute ``Display`` (a dark one is 0).
LIT = 255

T = TypeVar("T")

# Ports from the command line (``--port``): by device name in lower case; "" for every device.
_command_line_ports: Dict[str, str] = {}


# The attributes a device adds from its capabilities.
_CHANNEL_ATTRIBUTE = re.compile(r"(SetVoltage|Output|MeasuredVoltage|RampRate)[0-9]+|Current")


def _channel_attribute(name: str) -> Tuple[str, int]:
    """("SetVoltage", 2) for "SetVoltage2"."""
    return name.rstrip("0123456789"), int(name[len(name.rstrip("0123456789")):])


def value_format(precision: float) -> str:
    """The printf format that shows a value to the precision: "%.1f" for 0.1, "%.2f" for 0.25."""
    if not precision > 0 or not math.isfinite(precision):
        return "%g"
    exponent = Decimal(repr(precision)).normalize().as_tuple().exponent
    return f"%.{max(0, -int(exponent))}f"


class Group(NamedTuple):
    """Readings that one exchange gives together."""
    read: Callable[[ZorlineDevice], Any]
    members: Tuple[str, ...]


#: The reading groups by the device's command letter.
GROUPS: Dict[str, Group] = {
    "H": Group(lambda d: d.housekeeping(), ("SupplyVoltage", "Supply5V", "Supply3V", "CpuTemperature")),
    "S": Group(lambda d: d.hv_supply(), ("HVPositive", "HVNegative", "HeatsinkTemperature")),
}


class Identity:
    """What the device tells once: capabilities, firmware and product data."""

    def __init__(self, dev: ZorlineDevice) -> None:
        self.capabilities: Capabilities = dev.capabilities
        self.firmware_version = dev.firmware_version
        self.firmware_date = dev.firmware_date
        self.product_id = dev.product_id
        self.product_number = dev.product_number


def _reading(dtype: Any, read: Callable[[ZorlineDevice], Any], doc: str, unit: str = "",
             **options: Any) -> attribute:
    """A read-only attribute whose value is ``read(device)``."""
    def fget(self: "ZorlineDS") -> Any:
        return self.use(read)
    return attribute(dtype=dtype, fget=fget, doc=doc, unit=unit, **options)


def _grouped(group: str, field: str, doc: str, unit: str, change: float, digits: int) -> attribute:
    """A polled reading of a group, with change and archive events past ``change``."""
    def fget(self: "ZorlineDS") -> Any:
        return getattr(self.group_value(group), field)
    return attribute(dtype=float, fget=fget, doc=doc, unit=unit, abs_change=str(change),
                     archive_abs_change=str(change), format=f"%.{digits}f")


def _identity(dtype: Any, read: Callable[[Identity], Any], doc: str, unit: str = "") -> attribute:
    """A read-only attribute from what the device told at the first connection."""
    def fget(self: "ZorlineDS") -> Any:
        return read(self.identity())
    return attribute(dtype=dtype, fget=fget, doc=doc, unit=unit)


class ZorlineDS(Device):
    """A ZORLINE high-voltage amplifier controller on its serial line or network serial port."""

    Port = device_property(dtype=str, default_value="",
                           doc="COM number, device path (/dev/ttyUSB0) or rfc2217://HOST:PORT")
    MinVoltage = device_property(dtype=(float,), default_value=[],
                                 doc="soft lower limits of the set voltages, V, one a channel from "
                                     "channel 1 (NaN or none: no limit)")
    MaxVoltage = device_property(dtype=(float,), default_value=[],
                                 doc="soft upper limits of the set voltages, V, one a channel from "
                                     "channel 1 (NaN or none: no limit)")
    AuditFile = device_property(dtype=str, default_value="",
                                doc="the package's audit trail of every write (a JSON line each)")

    # The device's supplies and temperatures, read when asked.
    SupplyVoltage = _grouped("H", "supply_v", "supply voltage", "V", SUPPLY_CHANGE, 3)
    Supply5V = _grouped("H", "supply_5v_v", "5 V supply", "V", SUPPLY_CHANGE, 3)
    Supply3V = _grouped("H", "supply_3v_v", "3 V supply", "V", SUPPLY_CHANGE, 3)
    CpuTemperature = _grouped("H", "cpu_temperature_c", "processor temperature", "degC",
                              TEMPERATURE_CHANGE, 1)
    HVPositive = _grouped("S", "positive_v", "positive high-voltage supply", "V", SUPPLY_CHANGE, 3)
    HVNegative = _grouped("S", "negative_v", "negative high-voltage supply (its magnitude)", "V",
                          SUPPLY_CHANGE, 3)
    HeatsinkTemperature = _grouped("S", "heatsink_temperature_c", "heatsink temperature", "degC",
                                   TEMPERATURE_CHANGE, 1)
    # Booleans send an event at every change.
    InterlockClosed = attribute(dtype=bool, doc="whether the interlock is closed")
    Display = _reading(tango.DevUChar, lambda d: display_image(d.display()),
                       f"the front-panel display, {WIDTH} x {HEIGHT} pixels, lit {LIT}, dark 0",
                       dformat=AttrDataFormat.IMAGE, max_dim_x=WIDTH, max_dim_y=HEIGHT)

    Uptime = _reading(float, lambda d: d.uptime.total_seconds(), "time since the device's power-up", "s")

    # Read once, at the first connection.
    ChannelCount = _identity(int, lambda i: i.capabilities.channels, "number of output channels")
    VoltageMin = _identity(float, lambda i: i.capabilities.voltage_min_v, "lowest output voltage", "V")
    VoltageMax = _identity(float, lambda i: i.capabilities.voltage_max_v, "highest output voltage", "V")
    VoltagePrecision = _identity(float, lambda i: i.capabilities.precision_v, "set-value precision", "V")
    CurrentSensor = _identity(bool, lambda i: i.capabilities.current_sensor,
                              "whether the current sensor is fitted")
    ShutdownTemperature = _identity(float, lambda i: i.capabilities.shutdown_temperature_c,
                                    "shutdown temperature", "degC")
    FirmwareVersion = _identity(str, lambda i: i.firmware_version, "firmware version")
    FirmwareDate = _identity(str, lambda i: i.firmware_date, "firmware date")
    ProductId = _identity(str, lambda i: i.product_id, "product identification")
    ProductNumber = _identity(int, lambda i: i.product_number, "product number")

    def read_InterlockClosed(self) -> bool:  # pylint: disable=invalid-name
        """The interlock, from the cycle or asked."""
        cached = self._cached("InterlockClosed")
        return cached if cached is not None else self.use(lambda d: d.interlock_closed)

    # ---- life cycle ----

    def init_device(self) -> None:
        """Opens the port and reads what the device tells once; a device that does not answer
        leaves the Tango device in FAULT, to be reconnected by itself."""
        super().init_device()
        self._dev: Optional[ZorlineDevice] = None
        self._identity: Optional[Identity] = None
        self._last_attempt = 0.0
        self._cycle: Dict[str, Any] = {}    # reading groups of the current read
        if not hasattr(self, "_ramp_rates"):  # kept through the command Init
            self._ramp_rates: Dict[int, float] = {}
        self._ramps: Dict[int, Ramp] = {}
        self._values: Dict[str, Any] = {}   # the last cycle's values by attribute name
        self._values_time = -math.inf
        for name in (*(m for g in GROUPS.values() for m in g.members), "InterlockClosed"):
            self._announce_events(name)
        if not hasattr(self, "_channel_names"):  # kept through the command Init
            self._channel_names: Set[str] = set()
        self._foreign_channels = True  # removed once the device exists (its first state)
        self._port = _command_line_ports.get(self.get_name().lower(),
                                             _command_line_ports.get("", "")) or self.Port
        self.set_change_event("State", True, True)
        if not self.is_attribute_polled("State"):
            self.poll_attribute("State", POLL_MS)  # the attribute: its polling sends the events
        if not self._port:
            self._fault("no port: set the device property Port (or give --port without a database)")
            return
        self._reconnect()

    def delete_device(self) -> None:
        """Gives the port back."""
        self._close()

    def _close(self) -> None:
        if self._dev is not None:
            self._dev.close()
            self._dev = None

    def _reconnect(self) -> None:
        """Closes and reopens the port, then reads the state; FAULT with the reason if that fails."""
        self._last_attempt = time.monotonic()
        self._close()
        try:
            self._dev = ZorlineDevice(port_from_text(self._port), audit=self.AuditFile or None)
            self._set_soft_limits(self._dev)
            if self._identity is None:
                self._identity = Identity(self._dev)
                self._add_channel_attributes(self._identity.capabilities)
                self._set_temperature_ranges(self._identity.capabilities)
                self._set_write_limits(self._dev)
            self._read_state(self._dev)
            self._follow_device(self._dev)
            self.info_stream(f"connected to {self._port}")
        except ZorlineError as error:
            self._fault(error)

    def _set_soft_limits(self, dev: ZorlineDevice) -> None:
        """The device properties' soft limits on the package's channels (they refuse what lies
        outside, ramps included)."""
        channels = dev.capabilities.channels
        for name, values in (("MinVoltage", self.MinVoltage), ("MaxVoltage", self.MaxVoltage)):
            if len(values) > channels:
                raise ArgumentError(f"the device property {name} has {len(values)} values for "
                                    f"{channels} channels")

        def per_channel(values: Sequence[float], number: int) -> Optional[float]:
            value = values[number - 1] if number <= len(values) else math.nan
            return None if math.isnan(value) else value
        for ch in dev.channels:
            low, high = per_channel(self.MinVoltage, ch.number), per_channel(self.MaxVoltage, ch.number)
            ch.limits = Limits(low, high, source=f"device property of {self.get_name()}")

    def _set_write_limits(self, dev: ZorlineDevice) -> None:
        """The set voltages' minimum and maximum: the soft limits, else the device's range."""
        caps = dev.capabilities
        for ch in dev.channels:
            limits = self.get_device_attr().get_w_attr_by_name(f"SetVoltage{ch.number}")
            low, high = ch.limits.min_v, ch.limits.max_v
            limits.set_min_value(caps.voltage_min_v if low is None else low)
            limits.set_max_value(caps.voltage_max_v if high is None else high)

    # ---- state ----

    def _fault(self, reason: Union[str, ZorlineError]) -> None:
        # The port is reopened a while after the failure, not at once: a failed call has just
        # taken up to the library's bound, and a client's call waits for any call before it.
        self._last_attempt = time.monotonic()
        status = f"The device does not answer: {reason}" if isinstance(reason, ZorlineError) \
            else str(reason)
        if self.get_state() != DevState.FAULT or self.get_status() != status:
            self.error_stream(status)
        self.set_state(DevState.FAULT)
        self.set_status(status)

    def _read_state(self, dev: ZorlineDevice) -> None:
        """Reads the interlock and the outputs and shows the state they make."""
        values = {f"Output{ch.number}": ch.on for ch in dev.channels}
        values["InterlockClosed"] = dev.interlock_closed
        self._show_state(values)

    def _show_state(self, values: Dict[str, Any]) -> None:
        """ALARM while the interlock is open, else MOVING while a channel ramps, else ON when any
        output is on, else OFF."""
        if self._ramps_under_way():
            return
        if not values["InterlockClosed"]:
            self.set_state(DevState.ALARM)
            self.set_status("The interlock is open: the outputs are off.")
            return
        on = [int(name[len("Output"):]) for name, value in values.items()
              if name.startswith("Output") and value]
        self.set_state(DevState.ON if on else DevState.OFF)
        self.set_status(f"Outputs on: {', '.join(map(str, on))}." if on else "All outputs are off.")

    def _ramps_under_way(self) -> bool:
        """MOVING with the ramps' targets and where they are while any runs; a ramp that ended
        is logged and forgotten."""
        for number, ramp in list(self._ramps.items()):
            if ramp.done:
                del self._ramps[number]
                self._hold_ramp(ramp)
                if ramp.error is not None:
                    self.error_stream(f"the ramp of Ch{number} failed: {ramp.error}; {ramp.holding()}")
                else:
                    self.info_stream(f"the ramp of Ch{number} ended ({ramp.stopped or 'reached'}): "
                                     f"{ramp.holding()}")
        if not self._ramps:
            return False
        self.set_state(DevState.MOVING)
        self.set_status("Ramping: " + ", ".join(
            f"Ch{n} to {r.targets[n]:+.1f} V, at {r.values.get(n, float('nan')):+.1f} V"
            for n, r in sorted(self._ramps.items())) + ".")
        return True

    def _hold_ramp(self, ramp: Ramp) -> None:
        """Where a ramp left its channels: what reads serve and the write values."""
        for number, volts in ramp.values.items():
            self._follow(f"SetVoltage{number}", volts)
            self._hold(f"SetVoltage{number}", volts)

    def _recovered(self) -> bool:
        """Whether the device answers; in FAULT the port is first reopened when the last attempt
        is a few seconds old, so that a device that does not answer holds up at most one call in
        that time, each within the library's bounds."""
        if self.get_state() == DevState.FAULT and self._port \
                and time.monotonic() - self._last_attempt >= RECONNECT_S:
            self._reconnect()
        return self.get_state() != DevState.FAULT

    def dev_state(self) -> DevState:
        """The state read from the device (polled every second)."""
        self.remove_foreign_channels()
        if self.get_state() == DevState.FAULT:
            if self._recovered():
                self.info_stream(f"the device answers again: {self.get_status()}")
        elif self._dev is not None:
            try:
                self._run_cycle(self._dev)
            except ZorlineError as error:
                self._fault(error)
        return self.get_state()

    def _run_cycle(self, dev: ZorlineDevice) -> None:
        """Reads every reading once, makes the set points' write values follow the device, sets
        the state and pushes the events (Tango sends those past the thresholds)."""
        values: Dict[str, Any] = {}
        for letter, group in GROUPS.items():
            values[letter] = group.read(dev)
            values.update(zip(group.members, values[letter]))
        values["InterlockClosed"] = dev.interlock_closed
        for ch in dev.channels:
            values.update({f"SetVoltage{ch.number}": ch.voltage, f"Output{ch.number}": ch.on,
                           f"MeasuredVoltage{ch.number}": ch.measured})
        if self.identity().capabilities.current_sensor:
            values["Current"] = dev.current
        self._values, self._values_time = values, time.monotonic()
        self._show_state(values)
        for name, value in values.items():
            if name in GROUPS:
                continue
            if name.startswith(("SetVoltage", "Output")):
                self._follow(name, value)
            self._push(name, value)

    def _push(self, name: str, value: Any) -> None:
        self.push_change_event(name, value)
        self.push_archive_event(name, value)

    def _cached(self, name: str) -> Any:
        """The attribute's value from the last cycle while it is fresh, else None."""
        if time.monotonic() - self._values_time < FRESH_S:
            return self._values.get(name)
        return None

    def _hold(self, name: str, value: Any) -> None:
        """A value the device confirmed outside the cycle: served and sent at once."""
        if name in self._values:
            self._values[name] = value
        self._push(name, value)

    # ---- calls ----

    def use(self, action: Callable[[ZorlineDevice], T]) -> T:
        """``action(device)``; a failure becomes a Tango exception with the library's status code
        and texts, and one where the device did not answer also puts the device into FAULT. In
        FAULT a call fails at once unless it is time to reopen the port."""
        if not self._recovered() or self._dev is None:
            tango.Except.throw_exception("ZORLINE_NotConnected", self.get_status(), "ZorlineDS")
        try:
            return action(self._dev)
        except ZorlineError as error:
            if not isinstance(error, (ArgumentError, NotFittedError)):
                self._fault(error)
            raise_error(error)

    def read_attr_hardware(self, attr_list: Sequence[int]) -> None:
        """Before the attributes of one read (a client's or a polling cycle's) are read: one
        exchange for each reading group they need; a failure is kept for the group's attributes."""
        attributes = self.get_device_attr()
        names = {attributes.get_attr_by_ind(index).get_name() for index in attr_list}
        self._cycle = {}
        for letter, group in GROUPS.items():
            if names.intersection(group.members) and self._cached(group.members[0]) is None:
                try:
                    self._cycle[letter] = self.use(group.read)
                except tango.DevFailed as error:
                    self._cycle[letter] = error

    def group_value(self, letter: str) -> Any:
        """The reading group's values of the current read (read now outside one)."""
        value = self._cached(letter)
        if value is not None:
            return value
        value = self._cycle.get(letter)
        if value is None:
            value = self.use(GROUPS[letter].read)
        if isinstance(value, tango.DevFailed):
            raise value
        return value

    def identity(self) -> Identity:
        """What the device told at the first connection."""
        if self._identity is None:
            tango.Except.throw_exception("ZORLINE_NotConnected", self.get_status(), "ZorlineDS")
        return self._identity

    # ---- channels: SetVoltageN, OutputN, MeasuredVoltageN ----

    def remove_foreign_channels(self) -> None:
        """Removes the channel attributes of other devices once, when the device exists."""
        if self._foreign_channels:
            self._foreign_channels = False
            self._remove_foreign_channels()

    def _remove_foreign_channels(self) -> None:
        """Tango gives a device every attribute that devices of its class created before it
        added: a channel attribute this device did not add itself is removed (Tango removes
        attributes only from a device that exists, so not in ``init_device``)."""
        attributes = self.get_device_attr()
        names = [attributes.get_attr_by_ind(index).get_name()
                 for index in range(attributes.get_attr_nb())]
        for name in names:
            if _CHANNEL_ATTRIBUTE.fullmatch(name) and name not in self._channel_names:
                try:
                    self.remove_attribute(name)
                except tango.DevFailed as error:
                    self.warn_stream(f"{name} not removed: {error.args[0].desc}")

    def _add_channel_attributes(self, caps: Capabilities) -> None:
        """The channels' attributes, polled, with events at every change of a set point and at
        each step of the precision of a measured voltage."""
        shown = value_format(caps.precision_v)
        for number in range(1, caps.channels + 1):
            # Half a step: any change of the set point on the device's grid sends an event.
            self._add(f"SetVoltage{number}", tango.DevDouble, AttrWriteType.READ_WRITE, "V",
                      f"set voltage of channel {number}; reads the value the device confirmed",
                      shown, caps.precision_v / 2)
            self._add(f"Output{number}", tango.DevBoolean, AttrWriteType.READ_WRITE, "",
                      f"whether the output of channel {number} is on")
            self._add(f"MeasuredVoltage{number}", tango.DevDouble, AttrWriteType.READ, "V",
                      f"measured output voltage of channel {number}", shown, caps.precision_v)
            self._add(f"RampRate{number}", tango.DevDouble, AttrWriteType.READ_WRITE, "V/s",
                      f"rate at which a write of SetVoltage{number} ramps (0: at once)", "%.1f",
                      memorized=True)
            limits = self.get_device_attr().get_w_attr_by_name(f"SetVoltage{number}")
            limits.set_min_value(caps.voltage_min_v)
            limits.set_max_value(caps.voltage_max_v)
        if caps.current_sensor:
            self._add("Current", tango.DevDouble, AttrWriteType.READ, "A", "current sensor",
                      "%.6f", 1e-6)

    def _add(self, name: str, dtype: Any, access: AttrWriteType, unit: str, doc: str,
             shown: str = "", change: float = 0.0, memorized: bool = False) -> None:
        self._channel_names.add(name)
        try:
            self.get_device_attr().get_attr_by_name(name)
            return  # added before a reinitialisation (the command Init)
        except tango.DevFailed:
            pass
        attr = tango.Attr(name, dtype, access)
        properties = tango.UserDefaultAttrProp()
        properties.set_unit(unit)
        properties.set_description(doc)
        if shown:
            properties.set_format(shown)
        if change:
            properties.set_event_abs_change(repr(change))
            properties.set_archive_event_abs_change(repr(change))
        attr.set_default_properties(properties)
        if memorized:  # Tango writes the value back at the start (with a database)
            attr.set_memorized()
            attr.set_memorized_init(True)
        writing = self.write_channel if access == AttrWriteType.READ_WRITE else None
        self.add_attribute(attr, r_meth=self.read_channel, w_meth=writing)
        self._announce_events(name)

    def _announce_events(self, name: str) -> None:
        """The server pushes the attribute's change and archive events, Tango filtering them by
        the attribute's thresholds."""
        self.set_change_event(name, True, True)
        self.set_archive_event(name, True, True)

    def _set_temperature_ranges(self, caps: Capabilities) -> None:
        """Temperatures warn some degrees below the shutdown temperature and alarm at it."""
        for name in ("CpuTemperature", "HeatsinkTemperature"):
            attr = self.get_device_attr().get_attr_by_name(name)
            attr.set_max_warning(caps.shutdown_temperature_c - WARNING_MARGIN_C)
            attr.set_max_alarm(caps.shutdown_temperature_c)

    def _follow(self, name: str, value: Any) -> None:
        """Makes the write value of a set point what the device holds, so that no client
        re-applies a value the device no longer has."""
        self.get_device_attr().get_w_attr_by_name(name).set_write_value(value)

    def _follow_device(self, dev: ZorlineDevice) -> None:
        for ch in dev.channels:
            self._follow(f"SetVoltage{ch.number}", ch.voltage)
            self._follow(f"Output{ch.number}", ch.on)

    def read_channel(self, attr: tango.Attribute) -> None:
        """Reads a channel's attribute (or the current) from the device."""
        name = attr.get_name()
        if name.startswith("RampRate"):
            attr.set_value(self._ramp_rates.get(_channel_attribute(name)[1], 0.0))
            return
        cached = self._cached(name)
        if cached is not None:
            attr.set_value(cached)
            return
        if name == "Current":
            attr.set_value(self.use(lambda d: d.current))
            return
        kind, number = _channel_attribute(name)
        read = {"SetVoltage": lambda ch: ch.voltage, "Output": lambda ch: ch.on,
                "MeasuredVoltage": lambda ch: ch.measured}[kind]
        value = self.use(lambda d: read(d.channel(number)))
        if kind != "MeasuredVoltage":
            self._follow(name, value)
        attr.set_value(value)

    def write_channel(self, attr: tango.WAttribute) -> None:
        """Sets a channel's voltage or output; the confirmed value becomes the written one."""
        kind, number = _channel_attribute(attr.get_name())
        value = attr.get_write_value()
        if kind == "RampRate":
            self._set_ramp_rate(number, value)
            return
        if kind == "SetVoltage" and self._ramp_rates.get(number, 0.0) > 0:
            self._start_ramp(number, value)
            return
        if kind == "SetVoltage":
            confirmed = self.use(lambda d: d.channel(number).set_voltage(value))
        else:
            confirmed = self.use(lambda d: d.channel(number).switch(value))
            self.use(self._read_state)
        attr.set_write_value(confirmed)
        self._hold(attr.get_name(), confirmed)
        self.info_stream(f"{attr.get_name()} written: {value}, the device holds {confirmed}")

    def _set_ramp_rate(self, number: int, rate: float) -> None:
        if rate < 0:
            tango.Except.throw_exception("ZORLINE_ArgumentError", f"RampRate{number} must be 0 (no "
                                         f"ramp) or above, not {rate}", "ZorlineDS")
        self._ramp_rates[number] = rate
        self.info_stream(f"RampRate{number} written: {rate} V/s")

    def _start_ramp(self, number: int, target: float) -> None:
        """A write of a set voltage at its channel's rate: the ramp runs in the background, the
        state is MOVING until it ends."""
        rate = self._ramp_rates[number]
        ramp = self.use(lambda d: d.channel(number).ramp_to(target, rate, wait=False))
        self._ramps[number] = ramp
        self.info_stream(f"SetVoltage{number} ramps to {target} V at {rate} V/s")
        self._ramps_under_way()

    # ---- commands ----

    @command
    def Stop(self) -> None:  # pylint: disable=invalid-name
        """Halts every ramp at the value it reached."""
        for number, ramp in list(self._ramps.items()):
            ramp.cancel()
            self._hold_ramp(ramp)
            self.info_stream(f"Stop: the ramp of Ch{number} halted, {ramp.holding()}")
        self.use(self._read_state)

    @command
    def AllOff(self) -> None:  # pylint: disable=invalid-name
        """Stops the ramps and switches every output off, each confirmed (the package's all off)."""
        states = self.use(lambda d: d.all_off())
        for number, state in states.items():
            if state.on is not None:
                self._follow(f"Output{number}", state.on)
                self._hold(f"Output{number}", state.on)
        self.info_stream("AllOff: every output is off")
        self.use(self._read_state)

    def _switch_all(self, on: bool) -> None:
        confirmed = self.use(lambda d: [ch.switch(on) for ch in d.channels])
        for number, state in enumerate(confirmed, 1):
            self._follow(f"Output{number}", state)
            self._hold(f"Output{number}", state)
        self.info_stream(f"{'On' if on else 'Off'}: outputs {confirmed}")
        self.use(self._read_state)
        if any(state != on for state in confirmed):
            tango.Except.throw_exception(
                "ZORLINE_NotSwitched", f"the device left outputs {'off' if on else 'on'}: "
                f"{self.get_status()}", "ZorlineDS.On" if on else "ZorlineDS.Off")

    @command
    def On(self) -> None:  # pylint: disable=invalid-name
        """Switches every output on."""
        self._switch_all(True)

    @command
    def Off(self) -> None:  # pylint: disable=invalid-name
        """Switches every output off."""
        self._switch_all(False)

    @command
    def Purge(self) -> None:  # pylint: disable=invalid-name
        """Empties the line's queues with the device paused."""
        self.use(lambda d: d.purge())

    @command(dtype_out=bool, doc_out="what the device answered")
    def DevicePurge(self) -> bool:  # pylint: disable=invalid-name
        """Has the device empty its own buffers."""
        return self.use(lambda d: d.device_purge())

    @command(dtype_in=str, doc_in="key: up, down, left, right or enter")
    def Press(self, key: str) -> None:  # pylint: disable=invalid-name
        """Presses a keypad key."""
        self.use(lambda d: d.press(key))

    @command(dtype_in=int, doc_in="encoder detents, clockwise when positive (at most 9999)")
    def Turn(self, steps: int) -> None:  # pylint: disable=invalid-name
        """Turns the encoder."""
        self.use(lambda d: d.turn(steps))

    @command
    def Push(self) -> None:  # pylint: disable=invalid-name
        """Presses the encoder's button."""
        self.use(lambda d: d.push())

    @command
    def Reconnect(self) -> None:  # pylint: disable=invalid-name
        """Closes and reopens the port now; fails with the reason when the device does not answer."""
        self._reconnect()
        if self.get_state() == DevState.FAULT:
            tango.Except.throw_exception("ZORLINE_NotConnected", self.get_status(),
                                         "ZorlineDS.Reconnect")


def raise_error(error: ZorlineError) -> NoReturn:
    """A Tango exception for a failure of the package: reason ``ZORLINE_<family>``, the text with the
    status code and the library's and port's texts, the failing function as origin."""
    tango.Except.throw_exception(f"ZORLINE_{type(error).__name__}", str(error),
                                 error.function or "zorline")
    raise AssertionError("not reached")


def display_image(display: Any) -> List[List[int]]:
    """The display as rows of pixels, top row first: ``LIT`` for a lit pixel, 0 for a dark one."""
    return [[LIT if display.pixel(x, y) else 0 for x in range(WIDTH)] for y in range(HEIGHT)]


def take_port_options(argv: Sequence[str]) -> Tuple[List[str], Dict[str, str]]:
    """Removes ``--port [DEVICE=]PORT`` (also ``--port=...``) from the arguments; the ports by
    device name in lower case, "" for the one given without a device."""
    rest: List[str] = []
    ports: Dict[str, str] = {}
    args = list(argv)
    while args:
        arg = args.pop(0)
        if arg == "--port" or arg.startswith("--port="):
            value = arg[len("--port="):] if "=" in arg[:7] else (args.pop(0) if args else "")
            if not value:
                raise SystemExit("ZorlineDS: --port needs [DEVICE=]PORT")
            device, _, port = value.partition("=")
            if port and device.count("/") == 2 and ":" not in device:
                ports[device.lower()] = port
            else:
                ports[""] = value
        else:
            rest.append(arg)
    return rest, ports


def main(argv: Optional[Sequence[str]] = None) -> NoReturn:
    """Runs the server: ``ZorlineDS INSTANCE [--port [DEVICE=]PORT]... [Tango options]``; the
    process ends with the server (status 0)."""
    args, ports = take_port_options(sys.argv if argv is None else argv)
    _command_line_ports.update(ports)
    run((ZorlineDS,), args=args, post_init_callback=_remove_foreign_channels)
    # Every device was deleted when the server shut down: ports, audit files and ramps are closed.
    # The Tango library's own clean-up at the process's exit now and then dereferences a null
    # pointer (seen after SIGINT, in libtango 9.3), so the process ends here, without it.
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(0)


def _remove_foreign_channels() -> None:
    """Once every device exists, before the server takes requests: each keeps its own channels."""
    for device in tango.Util.instance().get_device_list_by_class("ZorlineDS"):
        device.remove_foreign_channels()


if __name__ == "__main__":
    main()
