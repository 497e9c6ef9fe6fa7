"""A lab's devices by name: the lab file's devices, channels, groups and sequences as objects.

::

    import zorline

    with zorline.Lab.load() as lab:          # --config, $ZORLINE_CONFIG, ~/.config, /etc
        lab.channel("mcp_front").ramp_to(500.0)
        lab.sequence("detector").run(on_progress=print)

A device is opened when it is first used, with the file's limits, ramp rates and audit file, and
closed with the lab. A sequence that stops halfway (Ctrl+C, SIGTERM, a failed step, a lost
connection) leaves no channel ramping and raises :class:`SequenceStopped`, which tells where each
of its channels stands; the same is written to the audit file.
"""
from __future__ import annotations

import datetime
import getpass
import inspect
import json
import os
import socket
import sys
import time
from typing import Callable, Dict, Iterable, List, NamedTuple, Optional, Sequence, Union

from . import lab_file
from .device import Channel, Device
from .errors import ArgumentError, ZorlineError
from .lab_file import ChannelSpec, LabConfig, LabFileError, SequenceSpec, Step

try:  # the safety envelope: limits, ramps and all off in the package
    from .device import Limits  # type: ignore[attr-defined]
except ImportError:  # pragma: no cover - a package without it checks the limits here only
    Limits = None  # type: ignore[assignment,misc]
try:
    from .errors import LimitError  # type: ignore[attr-defined]
except ImportError:  # pragma: no cover
    LimitError = ArgumentError  # type: ignore[assignment,misc]

#: How long a settle step waits for the measured voltage when the file names no time, s.
SETTLE_TIMEOUT_S = 60.0
#: The interval at which the lab's own ramp steps are scheduled, s.
_RAMP_TICK_S = 0.05


class Standing(NamedTuple):
    """Where a channel stands: its set voltage and output as read back, or why they could not be."""
    channel: str
    set_v: Optional[float]
    on: Optional[bool]
    error: str = ""

    def __str__(self) -> str:
        if self.error:
            return f"{self.channel}: unknown ({self.error})"
        return f"{self.channel}: {self.set_v:+.1f} V, {'on' if self.on else 'off'}"


class SequenceStopped(ZorlineError):
    """A sequence stopped before its end: ``step`` (the step under way, from 1), ``reason`` and
    ``standing`` (a :class:`Standing` for each of its channels, read back after the stop)."""

    def __init__(self, sequence: str, step: int, total: int, reason: str,
                 standing: Sequence[Standing]) -> None:
        self.sequence = sequence
        self.step = step
        self.reason = reason
        self.standing = list(standing)
        super().__init__(f"{sequence} stopped at step {step} of {total}: {reason}")


class Progress(NamedTuple):
    """A sequence's progress: the step under way (from 1), the number of steps, the step as text
    and, while a ramp runs, its channels' set voltages so far."""
    step: int
    total: int
    text: str
    values: Dict[str, float]


ProgressCallback = Callable[[Progress], None]


def _now_utc() -> str:
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds")


def audit_event(path: Optional[str], record: Dict[str, object]) -> None:
    """Appends one JSON line to the audit file: one write with O_APPEND, then fsync, so that
    processes sharing the file never interleave and a crash loses nothing written."""
    if not path:
        return
    line = json.dumps({"time": _now_utc(), "user": getpass.getuser(), "host": socket.gethostname(),
                       "pid": os.getpid(), "program": os.path.basename(sys.argv[0] or "python"),
                       **record}, ensure_ascii=False) + "\n"
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line.encode("utf-8"))
        os.fsync(fd)
    finally:
        os.close(fd)


