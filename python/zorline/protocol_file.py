"""The test protocol file that ZorTester writes, read into structured data.

The file is a report for people: ISO 8859-1 text (0xB1 is the plus-minus sign, 0xB0 the degree
sign) with the platform's line ends, its figures in fixed formats with the units beside them. A
run that failed or was interrupted leaves a file that ends after its last complete record, without
"Test protocol finished"; such a file is read up to where it stops, with ``finished`` false. A file
that is not a protocol raises :class:`ProtocolFormatError`, naming the line.
"""
from __future__ import annotations

import csv
import dataclasses
import datetime
import io
import json
import os
import re
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

# A number as printf writes it: padded, signed, with an exponent, or not a number at all.
_NUM = r" *[-+]?(?:\d+(?:\.\d*)?(?:[eE][-+]?\d+)?|nan|inf)"
# Whole numbers as the tester writes them: a product number or the hours of an uptime (a C int),
# and channel numbers. Longer digit strings are not a protocol's (and would not fit a timedelta, or
# exceed Python's digit limit for int()).
_COUNT = r"\d{1,10}"
_CHANNEL = r"\d{1,5}"
_PLUS_MINUS = "\xb1"
_DEGREE = "\xb0"


class ProtocolFormatError(ValueError):
    """The file is not a test protocol: ``line`` is the number of the line (from 1) that does not
    read as the record expected there."""

    def __init__(self, path: str, line: int, expected: str, found: str) -> None:
        self.path = path
        self.line = line
        self.expected = expected
        self.found = found
        super().__init__(f"{path}, line {line}: expected {expected}, found {found!r}")


@dataclasses.dataclass
class Statistic:
    """A quantity sampled several times: its mean in ``unit``, and its standard deviation and its
    upper and lower spread around the mean in ``spread_unit`` (mV for voltages, mK for
    temperatures, A for the sensor current), as the protocol shows them."""
    mean: float
    deviation: float
    upper: float
    lower: float
    unit: str
    spread_unit: str


@dataclasses.dataclass
class ChannelStep:
    """One channel at one voltage step: the mean of its measured voltage (V) and the standard
    deviation and spreads of the samples (mV)."""
    channel: int
    mean_v: float
    deviation_mv: float
    upper_spread_mv: float
    lower_spread_mv: float


@dataclasses.dataclass
class Step:
    """One voltage step: the set voltage the device confirmed, and every channel's measurement."""
    set_v: float
    channels: List[ChannelStep]


@dataclasses.dataclass
class RecordedCapabilities:
    """The hardware capabilities as the protocol records them (the precision in mV); a device's
    own, read from it, are :class:`zorline.Capabilities`."""
    channels: int
    voltage_min_v: float
    voltage_max_v: float
    precision_mv: float
    current_sensor: bool
    shutdown_temperature_c: float


@dataclasses.dataclass
class Protocol:
    """A test protocol. Whatever the file does not reach is ``None`` (or empty); ``finished`` says
    whether the run ended with "Test protocol finished"."""
    created: str = ""
    created_at: Optional[datetime.datetime] = None
    product_number: Optional[int] = None
    product_id: Optional[str] = None
    firmware_version: Optional[str] = None
    firmware_date: Optional[str] = None
    capabilities: Optional[RecordedCapabilities] = None
    uptime_start: Optional[datetime.timedelta] = None
    #: supply, 5V, 3V (V) and CPU (degC), in that order
    housekeeping: Dict[str, Statistic] = dataclasses.field(default_factory=dict)
    #: positive, negative (V) and heatsink (degC)
    hv_supply: Dict[str, Statistic] = dataclasses.field(default_factory=dict)
    sensor_current: Optional[Statistic] = None
    interlock_closed: Optional[bool] = None
    voltage_test_skipped: bool = False
    saved_voltages_v: Optional[List[float]] = None
    steps: List[Step] = dataclasses.field(default_factory=list)
    max_difference_mv: Optional[float] = None
    #: the lowest and highest set voltage counted towards the maximum difference, when steps at
    #: the limits were left out
    considered_v: Optional[Tuple[float, float]] = None
    uptime_end: Optional[datetime.timedelta] = None
    finished: bool = False
    #: the number of the last line read (from 1)
    lines: int = 0

    def considered(self, set_v: float) -> bool:
        """Whether a step at ``set_v`` counts towards the maximum difference (the tester widens the
        bounds by 0.5 V)."""
        if self.considered_v is None:
            return True
        low, high = self.considered_v
        return low - 0.5 < set_v < high + 0.5

    def as_dict(self) -> Dict[str, Any]:
        """Plain data for JSON: time stamps in ISO 8601, uptimes in seconds."""
        data = dataclasses.asdict(self)
        data["created_at"] = self.created_at.isoformat() if self.created_at else None
        data["considered_v"] = list(self.considered_v) if self.considered_v else None
        for name in ("uptime_start", "uptime_end"):
            value = getattr(self, name)
            data[name + "_s"] = value.total_seconds() if value is not None else None
            del data[name]
        return data

    def to_json(self) -> str:
        """The protocol as a JSON document."""
        return json.dumps(self.as_dict(), indent=2, ensure_ascii=False)

    def to_csv(self) -> str:
        """One row per voltage step and channel, with a header naming the units."""
        out = io.StringIO()
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(CSV_HEADER)
        for number, step in enumerate(self.steps, 1):
            for ch in step.channels:
                writer.writerow([number, repr(step.set_v), ch.channel, repr(ch.mean_v), repr(ch.deviation_mv),
                                 repr(ch.upper_spread_mv), repr(ch.lower_spread_mv),
                                 repr(round((ch.mean_v - step.set_v) * 1000, 4)),
                                 1 if self.considered(step.set_v) else 0])
        return out.getvalue()


