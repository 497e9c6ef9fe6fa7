"""zorline: ZORLINE high-voltage amplifier controllers from Python.

A device is a :class:`Device` object on a port (a COM number, a device path or an
``rfc2217://HOST:PORT`` URL)::

    import zorline

    with zorline.Device("rfc2217://127.0.0.1:4001") as dev:
        print(dev.firmware_version, dev.housekeeping())
        print(dev.channel(1).set_voltage(100.0))

The package calls the exported C functions of ``libCOM-ZOR4`` through ctypes, one call at a time
for the whole process. It finds the library by ``$ZORLINE_LIBRARY``, then beside itself in an
installed prefix, then through the system's loader.
"""
from .device import (KEYS, SLOT_COUNT, Capabilities, Channel, ChannelState, Device, Housekeeping,
                     HVSupply)
from .display import Display
from .errors import (AllOffError, ArgumentError, ChannelNotFittedError, ConnectionLostError,
                     DeviceClosedError, LibraryNotFoundError, LimitError, NoSensorError,
                     NotFittedError, NotReadyError, PortOpenError, ReplyError, SettleTimeoutError,
                     StateChangedError, StateChangedWarning, ZorlineError)
from .limits import Limits
from .ramp import Ramp
from .lab import Lab, SequenceStopped
from .lab_file import LabFileError

__version__ = "1.10"

__all__ = [
    "AllOffError", "ArgumentError", "Capabilities", "Channel", "ChannelNotFittedError",
    "ChannelState", "ConnectionLostError", "Device", "DeviceClosedError", "Display", "HVSupply",
    "Housekeeping", "KEYS", "Lab", "LabFileError", "LibraryNotFoundError", "LimitError", "Limits",
    "NoSensorError", "NotFittedError", "NotReadyError", "PortOpenError", "Ramp", "ReplyError",
    "SLOT_COUNT", "SequenceStopped", "SettleTimeoutError", "StateChangedError",
    "StateChangedWarning", "ZorlineError", "library_version",
]


def library_version() -> str:
    """The version of the loaded ``libCOM-ZOR4``, such as "1.10"."""
    from ._library import library  # pylint: disable=import-outside-toplevel
    version = library().COM_ZOR4_Version()
    return f"{version >> 8}.{version & 0xFF:02d}"