class LabChannel:
    """A named channel: the file's limits, rate and settle tolerance around a :class:`Channel`."""

    def __init__(self, lab: "Lab", spec: ChannelSpec) -> None:
        self.lab = lab
        self.spec = spec

    def __repr__(self) -> str:
        return f"<LabChannel {self.spec.name}: channel {self.spec.number} of {self.spec.device}>"

    @property
    def name(self) -> str:
        """The channel's name in the lab file."""
        return self.spec.name

    @property
    def channel(self) -> Channel:
        """The device's channel (its device opened when first used)."""
        return self.lab.device(self.spec.device).channel(self.spec.number)

    def check(self, volts: float) -> None:
        """Refuses a voltage outside the file's limits with ``LimitError``, naming the limit."""
        if isinstance(volts, bool) or not isinstance(volts, (int, float)):
            raise TypeError(f"a voltage is a number, not {volts!r}")
        spec = self.spec
        for limit, value, outside in (("min_v", spec.min_v, lambda v, lim: v < lim),
                                      ("max_v", spec.max_v, lambda v, lim: v > lim)):
            if value is not None and outside(volts, value):
                raise LimitError(f"{spec.name}: {volts:g} V is outside {limit} = {value:g} V "
                                 f"({self.lab.config.path}: {spec.key}.{limit})")

    def ramp_to(self, volts: float, rate_v_per_s: Optional[float] = None,
                on_progress: Optional[Callable[[Dict[str, float]], None]] = None) -> float:
        """Ramps the set voltage to ``volts`` at ``rate_v_per_s`` (the file's rate when none is
        given; without either it is set at once); the confirmed value."""
        return self.lab.ramp({self.name: volts}, rate_v_per_s, on_progress)[self.name]

    def switch(self, on: bool) -> bool:
        """Switches the output; the confirmed state."""
        return self.channel.switch(on)

    def settle(self, timeout_s: float = SETTLE_TIMEOUT_S) -> float:
        """Waits until the measured voltage is within the file's ``settle_v`` (0.5 V without
        one) of the set voltage; the measured voltage. ``TimeoutError`` when it is not in time."""
        tolerance = self.spec.settle_v or 0.5
        channel = self.channel
        deadline = time.monotonic() + timeout_s
        while True:
            target, measured = channel.voltage, channel.measured
            if not channel.on:
                target = 0.0  # an output that is off settles at 0 V
            if abs(measured - target) <= tolerance:
                return measured
            if time.monotonic() >= deadline:
                raise TimeoutError(f"{self.name} has not settled within {timeout_s:g} s: measured "
                                   f"{measured:+.3f} V, set {target:+.1f} V, tolerance {tolerance:g} V")
            time.sleep(0.05)

    def standing(self) -> Standing:
        """Where the channel stands now."""
        try:
            channel = self.channel
            # Rounded below the grid: no binary fraction's tail in the audit file.
            return Standing(self.name, round(channel.voltage, 6), channel.on)
        except (ZorlineError, OSError) as error:
            return Standing(self.name, None, None, str(error))


class Group:
    """A named set of channels, possibly of several devices, moved together."""

    def __init__(self, lab: "Lab", name: str, channels: Sequence[str]) -> None:
        self.lab = lab
        self.name = name
        self.channels = [lab.channel(c) for c in channels]

    def __repr__(self) -> str:
        return f"<Group {self.name}: {', '.join(c.name for c in self.channels)}>"

    def ramp_to(self, volts: float, rate_v_per_s: Optional[float] = None,
                on_progress: Optional[Callable[[Dict[str, float]], None]] = None) -> Dict[str, float]:
        """Ramps every channel to ``volts`` together, each at most at its rate; the confirmed values."""
        return self.lab.ramp({c.name: volts for c in self.channels}, rate_v_per_s, on_progress)

    def switch(self, on: bool) -> Dict[str, bool]:
        """Switches every output, in the group's order; the confirmed states."""
        return {c.name: c.switch(on) for c in self.channels}

    def all_off(self) -> Dict[str, bool]:
        """Switches every output off; one that fails does not keep the others on. Raises the
        first failure after all were tried."""
        states: Dict[str, bool] = {}
        failure: Optional[BaseException] = None
        for channel in self.channels:
            try:
                states[channel.name] = channel.switch(False)
            except ZorlineError as error:
                failure = failure or error
        if failure is not None:
            raise failure
        return states