CSV_HEADER = ["step", "set [V]", "channel", "mean [V]", "deviation [mV]", "upper spread [mV]",
              "lower spread [mV]", "mean - set [mV]", "considered"]


# Records, each a pattern for a whole line (the file's text decoded as ISO 8859-1).
def _stat(label: str, unit: str, spread: str, lead: str = "\t") -> "re.Pattern[str]":
    return re.compile(rf"{lead}{label}:\s*(?P<mean>{_NUM}){re.escape(unit)} {_PLUS_MINUS} (?P<dev>{_NUM})"
                      rf"{spread} \(\+(?P<up>{_NUM}){spread}, -(?P<low>{_NUM}){spread}\)")


_CREATED = re.compile(r"Test protocol created at (?P<stamp>.*)")
_STAMP = re.compile(r"\w{3}, (\d\d)/(\d\d)/(\d{4}), (\d\d):(\d\d):(\d\d)")
_PRODUCT_NUMBER = re.compile(rf"Product number: (?P<n>-?{_COUNT})")
_PRODUCT_ID = re.compile(r"Product identification: (?P<text>.*)")
_FIRMWARE = re.compile(r"Firmware version: (?P<v>\d+\.\d\d+)")
_FIRMWARE_DATE = re.compile(r"Firmware date: (?P<text>.*)")
_CAPABILITIES = [
    re.compile(r"Hardware capabilities:"),
    re.compile(rf"\tNumber of channels: (?P<n>{_CHANNEL})"),
    re.compile(rf"\tOutput voltage range: (?P<low>{_NUM})V\.\.(?P<high>{_NUM})V"),
    re.compile(rf"\tPrecision: (?P<p>{_NUM})mV"),
    re.compile(r"\tCurrent sensor: (?P<s>installed|not installed)"),
    re.compile(rf"\tShutdown temperature: (?P<t>{_NUM}){_DEGREE}C"),
]
_UPTIME = re.compile(rf"Device uptime: ({_COUNT}):(\d\d):(\d\d)\.(\d\d) sec\.")
_HOUSEKEEPING = [("supply", _stat("Supply", "V", "mV")), ("5V", _stat("5V", "V", "mV")),
                 ("3V", _stat("3V", "V", "mV")), ("CPU", _stat("CPU", _DEGREE + "C", "mK"))]
_HV_SUPPLY = [("positive", _stat("Positive", "V", "mV")), ("negative", _stat("Negative", "V", "mV")),
              ("heatsink", _stat("Heatsink", _DEGREE + "C", "mK"))]
_SENSOR = _stat("Sensor current", "A", "A", lead="")
_INTERLOCK = re.compile(r"Interlock is (?P<state>closed|open)")
_SKIPPED = re.compile(r"Interlock is open, voltage test skipped!")
_SAVED = re.compile(rf"\tCh(?P<ch>{_CHANNEL}): (?P<v>{_NUM})V")
_STEP = re.compile(rf"Set: (?P<set>{_NUM})V(?P<rest>(?:\t.*)?)")
_STEP_CHANNEL = re.compile(rf"\tCh(?P<ch>{_CHANNEL}): (?P<mean>{_NUM})V {_PLUS_MINUS} (?P<dev>{_NUM})mV "
                           rf"\(\+(?P<up>{_NUM})mV, -(?P<low>{_NUM})mV\)")
