"""A ZORLINE device as a Python object, on the exported functions of ``libCOM-ZOR4``."""
from __future__ import annotations

import ctypes
import datetime
import os
import weakref
import time
import warnings
from typing import Any, Callable, Dict, Generic, Iterable, List, NamedTuple, Optional, Set, Tuple, TypeVar, Union

from . import _library
from ._library import LOCK, call
from .audit import AuditTrail, open_trail
from .display import PAGES, SIZE, WIDTH, Display
from .errors import (AllOffError, ArgumentError, ConnectionLostError, DeviceClosedError, PortOpenError,
                     ReplyError, StateChangedError, StateChangedWarning, ZorlineError)
from .limits import NO_LIMITS, Limits, check_range, rate_value, state_value, volts_value
from .ramp import ProgressCallback, Ramp, check_positive

_T = TypeVar("_T")
#: The least time between two attempts to reopen a lost connection, s.
RECONNECT_INTERVAL_S = 3.0
#: An uptime this much (plus the drift over the time between) below the one expected after a
#: reconnection tells that the device restarted, s.
UPTIME_MARGIN_S = 0.5
UPTIME_DRIFT = 1e-3
#: How often :meth:`Device.all_off` tries a channel that fails.
ALL_OFF_ATTEMPTS = 3

#: The library's port slots, 0 to 7.
SLOT_COUNT = 8
_slots_in_use: Set[int] = set()

#: The keypad keys by name and their codes (one bit a key).
KEYS = {"left": 0x01, "down": 0x02, "enter": 0x04, "right": 0x08, "up": 0x10}
# Encoder detents by decimal digit: the two low bits of the code; bit 3 turns clockwise.
_ENCODER_DETENTS = ((1000, 0x3), (100, 0x1), (10, 0x2), (1, 0x0))
_ENCODER_CLOCKWISE = 0x8
#: The largest encoder turn of one call, in detents.
MAX_TURN = 9999


class Capabilities(NamedTuple):
    """What the device can do (``COM_ZOR4_GetHardwareCapability``)."""
    channels: int                   #: number of output channels, 0 to 5
    voltage_min_v: float            #: lowest output voltage, V
    voltage_max_v: float            #: highest output voltage, V
    precision_v: float              #: set-value precision, V
    current_sensor: bool            #: whether the current sensor is fitted
    shutdown_temperature_c: float   #: shutdown temperature, degrees Celsius


class Housekeeping(NamedTuple):
    """The device's own supplies and processor temperature."""
    supply_v: float                 #: supply voltage, V
    supply_5v_v: float              #: 5 V supply, V
    supply_3v_v: float              #: 3 V supply, V
    cpu_temperature_c: float        #: processor temperature, degrees Celsius


class HVSupply(NamedTuple):
    """The high-voltage supplies and the heatsink temperature."""
    positive_v: float               #: positive high-voltage supply, V
    negative_v: float               #: negative high-voltage supply, V (its magnitude, never below 0)
    heatsink_temperature_c: float   #: heatsink temperature, degrees Celsius


def _take_slot() -> int:
    with LOCK:
        for slot in range(SLOT_COUNT):
            if slot not in _slots_in_use:
                _slots_in_use.add(slot)
                return slot
    raise PortOpenError(f"all {SLOT_COUNT} port slots of the library are in use; close a device first")


def _give_back(slot: int) -> None:
    """Closes the slot's debug file and port and frees the slot; what fails there is of no use
    to anyone any more."""
    with LOCK:
        lib = _library.library()
        lib.COM_ZOR4_CloseDebugFile(slot)
        lib.COM_ZOR4_Close(slot)
        _slots_in_use.discard(slot)


def port_from_text(text: str) -> Union[int, str]:
    """The port as a user writes it on a command line or in a property: digits are a COM number,
    anything else a device path or a URL."""
    text = text.strip()
    return int(text) if text.isascii() and text.isdigit() else text


def _port_name(port: Union[int, str, os.PathLike]) -> str:
    return f"COM{port}" if isinstance(port, int) else os.fsdecode(port)


def _plain(value: Any) -> Any:
    """A value as the audit trail writes it: numbers, texts, booleans, and dicts of them."""
    if isinstance(value, dict):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (bool, int, float, str)) or value is None:
        return value
    return repr(value)


