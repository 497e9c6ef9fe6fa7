"""Reading zor-sim's ``--trace``: the host's commands with the time their terminator arrived."""
from __future__ import annotations

import re
from pathlib import Path
from typing import List, NamedTuple, Optional

_HOST_DATA = re.compile(r"^\s*(\d+\.\d+)\s+host>\s+data((?: [0-9A-F]{2})+)")
_SET_VOLTAGE = re.compile(r"o(\d)([0-9A-F]{4})")
_SET_STATE = re.compile(r"B(\d)([YN])")


class Command(NamedTuple):
    """One command of the host: zor-sim's clock (s) when its terminator arrived, and its text."""
    time: float
    text: str


class Step(NamedTuple):
    """A voltage set command: time (s), channel (from 1) and value in tenths of a volt."""
    time: float
    channel: int
    counts: int


def commands(path: Path) -> List[Command]:
    """Every command the host sent, in order (a command's bytes may come in several pieces)."""
    found: List[Command] = []
    pending = ""
    for line in path.read_text(errors="replace").splitlines():
        match = _HOST_DATA.match(line)
        if not match:
            continue
        for byte in bytes.fromhex(match[2].replace(" ", "")):
            if byte == 0x0D:
                found.append(Command(float(match[1]), pending))
                pending = ""
            else:
                pending += chr(byte)
    return found


def voltage_steps(path: Path, channel: Optional[int] = None) -> List[Step]:
    """The voltage set commands (not the queries), of one channel or all."""
    steps = []
    for command in commands(path):
        match = _SET_VOLTAGE.fullmatch(command.text)
        if match:
            counts = int(match[2], 16)
            step = Step(command.time, int(match[1]) + 1, counts - 0x10000 if counts & 0x8000 else counts)
            if channel is None or step.channel == channel:
                steps.append(step)
    return steps


def state_commands(path: Path) -> List[Command]:
    """The output state commands (B with a channel and Y or N)."""
    return [c for c in commands(path) if _SET_STATE.fullmatch(c.text)]


def writes(path: Path) -> List[Command]:
    """Every command that changes an output: voltage and state commands."""
    return [c for c in commands(path) if _SET_VOLTAGE.fullmatch(c.text) or _SET_STATE.fullmatch(c.text)]


def start_traced(start_sim, folder: Path, *options: str):  # type: ignore[no-untyped-def]
    """A zor-sim with ``--trace`` into a file of ``folder``: the simulator and the file."""
    path = folder / "zor-sim.trace"
    return start_sim("--trace", *options, stderr=path), path
