"""The lab file: a lab's devices, named channels with their limits, groups and sequences, in TOML.

Loading checks the whole file before anything is opened, and every refusal names the file, the
key's path and what is wrong (for an unknown key also the nearest known one). What needs a device
(limits inside its range, channel numbers it has) is checked when that device is opened.
The format is described in zorline-lab(5).
"""
from __future__ import annotations

import difflib
import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple, Union

from .errors import ZorlineError

#: The environment variable naming the lab file when no --config is given.
CONFIG_VARIABLE = "ZORLINE_CONFIG"
#: Where the lab file is looked for after --config and $ZORLINE_CONFIG, in that order.
DEFAULT_PATHS = (Path("~/.config/zorline/lab.toml"), Path("/etc/zorline/lab.toml"))


class LabFileError(ZorlineError, ValueError):
    """The lab file cannot be found or read, or one of its keys is wrong: ``path`` is the file,
    ``key`` the key's dotted path (empty for the file as a whole)."""

    def __init__(self, path: Union[str, os.PathLike], key: str, what: str) -> None:
        self.path = os.fspath(path)
        self.key = key
        super().__init__(f"{self.path}: {key + ': ' if key else ''}{what}")


@dataclass(frozen=True)
class ChannelSpec:
    """A named channel of the lab file."""
    name: str
    device: str
    number: int
    min_v: Optional[float] = None
    max_v: Optional[float] = None
    max_rate_v_per_s: Optional[float] = None
    settle_v: Optional[float] = None
    description: str = ""
    key: str = ""            #: the channel's path in the file, where its limits come from


@dataclass(frozen=True)
class DeviceSpec:
    """A device of the lab file: its port and its named channels in the file's order."""
    name: str
    port: Union[int, str]
    description: str = ""
    channels: Tuple[str, ...] = ()


@dataclass(frozen=True)
class Step:
    """One step of a sequence: ``action`` is ramp, switch, settle, wait or interlock; ``target``
    a channel or group (for interlock a device, or empty for every device of the sequence)."""
    action: str
    target: str = ""
    volts: Optional[float] = None
    rate_v_per_s: Optional[float] = None
    on: Optional[bool] = None
    seconds: Optional[float] = None     #: a wait's time, or how long a settle step waits
    key: str = ""

    def __str__(self) -> str:
        if self.action == "ramp":
            rate = f" at {self.rate_v_per_s:g} V/s" if self.rate_v_per_s else ""
            return f"ramp {self.target} to {self.volts:g} V{rate}"
        if self.action == "switch":
            return f"switch {self.target} {'on' if self.on else 'off'}"
        if self.action == "settle":
            return f"wait until {self.target} has settled"
        if self.action == "wait":
            return f"wait {self.seconds:g} s"
        return f"require the interlock of {self.target or 'every device'} closed"


@dataclass(frozen=True)
class SequenceSpec:
    """A sequence: its power-up steps and its power-down steps (derived from the power-up when
    the file gives none)."""
    name: str
    up: Tuple[Step, ...]
    down: Tuple[Step, ...]
    description: str = ""


@dataclass(frozen=True)
class LoggerSpec:
    """The logger's defaults for ``zorline log --all``."""
    interval_s: float = 1.0
    reconnect_s: float = 3.0
    directory: Optional[str] = None


@dataclass
class LabConfig:
    """A checked lab file."""
    path: Path
    devices: Dict[str, DeviceSpec] = field(default_factory=dict)
    channels: Dict[str, ChannelSpec] = field(default_factory=dict)
    groups: Dict[str, Tuple[str, ...]] = field(default_factory=dict)
    sequences: Dict[str, SequenceSpec] = field(default_factory=dict)
    audit: Optional[str] = None
    logger: LoggerSpec = field(default_factory=LoggerSpec)


def find(path: Optional[Union[str, os.PathLike]] = None) -> Path:
    """The lab file: ``path`` (--config), then $ZORLINE_CONFIG, then ~/.config/zorline/lab.toml,
    then /etc/zorline/lab.toml. A file named by --config or the variable must exist."""
    for given in (path, os.environ.get(CONFIG_VARIABLE) or None):
        if given is not None:
            return Path(given)
    for candidate in DEFAULT_PATHS:
        candidate = candidate.expanduser()
        if candidate.is_file():
            return candidate
    raise LabFileError("lab file", "", "none found: give --config FILE, set $ZORLINE_CONFIG, or write "
                       "~/.config/zorline/lab.toml or /etc/zorline/lab.toml")


