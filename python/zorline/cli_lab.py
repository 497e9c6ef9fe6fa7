"""The commands of ``zorline`` that name a lab's devices and channels from the lab file:
status, set NAME VOLTS, switch NAME on|off, up and down SEQUENCE, off --all, log --all,
snapshot and restore. The port-and-number forms of set, switch, off and log stay in cli.py;
:func:`handles` tells the two apart."""
from __future__ import annotations

import argparse
import csv
import datetime
import json
import math
import os
import shutil
import signal
import sys
import time
from typing import Any, Dict, List, Optional, Sequence, TextIO, Tuple

from .cli_data import duration, interval
from .errors import AllOffError, LibraryNotFoundError, ZorlineError
from .lab import Lab, LabChannel, Progress, SequenceStopped

#: Commands that exist only by name.
_LAB_ONLY = ("status", "up", "down", "snapshot", "restore")
#: Exit status after Ctrl+C or SIGTERM, as a shell reports a process ended by SIGINT.
EXIT_INTERRUPTED = 130
#: The snapshot file's format.
SNAPSHOT_FORMAT = "zorline snapshot 1"


class Refused(Exception):
    """A command that must not go on (a foreign snapshot, a malformed snapshot file)."""


def _positionals(args: Sequence[str]) -> List[str]:
    """The words that are not options (a negative number is a word)."""
    words = []
    skip = False
    for word in args:
        if skip:
            skip = False
        elif word in ("--config", "-o", "--output", "-i", "--interval", "-d", "--duration", "--rate",
                      "--max-step", "--settle", "--timeout", "--since", "--channel"):
            skip = True
        elif not word.startswith("-") or _is_number(word):
            words.append(word)
    return words


def _is_number(word: str) -> bool:
    try:
        float(word)
        return True
    except ValueError:
        return False


def handles(argv: Sequence[str]) -> bool:
    """Whether a command line is one of the lab's: a command that exists only by name, or set,
    switch, off and log in their by-name forms (set NAME VOLTS, switch NAME on|off, --all)."""
    words = _positionals(argv)
    if not words:
        return False
    command, rest = words[0], words[1:]
    if command in _LAB_ONLY:
        return True
    if command in ("set", "switch"):
        return len(rest) == 2
    return command in ("off", "log") and "--all" in argv


def parser() -> argparse.ArgumentParser:
    """The parser of the lab's commands."""
    config_help = "the lab file (default: $ZORLINE_CONFIG, ~/.config/zorline/lab.toml, /etc/zorline/lab.toml)"
    # --config before or after the command; after it, it is only set when given.
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--config", metavar="FILE", default=argparse.SUPPRESS, help=config_help)
    top = argparse.ArgumentParser(prog="zorline", description="A lab's devices and channels by the "
                                  "names of its lab file (zorline-lab(5)).")
    top.add_argument("--config", metavar="FILE", help=config_help)
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")
    commands.add_parser("status", parents=[common], help="every device and channel of the lab in one table")
    p = commands.add_parser("set", parents=[common], help="ramp a channel or group to a voltage at its rate")
    p.add_argument("name", metavar="NAME")
    p.add_argument("voltage", metavar="VOLTS", type=float)
    p.add_argument("--rate", type=float, metavar="V/S", help="at most this rate (the file's when lower)")
    p = commands.add_parser("switch", parents=[common], help="switch a channel's or group's outputs")
    p.add_argument("name", metavar="NAME")
    p.add_argument("state", metavar="on|off", choices=["on", "off"])
    for name, what in (("up", "run a sequence's power-up"), ("down", "run a sequence's power-down")):
        p = commands.add_parser(name, parents=[common], help=what)
        p.add_argument("sequence", metavar="SEQUENCE")
    p = commands.add_parser("off", parents=[common], help="switch every output of every device off")
    p.add_argument("--all", action="store_true", required=True, help="every device of the lab")
    p = commands.add_parser("log", parents=[common], help="log every device, one CSV file each")
    p.add_argument("--all", action="store_true", required=True, help="every device of the lab")
    p.add_argument("-o", "--output", metavar="DIR", help="the folder of the CSV files (the file's "
                   "logger.directory by default)")
    p.add_argument("-i", "--interval", type=interval, default=None, metavar="SECONDS")
    p.add_argument("-d", "--duration", type=duration, default=None, metavar="SECONDS")
    p = commands.add_parser("snapshot", parents=[common], help="write every channel's set voltage and output")
    p.add_argument("-o", "--output", metavar="FILE", required=True)
    p = commands.add_parser("restore", parents=[common], help="bring the devices back to a snapshot")
    p.add_argument("file", metavar="FILE")
    p.add_argument("--yes", action="store_true", help="apply without asking")
    p.add_argument("--force", action="store_true", help="restore onto a device of another product number")
    return top


