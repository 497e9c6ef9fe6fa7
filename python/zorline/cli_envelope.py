"""The commands of ``zorline`` that move high voltage with care: ``ramp``, ``off``, ``audit``,
the ``--max-step`` check of ``set``, ``--version``, and the signal handling of every command that
sets voltages.

A command that sets voltages takes SIGINT, SIGTERM and SIGHUP itself. The first signal stops what
is under way at its last confirmed value (a ramp) or, where the work is itself the clean-up
(``off``, a single ``set``), lets it finish. While the clean-up runs, further signals are noted
with a line saying that the outputs are being switched off, and the clean-up completes.
"""
from __future__ import annotations

import argparse
import math
import os
import signal
import sys
from types import FrameType
from typing import Callable, Dict, List, NoReturn, Optional, TextIO

from . import __version__, audit
from .cli_args import decimal, device_command, integer
from .device import Channel, ChannelState, Device, port_from_text
from .errors import AllOffError, LibraryNotFoundError, LimitError, ZorlineError

#: The commands of this module.
COMMANDS = ("ramp", "off", "audit")
#: Exit status when some channel could not be brought to its stated state: high voltage may be on.
EXIT_UNSAFE = 3
_SIGNALS = tuple(getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, name))


class Interrupted(KeyboardInterrupt):
    """The first SIGINT, SIGTERM or SIGHUP of a command that sets voltages."""

    def __init__(self, signum: int) -> None:
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


class SignalGuard:
    """Takes SIGINT, SIGTERM and SIGHUP for a command that sets voltages. While ``deferring`` is
    false the first signal raises :class:`Interrupted`; every other signal (and the first, once
    deferring) is noted: ``noted`` is set and one line says what is being finished (``finishing``:
    by default that the outputs are being switched off). SIGQUIT (Ctrl+\\) ends at once after a line naming what may still be on (``unsafe``)."""

    def __init__(self, unsafe: str, deferring: bool = False, out: TextIO = sys.stderr,
                 finishing: str = "the outputs are being switched off") -> None:
        self.unsafe = unsafe
        self.finishing = finishing
        self.deferring = deferring
        self.first: Optional[int] = None
        self.noted = False
        self._out = out
        self._previous: Dict[int, object] = {}

    def __enter__(self) -> "SignalGuard":
        for signum in _SIGNALS:
            self._previous[signum] = signal.signal(signum, self._on_signal)
        if hasattr(signal, "SIGQUIT"):
            self._previous[signal.SIGQUIT] = signal.signal(signal.SIGQUIT, self._on_quit)
        return self

    def __exit__(self, *exc: object) -> None:
        for signum, handler in self._previous.items():
            signal.signal(signum, handler)  # type: ignore[arg-type]

    def _on_signal(self, signum: int, _frame: Optional[FrameType]) -> None:
        if self.first is None:
            self.first = signum
            if not self.deferring:
                raise Interrupted(signum)
        elif self.noted:
            return
        self.deferring = True
        self.noted = True
        print(f"zorline: {signal.Signals(signum).name} noted: finishing, {self.finishing}", file=self._out,
              flush=True)

    def _on_quit(self, signum: int, _frame: Optional[FrameType]) -> None:
        # Ctrl+\ ends at once, as it should; but not without saying what it may leave behind.
        print(f"zorline: SIGQUIT: ending at once: high voltage may still be on: {self.unsafe}",
              file=self._out, flush=True)
        os._exit(128 + signum)

    @property
    def status(self) -> int:
        """The exit status of an interrupted command: 128 and the first signal's number."""
        return 128 + (self.first or signal.SIGINT)


def version_text() -> str:
    """The package's version and, when it loads, the library's."""
    try:
        from . import library_version  # pylint: disable=import-outside-toplevel
        library = f", library {library_version()}"
    except (LibraryNotFoundError, OSError, AttributeError):
        library = ", library not found"
    return f"zorline {__version__}{library}"


def _volts(text: str) -> float:
    value = decimal(text)
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"not a finite number of volts: {text!r}")
    return value


def _positive(text: str) -> float:
    value = _volts(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"must be above 0: {text!r}")
    return value


