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

import os
import time
from typing import Callable, Dict, Iterable, List, NamedTuple, Optional, Sequence, Union

from . import lab_file
from .audit import open_trail
from .device import Channel, Device
from .errors import ArgumentError, SettleTimeoutError, ZorlineError
from .lab_file import SETTLE_TIMEOUT_S, ChannelSpec, LabConfig, LabFileError, SequenceSpec, Step
from .limits import Limits
from .ramp import Ramp

#: How often a ramp's progress is shown, s.
_PROGRESS_S = 0.05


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

    def check(self, volts: float) -> float:
        """``volts`` once it passes the device's range and the file's limits; otherwise the
        refusal (``TypeError``, ``ArgumentError``, ``LimitError`` naming the limit and the file)."""
        return self.channel.check_voltage(volts)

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
        one) of the set voltage; the measured voltage. :class:`SettleTimeoutError` when it is not
        in time."""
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
                raise SettleTimeoutError(f"{self.name} has not settled within {timeout_s:g} s: measured "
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
        self.lab.audit(f"sequence {name} start", None)
        for index, step in enumerate(self.steps, 1):
            def progress(values: Dict[str, float], index: int = index, step: Step = step) -> None:
                if on_progress is not None:
                    on_progress(Progress(index, total, str(step), values))
            progress({})
            try:
                self._do(step, progress)
            except (ZorlineError, OSError, TimeoutError, KeyboardInterrupt, SystemExit) as error:
                reason = "interrupted" if isinstance(error, KeyboardInterrupt) else (
                    "ended by signal" if isinstance(error, SystemExit) else str(error))
                standing = [self.lab.channel(c).standing() for c in self.channels]
                self.lab.audit(f"sequence {name} stop", f"step {index}: {step}", standing,
                               error if reason == str(error) else ZorlineError(reason))
                raise SequenceStopped(name, index, total, f"{step}: {reason}", standing) from error
        standing = [self.lab.channel(c).standing() for c in self.channels]
        self.lab.audit(f"sequence {name} end", None, standing)
        return standing

    def _do(self, step: Step, progress: Callable[[Dict[str, float]], None]) -> None:
        lab = self.lab
        if step.action == "wait":
            time.sleep(step.seconds or 0.0)  # Ctrl+C ends it at once
        elif step.action == "interlock":
            devices = [step.target] if step.target else sorted(
                {lab.config.channels[c].device for c in self.channels})
            for device in devices:
                if not lab.device(device).interlock_closed:
                    raise ZorlineError(f"the interlock of {device} is open")
        else:
            names = lab_file.members(step.target, lab.config)
            if step.action == "ramp":
                lab.ramp({n: step.volts for n in names}, step.rate_v_per_s, progress)
            elif step.action == "switch":
                for n in names:
                    if lab.channel(n).switch(bool(step.on)) != step.on:
                        raise ZorlineError(f"{n}: the device kept the output {'off' if step.on else 'on'} "
                                           "(is the interlock open?)")
            else:
                for n in names:
                    lab.channel(n).settle(step.seconds or SETTLE_TIMEOUT_S)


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
            return self.path_of(self.config.audit)
        return os.environ.get("ZORLINE_AUDIT") or None

    def path_of(self, name: str) -> str:
        """A path that the lab file gives: ``~`` expanded, a relative one taken from the file's folder."""
        return os.path.join(os.path.dirname(os.path.abspath(self.config.path)), os.path.expanduser(name))

    def audit(self, action: str, asked: object, standing: Sequence[Standing] = (),
              error: Optional[BaseException] = None) -> None:
        """Appends a record of the lab (a sequence's start, stop or end, where its channels
        stand) to the audit file, beside the devices' own records."""
        trail = open_trail(self.audit_path)
        if trail is None:
            return
        try:
            trail.record(port=str(self.config.path), product=None, action=action, asked=asked,
                         confirmed={s.channel: {"set_v": s.set_v, "on": s.on, "error": s.error or None}
                                    for s in standing} or None, error=error)
        finally:
            trail.close()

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
            device = Device(spec.port, audit=self.audit_path)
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
                                       f"the range of {device.port}, "
                                       f"{caps.voltage_min_v:+g}..{caps.voltage_max_v:+g} V")
            device.channel(spec.number).limits = Limits(
                spec.min_v, spec.max_v, spec.max_rate_v_per_s, source=f"{self.config.path}: {spec.key}")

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
        """Moves the channels named in ``targets`` to their voltages together, each at its own
        rate limit (``rate_v_per_s`` lowers it; a channel without either is set at once). Every
        target is checked against the range and the limits before anything is sent. Ctrl+C, a
        signal or a failure stops every channel at its last confirmed value. The confirmed values."""
        channels = {name: self.channel(name) for name in targets}
        checked = {name: channels[name].check(volts) for name, volts in targets.items()}
        values: Dict[str, float] = {}
        ramps: Dict[str, Ramp] = {}
        try:
            for name, volts in checked.items():
                channel = channels[name].channel
                rate = _rate(channel.limits.max_rate_v_per_s, rate_v_per_s)
                if rate is None:
                    values[name] = channel.set_voltage(volts)
                else:
                    ramps[name] = channel.ramp_to(volts, rate, wait=False)
            while not all(r.done for r in ramps.values()):
                if on_progress is not None:
                    moving = {n: r.values.get(channels[n].spec.number) for n, r in ramps.items()}
                    known = {**values, **{n: v for n, v in moving.items() if v is not None}}
                    if known:
                        on_progress(known)
                time.sleep(_PROGRESS_S)
            for name, ramp in ramps.items():
                values[name] = ramp.wait()[channels[name].spec.number]
        except BaseException:
            for ramp in ramps.values():
                ramp.cancel()
            raise
        if on_progress is not None:
            on_progress(dict(values))
        return values


def _rate(limit: Optional[float], asked: Optional[float]) -> Optional[float]:
    """The rate of a ramp: the one asked for, at most the limit; the limit when none is asked."""
    rates = [r for r in (limit, asked) if r]
    return min(rates) if rates else None