def _each_with_retries(numbers: Iterable[int], action: Callable[[int], _T],
                       attempts: int = 0) -> Dict[int, Tuple[Optional[_T], Optional[BaseException]]]:
    """``action(n)`` for every channel number; the ones that fail are tried again after the
    others, ``attempts`` times in all (:data:`ALL_OFF_ATTEMPTS` by default). Each channel's result
    or its last failure."""
    results: Dict[int, Tuple[Optional[_T], Optional[BaseException]]] = {}
    pending = list(numbers)
    for _ in range(attempts or ALL_OFF_ATTEMPTS):
        for number in pending:
            try:
                results[number] = (action(number), None)
            except Exception as error:  # pylint: disable=broad-except
                results[number] = (None, error)
        pending = [n for n in pending if results[n][1] is not None]
        if not pending:
            break
    return results


class ChannelState(NamedTuple):
    """A channel's state after :meth:`Device.all_off`: the output (``None`` when unknown), the set
    voltage in V (``None`` when not read) and the failure, if any."""
    on: Optional[bool]
    voltage: Optional[float]
    error: Optional[BaseException] = None


class Channel:
    """One output channel, numbered from 1 as the device's panel and ZorTester number them.

    Every write checks its value before anything is sent: voltages are ``int`` or ``float`` in V
    inside the device's range and the channel's :attr:`limits`; output states are ``bool`` (or 0
    and 1). A refused write raises :class:`TypeError`, :class:`ArgumentError` or
    :class:`LimitError` and sends nothing.
    """

    def __init__(self, device: "Device", number: int) -> None:
        self.device = device
        self.number = number

    def __repr__(self) -> str:
        return f"<Channel {self.number} of {self.device.port}>"

    @property
    def _index(self) -> int:
        return self.number - 1

    @property
    def limits(self) -> Limits:
        """The channel's soft limits (:class:`Limits`, each part optional); assigning checks them
        against the device's range. Shared by every :class:`Channel` object of the device."""
        return self.device._limits.get(self.number, NO_LIMITS)

    @limits.setter
    def limits(self, limits: Optional[Limits]) -> None:
        if limits is None:
            limits = NO_LIMITS
        if not isinstance(limits, Limits):
            raise TypeError(f"limits must be a zorline.Limits, not {limits!r}")
        caps = self.device.capabilities
        limits.check_inside(caps.voltage_min_v, caps.voltage_max_v, self.device.port, self.number)
        self.device._limits[self.number] = limits

    @property
    def voltage(self) -> float:
        """The set value in V (on the 0.1 V grid); setting it sets the output voltage (see
        :meth:`set_voltage`)."""
        return self.device._read_set_voltage(self.number)

    @voltage.setter
    def voltage(self, volts: float) -> None:
        self.set_voltage(volts)

    def check_voltage(self, volts: object) -> float:
        """``volts`` as a float once it passes the device's range and the channel's limits;
        otherwise the refusal (:class:`TypeError`, :class:`ArgumentError`, :class:`LimitError`)."""
        value = volts_value(volts)
        caps = self.device.capabilities
        check_range(value, caps.voltage_min_v, caps.voltage_max_v, self.device.port, self.number)
        self.limits.check_voltage(value, self.device.port, self.number)
        return value

    def set_voltage(self, volts: float) -> float:
        """Sets the output voltage in V and returns the value the device confirmed, on the 0.1 V
        grid. A value outside the device's range or the channel's limits is refused before
        anything is sent. On a channel with a rate limit (``limits.max_rate_v_per_s``) the voltage
        is ramped there at that rate instead of jumping."""
        if self.limits.max_rate_v_per_s is not None:
            return self.ramp_to(volts)
        return self.device._audited("voltage", self.number, volts, lambda: self._write(volts))

    def _write(self, volts: object) -> float:
        value = self.check_voltage(volts)
        self.device._refuse_if_ramping([self.number])
        return self.device._write_voltage(self.number, value)

    def ramp_to(self, volts: float, rate_v_per_s: Optional[float] = None, *, wait: bool = True,
                settle_v: Optional[float] = None, timeout_s: Optional[float] = None,
                on_progress: Optional[ProgressCallback] = None) -> Union[float, Ramp]:
        """Moves the set voltage to ``volts`` (V) in steps of the 0.1 V grid at no more than
        ``rate_v_per_s`` (V/s; by default the channel's ``limits.max_rate_v_per_s``). Returns the
        confirmed voltage, or with ``wait=False`` at once a running :class:`Ramp`. With
        ``settle_v`` it then waits until the measured voltage is within ``settle_v`` V of the
        target, at most ``timeout_s`` s (10 s by default). A target outside the range or the
        limits, or a rate above the limit, is refused before anything is sent; a cancel, Ctrl+C
        or a failure stops the ramp at the last confirmed value (noted on the exception as
        ``values``)."""
        result = self.device.ramp({self.number: volts}, rate_v_per_s, wait=wait, settle_v=settle_v,
                                  timeout_s=timeout_s, on_progress=on_progress)
        return result[self.number] if isinstance(result, dict) else result

    @property
    def on(self) -> bool:
        """Whether the output is switched on; setting it switches (see :meth:`switch`)."""
        state = ctypes.c_int32()
        self.device._call("COM_ZOR4_Get_OutputState", self._index, ctypes.byref(state))
        self.device._confirm(self.number, on=bool(state.value))
        return bool(state.value)

    @on.setter
    def on(self, on: bool) -> None:
        self.switch(on)

    def switch(self, on: bool) -> bool:
        """Switches the output on (``True``) or off (``False``; 1 and 0 also do) and returns the
        state the device confirmed; anything else raises :class:`TypeError` and sends nothing."""
        return self.device._audited("output", self.number, on,
                                    lambda: self.device._write_state(self.number, state_value(on)))

    @property
    def measured(self) -> float:
        """The measured output voltage in V (1 mV resolution)."""
        value = ctypes.c_double()
        self.device._call("COM_ZOR4_Get_OutputMonitor", self._index, ctypes.byref(value))
        return round(value.value, 3)