class LabSequence:
    """A sequence of the lab file: :meth:`run` powers up, :attr:`down` is the power-down."""

    def __init__(self, lab: "Lab", spec: SequenceSpec, steps: Sequence[Step], direction: str) -> None:
        self.lab = lab
        self.spec = spec
        self.steps = list(steps)
        self.direction = direction

    def __repr__(self) -> str:
        return f"<LabSequence {self.spec.name} {self.direction}: {len(self.steps)} steps>"

    @property
    def down(self) -> "LabSequence":
        """The power-down steps of the same sequence."""
        return LabSequence(self.lab, self.spec, self.spec.down, "down")

    @property
    def channels(self) -> List[str]:
        """The channels that the steps touch, in their first step's order."""
        names: List[str] = []
        for step in self.steps:
            if step.action in ("ramp", "switch", "settle"):
                names += [n for n in lab_file.members(step.target, self.lab.config) if n not in names]
        return names

    def run(self, on_progress: Optional[ProgressCallback] = None) -> List[Standing]:
        """Carries out the steps in order; where each channel stands at the end. A stop halfway
        raises :class:`SequenceStopped` (from KeyboardInterrupt too) once every ramp has
        stopped."""
        name = f"{self.spec.name} {self.direction}"
        total = len(self.steps)
        self.lab.audit({"sequence": self.spec.name, "asked": f"{self.direction} start"})
        for index, step in enumerate(self.steps, 1):
            def progress(values: Dict[str, float], index: int = index, step: Step = step) -> None:
                if on_progress is not None:
                    on_progress(Progress(index, total, str(step), values))
            progress({})
            try:
                self._do(step, progress)
            except (ZorlineError, OSError, TimeoutError, KeyboardInterrupt, SystemExit) as error:
                reason = "interrupted" if isinstance(error, KeyboardInterrupt) else (
                    f"ended by signal" if isinstance(error, SystemExit) else str(error))
                standing = [self.lab.channel(c).standing() for c in self.channels]
                self.lab.audit({"sequence": self.spec.name, "asked": f"{self.direction} step {index}: {step}",
                                "error": reason, "standing": [s._asdict() for s in standing]})
                raise SequenceStopped(name, index, total, f"{step}: {reason}", standing) from error
        standing = [self.lab.channel(c).standing() for c in self.channels]
        self.lab.audit({"sequence": self.spec.name, "asked": f"{self.direction} end",
                        "standing": [s._asdict() for s in standing]})
        return standing

    def _do(self, step: Step, progress: Callable[[Dict[str, float]], None]) -> None:
        lab = self.lab
        if step.action == "wait":
            _sleep(step.seconds or 0.0)
        elif step.action == "interlock":
            devices = [step.target] if step.target else sorted(
                {lab.config.channels[c].device for c in self.channels})
            for device in devices:
                if not lab.device(device).interlock_closed:
                    raise ArgumentError(f"the interlock of {device} is open")
        else:
            names = lab_file.members(step.target, lab.config)
            if step.action == "ramp":
                lab.ramp({n: step.volts for n in names}, step.rate_v_per_s, progress)
            elif step.action == "switch":
                for n in names:
                    lab.channel(n).switch(bool(step.on))
            else:
                for n in names:
                    lab.channel(n).settle()


class Lab:
    """The lab of a lab file (see :meth:`load`): devices, channels, groups and sequences by name."""

    def __init__(self, config: LabConfig) -> None:
        self.config = config
        self._devices: Dict[str, Device] = {}

    @classmethod
    def load(cls, path: Optional[Union[str, os.PathLike]] = None) -> "Lab":
        """The lab of the file ``path``, or of the first of $ZORLINE_CONFIG,
        ~/.config/zorline/lab.toml and /etc/zorline/lab.toml; :class:`LabFileError` names what
        is wrong in it."""
        return cls(lab_file.load(path))

    def __enter__(self) -> "Lab":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Closes every device that was opened."""
        for device in self._devices.values():
            device.close()
        self._devices.clear()

    @property
    def audit_path(self) -> Optional[str]:
        """The audit file: the lab file's ``audit`` (relative to the file), else $ZORLINE_AUDIT."""
        if self.config.audit:
            return os.path.join(os.path.dirname(os.path.abspath(self.config.path)),
                                os.path.expanduser(self.config.audit))
        return os.environ.get("ZORLINE_AUDIT") or None

    def audit(self, record: Dict[str, object]) -> None:
        """Appends a record of the lab (a sequence's start, stop or end) to the audit file."""
        audit_event(self.audit_path, {"lab": str(self.config.path), **record})

    def _known(self, name: str, known: Iterable[str], kind: str) -> None:
        if name not in known:
            import difflib  # pylint: disable=import-outside-toplevel
            near = difflib.get_close_matches(name, list(known), n=1)
            raise ArgumentError(f"no {kind} named {name} in {self.config.path}"
                                + (f" (did you mean {near[0]}?)" if near else ""))

    def device(self, name: str) -> Device:
        """The device ``name``, opened when first asked for, with the file's limits and audit
        file applied; a limit outside the device's range or a channel number it lacks is refused
        (:class:`LabFileError`) and the device closed again."""
        self._known(name, self.config.devices, "device")
        if name not in self._devices:
            spec = self.config.devices[name]
            kwargs = {}
            if self.audit_path and "audit" in inspect.signature(Device).parameters:
                kwargs["audit"] = self.audit_path
            device = Device(spec.port, **kwargs)
            try:
                self._apply(device, spec.channels)
            except BaseException:
                device.close()
                raise
            self._devices[name] = device
        return self._devices[name]

    def _apply(self, device: Device, channels: Sequence[str]) -> None:
        caps = device.capabilities
        for name in channels:
            spec = self.config.channels[name]
            if spec.number > caps.channels:
                raise LabFileError(self.config.path, f"{spec.key}.number", f"{device.port} has channels "
                                   f"1..{caps.channels}, not {spec.number}")
            for limit in ("min_v", "max_v"):
                value = getattr(spec, limit)
                if value is not None and not caps.voltage_min_v <= value <= caps.voltage_max_v:
                    raise LabFileError(self.config.path, f"{spec.key}.{limit}", f"{value:g} V is outside "
                                       f"the range of {device.port}, {caps.voltage_min_v:+g}..{caps.voltage_max_v:+g} V")
            if Limits is not None:
                device.channel(spec.number).limits = _limits(spec, self.config.path)

    def channel(self, name: str) -> LabChannel:
        """The channel ``name`` (names are unique across the lab)."""
        self._known(name, self.config.channels, "channel")
        return LabChannel(self, self.config.channels[name])

    def group(self, name: str) -> Group:
        """The group ``name``."""
        self._known(name, self.config.groups, "group")
        return Group(self, name, self.config.groups[name])

    def target(self, name: str) -> Union[LabChannel, Group]:
        """A channel or a group by its name, as the command line takes them."""
        if name in self.config.groups:
            return self.group(name)
        self._known(name, list(self.config.channels) + list(self.config.groups), "channel or group")
        return self.channel(name)

    def sequence(self, name: str) -> LabSequence:
        """The sequence ``name``: ``run()`` powers up, ``.down.run()`` powers down."""
        self._known(name, self.config.sequences, "sequence")
        spec = self.config.sequences[name]
        return LabSequence(self, spec, spec.up, "up")

    def ramp(self, targets: Dict[str, float], rate_v_per_s: Optional[float] = None,
             on_progress: Optional[Callable[[Dict[str, float]], None]] = None) -> Dict[str, float]:
        """Moves the channels named in ``targets`` to their voltages together, each at most at
        ``rate_v_per_s`` and its own rate limit; a channel without either is set at once. Every
        target is checked against the limits before anything is sent. Ctrl+C or a failure stops
        every channel at its last confirmed value. The confirmed values."""
        channels = {name: self.channel(name) for name in targets}
        for name, volts in targets.items():
            channels[name].check(volts)
        return _ramp_together(channels, targets, rate_v_per_s, on_progress)