_TESTING_FINISHED = re.compile(rf"Testing finished, maximum voltage difference between set and "
                               rf"measured values: (?P<mv>{_NUM})mV")
_CONSIDERED = re.compile(rf"\toutput voltages from (?P<low>{_NUM})V to (?P<high>{_NUM})V considered")
_FINISHED = re.compile(r"Test protocol finished")
_BLANK = re.compile(r"")


class _End(Exception):
    """The file ends (or its last line is cut) before the record asked for."""


class _Lines:
    """The file's lines with a cursor; the last line is cut when no line end follows it."""

    def __init__(self, path: str, text: str) -> None:
        self.path = path
        self.lines = re.split(r"\r?\n", text)
        # A complete file ends with a line end, which leaves an empty last item.
        last = self.lines.pop()
        self.cut = last != ""
        if self.cut:
            self.lines.append(last)
        self.index = 0

    def peek(self, pattern: "re.Pattern[str]") -> bool:
        """Whether the next line reads as ``pattern`` (without taking it)."""
        return self.index < len(self.lines) and pattern.fullmatch(self.lines[self.index]) is not None

    def take(self, pattern: "re.Pattern[str]", expected: str) -> "re.Match[str]":
        """The next line as ``pattern``; the end of the file, or a cut last line, raises _End."""
        if self.index >= len(self.lines):
            raise _End()
        line = self.lines[self.index]
        match = pattern.fullmatch(line)
        if match is None:
            if self.cut and self.index == len(self.lines) - 1:
                raise _End()
            raise ProtocolFormatError(self.path, self.index + 1, expected, line)
        self.index += 1
        return match

    def blank(self) -> None:
        """The empty line before a record."""
        self.take(_BLANK, "an empty line")


def _statistic(match: "re.Match[str]", unit: str, spread_unit: str) -> Statistic:
    return Statistic(float(match["mean"]), float(match["dev"]), float(match["up"]), float(match["low"]),
                     unit, spread_unit)


def _uptime(match: "re.Match[str]") -> datetime.timedelta:
    hours, minutes, seconds, hundredths = (int(g) for g in match.groups())
    return datetime.timedelta(hours=hours, minutes=minutes, seconds=seconds, milliseconds=hundredths * 10)


def _created(p: Protocol, lines: _Lines) -> None:
    p.created = lines.take(_CREATED, '"Test protocol created at ..."')["stamp"]
    stamp = _STAMP.fullmatch(p.created)
    if stamp:
        month, day, year, hour, minute, second = (int(g) for g in stamp.groups())
        try:
            p.created_at = datetime.datetime(year, month, day, hour, minute, second)
        except ValueError:
            p.created_at = None
    lines.blank()


def _identification(p: Protocol, lines: _Lines) -> None:
    p.product_number = int(lines.take(_PRODUCT_NUMBER, '"Product number: N"')["n"])
    p.product_id = lines.take(_PRODUCT_ID, '"Product identification: ..."')["text"]
    p.firmware_version = lines.take(_FIRMWARE, '"Firmware version: N.NN"')["v"]
    p.firmware_date = lines.take(_FIRMWARE_DATE, '"Firmware date: ..."')["text"]


def _capabilities(p: Protocol, lines: _Lines) -> None:
    lines.blank()
    names = ['"Hardware capabilities:"', "the number of channels", "the output voltage range",
             "the precision", "the current sensor", "the shutdown temperature"]
    m = [lines.take(pattern, name) for pattern, name in zip(_CAPABILITIES, names)]
    p.capabilities = RecordedCapabilities(int(m[1]["n"]), float(m[2]["low"]), float(m[2]["high"]),
                                          float(m[3]["p"]), m[4]["s"] == "installed", float(m[5]["t"]))


def _uptime_record(lines: _Lines) -> datetime.timedelta:
    lines.blank()
    return _uptime(lines.take(_UPTIME, '"Device uptime: H:MM:SS.HH sec."'))


def _block(lines: _Lines, heading: str, records: Sequence[Tuple[str, "re.Pattern[str]"]]) -> Dict[str, Statistic]:
    lines.blank()
    lines.take(re.compile(re.escape(heading)), f'"{heading}"')
    block = {}
    for name, pattern in records:
        match = lines.take(pattern, f"the statistics of {name}")
        unit, spread = ("degC", "mK") if name in ("CPU", "heatsink") else ("V", "mV")
        block[name] = _statistic(match, unit, spread)
    return block