def main(argv: Sequence[str]) -> int:
    """Runs a lab command: 0 on success, 1 on a failure (one line on stderr), 2 for a malformed
    command line, 130 after Ctrl+C or SIGTERM."""
    args = parser().parse_args(argv)
    previous = signal.signal(signal.SIGTERM, _terminated)
    try:
        with Lab.load(args.config) as lab:
            return _COMMANDS[args.command](lab, args, sys.stdout)
    except SequenceStopped as stop:
        _print_stop(stop)
        return EXIT_INTERRUPTED if stop.reason.endswith(("interrupted", "ended by signal")) else 1
    except KeyboardInterrupt:
        print("zorline: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except (ZorlineError, LibraryNotFoundError, OSError, TimeoutError, TypeError, Refused) as error:
        print(f"zorline: {error}", file=sys.stderr)
        return 1
    finally:
        signal.signal(signal.SIGTERM, previous)


def _terminated(*_: object) -> None:
    raise SystemExit(EXIT_INTERRUPTED)


def _print_stop(stop: SequenceStopped) -> None:
    print(f"zorline: {stop}", file=sys.stderr)
    print("Where each channel stands:", flush=True)
    for standing in stop.standing:
        print(f"  {standing}", flush=True)


# status

def status(lab: Lab, args: argparse.Namespace, out: TextIO) -> int:
    """Every device and channel in one table; a device that cannot be reached says why."""
    rows = [("DEVICE", "CHANNEL", "NO", "SET V", "MEASURED V", "OUTPUT", "LIMITS", "INTERLOCK")]
    failed = 0
    for name, spec in lab.config.devices.items():
        try:
            device = lab.device(name)
            interlock = "closed" if device.interlock_closed else "open"
            for channel_name in spec.channels:
                rows.append(_status_row(lab.channel(channel_name), interlock))
        except ZorlineError as error:
            failed += 1
            rows.append((name, "-", "-", "-", "-", "-", "-", f"unreachable: {error}"))
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]) - 1)]
    for row in rows:
        out.write("  ".join(cell.ljust(w) for cell, w in zip(row, widths)) + "  " + row[-1] + "\n")
    return 1 if failed else 0


def _status_row(channel: LabChannel, interlock: str) -> Tuple[str, ...]:
    spec = channel.spec
    hardware = channel.channel
    return (spec.device, spec.name, str(spec.number), f"{hardware.voltage:+.1f}",
            f"{hardware.measured:+.3f}", "on" if hardware.on else "off", _limits_text(spec), interlock)


def _limits_text(spec: Any) -> str:
    parts = []
    if spec.min_v is not None or spec.max_v is not None:
        low = "" if spec.min_v is None else f"{spec.min_v:g}"
        high = "" if spec.max_v is None else f"{spec.max_v:g}"
        parts.append(f"{low}..{high} V")
    if spec.max_rate_v_per_s:
        parts.append(f"{spec.max_rate_v_per_s:g} V/s")
    return ", ".join(parts) or "-"


# set, switch

def set_by_name(lab: Lab, args: argparse.Namespace, out: TextIO) -> int:
    """Ramps a channel or group at its rate, with a live line on a terminal; Ctrl+C stops it
    where it is and says so."""
    target = lab.target(args.name)
    names = [c.name for c in target.channels] if hasattr(target, "channels") else [target.name]
    live = _Live(out)
    try:
        values = lab.ramp({n: args.voltage for n in names}, args.rate,
                          lambda v: live.show(", ".join(f"{n} {v[n]:+.1f} V" for n in names if n in v)))
    except (KeyboardInterrupt, SystemExit):  # Ctrl+C or SIGTERM: every ramp has stopped
        live.end()
        return _interrupted(lab, names, out)
    live.end()
    for name in names:
        out.write(f"{name}: set {values[name]:+.1f} V\n")
    return 0