def _limits(spec: ChannelSpec, path: object) -> object:
    """The envelope's Limits of a channel of the file, with the file as their source."""
    values = dict(min_v=spec.min_v, max_v=spec.max_v, max_rate_v_per_s=spec.max_rate_v_per_s)
    if "source" in inspect.signature(Limits).parameters:
        values["source"] = f"{path}: {spec.key}"
    return Limits(**values)


def _rate(channel: LabChannel, rate_v_per_s: Optional[float]) -> Optional[float]:
    rates = [r for r in (rate_v_per_s, channel.spec.max_rate_v_per_s) if r]
    return min(rates) if rates else None


def _ramp_together(channels: Dict[str, LabChannel], targets: Dict[str, float],
                   rate_v_per_s: Optional[float],
                   on_progress: Optional[Callable[[Dict[str, float]], None]]) -> Dict[str, float]:
    """Steps every channel from its set value toward its target on one schedule, each at its
    rate, sending a value only when it has moved by a grid step; every value sent is confirmed
    before the next. An exception (Ctrl+C too) leaves each channel at its last confirmed value."""
    hardware = {name: c.channel for name, c in channels.items()}
    start = {name: ch.voltage for name, ch in hardware.items()}
    rates = {name: _rate(channels[name], rate_v_per_s) for name in channels}
    values = dict(start)
    began = time.monotonic()
    while True:
        elapsed = time.monotonic() - began
        for name, channel in hardware.items():
            target = float(targets[name])
            rate = rates[name]
            travel = abs(target - start[name])
            moved = travel if rate is None else min(travel, rate * elapsed)
            grid = channel.device.capabilities.precision_v or 0.1
            # The scheduled value on the device's grid, never ahead of the schedule.
            wanted = start[name] + (moved if target >= start[name] else -moved)
            if moved < travel:
                wanted = start[name] + (int(moved / grid + 1e-9) * grid) * (1 if target >= start[name] else -1)
            if abs(wanted - values[name]) >= grid / 2:
                values[name] = channel.set_voltage(round(wanted, 6))
        if on_progress is not None:
            on_progress(dict(values))
        if all(abs(values[n] - float(targets[n])) < 0.05 or rates[n] is None for n in hardware):
            return values
        _sleep(_RAMP_TICK_S)


def _sleep(seconds: float) -> None:
    """A wait that Ctrl+C ends at once (time.sleep does)."""
    if seconds > 0:
        time.sleep(seconds)