def _since(text: str) -> object:
    try:
        return audit.parse_time(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def add_commands(commands: "argparse._SubParsersAction") -> None:
    """Adds ramp, off and audit to the command line's subcommands."""
    p = device_command(
        commands, "ramp", help="ramp an output voltage at a rate",
        description="Moves the set voltage of CHANNEL to VOLTS in steps of 0.1 V at no more than "
        "--rate V/s, with a progress line on a terminal. Ctrl+C (or SIGTERM, SIGHUP) stops the "
        "ramp at the last confirmed value and says where the channel is; a further signal while "
        "that is done switches the output off. Exit status: 0 reached (and settled), 1 error, "
        "2 wrong command line, 3 the channel's state is unknown, 128+N stopped by signal N.",
        allow_abbrev=False)
    p.add_argument("channel", metavar="CHANNEL", type=integer, help="from 1")
    p.add_argument("volts", metavar="VOLTS", type=_volts, help="the target, in V")
    p.add_argument("--rate", type=_positive, required=True, metavar="V_PER_S", help="in V/s")
    p.add_argument("--settle", type=_positive, metavar="VOLTS",
                   help="then wait until the measured voltage is within this distance of the target")
    p.add_argument("--timeout", type=_positive, metavar="SECONDS",
                   help="how long to wait for --settle (default 10 s)")
    p = device_command(
        commands, "off", help="switch every output off",
        description="Switches every output off, each confirmed, and with --zero then sets every "
        "set voltage to 0 V. Signals while it works are noted and it completes. Exit status: 0 "
        "done, 1 error, 3 some channel could not be switched off (high voltage may still be on).")
    p.add_argument("--zero", action="store_true", help="also set every set voltage to 0 V")
    p = commands.add_parser(
        "audit", help="show an audit trail as a table",
        description="Shows the audit trail written by Device(port, audit=FILE) or $ZORLINE_AUDIT: "
        "one row per write, the oldest first.")
    p.add_argument("file", metavar="FILE")
    p.add_argument("--since", type=_since, metavar="TIME", help="from this time on (ISO 8601, UTC "
                   "unless a zone is given: 2026-12-13 or 2026-12-13T05:10)")
    p.add_argument("--channel", type=integer, metavar="N", help="only channel N")


def add_max_step(set_parser: argparse.ArgumentParser) -> None:
    """Adds ``--max-step`` to ``zorline set``."""
    set_parser.add_argument("--max-step", type=_positive, metavar="VOLTS",
                            help="refuse a jump of more than VOLTS from the present set voltage")


def check_step(dev: Device, channel: int, volts: float, max_step: Optional[float]) -> None:
    """Refuses a jump above ``max_step`` V from the channel's present set voltage."""
    if max_step is None or not 1 <= channel <= dev.capabilities.channels:
        return
    present = dev.channel(channel).voltage
    if abs(volts - present) > max_step:
        raise LimitError(f"Ch{channel}: a jump from {present:+.1f} V to {volts:+.1f} V is above "
                         f"--max-step {max_step:g} V; nothing was sent (zorline ramp moves it at a rate)",
                         port=dev.port, channel=channel, limit="max_step", limit_value=max_step,
                         value=volts, source="--max-step")


def guarded_write(channel: int, write: Callable[[], List[str]]) -> List[str]:
    """Runs the writes of ``zorline set`` or ``switch`` (channel 0: all) with signals noted, so
    that they complete and are confirmed; an interruption then ends with its status after the
    lines."""
    with SignalGuard(f"Ch{channel}" if channel else "every channel", deferring=True,
                     finishing="the writes under way complete") as guard:
        lines = write()
    if guard.first is not None:
        _leave(lines, guard.status)
    return lines


def _leave(lines: List[str], status: int) -> NoReturn:
    print("\n".join(lines), flush=True)
    raise SystemExit(status)


def run(args: argparse.Namespace) -> List[str]:
    """Carries out ramp, off or audit; the output lines."""
    if args.command == "audit":
        return audit.table(args.file, args.since, args.channel)
    if args.command == "off":
        return _off(args)
    return _ramp(args)


def _state_text(states: Dict[int, ChannelState], zero: bool) -> List[str]:
    def on(state: ChannelState) -> str:
        return "unknown" if state.on is None else "on" if state.on else "off"
    lines = ["Output state:\t" + "\t".join(f"Ch{n}: {on(s)}" for n, s in states.items())]
    if zero:
        lines.append("Output voltage:\t" + "\t".join(
            f"Ch{n}: " + ("unknown" if s.voltage is None else f"{s.voltage:.1f}V") for n, s in states.items()))
    return lines


def _off(args: argparse.Namespace) -> List[str]:
    with SignalGuard("every channel", deferring=True) as guard:
        with Device(port_from_text(args.port)) as dev:
            try:
                lines = _state_text(dev.all_off(args.zero), args.zero)
                if guard.first is not None:
                    _leave(lines, guard.status)
                return lines
            except AllOffError as error:
                lines = _state_text(error.states, args.zero)
                unsafe = [f"Ch{n}" for n, s in error.states.items() if s.on is not False]
                print("\n".join(lines), flush=True)
                for n, s in error.states.items():
                    if s.error is not None:
                        print(f"zorline: Ch{n}: {s.error}", file=sys.stderr)
                if unsafe:
                    print(f"zorline: high voltage may still be on: {', '.join(unsafe)}", file=sys.stderr)
                    raise SystemExit(EXIT_UNSAFE) from None
                raise SystemExit(1) from None


class ProgressLine:
    """The live progress line of a ramp on a terminal, rewritten in place."""

    def __init__(self, channel: int, start: Optional[float], target: float, rate: float,
                 out: TextIO) -> None:
        self.channel, self.start, self.target, self.rate, self.out = channel, start, target, rate, out
        self.shown = False

    def __call__(self, values: Dict[int, float]) -> None:
        value = values.get(self.channel)
        if value is None:
            return
        if self.start is None:
            self.start = value
        span = abs(self.target - self.start)
        done = 100.0 if span == 0 else 100.0 * abs(value - self.start) / span
        self.out.write(f"\rCh{self.channel}: {value:+8.1f} V -> {self.target:+.1f} V at "
                       f"{self.rate:g} V/s {done:5.1f} %\x1b[K")
        self.out.flush()
        self.shown = True

    def end(self) -> None:
        """Ends the line, if one was written."""
        if self.shown:
            self.out.write("\n")
            self.out.flush()
            self.shown = False


def _ramp(args: argparse.Namespace) -> List[str]:
    with SignalGuard(f"Ch{args.channel}") as guard:
        try:
            with Device(port_from_text(args.port)) as dev:
                channel = dev.channel(args.channel) if _channel_exists(dev, args.channel) else None
                if channel is None:
                    raise LimitError(f"Wrong channel specified: {args.channel}, allowed range: "
                                     f"1..{dev.capabilities.channels}", port=dev.port)
                progress = ProgressLine(args.channel, None, args.volts, args.rate, sys.stdout) \
                    if sys.stdout.isatty() else None
                try:
                    confirmed = channel.ramp_to(args.volts, args.rate, settle_v=args.settle,
                                                timeout_s=args.timeout, on_progress=progress)
                except Interrupted:
                    guard.deferring = True
                    if progress:
                        progress.end()
                    _leave(_stopped(channel, guard), guard.status)
                except ZorlineError as error:
                    if progress:
                        progress.end()
                    held = getattr(error, "values", {})
                    if held:
                        print(f"zorline: the ramp stopped: Ch{args.channel} holds {held[args.channel]:+.1f} V "
                              "(last confirmed)", file=sys.stderr)
                    raise
                guard.deferring = True  # reached: a signal from now on ends after the result
                if progress:
                    progress.end()
                lines = [f"Output voltage:\tCh{args.channel}: {confirmed:.1f}V"]
                if guard.first is not None:
                    _leave(lines, guard.status)
                return lines
        except Interrupted:
            # Before the ramp began (while the port opened): nothing was sent.
            print("zorline: interrupted before anything was sent", file=sys.stderr)
            raise SystemExit(guard.status) from None


def _channel_exists(dev: Device, number: int) -> bool:
    return 1 <= number <= dev.capabilities.channels


def _stopped(channel: Channel, guard: SignalGuard) -> List[str]:
    """The clean-up after an interruption of a ramp: where the channel is, read back from the
    device; with a further signal the output is switched off first."""
    name = signal.Signals(guard.first or signal.SIGINT).name
    lines = [f"zorline: {name}: the ramp stopped"]
    try:
        voltage, on = channel.voltage, channel.on
        while guard.noted and on:
            on = channel.switch(False)
    except ZorlineError as error:
        print("\n".join(lines), flush=True)
        print(f"zorline: Ch{channel.number}: {error}; its state is unknown: high voltage may still be on",
              file=sys.stderr)
        raise SystemExit(EXIT_UNSAFE) from None
    lines.append(f"Ch{channel.number}: holds {voltage:+.1f} V, output {'on' if on else 'off'}")
    return lines