def load(path: Optional[Union[str, os.PathLike]] = None) -> LabConfig:
    """Finds (see :func:`find`), reads and checks the lab file."""
    found = find(path)
    try:
        import tomllib  # pylint: disable=import-outside-toplevel
    except ImportError:  # Python before 3.11: Debian's python3-tomli is the same parser
        try:
            import tomli as tomllib  # type: ignore[no-redef]  # pylint: disable=import-outside-toplevel
        except ImportError:
            raise LabFileError(found, "", "reading TOML needs Python 3.11 or python3-tomli") from None
    try:
        with open(found, "rb") as stream:
            data = tomllib.load(stream)
    except OSError as error:
        raise LabFileError(found, "", f"cannot read: {error.strerror or error}") from None
    except tomllib.TOMLDecodeError as error:
        raise LabFileError(found, "", f"not valid TOML: {error}") from None
    return _Checker(found).lab(data)


# The keys of each table; a value is the checker of the key's value.
_TOP_KEYS = ("audit", "logger", "devices", "groups", "sequences")
_LOGGER_KEYS = ("interval_s", "reconnect_s", "directory")
_DEVICE_KEYS = ("port", "description", "channels")
_CHANNEL_KEYS = ("number", "description", "min_v", "max_v", "max_rate_v_per_s", "settle_v")
_SEQUENCE_KEYS = ("description", "up", "down")
# A step has one action key and the keys that go with it.
_STEP_ACTIONS = {
    "ramp": ("to", "rate_v_per_s"),
    "switch": ("on",),
    "settle": ("timeout_s",),
    "wait_s": (),
    "require_interlock": (),
}
_STEP_KEYS = tuple(_STEP_ACTIONS) + ("to", "rate_v_per_s", "on", "timeout_s")
#: How long a settle step waits when the file gives no timeout_s, s.
SETTLE_TIMEOUT_S = 60.0


def _type_name(value: Any) -> str:
    names = {bool: "a boolean", str: "text", int: "a number", float: "a number", list: "a list",
             dict: "a table"}
    return names.get(type(value), type(value).__name__)


