"""``zorline log``: a device's readouts over time, one CSV row a sample.

The samples keep their schedule by deadlines counted from the start, so the time the readings take
does not stretch it; a sample that outlasts its interval makes the logger skip the deadlines it
missed rather than catch up in a burst. Every row is written, flushed and synced as it is sampled,
and nothing is kept in memory between samples, so a run of any length holds its size. A failed
reading leaves its cells empty and names its error in the last column; the line is then purged. A
connection that even the purge cannot use is closed and reopened every few seconds until it comes
back, with a row of empty cells at each deadline meanwhile. Ctrl+C and SIGTERM end the run after
the sample under way, whose row is still written.
"""
from __future__ import annotations

import csv
import datetime
import math
import os
import shutil
import signal
import sys
import time
from typing import Callable, List, NamedTuple, Optional, Sequence, TextIO, Tuple, Union

from .device import Device, port_from_text
from .errors import ZorlineError

Value = Union[float, bool]


class Reading(NamedTuple):
    """One library call of a sample: its name, its columns and how to read their values."""
    name: str
    columns: Sequence[str]
    read: Callable[[Device], Sequence[Value]]


def readings(channels: int, current_sensor: bool) -> List[Reading]:
    """What a sample reads from a device with that many channels."""
    result = [
        Reading("housekeeping", ["supply [V]", "5V rail [V]", "3V rail [V]", "CPU [degC]"],
                lambda dev: dev.housekeeping()),
        Reading("HV supply", ["HV positive [V]", "HV negative [V]", "heatsink [degC]"],
                lambda dev: dev.hv_supply()),
        Reading("interlock", ["interlock closed"], lambda dev: (dev.interlock_closed,)),
    ]
    if current_sensor:
        result.append(Reading("current", ["current [A]"], lambda dev: (dev.current,)))
    for n in range(1, channels + 1):
        result += [
            Reading(f"Ch{n} set", [f"Ch{n} set [V]"], lambda dev, n=n: (dev.channel(n).voltage,)),
            Reading(f"Ch{n} state", [f"Ch{n} on"], lambda dev, n=n: (dev.channel(n).on,)),
            Reading(f"Ch{n} measured", [f"Ch{n} measured [V]"], lambda dev, n=n: (dev.channel(n).measured,)),
        ]
    return result


def _cell(value: Value) -> str:
    if isinstance(value, bool):
        return "1" if value else "0"
    # Ten significant digits: the device's resolution, without the binary fraction's tail.
    return format(float(value), ".10g")


class _Interrupted(Exception):
    """Ctrl+C or SIGTERM during a wait."""