def _interrupted(lab: Lab, names: Sequence[str], out: TextIO) -> int:
    """After Ctrl+C or SIGTERM: where each channel stands, read back."""
    out.write("Interrupted; where each channel stands:\n")
    for name in names:
        out.write(f"  {lab.channel(name).standing()}\n")
    out.flush()
    return EXIT_INTERRUPTED


def switch_by_name(lab: Lab, args: argparse.Namespace, out: TextIO) -> int:
    """Switches a channel or group; the confirmed states."""
    target = lab.target(args.name)
    states = target.switch(args.state == "on")
    states = states if isinstance(states, dict) else {target.name: states}
    for name, on in states.items():
        out.write(f"{name}: {'on' if on else 'off'}\n")
    kept = [name for name, on in states.items() if on != (args.state == "on")]
    if kept:  # the device did not follow (an open interlock keeps outputs off)
        was = "on" if args.state == "off" else "off"
        print(f"zorline: {', '.join(kept)}: the device kept the output {was}",
              file=sys.stderr)
        return 1
    return 0


# up, down

class _Live:
    """A progress line rewritten in place on a terminal; elsewhere only new texts, one a line."""

    def __init__(self, out: TextIO) -> None:
        self.out = out
        self.tty = out.isatty()
        self.last = ""

    def show(self, text: str) -> None:
        if self.tty:
            width = shutil.get_terminal_size().columns - 1
            self.out.write("\r" + text[:width] + "\x1b[K")
            self.out.flush()
        self.last = text

    def line(self, text: str) -> None:
        self.end()
        self.out.write(text + "\n")
        self.out.flush()

    def end(self) -> None:
        if self.tty and self.last:
            self.out.write("\r\x1b[K")
            self.out.flush()
        self.last = ""


def _run_sequence(lab: Lab, args: argparse.Namespace, out: TextIO) -> int:
    sequence = lab.sequence(args.sequence)
    if args.command == "down":
        sequence = sequence.down
    live = _Live(out)

    def progress(p: Progress) -> None:
        head = f"[{p.step}/{p.total}] {p.text}"
        if not p.values:
            live.line(head)
        else:
            live.show("  " + ", ".join(f"{n} {v:+.1f} V" for n, v in p.values.items()))

    try:
        standing = sequence.run(on_progress=progress)
    finally:
        live.end()
    out.write(f"{sequence.spec.name} {sequence.direction}: done\n")
    for item in standing:
        out.write(f"  {item}\n")
    return 0


# off --all

def off_all(lab: Lab, args: argparse.Namespace, out: TextIO) -> int:
    """Every output of every device off; a device that cannot be reached is reported and the
    others still go off."""
    failed = 0
    for name in lab.config.devices:
        try:
            device = lab.device(name)
        except ZorlineError as error:
            failed += 1
            out.write(f"{name}: not reached: {error}\n")
            continue
        try:
            states = device.all_off()
        except AllOffError as error:  # the others went off all the same
            failed += 1
            states = error.states
        states = [f"Ch{n} failed: {s.error}" if s.error else f"Ch{n} {'on' if s.on else 'off'}"
                  for n, s in sorted(states.items())]
        out.write(f"{name}: {', '.join(states)}\n")
    return 1 if failed else 0


# log --all

def log_all(lab: Lab, args: argparse.Namespace, out: TextIO) -> int:
    """Every device into DIR/NAME.csv on one schedule, until the duration is over, Ctrl+C or
    SIGTERM."""
    from .logger import Logger  # pylint: disable=import-outside-toplevel
    folder = args.output or (lab.config.logger.directory and lab.path_of(lab.config.logger.directory))
    if not folder:
        raise Refused("log --all needs -o DIR (or logger.directory in the lab file)")
    os.makedirs(folder, exist_ok=True)
    every = args.interval or lab.config.logger.interval_s
    loggers: List[Tuple[str, Any, TextIO]] = []
    failed = 0
    try:
        for name, spec in lab.config.devices.items():
            try:
                logger = Logger(spec.port, every, None, lab.config.logger.reconnect_s)
            except ZorlineError as error:
                failed += 1
                out.write(f"{name}: not logged: {error}\n")
                continue
            stream = open(os.path.join(folder, f"{name}.csv"), "w", encoding="utf-8", newline="")
            loggers.append((name, logger, stream))
            # One schedule for every device: the loggers' own sampling, driven from here.
            logger._output, logger._csv = stream, csv.writer(stream, lineterminator="\n")
            logger._write(logger.columns)
        samples = _log_loop([logger for _, logger, _ in loggers], every, args.duration)
    finally:
        for _, logger, stream in loggers:
            if logger._device is not None:
                logger._device.close()
            stream.close()
    for name, _, stream in loggers:
        out.write(f"{name}: {samples} samples written to {stream.name}\n")
    return 1 if failed or not loggers else 0


