"""The commands of ``zorline`` that take data out: ``log``, ``protocol`` and ``report``."""
from __future__ import annotations

import argparse
import re
from typing import List

from . import protocol_file, report
from .cli_args import device_command
from .texts import visible

#: The commands of this module, which do not open a device before they run.
COMMANDS = ("log", "protocol", "report")


class Output(List[str]):
    """A command's output lines and its exit status, for a command that ran to its end and still
    has a failure to report."""

    def __init__(self, lines: List[str], status: int) -> None:
        super().__init__(lines)
        self.status = status


def duration(text: str) -> float:
    """Seconds from "90", "90s", "30m" or "8h"."""
    match = re.fullmatch(r"\s*(\d+(?:\.\d*)?|\.\d+)\s*([smh]?)\s*", text)
    if not match:
        raise argparse.ArgumentTypeError(f"not a duration: {text!r} (such as 90, 90s, 30m or 8h)")
    return float(match[1]) * {"": 1, "s": 1, "m": 60, "h": 3600}[match[2]]


def interval(text: str) -> float:
    """A sampling interval above 0, in seconds."""
    seconds = duration(text)
    if seconds <= 0:
        raise argparse.ArgumentTypeError("the interval must be above 0")
    return seconds


def add_commands(commands: "argparse._SubParsersAction") -> None:
    """Adds log, protocol and report to the command line's subcommands."""
    p = device_command(
        commands, "log", help="record readouts over time into a CSV file",
        description="Samples the housekeeping and HV supply data, the interlock, the sensor current "
        "(when fitted) and every channel's set voltage, state and measured voltage, and writes a row "
        "of UTF-8 CSV per sample, flushed at once. Ends after --duration, or on Ctrl+C or SIGTERM. A "
        "failed reading leaves its cells empty and names the error in the last column; a lost "
        "connection is reopened every --reconnect seconds.")
    p.add_argument("-o", "--output", metavar="FILE.csv", required=True, help="the CSV file (replaced)")
    p.add_argument("-i", "--interval", type=interval, default=1.0, metavar="SECONDS",
                   help="time between samples (default 1 s; 30s, 5m also do)")
    p.add_argument("-d", "--duration", type=duration, default=None, metavar="SECONDS",
                   help="how long to record (90, 30m, 8h); without it until Ctrl+C")
    p.add_argument("--reconnect", type=interval, default=3.0, metavar="SECONDS",
                   help="time between attempts to reopen a lost connection (default 3 s)")
    p = commands.add_parser(
        "protocol", help="read a test protocol file of ZorTester",
        description="Reads a test protocol file written by ZorTester (either line end) and shows "
        "it as a summary, as JSON or as CSV (one row per voltage step and channel). A file cut "
        "short is read up to its last complete record (finished: false).")
    p.add_argument("file", metavar="FILE")
    form = p.add_mutually_exclusive_group()
    form.add_argument("--json", action="store_true", help="everything, as JSON")
    form.add_argument("--csv", action="store_true", help="the voltage steps, as CSV")
    p = commands.add_parser(
        "report", help="an acceptance report (HTML with plots) from a test protocol file",
        description="Writes one self-contained HTML page: the report's date, the software's "
        "version, the operator and a comment when given, identification, capabilities, supply "
        "statistics, measured against set voltage and the deviation per step and channel (plots), a "
        "table of every step and channel, the maximum difference and a PASS/FAIL verdict naming the "
        "channels and steps above the tolerance. Needs matplotlib (python3-matplotlib).",
        epilog=f"Exit status: 0 for PASS, {report.FAIL_STATUS} for FAIL, 1 when no report could be "
        "written, 2 for a malformed command line.")
    p.add_argument("file", metavar="FILE", help="the test protocol file")
    p.add_argument("-o", "--output", metavar="REPORT.html", required=True)
    p.add_argument("--tolerance", type=float, default=None, metavar="MV",
                   help="largest difference that passes, in mV (default: the device's precision)")
    p.add_argument("--png", metavar="DIR", help="also write the plots as PNG files into DIR")
    p.add_argument("--operator", metavar="NAME", help="who made the test, for the record")
    p.add_argument("--comment", metavar="TEXT", help="a remark for the record")


def run(args: argparse.Namespace) -> List[str]:
    """Carries out log, protocol or report; the output lines."""
    if args.command == "protocol":
        p = protocol_file.read(args.file)
        if args.json:
            return [p.to_json()]
        if args.csv:
            return [p.to_csv().rstrip("\n")]
        return summary(p)
    if args.command == "report":
        lines = report.write(args.file, args.output, args.tolerance, args.png, args.operator, args.comment)
        return Output(lines, report.FAIL_STATUS if lines[0].startswith("FAIL:") else 0)
    from . import logger  # pylint: disable=import-outside-toplevel
    return logger.run_command(args.port, args.output, args.interval, args.duration, args.reconnect)


def summary(p: protocol_file.Protocol) -> List[str]:
    """A protocol in a few lines."""
    lines = [f"Created:         {p.created}",
             f"Product number:  {p.product_number}",
             f"Product:         {visible(str(p.product_id))}",
             f"Firmware:        {p.firmware_version} of {visible(str(p.firmware_date))}"]
    c = p.capabilities
    if c:
        lines.append(f"Channels:        {c.channels}, {c.voltage_min_v:+.0f}..{c.voltage_max_v:+.0f} V, "
                     f"precision {c.precision_mv:.0f} mV")
    if p.interlock_closed is not None:
        lines.append(f"Interlock:       {'closed' if p.interlock_closed else 'open, voltage test skipped'}")
    lines.append(f"Voltage steps:   {len(p.steps)}")
    if p.max_difference_mv is not None:
        lines.append(f"Max. difference: {p.max_difference_mv:.0f} mV")
    lines.append(f"Run:             {'finished' if p.finished else f'not finished (ends at line {p.lines})'}")
    return lines
