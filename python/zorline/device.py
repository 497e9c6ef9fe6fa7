"""A ZORLINE device as a Python object, on the exported functions of ``libCOM-ZOR4``."""
from __future__ import annotations

import ctypes
import datetime
import os
import weakref
from typing import List, NamedTuple, Optional, Set, Union

from . import _library
from ._library import LOCK, call
from .display import PAGES, SIZE, WIDTH, Display
from .errors import ArgumentError, DeviceClosedError, PortOpenError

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


class Channel:
    """One output channel, numbered from 1 as the device's panel and ZorTester number them."""

    def __init__(self, device: "Device", number: int) -> None:
        self.device = device
        self.number = number

    def __repr__(self) -> str:
        return f"<Channel {self.number} of {self.device.port}>"

    @property
    def _index(self) -> int:
        return self.number - 1

    @property
    def voltage(self) -> float:
        """The set value in V; setting it sets the output voltage (see :meth:`set_voltage`)."""
        value = ctypes.c_double()
        self.device._call("COM_ZOR4_Get_OutputVoltage", self._index, ctypes.byref(value))
        return value.value

    @voltage.setter
    def voltage(self, volts: float) -> None:
        self.set_voltage(volts)

    def set_voltage(self, volts: float) -> float:
        """Sets the output voltage and returns the value the device confirmed, on the 0.1 V grid.
        A voltage outside the device's range is refused with :class:`ArgumentError`."""
        caps = self.device.capabilities
        volts = float(volts)
        if not caps.voltage_min_v <= volts <= caps.voltage_max_v:
            raise ArgumentError(
                f"voltage {volts:.1f} V outside the range {caps.voltage_min_v:+.0f}.."
                f"{caps.voltage_max_v:+.0f} V", port=self.device.port)
        value = ctypes.c_double(volts)
        self.device._call("COM_ZOR4_Set_OutputVoltage", self._index, ctypes.byref(value))
        return value.value

    @property
    def on(self) -> bool:
        """Whether the output is switched on; setting it switches (see :meth:`switch`)."""
        state = ctypes.c_int32()
        self.device._call("COM_ZOR4_Get_OutputState", self._index, ctypes.byref(state))
        return bool(state.value)

    @on.setter
    def on(self, on: bool) -> None:
        self.switch(on)

    def switch(self, on: bool) -> bool:
        """Switches the output on or off and returns the state the device confirmed."""
        state = ctypes.c_int32(1 if on else 0)
        self.device._call("COM_ZOR4_Set_OutputState", self._index, ctypes.byref(state))
        return bool(state.value)

    @property
    def measured(self) -> float:
        """The measured output voltage in V (1 mV resolution)."""
        value = ctypes.c_double()
        self.device._call("COM_ZOR4_Get_OutputMonitor", self._index, ctypes.byref(value))
        return value.value


class Device:
    """A ZORLINE device on a port: a COM number (``3`` is COM3, /dev/ttyS2 on Linux), a device
    path (``"/dev/ttyUSB0"``) or a network serial port (``"rfc2217://HOST:PORT"``).

    The device takes one of the library's eight port slots and gives it back on :meth:`close`,
    at the end of a ``with`` block, or when the object is collected. Every call holds the
    package's process-wide lock, so devices may be used from several threads. Failures raise the
    exceptions of :mod:`zorline.errors`.
    """

    def __init__(self, port: Union[int, str, os.PathLike]) -> None:
        if isinstance(port, bool) or not isinstance(port, (int, str, os.PathLike)):
            raise TypeError(f"port must be a COM number, a device path or a URL, not {port!r}")
        if isinstance(port, int) and not 1 <= port <= 255:
            raise ArgumentError(f"COM number {port} outside 1..255", port=f"COM{port}")
        self.port = _port_name(port)
        self._capabilities: Optional[Capabilities] = None
        self.slot = _take_slot()
        try:
            if isinstance(port, int):
                call("COM_ZOR4_Open", self.slot, port, port=self.port)
            else:
                call("COM_ZOR4_OpenByName", self.slot, os.fsencode(port), port=self.port)
        except BaseException:
            _give_back(self.slot)
            raise
        self._finalizer = weakref.finalize(self, _give_back, self.slot)

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"slot {self.slot}"
        return f"<zorline.Device {self.port} ({state})>"

    def __enter__(self) -> "Device":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def closed(self) -> bool:
        """Whether :meth:`close` has given the port slot back."""
        return not self._finalizer.alive

    def close(self) -> None:
        """Closes the port and the debug file and gives the port slot back; again does nothing."""
        self._finalizer()

    def _call(self, function: str, *args: object) -> None:
        with LOCK:
            if self.closed:
                raise DeviceClosedError("the device is closed", function=function, port=self.port)
            call(function, self.slot, *args, port=self.port)

    # Output channels

    def channel(self, number: int) -> Channel:
        """Output channel ``number``, from 1 to the device's channel count."""
        count = self.capabilities.channels
        if isinstance(number, bool) or not isinstance(number, int) or not 1 <= number <= count:
            raise ArgumentError(f"no channel {number!r}: the device has channels 1..{count}",
                                port=self.port)
        return Channel(self, number)

    @property
    def channels(self) -> List[Channel]:
        """All output channels of the device."""
        return [Channel(self, n) for n in range(1, self.capabilities.channels + 1)]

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
        return datetime.timedelta(seconds=seconds.value, milliseconds=milliseconds.value)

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
        return Housekeeping(*(v.value for v in values))

    def hv_supply(self) -> HVSupply:
        """The high-voltage supplies and the heatsink temperature."""
        values = [ctypes.c_double() for _ in range(3)]
        self._call("COM_ZOR4_Get_HVSupplyData", *map(ctypes.byref, values))
        return HVSupply(*(v.value for v in values))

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
        self._call("COM_ZOR4_Purge")

    def device_purge(self) -> bool:
        """Has the device empty its own buffers; returns what the device answered."""
        purged = ctypes.c_int32()
        self._call("COM_ZOR4_Device_Purge", ctypes.byref(purged))
        return bool(purged.value)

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
        self._call("COM_ZOR4_SimulateKeypad", code)

    def turn(self, steps: int) -> None:
        """Turns the encoder by ``steps`` detents, clockwise when positive (at most 9999 either
        way), in as few encoder commands as the detents of 1, 10, 100 and 1000 allow."""
        if isinstance(steps, bool) or not isinstance(steps, int) or abs(steps) > MAX_TURN:
            raise ArgumentError(f"turn takes a whole number of steps up to {MAX_TURN}, not {steps!r}",
                                port=self.port)
        direction = _ENCODER_CLOCKWISE if steps > 0 else 0
        rest = abs(steps)
        for size, code in _ENCODER_DETENTS:
            for _ in range(rest // size):
                self._call("COM_ZOR4_SimulateEncoder", direction | code)
            rest %= size

    def push(self) -> None:
        """Presses the encoder's button."""
        self._call("COM_ZOR4_SimulateEncoderButton")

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
