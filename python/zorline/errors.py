"""The exceptions of the package: one base class carrying the library's status code and texts,
and a subclass for each family of failures that a script handles differently."""
from __future__ import annotations

from typing import Dict, Optional, Type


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


class ReplyError(ZorlineError):
    """The device's reply was missing, incomplete or not understood."""


class ArgumentError(ZorlineError, ValueError):
    """An argument was refused before anything was sent: out of the device's range or of the
    library's."""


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


_FAMILIES: Dict[int, Type[ZorlineError]] = {
    -2: PortOpenError,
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
