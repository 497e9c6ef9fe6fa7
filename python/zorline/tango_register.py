"""``zorline tango-register LAB.toml --instance NAME [--domain DOMAIN] [--dry-run]``: the server
instance ZorlineDS/NAME, one Tango device a device of the lab file (DOMAIN/zorline/DEVICE) and
their properties (Port, and the channels' soft limits as MinVoltage and MaxVoltage) created or
updated in the Tango database of TANGO_HOST; ``--dry-run`` shows what it would do."""
from __future__ import annotations

import argparse
import math
import sys
from typing import Dict, List, Optional, Sequence

from .cli_args import ArgumentParser
from .lab_file import LabConfig, LabFileError, load

#: The Tango class of the devices.
CLASS = "ZorlineDS"


def device_properties(lab: LabConfig, device: str) -> Dict[str, List[str]]:
    """The device's properties: its port, and the soft limits one value a channel from channel
    1 (NaN where the lab file gives none) when any channel has them."""
    spec = lab.devices[device]
    channels = [lab.channels[name] for name in spec.channels]
    properties = {"Port": [str(spec.port)]}
    count = max((ch.number for ch in channels), default=0)
    for name, part in (("MinVoltage", "min_v"), ("MaxVoltage", "max_v")):
        values = [math.nan] * count
        for ch in channels:
            if getattr(ch, part) is not None:
                values[ch.number - 1] = getattr(ch, part)
        if any(not math.isnan(v) for v in values):
            properties[name] = [repr(v) if not math.isnan(v) else "NaN" for v in values]
    return properties


def plan(lab: LabConfig, instance: str, domain: str) -> Dict[str, Dict[str, List[str]]]:
    """Each Tango device name with its properties."""
    return {f"{domain}/zorline/{device}": device_properties(lab, device) for device in lab.devices}


def register(devices: Dict[str, Dict[str, List[str]]], instance: str) -> List[str]:
    """Creates or updates the server instance, its devices and their properties."""
    import tango  # pylint: disable=import-outside-toplevel
    db = tango.Database()
    lines = []
    for name, properties in devices.items():
        info = tango.DbDevInfo()
        info.server, info._class, info.name = f"{CLASS}/{instance}", CLASS, name
        db.add_device(info)
        stale = [p for p in ("MinVoltage", "MaxVoltage") if p not in properties]
        if stale:
            db.delete_device_property(name, stale)
        db.put_device_property(name, properties)
        lines.append(f"registered {name}")
    return lines


def describe(devices: Dict[str, Dict[str, List[str]]], instance: str) -> List[str]:
    """What is registered: the server instance, then each device with its properties."""
    lines = [f"server {CLASS}/{instance}"]
    for name, properties in devices.items():
        lines.append(f"  device {name}: " + ", ".join(
            f"{key} = {' '.join(values)}" for key, values in properties.items()))
    return lines


def parser() -> argparse.ArgumentParser:
    """The command's parser."""
    p = ArgumentParser(prog="zorline tango-register", description=__doc__.split("\n\n")[0].replace("\n", " "))
    p.add_argument("lab", metavar="LAB.toml", help="the lab file")
    p.add_argument("--instance", required=True, help="the server instance's name")
    p.add_argument("--domain", default="lab", help="the devices' domain (lab)")
    p.add_argument("--dry-run", action="store_true", help="show what would be registered, change nothing")
    return p


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command: 0 on success, 1 with a one-line error otherwise."""
    args = parser().parse_args(argv)
    try:
        devices = plan(load(args.lab), args.instance, args.domain)
        lines = describe(devices, args.instance)
        if not args.dry_run:
            lines += register(devices, args.instance)
    except LabFileError as error:
        print(f"zorline: {error}", file=sys.stderr)
        return 1
    except ImportError:
        print("zorline: tango-register needs PyTango (Debian's python3-tango)", file=sys.stderr)
        return 1
    except Exception as error:  # pylint: disable=broad-except  # Tango's DevFailed, one line
        first = error.args[0] if error.args else error
        print(f"zorline: the Tango database: {getattr(first, 'desc', first)}".strip(), file=sys.stderr)
        return 1
    print("\n".join(lines))
    return 0