def _log_loop(loggers: Sequence[Any], every: float, length: Optional[float]) -> int:
    started = time.monotonic()
    due = 0
    samples = 0
    try:
        while length is None or due * every < length - 1e-9:
            remaining = started + due * every - time.monotonic()
            if remaining > 0:
                time.sleep(remaining)
            for logger in loggers:
                logger._sample()
            samples += 1
            due = max(due + 1, math.ceil((time.monotonic() - started) / every - 1e-9))
    except (KeyboardInterrupt, SystemExit):
        pass
    return samples


# snapshot, restore

def snapshot(lab: Lab, args: argparse.Namespace, out: TextIO) -> int:
    """Every channel's set voltage and output, with each device's identification and the time."""
    data: Dict[str, Any] = {"format": SNAPSHOT_FORMAT, "taken": _utc_now(),
                            "lab": str(lab.config.path), "devices": {}}
    failed = []
    for name, spec in lab.config.devices.items():
        try:
            device = lab.device(name)
            data["devices"][name] = {
                "port": device.port, "product_number": device.product_number,
                "product_id": device.product_id, "firmware": device.firmware_version,
                "channels": {c: _channel_state(lab.channel(c)) for c in spec.channels}}
        except ZorlineError as error:
            failed.append(name)
            out.write(f"{name}: not in the snapshot: {error}\n")
    if not data["devices"]:
        raise Refused(f"no device of the lab was reached: {args.output} not written")
    # Written aside and then renamed: an interrupted write leaves no half snapshot.
    temporary = args.output + ".part"
    try:
        with open(temporary, "w", encoding="utf-8") as stream:
            json.dump(data, stream, indent=2)
            stream.write("\n")
        os.replace(temporary, args.output)
    except OSError as error:
        raise Refused(f"cannot write {args.output}: {error.strerror or error}") from None
    count = sum(len(d["channels"]) for d in data["devices"].values())
    out.write(f"{count} channels of {len(data['devices'])} devices written to {args.output}\n")
    return 1 if failed else 0


def _channel_state(channel: LabChannel) -> Dict[str, Any]:
    hardware = channel.channel
    return {"number": channel.spec.number, "set_v": hardware.voltage, "on": hardware.on}


def _utc_now() -> str:
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")


def _read_snapshot(path: str) -> Dict[str, Any]:
    try:
        with open(path, encoding="utf-8") as stream:
            data = json.load(stream)
    except json.JSONDecodeError as error:
        raise Refused(f"{path}: not a snapshot: {error}") from None
    except (OSError, UnicodeDecodeError) as error:
        raise Refused(f"cannot read {path}: {getattr(error, 'strerror', None) or error}") from None
    if not isinstance(data, dict) or data.get("format") != SNAPSHOT_FORMAT or not isinstance(
            data.get("devices"), dict):
        raise Refused(f"{path}: not a snapshot of zorline (no \"format\": \"{SNAPSHOT_FORMAT}\")")
    for device, entry in data["devices"].items():
        channels = entry.get("channels") if isinstance(entry, dict) else None
        if not isinstance(channels, dict) or not all(
                isinstance(c, dict) and isinstance(c.get("set_v"), (int, float))
                and isinstance(c.get("on"), bool) for c in channels.values()):
            raise Refused(f"{path}: devices.{device}: every channel needs set_v (a number) and on "
                          "(true or false)")
    return data