class _Checker:
    """Checks one file's data; the first fault found is raised."""

    def __init__(self, path: Path) -> None:
        self.path = path

    def fail(self, key: str, what: str) -> LabFileError:
        return LabFileError(self.path, key, what)

    def keys(self, table: Mapping[str, Any], known: Sequence[str], where: str) -> None:
        """Refuses keys that the table does not know, naming the nearest known one."""
        for key in table:
            if key not in known:
                near = difflib.get_close_matches(key, known, n=1)
                hint = f" (did you mean {near[0]}?)" if near else f" (known: {', '.join(known)})"
                raise self.fail(_join(where, key), f"unknown key{hint}")

    def table(self, value: Any, where: str) -> Mapping[str, Any]:
        if not isinstance(value, dict):
            raise self.fail(where, f"must be a table, not {_type_name(value)}")
        return value

    def text(self, value: Any, where: str) -> str:
        if not isinstance(value, str):
            raise self.fail(where, f"must be text, not {_type_name(value)}")
        return value

    def number(self, value: Any, where: str, positive: bool = False) -> float:
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise self.fail(where, f"must be a number, not {_type_name(value)} {_toml(value)}")
        if value != value or value in (float("inf"), float("-inf")):
            raise self.fail(where, f"must be a finite number, not {value}")
        if positive and value <= 0:
            raise self.fail(where, f"must be above 0, not {value:g}")
        return float(value)

    def optional(self, table: Mapping[str, Any], key: str, where: str,
                 check: Callable[[Any, str], Any]) -> Any:
        return check(table[key], _join(where, key)) if key in table else None

    def lab(self, data: Mapping[str, Any]) -> LabConfig:
        self.keys(data, _TOP_KEYS, "")
        config = LabConfig(path=self.path)
        config.audit = self.optional(data, "audit", "", self.text)
        if "logger" in data:
            config.logger = self.logger(self.table(data["logger"], "logger"))
        devices = self.table(data.get("devices", {}), "devices")
        if not devices:
            raise self.fail("devices", "the lab has no device: add a table [devices.NAME] with a port")
        ports: Dict[str, str] = {}
        for name, value in devices.items():
            device = self.device(name, self.table(value, f"devices.{name}"), config.channels)
            other = ports.setdefault(str(device.port), name)
            if other != name:
                raise self.fail(f"devices.{name}.port", f"{device.port} is already the port of "
                                f"devices.{other}")
            config.devices[name] = device
        for name, value in self.table(data.get("groups", {}), "groups").items():
            config.groups[name] = self.group(name, value, config)
        for name, value in self.table(data.get("sequences", {}), "sequences").items():
            config.sequences[name] = self.sequence(name, self.table(value, f"sequences.{name}"), config)
        return config

    def logger(self, table: Mapping[str, Any]) -> LoggerSpec:
        self.keys(table, _LOGGER_KEYS, "logger")
        default = LoggerSpec()
        interval = self.optional(table, "interval_s", "logger", lambda v, w: self.number(v, w, True))
        reconnect = self.optional(table, "reconnect_s", "logger", lambda v, w: self.number(v, w, True))
        return LoggerSpec(interval or default.interval_s, reconnect or default.reconnect_s,
                          self.optional(table, "directory", "logger", self.text))

    def device(self, name: str, table: Mapping[str, Any], channels: Dict[str, ChannelSpec]) -> DeviceSpec:
        where = f"devices.{name}"
        self.keys(table, _DEVICE_KEYS, where)
        if "port" not in table:
            raise self.fail(where, "has no port (a COM number, a device path or rfc2217://HOST:PORT)")
        port = table["port"]
        if isinstance(port, bool) or not isinstance(port, (int, str)) or port == "":
            raise self.fail(f"{where}.port",
                            f"must be a COM number, a device path or a URL, not {_toml(port)}")
        if isinstance(port, str) and port.strip().isdigit():
            port = int(port)
        names: List[str] = []
        numbers: Dict[int, str] = {}
        for channel_name, value in self.table(table.get("channels", {}), f"{where}.channels").items():
            key = f"{where}.channels.{channel_name}"
            spec = self.channel(name, channel_name, self.table(value, key), key)
            if channel_name in channels:
                raise self.fail(key, f"the channel name {channel_name} is already used by "
                                f"{channels[channel_name].key} (names are unique across the lab)")
            other = numbers.setdefault(spec.number, channel_name)
            if other != channel_name:
                raise self.fail(f"{key}.number", f"channel {spec.number} is already named {other}")
            channels[channel_name] = spec
            names.append(channel_name)
        return DeviceSpec(name, port, self.optional(table, "description", where, self.text) or "",
                          tuple(names))

    def channel(self, device: str, name: str, table: Mapping[str, Any], where: str) -> ChannelSpec:
        self.keys(table, _CHANNEL_KEYS, where)
        if "number" not in table:
            raise self.fail(where, "has no number (the channel's number on the device, from 1)")
        number = table["number"]
        if isinstance(number, bool) or not isinstance(number, int) or number < 1:
            raise self.fail(f"{where}.number", f"must be a whole number from 1, not {_toml(number)}")
        values = {key: self.optional(table, key, where, self.number) for key in ("min_v", "max_v")}
        for key in ("max_rate_v_per_s", "settle_v"):
            values[key] = self.optional(table, key, where, lambda v, w: self.number(v, w, True))
        if values["min_v"] is not None and values["max_v"] is not None and values["min_v"] > values["max_v"]:
            raise self.fail(f"{where}.min_v", f"{values['min_v']:g} V is above max_v {values['max_v']:g} V")
        return ChannelSpec(name, device, number, description=self.optional(
            table, "description", where, self.text) or "", key=where, **values)

    def group(self, name: str, value: Any, config: LabConfig) -> Tuple[str, ...]:
        where = f"groups.{name}"
        if name in config.channels:
            raise self.fail(where, f"the name {name} is already a channel's ({config.channels[name].key})")
        if not isinstance(value, list) or not value:
            raise self.fail(where, f"must be a list of channel names, not {_toml(value)}")
        members: List[str] = []
        for index, member in enumerate(value):
            key = f"{where}[{index}]"
            self.known_name(self.text(member, key), key, config.channels, "channel")
            if member in members:
                raise self.fail(key, f"{member} is named twice")
            members.append(member)
        return tuple(members)

    def known_name(self, name: str, where: str, known: Mapping[str, Any], kind: str) -> None:
        if name not in known:
            near = difflib.get_close_matches(name, list(known), n=1)
            hint = f" (did you mean {near[0]}?)" if near else ""
            raise self.fail(where, f"no {kind} named {name}{hint}")

    def sequence(self, name: str, table: Mapping[str, Any], config: LabConfig) -> SequenceSpec:
        where = f"sequences.{name}"
        self.keys(table, _SEQUENCE_KEYS, where)
        if name in config.channels or name in config.groups:
            raise self.fail(where, f"the name {name} is already a channel's or a group's")
        if "up" not in table:
            raise self.fail(where, "has no up (the list of power-up steps)")
        up = self.steps(table["up"], f"{where}.up", config)
        down = self.steps(table["down"], f"{where}.down", config) if "down" in table else _down_of(up, config)
        return SequenceSpec(name, up, down, self.optional(table, "description", where, self.text) or "")

    def steps(self, value: Any, where: str, config: LabConfig) -> Tuple[Step, ...]:
        if not isinstance(value, list) or not value:
            raise self.fail(where, f"must be a list of steps, not {_toml(value)}")
        return tuple(self.step(self.table(item, f"{where}[{index}]"), f"{where}[{index}]", config)
                     for index, item in enumerate(value))

    def step(self, table: Mapping[str, Any], where: str, config: LabConfig) -> Step:
        self.keys(table, _STEP_KEYS, where)
        actions = [key for key in table if key in _STEP_ACTIONS]
        if len(actions) != 1:
            raise self.fail(where, f"needs exactly one of {', '.join(_STEP_ACTIONS)}, "
                            f"not {' and '.join(actions) or 'none'}")
        action = actions[0]
        extra = [key for key in table if key != action and key not in _STEP_ACTIONS[action]]
        if extra:
            raise self.fail(f"{where}.{extra[0]}", f"does not belong to a {action} step")
        targets = {**config.channels, **config.groups}
        if action == "wait_s":
            return Step("wait", seconds=self.number(table[action], f"{where}.wait_s"), key=where)
        if action == "require_interlock":
            value = table[action]
            if value is True:
                return Step("interlock", key=where)
            device = self.text(value, f"{where}.require_interlock")
            self.known_name(device, f"{where}.require_interlock", config.devices, "device")
            return Step("interlock", device, key=where)
        target = self.text(table[action], f"{where}.{action}")
        self.known_name(target, f"{where}.{action}", targets, "channel or group")
        if action == "switch":
            if not isinstance(table.get("on"), bool):
                raise self.fail(f"{where}.on", "must be true or false"
                                + (f", not {_toml(table['on'])}" if "on" in table else " (missing)"))
            return Step("switch", target, on=table["on"], key=where)
        if action == "settle":
            timeout = self.optional(table, "timeout_s", where, lambda v, w: self.number(v, w, True))
            return Step("settle", target, seconds=timeout or SETTLE_TIMEOUT_S, key=where)
        if "to" not in table:
            raise self.fail(where, "a ramp step needs to (the voltage, V)")
        rate = self.optional(table, "rate_v_per_s", where, lambda v, w: self.number(v, w, True))
        return Step("ramp", target, volts=self.number(table["to"], f"{where}.to"), rate_v_per_s=rate,
                    key=where)


def _down_of(up: Sequence[Step], config: LabConfig) -> Tuple[Step, ...]:
    """The power-down of a sequence that gives none: the channels of its power-up in the
    reverse order of their first step, each ramped to 0 V and switched off."""
    order: List[str] = []
    for step in up:
        for name in members(step.target, config) if step.action in ("ramp", "switch", "settle") else ():
            if name not in order:
                order.append(name)
    steps: List[Step] = []
    for name in reversed(order):
        steps += [Step("ramp", name, volts=0.0, key="(derived)"),
                  Step("switch", name, on=False, key="(derived)")]
    return tuple(steps)


def members(target: str, config: LabConfig) -> Tuple[str, ...]:
    """The channel names of a channel or group name."""
    return config.groups.get(target, (target,))


def _join(where: str, key: str) -> str:
    return f"{where}.{key}" if where else key


def _toml(value: Any) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return f'"{value}"'
    return repr(value) if not isinstance(value, (dict, list)) else _type_name(value)
