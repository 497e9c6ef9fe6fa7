"""Loading ``libCOM-ZOR4`` and calling it: the C prototypes and the one process-wide lock.

Calls into the library must never overlap, not even on different port slots (all slots share one
command and one reply buffer), so every call of this package holds :data:`LOCK` for the call and
for the reading of the texts that explain its failure.
"""
from __future__ import annotations

import ctypes
import os
import sys
import threading
from pathlib import Path
from typing import Any, Callable, List, Optional

from .errors import LibraryNotFoundError, error_for

#: The one lock around every library call of the process.
LOCK = threading.RLock()

if sys.platform == "win32":
    _NAMES = ["COM-ZOR4.dll"]
    _SUBDIRS = ["bin", "."]
else:
    _NAMES = ["libCOM-ZOR4.so.1", "libCOM-ZOR4.so"]
    _SUBDIRS = ["lib", "."]

_c = ctypes
_i32, _u16, _u8, _u32 = _c.c_int32, _c.c_uint16, _c.c_uint8, _c.c_uint32
_pi32, _pd = _c.POINTER(_c.c_int32), _c.POINTER(_c.c_double)

# Argument types of every exported function this package uses; each returns int32_t unless named
# in _RESULTS.
_PROTOTYPES = {
    "COM_ZOR4_Version": [],
    "COM_ZOR4_ErrorMessage": [_u16],
    "COM_ZOR4_IO_ErrorMessage": [_u16],
    "COM_ZOR4_OS_ErrorMessage": [_u16],
    "COM_ZOR4_State": [_u16],
    "COM_ZOR4_OpenDebugFile": [_u16, _c.c_char_p],
    "COM_ZOR4_CloseDebugFile": [_u16],
    "COM_ZOR4_Open": [_u16, _u8],
    "COM_ZOR4_OpenByName": [_u16, _c.c_char_p],
    "COM_ZOR4_Close": [_u16],
    "COM_ZOR4_Purge": [_u16],
    "COM_ZOR4_Device_Purge": [_u16, _pi32],
    "COM_ZOR4_Buffer_State": [_u16, _pi32],
    "COM_ZOR4_Get_OutputState": [_u16, _u16, _pi32],
    "COM_ZOR4_Set_OutputState": [_u16, _u16, _pi32],
    "COM_ZOR4_Get_OutputVoltage": [_u16, _u16, _pd],
    "COM_ZOR4_Set_OutputVoltage": [_u16, _u16, _pd],
    "COM_ZOR4_Get_OutputMonitor": [_u16, _u16, _pd],
    "COM_ZOR4_Get_HousekeepingData": [_u16, _pd, _pd, _pd, _pd],
    "COM_ZOR4_Get_HVSupplyData": [_u16, _pd, _pd, _pd],
    "COM_ZOR4_Get_InterlockState": [_u16, _pi32],
    "COM_ZOR4_Get_CurrentMonitor": [_u16, _pd],
    "COM_ZOR4_SimulateKeypad": [_u16, _u8],
    "COM_ZOR4_SimulateEncoderButton": [_u16],
    "COM_ZOR4_SimulateEncoder": [_u16, _u8],
    "COM_ZOR4_ReadDisplay": [_u16, _c.POINTER(_c.c_uint8)],
    "COM_ZOR4_ReadDisplayRow": [_u16, _u16, _c.POINTER(_c.c_uint8)],
    "COM_ZOR4_GetHardwareCapability": [_u16, _c.POINTER(_u8), _pd, _pd, _pd, _pi32, _pd],
    "COM_ZOR4_GetUptime": [_u16, _c.POINTER(_u32), _c.POINTER(_u16)],
    "COM_ZOR4_FW_Ver": [_u16, _c.POINTER(_u16)],
    "COM_ZOR4_FW_Date": [_u16, _c.c_char_p],
    "COM_ZOR4_Prod_ID_Sized": [_u16, _c.c_char_p, _u32],
    "COM_ZOR4_Prod_No": [_u16, _pi32],
}
_RESULTS = {
    "COM_ZOR4_Version": _u16,
    "COM_ZOR4_ErrorMessage": _c.c_char_p,
    "COM_ZOR4_IO_ErrorMessage": _c.c_char_p,
    "COM_ZOR4_OS_ErrorMessage": _c.c_char_p,
}


def folders() -> List[Path]:
    """The folders beside the package where an installed prefix keeps the library:
    ``PREFIX/lib/python3/dist-packages/zorline`` looks in ``PREFIX/lib`` (``bin`` on Windows)."""
    here = Path(__file__).resolve().parent
    return [ancestor / sub for ancestor in list(here.parents)[:4] for sub in _SUBDIRS]


def _bind(lib: ctypes.CDLL) -> ctypes.CDLL:
    for name, argtypes in _PROTOTYPES.items():
        function = getattr(lib, name)
        function.argtypes = argtypes
        function.restype = _RESULTS.get(name, _i32)
    return lib


def load() -> ctypes.CDLL:
    """The library from ``$ZORLINE_LIBRARY``, else from beside the package, else as the system's
    loader finds it; :class:`LibraryNotFoundError` says where it looked."""
    explicit = os.environ.get("ZORLINE_LIBRARY")
    if explicit:
        try:
            return _bind(ctypes.CDLL(explicit))
        except (OSError, AttributeError) as error:
            raise LibraryNotFoundError(f"ZORLINE_LIBRARY={explicit} cannot be loaded: {error}") from error
    for path in [str(folder / name) for folder in folders() for name in _NAMES] + _NAMES:
        if os.path.dirname(path) and not os.path.isfile(path):
            continue
        try:
            return _bind(ctypes.CDLL(path))
        except (OSError, AttributeError):
            continue
    raise LibraryNotFoundError(
        f"{_NAMES[0]} not found: ZORLINE_LIBRARY is not set, it is not in "
        + ", ".join(str(folder) for folder in folders())
        + ", and the system's loader does not find it; set ZORLINE_LIBRARY to its path")


_lib: Optional[ctypes.CDLL] = None


def library() -> ctypes.CDLL:
    """The loaded library, loading it at the first use."""
    global _lib
    with LOCK:
        if _lib is None:
            _lib = load()
        return _lib


def text(value: Optional[bytes]) -> str:
    """A text of the library as str."""
    return value.decode("latin-1") if value else ""


def call(function: str, slot: int, *args: Any, port: str = "") -> None:
    """Calls ``function(slot, *args)`` under the lock; a failure raises the exception of its
    family with the library's text, the port's text and, for an opening, the system's reason."""
    lib = library()
    with LOCK:
        code = getattr(lib, function)(slot, *args)
        if code == 0:
            return
        message = text(lib.COM_ZOR4_ErrorMessage(slot))
        io_message = text(lib.COM_ZOR4_IO_ErrorMessage(slot))
        # The reason names the port as it was given, in the file system's encoding.
        os_reason = os.fsdecode(lib.COM_ZOR4_OS_ErrorMessage(slot) or b"") if code == -2 else ""
    raise error_for(code, message, io_message, function, port, os_reason)


def locked(action: Callable[[ctypes.CDLL], Any]) -> Any:
    """Runs ``action(library)`` under the lock, for a sequence of calls that belong together."""
    lib = library()
    with LOCK:
        return action(lib)