def restore(lab: Lab, args: argparse.Namespace, out: TextIO) -> int:
    """Shows the difference between a snapshot and the devices, asks (or takes --yes), then
    ramps the voltages and switches the outputs last; a channel whose voltage was not confirmed
    is not switched on."""
    data = _read_snapshot(args.file)
    wanted: Dict[str, Dict[str, Any]] = {}
    for name, entry in data["devices"].items():
        if name not in lab.config.devices:
            raise Refused(f"{args.file}: device {name} is not in {lab.config.path}")
        device = lab.device(name)
        if entry.get("product_number") != device.product_number and not args.force:
            raise Refused(f"{name}: the snapshot was taken from product number "
                          f"{entry.get('product_number')}, "
                          f"{device.port} is product number {device.product_number}; not restored "
                          "(--force restores it anyway)")
        for channel, state in entry["channels"].items():
            if channel not in lab.config.channels or lab.config.channels[channel].device != name:
                raise Refused(f"{args.file}: channel {channel} is not a channel of {name} in "
                              f"{lab.config.path}")
            wanted[channel] = state
    changes = _differences(lab, wanted)
    out.write(f"Snapshot of {data.get('taken', 'an unknown time')} against the devices now:\n")
    if not changes:
        out.write("  no difference: nothing to restore\n")
        return 0
    for channel, now, then in changes:
        out.write(f"  {channel}: {_state_text(now)} -> {_state_text(then)}\n")
    out.flush()
    if not args.yes:
        if not sys.stdin.isatty():
            out.write("Not applied: no terminal to confirm on (--yes applies it)\n")
            return 0
        out.write("Apply? [y/N] ")
        out.flush()
        if sys.stdin.readline().strip().lower() not in ("y", "yes"):
            out.write("Not applied\n")
            return 0
    try:
        return _apply(lab, changes, out)
    except (KeyboardInterrupt, SystemExit):  # Ctrl+C or SIGTERM: every ramp has stopped
        return _interrupted(lab, [c for c, _, _ in changes], out)


Change = Tuple[str, Dict[str, Any], Dict[str, Any]]  # a channel, what it holds, what the snapshot has


def _differences(lab: Lab, wanted: Dict[str, Dict[str, Any]]) -> List[Change]:
    changes = []
    for channel, then in wanted.items():
        hardware = lab.channel(channel).channel
        now = {"set_v": hardware.voltage, "on": hardware.on}
        if abs(now["set_v"] - then["set_v"]) >= 0.05 or now["on"] != then["on"]:
            changes.append((channel, now, then))
    return changes


def _state_text(state: Dict[str, Any]) -> str:
    return f"{state['set_v']:+.1f} V {'on' if state['on'] else 'off'}"


def _apply(lab: Lab, changes: Sequence[Change], out: TextIO) -> int:
    wanted = {c: then for c, _, then in changes}
    targets = {c: then["set_v"] for c, now, then in changes if abs(now["set_v"] - then["set_v"]) >= 0.05}
    failed = 0
    for channel, volts in list(targets.items()):
        try:
            lab.channel(channel).check(volts)
        except ZorlineError as error:  # the others are still restored
            failed += 1
            out.write(f"{channel}: voltage not restored: {error}\n")
            del targets[channel]
    if targets:
        try:
            lab.ramp(targets)
        except ZorlineError as error:
            failed += 1
            out.write(f"Voltages not all restored: {error}\n")
    standing = {c: lab.channel(c).standing() for c in wanted}
    confirmed = {c: s.set_v is not None and abs(s.set_v - wanted[c]["set_v"]) < 0.05
                 for c, s in standing.items()}
    for channel in targets:
        if confirmed[channel]:
            out.write(f"{channel}: {standing[channel].set_v:+.1f} V\n")
    # The outputs last, in the snapshot's order.
    for channel, then in wanted.items():
        if then["on"] == standing[channel].on:
            continue
        if then["on"] and not confirmed[channel]:
            failed += 1
            out.write(f"{channel}: left off, its voltage was not confirmed\n")
            continue
        try:
            out.write(f"{channel}: {'on' if lab.channel(channel).switch(then['on']) else 'off'}\n")
        except ZorlineError as error:
            failed += 1
            out.write(f"{channel}: output not switched: {error}\n")
    return 1 if failed else 0


_COMMANDS = {"status": status, "set": set_by_name, "switch": switch_by_name, "up": _run_sequence,
             "down": _run_sequence, "off": off_all, "log": log_all, "snapshot": snapshot,
             "restore": restore}