def _supplies(p: Protocol, lines: _Lines) -> None:
    p.housekeeping = _block(lines, "Housekeeping data:", _HOUSEKEEPING)
    p.hv_supply = _block(lines, "HV supply data:", _HV_SUPPLY)
    if p.capabilities is not None and p.capabilities.current_sensor:
        lines.blank()
        p.sensor_current = _statistic(lines.take(_SENSOR, "the sensor current's statistics"), "A", "A")


def _interlock(p: Protocol, lines: _Lines) -> None:
    lines.blank()
    p.interlock_closed = lines.take(_INTERLOCK, '"Interlock is closed" or "open"')["state"] == "closed"
    if not p.interlock_closed:
        lines.blank()
        lines.take(_SKIPPED, '"Interlock is open, voltage test skipped!"')
        p.voltage_test_skipped = True


def _saved_voltages(p: Protocol, lines: _Lines) -> None:
    lines.blank()
    lines.take(re.compile("Set output voltages:"), '"Set output voltages:"')
    count = p.capabilities.channels if p.capabilities else 0
    saved = []
    for number in range(1, count + 1):
        match = lines.take(_SAVED, f'"\\tCh{number}: ...V"')
        if int(match["ch"]) != number:
            raise ProtocolFormatError(lines.path, lines.index, f"channel {number}", match.group(0))
        saved.append(float(match["v"]))
    p.saved_voltages_v = saved
    lines.blank()
    lines.take(re.compile("Testing output voltages:"), '"Testing output voltages:"')


def _step(lines: _Lines, count: int) -> Step:
    match = lines.take(_STEP, "a voltage step or \"Testing finished, ...\"")
    parts = list(_STEP_CHANNEL.finditer(match["rest"]))
    whole = sum(len(part.group(0)) for part in parts) == len(match["rest"])
    if not whole or [int(part["ch"]) for part in parts] != list(range(1, count + 1)):
        if lines.cut and lines.index == len(lines.lines):
            lines.index -= 1  # the cut line is not read
            raise _End()
        raise ProtocolFormatError(lines.path, lines.index, f"a voltage step of {count} channels",
                                  match.group(0))
    return Step(float(match["set"]), [ChannelStep(int(part["ch"]), float(part["mean"]), float(part["dev"]),
                                                  float(part["up"]), float(part["low"])) for part in parts])


def _voltage_test(p: Protocol, lines: _Lines) -> None:
    count = p.capabilities.channels if p.capabilities else 0
    while not lines.peek(_TESTING_FINISHED):
        p.steps.append(_step(lines, count))
    p.max_difference_mv = float(lines.take(_TESTING_FINISHED, '"Testing finished, ..."')["mv"])
    if lines.peek(_CONSIDERED):
        match = lines.take(_CONSIDERED, '"\\toutput voltages from ... considered"')
        p.considered_v = (float(match["low"]), float(match["high"]))
    p.uptime_end = _uptime_record(lines)


def parse(data: Union[bytes, str], name: str = "<protocol>") -> Protocol:
    """Reads a protocol from its bytes (or its text, already decoded)."""
    text = data.decode("latin-1") if isinstance(data, bytes) else data
    lines = _Lines(name, text)
    p = Protocol()
    try:
        _created(p, lines)
        _identification(p, lines)
        _capabilities(p, lines)
        p.uptime_start = _uptime_record(lines)
        _supplies(p, lines)
        _interlock(p, lines)
        if not p.voltage_test_skipped:
            _saved_voltages(p, lines)
            _voltage_test(p, lines)
        lines.blank()
        lines.take(_FINISHED, '"Test protocol finished"')
        p.finished = True
    except _End:
        if lines.index == 0:
            raise ProtocolFormatError(name, 1, '"Test protocol created at ..."',
                                      lines.lines[0] if lines.lines else "") from None
    p.lines = lines.index
    if p.finished and lines.index < len(lines.lines):
        raise ProtocolFormatError(name, lines.index + 1, "the end of the file", lines.lines[lines.index])
    return p


def read(path: Union[str, os.PathLike]) -> Protocol:
    """Reads the protocol file at ``path``."""
    with open(path, "rb") as file:
        return parse(file.read(), os.fsdecode(path))
