"""The ``zorline`` command line: information, display, output voltage and output state."""
from __future__ import annotations

import argparse
import os
import sys
from typing import List, Optional, Sequence

from . import cli_data, cli_envelope, cli_lab
from .cli_args import ArgumentParser, decimal, device_command, integer
from .device import Device, port_from_text
from .errors import LibraryNotFoundError, ZorlineError
from .protocol_file import ProtocolFormatError
from .texts import visible
from .web import command as web_command

#: The exit status after Ctrl+C (128 plus SIGINT's number, as a shell reports it).
INTERRUPTED = 130


class UsageError(Exception):
    """An argument that the device's capabilities refuse."""


def info(dev: Device) -> List[str]:
    """Identification, capabilities and the readouts of every channel, as lines."""
    caps = dev.capabilities
    hk = dev.housekeeping()
    hv = dev.hv_supply()
    lines = [
        f"Port:            {dev.port}",
        f"Product:         {visible(dev.product_id)}",
        f"Product number:  {dev.product_number}",
        f"Firmware:        {dev.firmware_version} of {visible(dev.firmware_date)}",
        f"Uptime:          {dev.uptime}",
        f"Channels:        {caps.channels}, {caps.voltage_min_v:+.0f}..{caps.voltage_max_v:+.0f} V, "
        f"precision {caps.precision_v:.3f} V",
        f"Current sensor:  {'fitted' if caps.current_sensor else 'none'}",
        f"Shutdown at:     {caps.shutdown_temperature_c:.2f} degC",
        f"Housekeeping:    supply {hk.supply_v:.3f} V, 5V {hk.supply_5v_v:.3f} V, "
        f"3V {hk.supply_3v_v:.3f} V, CPU {hk.cpu_temperature_c:.2f} degC",
        f"HV supply:       +{hv.positive_v:.3f} V, -{hv.negative_v:.3f} V, "
        f"heatsink {hv.heatsink_temperature_c:.2f} degC",
        f"Interlock:       {'closed' if dev.interlock_closed else 'open'}",
    ]
    if caps.current_sensor:
        lines.append(f"Current:         {dev.current:.4e} A")
    for ch in dev.channels:
        lines.append(f"Ch{ch.number}:             set {ch.voltage:+.1f} V, measured "
                     f"{ch.measured:+.3f} V, {'on' if ch.on else 'off'}")
    return lines


def set_voltage(dev: Device, channel: int, volts: float) -> List[str]:
    """Sets one channel's voltage after the tester's checks; the confirmed value as a line."""
    caps = dev.capabilities
    if not 1 <= channel <= caps.channels:
        raise UsageError(f"Wrong channel specified: {channel}, allowed range: 1..{caps.channels}")
    if not caps.voltage_min_v <= volts <= caps.voltage_max_v:
        raise UsageError(f"Wrong voltage specified: {volts}, allowed range: "
                         f"{caps.voltage_min_v:+.0f}..{caps.voltage_max_v:+.0f}")
    return [f"Output voltage:\tCh{channel}: {dev.channel(channel).set_voltage(volts):.1f}V"]


def switch(dev: Device, channel: int, on: bool) -> List[str]:
    """Switches one channel, or all with channel 0, after the tester's check; the confirmed
    states as a line."""
    caps = dev.capabilities
    if not 0 <= channel <= caps.channels:
        raise UsageError(f"Wrong channel specified: {channel}, allowed range: 0..{caps.channels}")
    chosen = dev.channels if channel == 0 else [dev.channel(channel)]
    states = [f"Ch{ch.number}: {'on' if ch.switch(on) else 'off'}" for ch in chosen]
    return ["Output state:\t" + "\t".join(states)]


def display(dev: Device, png: Optional[str], quadrants: bool) -> List[str]:
    """The display as text, and as a PNG file when one is named."""
    screen = dev.display()
    if png:
        screen.save_png(png)
    return screen.text(quadrants=quadrants).splitlines()


def parser() -> argparse.ArgumentParser:
    """The command line's parser."""
    top = ArgumentParser(prog="zorline", description="Reach a ZORLINE device: PORT is a "
                         "COM number, a device path or rfc2217://HOST:PORT.",
                         epilog="By the names of the lab file (zorline-lab(5)): status, set NAME "
                         "VOLTS, switch NAME on|off, up SEQUENCE, down SEQUENCE, off --all, "
                         "log --all -o DIR, snapshot -o FILE, restore FILE [--yes].")
    top.add_argument("--version", action="version", version=cli_envelope.version_text())
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")
    device_command(commands, "info", help="identification, capabilities and readouts")
    p = device_command(commands, "display", help="the display in the terminal")
    p.add_argument("--png", metavar="FILE", help="also write it as a PNG (needs Pillow)")
    p.add_argument("--quadrants", action="store_true", help="2 x 2 pixels a character")
    p = device_command(commands, "set", help="set an output voltage")
    p.add_argument("channel", metavar="CHANNEL", type=integer, help="from 1")
    p.add_argument("voltage", metavar="VOLTAGE", type=decimal, help="in V")
    cli_envelope.add_max_step(p)
    p = device_command(commands, "switch", help="switch an output on or off")
    p.add_argument("channel", metavar="CHANNEL", type=integer, help="from 1; 0 for all")
    p.add_argument("state", metavar="on|off", choices=["on", "off"])
    cli_data.add_commands(commands)
    cli_envelope.add_commands(commands)
    web_command.add_commands(commands)
    return top


def run(args: argparse.Namespace) -> List[str]:
    """Carries out one parsed command and returns its output lines."""
    if args.command in cli_data.COMMANDS:
        return cli_data.run(args)
    if args.command in cli_envelope.COMMANDS:
        return cli_envelope.run(args)
    with Device(port_from_text(args.port)) as dev:
        if args.command == "info":
            return info(dev)
        if args.command == "display":
            return display(dev, args.png, args.quadrants)
        if args.command == "set":
            cli_envelope.check_step(dev, args.channel, args.voltage, args.max_step)
            return cli_envelope.guarded_write(args.channel,
                                              lambda: set_voltage(dev, args.channel, args.voltage))
        return cli_envelope.guarded_write(args.channel, lambda: switch(dev, args.channel, args.state == "on"))


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command line: 0 on success, 1 with a one-line error on stderr otherwise (2 for a
    malformed command line, 130 after Ctrl+C; a command may give its own, such as report's FAIL)."""
    try:
        return _main(argv)
    except KeyboardInterrupt:
        # Ctrl+C before a command takes SIGINT itself, such as while a port opens.
        print("zorline: interrupted", file=sys.stderr)
        return INTERRUPTED


def _main(argv: Optional[Sequence[str]]) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv[:1] == ["tango-register"]:
        from . import tango_register  # pylint: disable=import-outside-toplevel
        return tango_register.main(argv[1:])
    if argv[:1] and argv[0] in web_command.COMMANDS:
        return web_command.main(argv)
    if cli_lab.handles(argv):
        return cli_lab.main(argv)
    args = parser().parse_args(argv)
    try:
        lines = run(args)
    except (ZorlineError, UsageError, LibraryNotFoundError, ImportError, OSError,
            ProtocolFormatError) as error:
        print(f"zorline: {error}", file=sys.stderr)
        return 1
    try:
        print("\n".join(lines), flush=True)
    except BrokenPipeError:
        # The reader of the output has gone (`zorline info PORT | head`): nothing more to say.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    return getattr(lines, "status", 0)