class Logger:
    """Samples the device on ``port`` (opened here, so a wrong port fails at once) every
    ``interval`` seconds for ``duration`` seconds, or until :meth:`stop`. ``status`` receives a
    live line when given."""

    def __init__(self, port: Union[int, str], interval: float = 1.0,
                 duration: Optional[float] = None, reconnect: float = 3.0,
                 status: Optional[TextIO] = None) -> None:
        self.port = port
        self.interval = interval
        self.duration = duration
        self.reconnect = reconnect
        self.status = status
        self.samples = 0
        self.failed = 0
        self._device: Optional[Device] = Device(port)
        caps = self._device.capabilities
        self.readings = readings(caps.channels, caps.current_sensor)
        self.columns = ["time"] + [c for r in self.readings for c in r.columns] + ["error"]
        self._next_reopen = 0.0
        self._lost = ""
        self._stopping = False
        self._waiting = False
        self._started = 0.0
        self._output: Optional[TextIO] = None
        self._csv = None

    def stop(self) -> None:
        """Ends the run at the end of the sample or the wait under way."""
        self._stopping = True

    def interrupt(self, *_: object) -> None:
        """Ends the run after the sample under way, or at once during a wait: the handler of
        SIGINT and SIGTERM (in the thread that runs :meth:`run`)."""
        self._stopping = True
        if self._waiting:
            raise _Interrupted()

    def run(self, output: TextIO) -> int:
        """Samples into ``output`` (CSV, its header first) until the duration is over or
        :meth:`stop`; the number of rows written."""
        self._output = output
        self._csv = csv.writer(output, lineterminator="\n")
        self._write(self.columns)
        self._started = time.monotonic()
        due = 0
        try:
            while not self._stopping and (self.duration is None or due * self.interval < self.duration - 1e-9):
                self._wait(self._started + due * self.interval)
                self._sample()
                # The next deadline still ahead: those that a slow sample overran are left out.
                late = (time.monotonic() - self._started) / self.interval
                due = max(due + 1, math.ceil(late - 1e-9))
        except _Interrupted:
            pass
        finally:
            self._waiting = False
            if self.status is not None and self.samples:
                self.status.write("\n")
                self.status.flush()
            if self._device is not None:
                self._device.close()
        return self.samples

    def _wait(self, deadline: float) -> None:
        self._waiting = True
        try:
            if self._stopping:
                raise _Interrupted()
            remaining = deadline - time.monotonic()
            if remaining > 0:
                time.sleep(remaining)
        finally:
            self._waiting = False

    def _sample(self) -> None:
        stamp = datetime.datetime.now().astimezone().isoformat(timespec="milliseconds")
        cells: List[str] = []
        errors: List[str] = []
        for reading in self.readings:
            cells += self._read(reading, errors)
        if errors:
            self.failed += 1
        self._write([stamp] + cells + ["; ".join(errors)])
        self.samples += 1
        self._show(cells, errors)

    def _read(self, reading: Reading, errors: List[str]) -> List[str]:
        """The cells of one reading; empty ones, with the error noted, when it fails."""
        empty = [""] * len(reading.columns)
        device = self._connected(errors)
        if device is None:
            return empty
        try:
            return [_cell(v) for v in reading.read(device)]
        except ZorlineError as error:
            errors.append(f"{reading.name}: {error}")
            self._recover(device, errors)
            return empty

    def _connected(self, errors: List[str]) -> Optional[Device]:
        """The open device; reopened when the time for a new attempt has come."""
        if self._device is None and time.monotonic() >= self._next_reopen:
            try:
                self._device = Device(self.port)
                self._lost = ""
            except ZorlineError as error:
                self._lost = f"not connected: {error}"
                self._next_reopen = time.monotonic() + self.reconnect
        if self._device is None and self._lost and self._lost not in errors:
            errors.append(self._lost)
        return self._device

    def _recover(self, device: Device, errors: List[str]) -> None:
        """Purges the line after a failure; a line that cannot even be purged is closed, to be
        reopened."""
        try:
            device.purge()
        except ZorlineError as error:
            device.close()
            self._device = None
            self._lost = f"connection lost ({error}), reopening every {self.reconnect:g} s"
            self._next_reopen = time.monotonic() + self.reconnect
            errors.append(self._lost)

    def _write(self, row: Sequence[str]) -> None:
        self._csv.writerow(row)
        self._output.flush()
        try:
            os.fsync(self._output.fileno())
        except (OSError, ValueError, AttributeError):
            pass  # not a file on a disk: a pipe or a terminal

    def _show(self, cells: Sequence[str], errors: Sequence[str]) -> None:
        """The live line: samples, elapsed time, the supply and every channel's measured voltage."""
        if self.status is None:
            return
        elapsed = datetime.timedelta(seconds=round(time.monotonic() - self._started))
        values = dict(zip(self.columns[1:], cells))
        parts = [f"{self.samples} samples", f"{elapsed}", f"supply {values.get('supply [V]') or '-'} V"]
        parts += [f"{c.split()[0]} {values[c] or '-'} V" for c in self.columns if c.endswith("measured [V]")]
        if self.failed:
            parts.append(f"{self.failed} with errors")
        if errors:
            parts.append(errors[-1])
        width = shutil.get_terminal_size().columns - 1
        self.status.write("\r" + ", ".join(parts)[:width] + "\x1b[K")
        self.status.flush()


def run_command(port: str, path: str, interval: float, duration: Optional[float],
                reconnect: float) -> List[str]:
    """``zorline log``: logs until the duration is over, Ctrl+C or SIGTERM; a closing line."""
    status = sys.stdout if sys.stdout.isatty() else None
    logger = Logger(port_from_text(port), interval, duration, reconnect, status)
    previous = _on_signals(logger.interrupt)
    try:
        with open(path, "w", encoding="utf-8", newline="") as output:
            samples = logger.run(output)
    finally:
        _restore_signals(previous)
    return [f"{samples} samples written to {path}"]


def _on_signals(handler: Callable[..., None]) -> List[Tuple[int, object]]:
    previous = []
    for number in (signal.SIGINT, signal.SIGTERM):
        previous.append((number, signal.signal(number, handler)))
    return previous


def _restore_signals(previous: List[Tuple[int, object]]) -> None:
    for number, handler in previous:
        signal.signal(number, handler)  # type: ignore[arg-type]
