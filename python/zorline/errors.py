"""The exceptions of the package: one base class carrying the library's status code and texts,
and a subclass for each family of failures that a script handles differently."""
from __future__ import annotations

from typing import Dict, List, Optional, Sequence, Type


class ZorlineError(Exception):
    """A failure of the device or the library.

    Attributes: ``code`` (the library's status code, ``None`` for a failure found by this
    package), ``message`` (the library's text for the code), ``io_message`` (the port's own text,
    ``COM_ZOR4_IO_ErrorMessage``), ``function`` (the library function that failed) and ``port``
    (the port's name).
    """

    def __init__(self, message: str, code: Optional[int] = None, io_message: str = "",
                 function: str = "", port: str = "") -> None:
        self.code = code
        self.message = message
        self.io_message = io_message
        self.function = function
        self.port = port
        super().__init__(self._describe())

    def _describe(self) -> str:
        # "PORT: FUNCTION: text", either part left out when it is not known.
        where = ": ".join(part for part in (self.port, self.function) if part)
        code = f" ({self.code})" if self.code is not None else ""
        io = f"; port: {self.io_message}" if self.io_message and self.io_message != "No error" else ""
        return f"{where + ': ' if where else ''}{self.message}{code}{io}"


class PortOpenError(ZorlineError):
    """The port cannot be opened: ``reason`` says why, as the operating system told it
    ("connection refused", "no such file", "in use by another process", "permission denied: is
    the user in group dialout?"), or all eight port slots are taken."""

    def __init__(self, message: str, code: Optional[int] = None, io_message: str = "",
                 function: str = "", port: str = "", reason: str = "") -> None:
        self.reason = reason
        super().__init__(message, code, io_message, function, port)

    def _describe(self) -> str:
        if self.reason:
            return f"cannot open {self.reason}"
        return super()._describe()


class NotReadyError(ZorlineError):
    """The device is not connected (DSR or DCD inactive) or not ready (CTS inactive)."""


class ConnectionLostError(NotReadyError):
    """The connection to the port is gone: the network connection was closed or broken, or the
    local port can no longer be read (unplugged). ``reason`` says what the library found.
    :meth:`zorline.Device.reopen` takes the slot back; ``Device(port, reconnect=True)`` does it
    by itself on the next call."""

    def __init__(self, message: str, code: Optional[int] = None, io_message: str = "",
                 function: str = "", port: str = "", reason: str = "") -> None:
        network = port.startswith("rfc2217://")
        self.reason = reason or _LOST_REASONS[network].get(code or 0, message)
        super().__init__(message, code, io_message, function, port)

    def _describe(self) -> str:
        where = f"; {self.function}" if self.function else ""
        code = f" ({self.code})" if self.code is not None else ""
        return f"connection to {self.port or 'the port'} lost: {self.reason}{where}{code}"


class ReplyError(ZorlineError):
    """The device's reply was missing, incomplete or not understood."""


class ArgumentError(ZorlineError, ValueError):
    """An argument was refused before anything was sent: out of the device's range or of the
    library's."""


class LimitError(ArgumentError):
    """A write refused by a soft limit of the channel before anything was sent: ``limit`` is the
    limit's name (``min_v``, ``max_v`` or ``max_rate_v_per_s``), ``limit_value`` its value,
    ``value`` what was asked, ``source`` where the limit came from and ``channel`` the channel."""

    def __init__(self, message: str, *, port: str = "", channel: int = 0, limit: str = "",
                 limit_value: float = 0.0, value: float = 0.0, source: str = "") -> None:
        self.channel = channel
        self.limit = limit
        self.limit_value = limit_value
        self.value = value
        self.source = source
        super().__init__(message, port=port)


class StateChangedError(ZorlineError):
    """After a reconnection the device's state differs from what this ``Device`` last confirmed;
    ``differences`` lists them, one text each. Nothing was re-applied."""

    def __init__(self, differences: Sequence[str], port: str = "") -> None:
        self.differences: List[str] = list(differences)
        super().__init__("the device changed while the connection was lost: "
                         + "; ".join(self.differences), port=port)


class StateChangedWarning(UserWarning):
    """The warning form of :class:`StateChangedError`: ``differences`` lists what changed."""

    def __init__(self, differences: Sequence[str], port: str = "") -> None:
        self.differences: List[str] = list(differences)
        self.port = port
        super().__init__(f"{port}: the device changed while the connection was lost: "
                         + "; ".join(self.differences))


class SettleTimeoutError(ZorlineError, TimeoutError):
    """A ramp reached its target but the measured voltage did not come within ``settle_v`` of it
    in time; ``values`` holds each channel's set voltage (the target)."""


class AllOffError(ZorlineError):
    """Switching every output off (and zeroing) failed on some channel; ``states`` maps each
    channel to its :class:`zorline.ChannelState` (output, set voltage, the failure if any)."""

    def __init__(self, message: str, states: Dict[int, object], port: str = "") -> None:
        self.states = states
        super().__init__(message, port=port)


class NotFittedError(ZorlineError):
    """The device lacks what was asked for."""


class ChannelNotFittedError(NotFittedError):
    """The device has no such output channel."""


class NoSensorError(NotFittedError):
    """The device has no current sensor."""


class DeviceClosedError(ZorlineError):
    """The device object was closed."""


class LibraryNotFoundError(OSError):
    """``libCOM-ZOR4`` could not be found or loaded; the text says where it was looked for."""


# What the library's codes of a broken port mean for the connection, on a local port (False)
# and on a network port (True): the library reads the modem lines first, so a connection closed
# by the server or broken on the way shows there.
_LOST_REASONS = {
    False: {-6: "the port can no longer be read (unplugged or its driver gone)",
            -7: "a command could not be sent", -8: "a command could not be sent",
            -9: "a command could not be sent"},
    True: {-6: "closed by the server or broken on the way",
           -7: "a command could not be sent (closed by the server or broken on the way)",
           -8: "a command could not be sent (closed by the server or broken on the way)",
           -9: "a command could not be sent (closed by the server or broken on the way)"},
}

_FAMILIES: Dict[int, Type[ZorlineError]] = {
    -2: PortOpenError,
    -6: ConnectionLostError, -7: ConnectionLostError, -8: ConnectionLostError,
    -9: ConnectionLostError,
    -100: NotReadyError, -101: NotReadyError, -102: NotReadyError,
    -10: ReplyError, -11: ReplyError, -12: ReplyError, -13: ReplyError, -14: ReplyError,
    -15: ArgumentError,
    -50: ChannelNotFittedError,
    -51: NoSensorError,
}


def error_for(code: int, message: str, io_message: str, function: str, port: str,
              os_reason: str = "") -> ZorlineError:
    """The exception for a status code of the library."""
    family = _FAMILIES.get(code, ZorlineError)
    if family is PortOpenError:
        return PortOpenError(message, code, io_message, function, port, os_reason)
    return family(message, code, io_message, function, port)
