"""Ramps: set voltages moved to their targets in steps of the wire's grid at no more than a rate,
several channels in lock step, in the caller's thread or in the background.

The schedule is a straight line from the start to the target over the ramp's duration, the
same fraction of the way for every channel. At any moment each channel is sent the last grid
value the line has passed (never one ahead of it), so the rate is never exceeded and a step is at
most one grid step behind its schedule when it is sent. When the exchanges are slower than the
grid steps are due, a step covers several grid steps and the schedule is still kept.
"""
from __future__ import annotations

import threading
import time
from typing import TYPE_CHECKING, Callable, Dict, Optional

from .errors import ArgumentError, ConnectionLostError, SettleTimeoutError
from .limits import from_counts, shown, to_counts, volts_value

if TYPE_CHECKING:
    from .device import Device

#: How often settling reads the measured voltages, s.
SETTLE_POLL_S = 0.02
#: How long settling waits when no timeout_s is given, s.
SETTLE_TIMEOUT_S = 10.0

ProgressCallback = Callable[[Dict[int, float]], None]


class Ramp:
    """A ramp of one or more channels. ``values`` holds each channel's last confirmed set voltage
    (V); ``duration_s`` its planned duration and ``started_at`` the :func:`time.monotonic` time
    its schedule began; ``done`` says whether it has ended; ``stopped`` why it ended early (``None`` when it
    reached its targets); ``error`` the failure that ended it, if any.

    A ramp started with ``wait=False`` runs in a background thread: :meth:`wait` waits for it,
    :meth:`cancel` stops it at the last confirmed values.
    """

    def __init__(self, device: "Device", targets: Dict[int, float], rate_v_per_s: Optional[float],
                 settle_v: Optional[float] = None, timeout_s: Optional[float] = None,
                 on_progress: Optional[ProgressCallback] = None) -> None:
        self.device = device
        self.targets = dict(targets)
        self.settle_v = settle_v
        self.timeout_s = timeout_s
        self.on_progress = on_progress
        self.rates = device._ramp_rates(self.targets, rate_v_per_s)
        self.values: Dict[int, float] = {}
        self.stopped: Optional[str] = None
        self.error: Optional[BaseException] = None
        self.duration_s = 0.0
        self.started_at: Optional[float] = None
        self._cancel = threading.Event()
        self._finished = threading.Event()
        self._thread: Optional[threading.Thread] = None

    def __repr__(self) -> str:
        state = "running" if not self.done else (self.stopped or "done")
        values = ", ".join(f"Ch{n} {v:+.1f} V" for n, v in sorted(self.values.items()))
        return f"<zorline.Ramp {state}: {values}>"

    @property
    def cancelled(self) -> bool:
        """Whether :meth:`cancel` (or :meth:`Device.all_off`) has stopped the ramp."""
        return self._cancel.is_set()

    @property
    def done(self) -> bool:
        """Whether the ramp has ended (reached, stopped or failed)."""
        return self._finished.is_set()

    def start(self) -> "Ramp":
        """Runs the ramp in a background thread and returns at once."""
        self._thread = threading.Thread(target=self._run_quietly, name=f"zorline ramp {self.device.port}",
                                        daemon=True)
        self._thread.start()
        return self

    def wait(self, timeout: Optional[float] = None) -> Dict[int, float]:
        """Waits for the end and returns each channel's confirmed set voltage; raises what ended
        the ramp if it failed, :class:`TimeoutError` if it runs on after ``timeout`` seconds."""
        if not self._finished.wait(timeout):
            raise TimeoutError(f"the ramp on {self.device.port} is still running after {timeout} s")
        if self.error is not None:
            raise self.error
        return dict(self.values)

    def cancel(self, timeout: float = 10.0) -> Dict[int, float]:
        """Stops the ramp at the last confirmed values and returns them (waiting at most
        ``timeout`` seconds for the step under way)."""
        self._cancel.set()
        if self._thread is not None and self._thread is not threading.current_thread():
            self._thread.join(timeout)
        return dict(self.values)

    def holding(self) -> str:
        """Where each channel is: "Ch1 holds +120.3 V, Ch2 holds -120.3 V"."""
        return ", ".join(f"Ch{n} holds {v:+.1f} V" for n, v in sorted(self.values.items()))

    def _run_quietly(self) -> None:
        try:
            self.run()
        except BaseException:  # pylint: disable=broad-except
            pass  # kept in self.error for wait()

    def run(self) -> Dict[int, float]:
        """Runs the ramp in this thread; returns the confirmed values, or raises what stopped it
        (a failed call, a limit, KeyboardInterrupt) with ``values`` noted on the exception."""
        device = self.device
        try:
            try:
                self.values = {n: device._read_set_voltage(n) for n in self.targets}
                device._audit("ramp start", None, asked={"targets": _keyed(self.targets),
                                                          "rates": _keyed(self.rates)},
                              confirmed=_keyed(self.values))
                self._move()
                if self._cancel.is_set():
                    self.stopped = "cancelled"
                    device._audit("ramp stop", None, asked=_keyed(self.targets),
                                  confirmed=_keyed(self.values))
                    return dict(self.values)
                self._settle()
                device._audit("ramp end", None, asked=_keyed(self.targets), confirmed=_keyed(self.values))
                return dict(self.values)
            finally:
                device._ramp_end(self)
        except BaseException as error:
            self._fail(error)
            raise
        finally:
            self._finished.set()

    def _fail(self, error: BaseException) -> None:
        self.error = error
        self.stopped = "interrupted" if isinstance(error, KeyboardInterrupt) else "failed"
        if not isinstance(error, ConnectionLostError):
            self._read_back()
        setattr(error, "values", dict(self.values))
        if self.values and hasattr(error, "add_note"):
            error.add_note(f"the ramp stopped: {self.holding()}")
        try:
            self.device._audit("ramp stop", None, asked=_keyed(self.targets), confirmed=_keyed(self.values),
                               error=error)
        except Exception:  # pylint: disable=broad-except
            pass  # the ramp's own failure is the one to report

    def _read_back(self) -> None:
        """After a stop, the values as the device holds them: an interruption may fall between a
        step's confirmation and its being noted, and a reply that failed may follow a command the
        device carried out. Left at the last confirmed values if the reading fails."""
        try:
            for number in self.values:
                self.values[number] = self.device._read_set_voltage(number)
        except Exception:  # pylint: disable=broad-except
            pass

    def _move(self) -> None:
        start = {n: to_counts(v) for n, v in self.values.items()}
        target = {n: to_counts(v) for n, v in self.targets.items()}
        span = {n: abs(target[n] - start[n]) for n in target}
        self.duration_s = max((span[n] / 10 / self.rates[n] for n in target), default=0.0)
        sent = dict(start)
        begin = self.started_at = time.monotonic()
        while not self._cancel.is_set():
            self.device._ramp_check(self)
            elapsed = time.monotonic() - begin
            due = {n: _due(start[n], target[n], elapsed, self.duration_s) for n in target}
            changed = [n for n in target if due[n] != sent[n]]
            for n in changed:
                self.device._ramp_send(self, n, from_counts(due[n]))
                sent[n] = due[n]
            if changed and self.on_progress is not None:
                self.on_progress(dict(self.values))
            pending = [n for n in target if sent[n] != target[n]]
            if not pending:
                return
            # The next moment a grid step falls due on any channel.
            next_at = min(self.duration_s * (abs(sent[n] - start[n]) + 1) / span[n] for n in pending)
            self._cancel.wait(max(0.0, begin + next_at - time.monotonic()))

    def _settle(self) -> None:
        if self.settle_v is None:
            return
        bound = SETTLE_TIMEOUT_S if self.timeout_s is None else self.timeout_s
        deadline = time.monotonic() + bound
        while True:
            measured = {n: self.device.channel(n).measured for n in self.targets}
            off = {n: m for n, m in measured.items() if abs(m - self.values[n]) > self.settle_v}
            if not off:
                return
            if time.monotonic() >= deadline or self._cancel.is_set():
                far = ", ".join(f"Ch{n} measures {m:+.3f} V" for n, m in sorted(off.items()))
                raise SettleTimeoutError(f"not within {shown(self.settle_v)} V of the target after "
                                         f"{shown(bound)} s: {far}", port=self.device.port)
            self._cancel.wait(SETTLE_POLL_S)


def _due(start: int, target: int, elapsed: float, duration: float) -> int:
    """The grid value (in counts) the schedule has passed at ``elapsed`` seconds."""
    if duration <= 0 or elapsed >= duration:
        return target
    done = int(abs(target - start) * elapsed / duration)
    return start + done if target >= start else start - done


def _keyed(values: Dict[int, float]) -> Dict[str, float]:
    return {str(n): v for n, v in sorted(values.items())}


def check_positive(value: Optional[float], name: str) -> None:
    """Refuses a settling distance or timeout that is not a number above 0 (``None`` passes)."""
    if value is not None and volts_value(value, name) <= 0:
        raise ArgumentError(f"{name} must be above 0, not {value!r}")
