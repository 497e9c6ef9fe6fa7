"""The audit trail: one JSON line per write to a device, appended to a file that several
processes may share, and read back as a table.

Each line is written with a single ``write`` on a descriptor opened with ``O_APPEND`` and then
``fsync``-ed: the kernel places every line whole at the end of the file whatever other
processes append, and a crash loses at most the line being written.
"""
from __future__ import annotations

import datetime
import getpass
import json
import os
import socket
import sys
import threading
from contextlib import contextmanager
from typing import Any, Dict, Iterator, List, NamedTuple, Optional, Union

#: The environment variable naming the audit file when a program names none.
ENVIRONMENT = "ZORLINE_AUDIT"


def _user() -> str:
    try:
        return getpass.getuser()
    except (KeyError, OSError, ImportError):
        return str(os.getuid()) if hasattr(os, "getuid") else "?"


def _program() -> str:
    """The program's name: its file, or the package's for ``python3 -m PACKAGE``."""
    path = sys.argv[0] if sys.argv and sys.argv[0] else ""
    if not path or path == "-c":
        return "python"
    name = os.path.basename(path)
    return os.path.basename(os.path.dirname(os.path.abspath(path))) if name == "__main__.py" else name


# The user a server acts for in this thread (see :func:`acting_for`).
_acting = threading.local()


@contextmanager
def acting_for(user: str) -> Iterator[None]:
    """Records the writes made in this thread inside the block under ``user`` instead of the
    process's own user: a server that writes for the people logged in to it names them."""
    before = getattr(_acting, "user", None)
    _acting.user = user
    try:
        yield
    finally:
        _acting.user = before


def utc_now() -> str:
    """The time as the trail writes it: UTC, ISO 8601 with milliseconds and a Z."""
    now = datetime.datetime.now(datetime.timezone.utc)
    return now.strftime("%Y-%m-%dT%H:%M:%S.") + f"{now.microsecond // 1000:03d}Z"


class AuditTrail:
    """An open audit file. :meth:`record` appends one line; :meth:`close` closes the file."""

    def __init__(self, path: Union[str, os.PathLike]) -> None:
        self.path = os.fspath(path)
        flags = os.O_WRONLY | os.O_APPEND | os.O_CREAT | getattr(os, "O_CLOEXEC", 0)
        self._fd: Optional[int] = os.open(self.path, flags, 0o644)
        self._lock = threading.Lock()
        self._who = {"user": _user(), "host": socket.gethostname(), "program": _program()}

    def record(self, *, port: str, product: Optional[int], action: str, channel: Optional[int] = None,
               asked: Any = None, confirmed: Any = None, error: Optional[BaseException] = None) -> None:
        """Appends one line: time, who, where, what was asked, what the device confirmed, and the
        error if any."""
        user = getattr(_acting, "user", None) or self._who["user"]
        line: Dict[str, Any] = {"time": utc_now(), "user": user, "host": self._who["host"],
                                "pid": os.getpid(), "program": self._who["program"], "port": port,
                                "product": product, "channel": channel, "action": action,
                                "asked": asked, "confirmed": confirmed,
                                "error": None if error is None else (str(error) or type(error).__name__)}
        data = (json.dumps(line, ensure_ascii=False, default=str) + "\n").encode("utf-8")
        with self._lock:
            if self._fd is None:
                return
            written = os.write(self._fd, data)
            if written != len(data):
                raise OSError(f"{self.path}: only {written} of {len(data)} bytes of an audit line written")
            os.fsync(self._fd)

    def close(self) -> None:
        """Closes the file; records after it are dropped."""
        with self._lock:
            if self._fd is not None:
                os.close(self._fd)
                self._fd = None


def open_trail(path: Union[str, os.PathLike, None]) -> Optional[AuditTrail]:
    """The trail for ``path``, else for ``$ZORLINE_AUDIT``, else none."""
    chosen = path if path is not None else os.environ.get(ENVIRONMENT) or None
    return AuditTrail(chosen) if chosen is not None else None


class Entry(NamedTuple):
    """One line of the trail as read back."""
    record: Dict[str, Any]
    line: int


def read(path: Union[str, os.PathLike]) -> Iterator[Union[Entry, int]]:
    """The records of a trail; a line that is not a whole JSON object yields its line number."""
    with open(path, "rb") as file:
        for number, raw in enumerate(file, 1):
            try:
                record = json.loads(raw.decode("utf-8"))
            except (UnicodeDecodeError, ValueError, RecursionError):
                yield number
                continue
            yield Entry(record, number) if isinstance(record, dict) else number


def parse_time(text: str) -> datetime.datetime:
    """A time for ``--since``: ISO 8601 ("2026-12-13", "2026-12-13T05:10", with a zone or Z);
    without a zone it is UTC."""
    value = text.strip()
    if value.endswith(("Z", "z")):
        value = value[:-1] + "+00:00"
    try:
        moment = datetime.datetime.fromisoformat(value)
    except ValueError:
        raise ValueError(f"not a time: {text!r} (such as 2026-12-13 or 2026-12-13T05:10:00Z)") from None
    return moment if moment.tzinfo else moment.replace(tzinfo=datetime.timezone.utc)


def _record_time(record: Dict[str, Any]) -> Optional[datetime.datetime]:
    try:
        return parse_time(str(record.get("time", "")))
    except ValueError:
        return None


def _cell(value: Any) -> str:
    if value is None:
        return ""
    if isinstance(value, (dict, list)):
        text = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    else:
        text = repr(value) if isinstance(value, float) else str(value)
    # A file written by anyone reaches a terminal: control characters are shown, not obeyed.
    return "".join(c if c.isprintable() else f"\\x{ord(c):02x}" for c in text)


_COLUMNS = ("time", "who", "program", "port", "ch", "action", "asked", "confirmed", "error")


def table(path: Union[str, os.PathLike], since: Optional[datetime.datetime] = None,
          channel: Optional[int] = None) -> List[str]:
    """The trail as lines of a table, the oldest first; unreadable lines are counted at the end."""
    rows: List[List[str]] = []
    unreadable: List[int] = []
    for entry in read(path):
        if isinstance(entry, int):
            unreadable.append(entry)
            continue
        r = entry.record
        moment = _record_time(r)
        if since is not None and (moment is None or moment < since):
            continue
        if channel is not None and r.get("channel") != channel:
            continue
        rows.append([_cell(r.get("time")), f"{_cell(r.get('user'))}@{_cell(r.get('host'))}",
                     f"{_cell(r.get('program'))}[{_cell(r.get('pid'))}]", _cell(r.get("port")),
                     _cell(r.get("channel")), _cell(r.get("action")), _cell(r.get("asked")),
                     _cell(r.get("confirmed")), _cell(r.get("error"))])
    widths = [max([len(c)] + [len(row[i]) for row in rows]) for i, c in enumerate(_COLUMNS)]
    lines = ["  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip()
             for row in [list(_COLUMNS)] + rows]
    if unreadable:
        lines.append(f"({len(unreadable)} unreadable line(s): {', '.join(map(str, unreadable[:10]))}"
                     f"{' ...' if len(unreadable) > 10 else ''})")
    return lines