_Channel = TypeVar("_Channel")
_Self = TypeVar("_Self", bound="_CommonDevice[Any]")


class _CommonDevice(Generic[_Channel]):
    """What a device on a port and one through Tango share: a ``with`` block that closes it, and
    its output channels by number, from 1 to its channel count. The device has ``port``,
    ``capabilities`` and ``close()``; ``_channel_class(device, number)`` makes a channel."""

    _channel_class: Callable[[Any, int], _Channel]

    def __enter__(self: _Self) -> _Self:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def channel(self, number: int) -> _Channel:
        """Output channel ``number``, from 1 to the device's channel count."""
        count = self.capabilities.channels
        if isinstance(number, bool) or not isinstance(number, int) or not 1 <= number <= count:
            raise ArgumentError(f"no channel {number!r}: the device has channels 1..{count}",
                                port=self.port)
        return self._channel_class(self, number)

    @property
    def channels(self) -> List[_Channel]:
        """All output channels of the device."""
        return [self._channel_class(self, n) for n in range(1, self.capabilities.channels + 1)]


class Device(_CommonDevice[Channel]):
    """A ZORLINE device on a port: a COM number (``3`` is COM3, /dev/ttyS2 on Linux), a device
    path (``"/dev/ttyUSB0"``) or a network serial port (``"rfc2217://HOST:PORT"``).

    The device takes one of the library's eight port slots and gives it back on :meth:`close`,
    at the end of a ``with`` block, or when the object is collected. Every call holds the
    package's process-wide lock, so devices may be used from several threads. Failures raise the
    exceptions of :mod:`zorline.errors`.
    """

    _channel_class = Channel

    def __new__(cls, port: Union[int, str, os.PathLike] = "", **options: Any) -> Any:
        # A Tango device name reaches the device through ZorlineDS, which owns its port.
        from .tango_device import TangoDevice, is_tango_name  # pylint: disable=import-outside-toplevel
        if cls is Device and is_tango_name(port):
            if options:
                raise ArgumentError(f"{', '.join(options)}: not through Tango ({port})")
            return TangoDevice(str(port))
        return super().__new__(cls)

    def __init__(self, port: Union[int, str, os.PathLike], *, reconnect: bool = False,
                 audit: Union[str, os.PathLike, None] = None, state_changed: str = "warn") -> None:
        if isinstance(port, bool) or not isinstance(port, (int, str, os.PathLike)):
            raise TypeError(f"port must be a COM number, a device path or a URL, not {port!r}")
        if isinstance(port, int) and not 1 <= port <= 255:
            raise ArgumentError(f"COM number {port} outside 1..255", port=f"COM{port}")
        if state_changed not in ("warn", "raise"):
            raise ArgumentError(f"state_changed is \"warn\" or \"raise\", not {state_changed!r}")
        self.port = _port_name(port)
        self._port_argument = port
        self._capabilities: Optional[Capabilities] = None
        self._limits: Dict[int, Limits] = {}
        self._ramps: Dict[int, Ramp] = {}
        self.reconnect = reconnect
        self.state_changed = state_changed
        # What this object last confirmed of each channel ({"on": ..., "voltage": ...}) and the
        # device's uptime with the moment it was read: the baseline after a reconnection.
        self._confirmed: Dict[int, Dict[str, Any]] = {}
        self._uptime_seen: Optional[Tuple[float, float]] = None
        self._lost: Optional[ConnectionLostError] = None
        self._last_attempt: Optional[float] = None
        self._trail: Optional[AuditTrail] = None
        self._product: Optional[int] = None
        self.slot = _take_slot()
        try:
            self._open()
        except BaseException:
            _give_back(self.slot)
            raise
        self._finalizer = weakref.finalize(self, _give_back, self.slot)
        try:
            self._trail = open_trail(audit)
            if self._trail is not None:
                self._product = self._product_or_none()
            if reconnect:
                _ = self.uptime
        except BaseException:
            self.close()
            raise

    def _open(self) -> None:
        if isinstance(self._port_argument, int):
            call("COM_ZOR4_Open", self.slot, self._port_argument, port=self.port)
        else:
            call("COM_ZOR4_OpenByName", self.slot, os.fsencode(self._port_argument), port=self.port)

    def _product_or_none(self) -> Optional[int]:
        try:
            return self.product_number
        except ZorlineError:
            return None

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"slot {self.slot}"
        return f"<zorline.Device {self.port} ({state})>"

    @property
    def closed(self) -> bool:
        """Whether :meth:`close` has given the port slot back."""
        return not self._finalizer.alive

    def close(self) -> None:
        """Stops running ramps (at their last confirmed values), closes the port, the debug file
        and the audit file, and gives the port slot back; again does nothing."""
        for ramp in list(self._ramps.values()):
            ramp.cancel()
        self._finalizer()
        if self._trail is not None:
            self._trail.close()

    def _call(self, function: str, *args: object) -> None:
        with LOCK:
            if self.closed:
                raise DeviceClosedError("the device is closed", function=function, port=self.port)
            if self._lost is not None:
                self._come_back(function)
            try:
                try:
                    call(function, self.slot, *args, port=self.port)
                except ReplyError as error:
                    raise self._loss_behind(error) from error
            except ConnectionLostError as error:
                self._lost = error
                self._last_attempt = None
                raise

    def _loss_behind(self, error: ReplyError) -> ZorlineError:
        """The loss of the connection when it is what broke off a reply, otherwise ``error``.

        A connection that closes between a command and its reply fails the reply, and only the
        next call finds the closed line; one status query finds it now (on a lost line it fails
        before anything is sent), so that the loss is told by the call it broke."""
        try:
            call("COM_ZOR4_Buffer_State", self.slot, ctypes.byref(ctypes.c_int32()), port=self.port)
        except ConnectionLostError as lost:
            return ConnectionLostError(error.message, error.code, error.io_message, error.function,
                                       self.port, lost.reason)
        except ZorlineError:
            pass  # the device is there but answers badly: the reply's own error stands
        return error

    # Connection lost and back

    def _come_back(self, function: str) -> None:
        """Reopens a lost connection when this device reconnects by itself and the last attempt
        is long enough ago; otherwise raises the loss again."""
        lost = self._lost
        assert lost is not None
        now = time.monotonic()
        if not self.reconnect or (self._last_attempt is not None
                                  and now - self._last_attempt < RECONNECT_INTERVAL_S):
            hint = ("; reconnecting again within a few seconds" if self.reconnect
                    else "; Device.reopen() takes it back")
            raise ConnectionLostError(lost.message, lost.code, lost.io_message, function, self.port,
                                      lost.reason + hint)
        self._last_attempt = now
        self.reopen()

    def reopen(self) -> List[str]:
        """Closes the port and opens it again in the same slot, then compares the device's state
        with what this object last confirmed. Differences (outputs switched, voltages changed, the
        device restarted) are returned and reported as :class:`StateChangedWarning`, or raised as
        :class:`StateChangedError` with ``state_changed="raise"``. Nothing is re-applied."""
        with LOCK:
            if self.closed:
                raise DeviceClosedError("the device is closed", function="reopen", port=self.port)
            _library.locked(lambda lib: lib.COM_ZOR4_Close(self.slot))
            try:
                self._open()
            except ConnectionLostError as error:
                self._lost = error
                raise
            except ZorlineError as error:
                # The port is still away: the loss stands, with the opening's reason.
                self._lost = ConnectionLostError(error.message, error.code, error.io_message,
                                                 "reopen", self.port, str(error))
                raise self._lost from error
            self._lost = None
            differences = self._compare_state()
        if differences:
            if self.state_changed == "raise":
                raise StateChangedError(differences, port=self.port)
            warnings.warn(StateChangedWarning(differences, port=self.port), stacklevel=3)
        return differences

    def _compare_state(self) -> List[str]:
        """What differs from the last confirmed state; the baseline then becomes what was read."""
        differences: List[str] = []
        seen = self._uptime_seen
        # Taken before the reading, as the last one was taken after its reading: the time between
        # can only be underestimated, and a device that went on is never taken for restarted.
        asked = time.monotonic()
        uptime = self.uptime.total_seconds()
        if seen is not None:
            # The uptime should have gone on with this computer's clock since it was read; the
            # margin covers the reading's resolution and the two clocks' drift.
            elapsed = asked - seen[1]
            expected = seen[0] + elapsed
            if uptime < expected - UPTIME_MARGIN_S - UPTIME_DRIFT * elapsed:
                differences.append(f"the device restarted (uptime {uptime:.1f} s, {expected:.1f} s expected)")
        for number, known in sorted(self._confirmed.items()):
            channel = Channel(self, number)
            if "on" in known:
                was = known["on"]
                if channel.on != was:
                    differences.append(f"Ch{number} output {'off' if was else 'on'}, was {'on' if was else 'off'}")
            if "voltage" in known:
                was = known["voltage"]
                now = channel.voltage
                if now != was:
                    differences.append(f"Ch{number} set voltage {now:+.1f} V, was {was:+.1f} V")
        return differences

    def _confirm(self, number: int, **state: Any) -> None:
        self._confirmed.setdefault(number, {}).update(state)

    # Writes: checked, sent, confirmed, audited

    def _audit(self, action: str, channel: Optional[int], *, asked: Any = None, confirmed: Any = None,
               error: Optional[BaseException] = None) -> None:
        if self._trail is not None:
            self._trail.record(port=self.port, product=self._product, action=action, channel=channel,
                               asked=asked, confirmed=confirmed, error=error)

    def _audited(self, action: str, channel: Optional[int], asked: Any, write: Callable[[], _T]) -> _T:
        """Runs ``write`` and appends its line to the audit trail, with its failure if it fails."""
        try:
            result = write()
        except BaseException as error:
            self._audit(action, channel, asked=_plain(asked), error=error)
            raise
        self._audit(action, channel, asked=_plain(asked), confirmed=_plain(result))
        return result

    def _read_set_voltage(self, number: int) -> float:
        value = ctypes.c_double()
        self._call("COM_ZOR4_Get_OutputVoltage", number - 1, ctypes.byref(value))
        volts = round(value.value, 1)
        self._confirm(number, voltage=volts)
        return volts

    def _write_voltage(self, number: int, volts: float) -> float:
        """Sends a checked voltage; the confirmed value, remembered."""
        value = ctypes.c_double(volts)
        self._call("COM_ZOR4_Set_OutputVoltage", number - 1, ctypes.byref(value))
        confirmed = round(value.value, 1)
        self._confirm(number, voltage=confirmed)
        return confirmed

    def _write_state(self, number: int, on: bool) -> bool:
        state = ctypes.c_int32(1 if on else 0)
        self._call("COM_ZOR4_Set_OutputState", number - 1, ctypes.byref(state))
        self._confirm(number, on=bool(state.value))
        return bool(state.value)

    def _refuse_if_ramping(self, numbers: Iterable[int]) -> None:
        busy = sorted(n for n in numbers if n in self._ramps)
        if busy:
            raise ArgumentError(f"{', '.join(f'Ch{n}' for n in busy)} is ramping: cancel that ramp first; "
                                "nothing was sent", port=self.port)

    # Ramps

    def ramp(self, targets: Dict[int, float], rate_v_per_s: Optional[float] = None, *, wait: bool = True,
             settle_v: Optional[float] = None, timeout_s: Optional[float] = None,
             on_progress: Optional[ProgressCallback] = None) -> Union[Dict[int, float], Ramp]:
        """Moves several channels' set voltages (``{channel: volts}``) to their targets in lock
        step: every channel the same fraction of its way at each moment, none faster than
        ``rate_v_per_s`` (V/s) or its own ``limits.max_rate_v_per_s`` (the channel's limit when no
        rate is given). Returns the confirmed voltages, or with ``wait=False`` at once a running
        :class:`Ramp`. Everything is checked before anything is sent: targets inside the range and
        the limits, a rate at most each channel's limit, no channel already ramping. See
        :meth:`Channel.ramp_to` for ``settle_v``, ``timeout_s`` and what a stop leaves."""
        try:
            ramp = self._checked_ramp(targets, rate_v_per_s, settle_v, timeout_s, on_progress)
        except Exception as error:
            self._audit("ramp start", None, asked={"targets": _plain(targets), "rate": _plain(rate_v_per_s)},
                        error=error)
            raise
        if not wait:
            return ramp.start()
        return ramp.run()

    def _checked_ramp(self, targets: Dict[int, float], rate_v_per_s: Optional[float],
                      settle_v: Optional[float], timeout_s: Optional[float],
                      on_progress: Optional[ProgressCallback]) -> Ramp:
        """The ramp once everything is checked, its channels marked as ramping."""
        if not isinstance(targets, dict) or not targets:
            raise TypeError(f"targets must be a dict of channel numbers to volts, not {targets!r}")
        checked = {self.channel(n).number: self.channel(n).check_voltage(v) for n, v in targets.items()}
        check_positive(settle_v, "settle_v")
        check_positive(timeout_s, "timeout_s")
        if settle_v is not None:
            off = [f"Ch{n}" for n in checked if not Channel(self, n).on]
            if off:
                raise ArgumentError(f"{', '.join(off)}: the output is off, so the measured voltage will not "
                                    "settle at the target; switch it on first; nothing was sent", port=self.port)
        ramp = Ramp(self, checked, rate_v_per_s, settle_v, timeout_s, on_progress)
        with LOCK:
            self._refuse_if_ramping(checked)
            for number in checked:
                self._ramps[number] = ramp
        return ramp

    def _ramp_rates(self, targets: Dict[int, float], rate_v_per_s: Optional[float]) -> Dict[int, float]:
        """Each channel's rate: the one given (at most the channel's limit), else its limit."""
        rate = None if rate_v_per_s is None else rate_value(rate_v_per_s)
        rates: Dict[int, float] = {}
        for number in targets:
            limits = self.channel(number).limits
            if rate is None:
                if limits.max_rate_v_per_s is None:
                    raise ArgumentError(f"Ch{number}: no ramp rate: give rate_v_per_s or set the channel's "
                                        "limits.max_rate_v_per_s; nothing was sent", port=self.port)
                rates[number] = limits.max_rate_v_per_s
            else:
                limits.check_rate(rate, self.port, number)
                rates[number] = rate
        return rates

    def _ramp_check(self, ramp: Ramp) -> None:
        """Before each step: the targets and rates checked again against the limits as they are
        now (a limit may change during a ramp)."""
        for number, target in ramp.targets.items():
            limits = self._limits.get(number, NO_LIMITS)
            limits.check_voltage(target, self.port, number)
            limits.check_rate(ramp.rates[number], self.port, number)

    def _ramp_send(self, ramp: Ramp, number: int, volts: float) -> None:
        """One step of a ramp, sent and confirmed, unless the ramp was cancelled meanwhile."""
        with LOCK:
            if not ramp.cancelled:  # a cancel from another thread wins over the step under way
                ramp.values[number] = self._write_voltage(number, volts)

    def _ramp_end(self, ramp: Ramp) -> None:
        with LOCK:
            for number in ramp.targets:
                if self._ramps.get(number) is ramp:
                    del self._ramps[number]

    # All off

    def all_off(self, zero: bool = False) -> Dict[int, ChannelState]:
        """Stops running ramps and switches every output off, each confirmed; with ``zero=True``
        then sets every set voltage to 0 V: at once where the channel has no rate limit, in one
        lock-step ramp for those that have one (even a channel that could not be switched off is
        zeroed). A failure on one channel does not stop the others, and a failed channel is tried
        again after them (three times in all). Returns each channel's :class:`ChannelState`; when
        any channel failed, :class:`AllOffError` carries them as ``states``."""
        zero = state_value(zero)
        for ramp in list(self._ramps.values()):
            ramp.cancel()
        numbers = range(1, self.capabilities.channels + 1)
        outputs = _each_with_retries(numbers, lambda n: self._switched_off(n))
        voltages = self._zeroed(numbers) if zero else _each_with_retries(numbers, self._read_set_voltage,
                                                                         attempts=1)
        states = {n: ChannelState(outputs[n][0], voltages[n][0], outputs[n][1] or (voltages[n][1] if zero else None))
                  for n in numbers}
        failed = {n: s for n, s in states.items() if s.error is not None}
        summary = {str(n): {"on": s.on, "voltage": s.voltage} for n, s in states.items()}
        error = None
        if failed:
            error = AllOffError("not every channel was brought to its stated state: " + "; ".join(
                f"Ch{n}: {s.error}" for n, s in failed.items()), states, port=self.port)
        self._audit("all off", None, asked={"zero": zero}, confirmed=summary, error=error)
        if error is not None:
            raise error
        return states

    def _switched_off(self, number: int) -> bool:
        if self._write_state(number, False):
            raise ZorlineError(f"Ch{number}: the device still reports the output on", port=self.port)
        return False

    def _zeroed(self, numbers: Iterable[int]) -> Dict[int, Tuple[Optional[float], Optional[BaseException]]]:
        """Every set voltage to 0 V: the channels without a rate limit at once, the others in one
        lock-step ramp at their limits."""
        ramped = [n for n in numbers if self._limits.get(n, NO_LIMITS).max_rate_v_per_s is not None]
        results = _each_with_retries([n for n in numbers if n not in ramped],
                                     lambda n: Channel(self, n).set_voltage(0.0))
        if ramped:
            try:
                values = self.ramp({n: 0.0 for n in ramped})
                results.update({n: (values[n], None) for n in ramped})  # type: ignore[index]
            except Exception as error:  # pylint: disable=broad-except
                held = getattr(error, "values", {})
                results.update({n: (held.get(n), error) for n in ramped})
        return results

    # Identification and capabilities

    @property
    def capabilities(self) -> Capabilities:
        """The hardware capabilities, read once from the device."""
        if self._capabilities is None:
            count = ctypes.c_uint8()
            vmin, vmax, precision, temperature = (ctypes.c_double() for _ in range(4))
            sensor = ctypes.c_int32()
            self._call("COM_ZOR4_GetHardwareCapability", ctypes.byref(count), ctypes.byref(vmin),
                       ctypes.byref(vmax), ctypes.byref(precision), ctypes.byref(sensor),
                       ctypes.byref(temperature))
            self._capabilities = Capabilities(count.value, vmin.value, vmax.value,
                                              precision.value, bool(sensor.value), temperature.value)
        return self._capabilities

    @property
    def uptime(self) -> datetime.timedelta:
        """The time since the device started (to 1/256 s)."""
        seconds, milliseconds = ctypes.c_uint32(), ctypes.c_uint16()
        self._call("COM_ZOR4_GetUptime", ctypes.byref(seconds), ctypes.byref(milliseconds))
        uptime = datetime.timedelta(seconds=seconds.value, milliseconds=milliseconds.value)
        self._uptime_seen = (uptime.total_seconds(), time.monotonic())
        return uptime

    @property
    def firmware_version(self) -> str:
        """The firmware version as ZorTester shows it, such as "1.02"."""
        version = ctypes.c_uint16()
        self._call("COM_ZOR4_FW_Ver", ctypes.byref(version))
        return f"{version.value >> 8}.{version.value & 0xFF:02d}"

    @property
    def firmware_date(self) -> str:
        """The firmware date, 11 characters such as "Jan 01 2026"."""
        buffer = ctypes.create_string_buffer(12)
        self._call("COM_ZOR4_FW_Date", buffer)
        return _library.text(buffer.value)

    @property
    def product_id(self) -> str:
        """The product identification text."""
        buffer = ctypes.create_string_buffer(8192)
        self._call("COM_ZOR4_Prod_ID_Sized", buffer, len(buffer))
        return _library.text(buffer.value)

    @property
    def product_number(self) -> int:
        """The product number."""
        number = ctypes.c_int32()
        self._call("COM_ZOR4_Prod_No", ctypes.byref(number))
        return number.value & 0xFFFFFFFF

    # Monitoring

    def housekeeping(self) -> Housekeeping:
        """The supply voltages and the processor temperature."""
        values = [ctypes.c_double() for _ in range(4)]
        self._call("COM_ZOR4_Get_HousekeepingData", *map(ctypes.byref, values))
        # Rounded to what the wire carries: mV and hundredths of a degree.
        return Housekeeping(*(round(v.value, d) for v, d in zip(values, (3, 3, 3, 2))))

    def hv_supply(self) -> HVSupply:
        """The high-voltage supplies and the heatsink temperature."""
        values = [ctypes.c_double() for _ in range(3)]
        self._call("COM_ZOR4_Get_HVSupplyData", *map(ctypes.byref, values))
        return HVSupply(*(round(v.value, d) for v, d in zip(values, (3, 3, 2))))

    @property
    def interlock_closed(self) -> bool:
        """Whether the interlock is closed (outputs allowed)."""
        state = ctypes.c_int32()
        self._call("COM_ZOR4_Get_InterlockState", ctypes.byref(state))
        return bool(state.value)

    @property
    def current(self) -> float:
        """The current sensor's reading in A; :class:`NoSensorError` on a device without one."""
        value = ctypes.c_double()
        self._call("COM_ZOR4_Get_CurrentMonitor", ctypes.byref(value))
        return value.value

    # Connection

    @property
    def buffer_empty(self) -> bool:
        """Whether the device's receive buffer is empty."""
        empty = ctypes.c_int32()
        self._call("COM_ZOR4_Buffer_State", ctypes.byref(empty))
        return bool(empty.value)

    def purge(self) -> None:
        """Empties the line's queues with the device paused (the RTS handshake)."""
        self._audited("purge", None, "port", lambda: self._call("COM_ZOR4_Purge"))

    def device_purge(self) -> bool:
        """Has the device empty its own buffers; returns what the device answered."""
        purged = ctypes.c_int32()

        def purge() -> bool:
            self._call("COM_ZOR4_Device_Purge", ctypes.byref(purged))
            return bool(purged.value)
        return self._audited("purge", None, "device", purge)

    def debug_file(self, path: Optional[Union[str, os.PathLike]]) -> None:
        """Records every failure on this device, with the bytes that arrived, in the text file
        ``path`` (written afresh); ``None`` closes the file. Closing the device closes it too."""
        if path is None:
            self._call("COM_ZOR4_CloseDebugFile")
        else:
            self._call("COM_ZOR4_OpenDebugFile", os.fsencode(path))

    # Front panel

    def press(self, key: str) -> None:
        """Presses a keypad key: "up", "down", "left", "right" or "enter"."""
        code = KEYS.get(key.lower()) if isinstance(key, str) else None
        if code is None:
            raise ArgumentError(f"no key {key!r}: the keys are {', '.join(KEYS)}", port=self.port)
        self._audited("key", None, key.lower(), lambda: self._call("COM_ZOR4_SimulateKeypad", code))

    def turn(self, steps: int) -> None:
        """Turns the encoder by ``steps`` detents, clockwise when positive (at most 9999 either
        way), in as few encoder commands as the detents of 1, 10, 100 and 1000 allow."""
        if isinstance(steps, bool) or not isinstance(steps, int) or abs(steps) > MAX_TURN:
            raise ArgumentError(f"turn takes a whole number of steps up to {MAX_TURN}, not {steps!r}",
                                port=self.port)
        self._audited("encoder", None, steps, lambda: self._turn(steps))

    def _turn(self, steps: int) -> None:
        direction = _ENCODER_CLOCKWISE if steps > 0 else 0
        rest = abs(steps)
        for size, code in _ENCODER_DETENTS:
            for _ in range(rest // size):
                self._call("COM_ZOR4_SimulateEncoder", direction | code)
            rest %= size

    def push(self) -> None:
        """Presses the encoder's button."""
        self._audited("encoder", None, "push", lambda: self._call("COM_ZOR4_SimulateEncoderButton"))

    def display(self) -> Display:
        """The whole display."""
        buffer = (ctypes.c_uint8 * SIZE)()
        self._call("COM_ZOR4_ReadDisplay", buffer)
        return Display(bytes(buffer))

    def display_row(self, row: int) -> bytes:
        """One row ("page", 0 to 7 from the top) of the display: 128 column bytes, bit 0 on top."""
        if isinstance(row, bool) or not isinstance(row, int) or not 0 <= row < PAGES:
            raise ArgumentError(f"no display row {row!r}: the rows are 0..{PAGES - 1}", port=self.port)
        buffer = (ctypes.c_uint8 * WIDTH)()
        self._call("COM_ZOR4_ReadDisplayRow", row, buffer)
        return bytes(buffer)
