"""``zorline report``: the acceptance record of a device, from its test protocol, as one HTML page.

The page stands alone: the plots are SVG inside it (as data URLs, so the two plots' element ids
cannot clash), the styles are inline. matplotlib (Debian's python3-matplotlib) draws the plots.
The command ends with :data:`FAIL_STATUS` when the verdict is FAIL, so that a batch job sees it.
"""
from __future__ import annotations

import base64
import datetime
import html
import io
import os
from typing import Any, List, NamedTuple, Optional, Sequence, Tuple, Union

from . import __version__, protocol_file
from .protocol_file import Protocol, Statistic
from .texts import visible

#: The exit status of ``zorline report`` when the verdict is FAIL (1 stays a failure to report).
FAIL_STATUS = 3
#: How many of the cells above the tolerance the verdict's line names.
NAMED_CELLS = 3


class Cell(NamedTuple):
    """One channel at one voltage step: its largest distance of a sample from the set voltage, as
    the tester counts the maximum difference (the mean with its upper and lower spread)."""
    step: int
    set_v: float
    channel: int
    mean_v: float
    deviation_mv: float
    upper_mv: float
    lower_mv: float
    counted: bool

    @property
    def difference_mv(self) -> float:
        """The larger distance of the highest and the lowest sample from the set voltage, in mV."""
        return max(abs(self.deviation_mv + self.upper_mv), abs(self.deviation_mv - self.lower_mv))


def cells(p: Protocol) -> List[Cell]:
    """Every step and channel, step by step."""
    return [Cell(number, step.set_v, ch.channel, ch.mean_v, (ch.mean_v - step.set_v) * 1000,
                 ch.upper_spread_mv, ch.lower_spread_mv, p.considered(step.set_v))
            for number, step in enumerate(p.steps, 1) for ch in step.channels]


def over_tolerance(p: Protocol, tolerance_mv: Optional[float]) -> List[Cell]:
    """The counted cells whose difference exceeds the tolerance, the largest first."""
    if tolerance_mv is None:
        return []
    over = [c for c in cells(p) if c.counted and round(c.difference_mv) > tolerance_mv]
    return sorted(over, key=lambda c: -c.difference_mv)


class Verdict(NamedTuple):
    """PASS or FAIL, and why."""
    passed: bool
    reason: str

    @property
    def word(self) -> str:
        """"PASS" or "FAIL"."""
        return "PASS" if self.passed else "FAIL"


def tolerance_of(p: Protocol, tolerance_mv: Optional[float]) -> Optional[float]:
    """The tolerance in mV: the one given, else the device's precision."""
    if tolerance_mv is not None:
        return tolerance_mv
    return p.capabilities.precision_mv if p.capabilities else None


def verdict(p: Protocol, tolerance_mv: Optional[float]) -> Verdict:
    """The device passes when its run finished, measured every output and the maximum difference
    between set and measured voltage is within the tolerance (mV)."""
    if p.voltage_test_skipped:
        return Verdict(False, "the interlock was open: the voltage test was skipped")
    if not p.finished or p.max_difference_mv is None:
        return Verdict(False, f"the run did not finish (the protocol ends at line {p.lines})")
    if not p.steps or not p.capabilities or p.capabilities.channels == 0:
        return Verdict(False, "no output voltage was measured")
    if tolerance_mv is None:
        return Verdict(False, "no tolerance")
    if p.max_difference_mv <= tolerance_mv:
        return Verdict(True, f"maximum difference {p.max_difference_mv:.0f} mV within the tolerance of "
                             f"{tolerance_mv:g} mV")
    over = over_tolerance(p, tolerance_mv)
    named = ", ".join(f"Ch{c.channel} at step {c.step} ({c.set_v:+g} V) {c.difference_mv:.0f} mV"
                      for c in over[:NAMED_CELLS])
    more = f" and {len(over) - NAMED_CELLS} more" if len(over) > NAMED_CELLS else ""
    return Verdict(False, f"maximum difference {p.max_difference_mv:.0f} mV above the tolerance of "
                          f"{tolerance_mv:g} mV" + (f"; above it: {named}{more}" if named else ""))


def _channels(p: Protocol) -> List[int]:
    return [ch.channel for ch in p.steps[0].channels] if p.steps else []


def _series(p: Protocol, number: int) -> Tuple[List[float], List[float], List[float], List[float]]:
    """Set voltages, means (V), lower and upper spreads (mV) of one channel over the steps."""
    sets, means, lower, upper = [], [], [], []
    for step in p.steps:
        ch = step.channels[number - 1]
        sets.append(step.set_v)
        means.append(ch.mean_v)
        lower.append(ch.lower_spread_mv)
        upper.append(ch.upper_spread_mv)
    return sets, means, lower, upper


def figures(p: Protocol, tolerance_mv: Optional[float]) -> List[Tuple[str, object]]:
    """The plots by name. "measured": one row per channel, measured against set voltage on the left
    and beside it what the diagonal hides at full scale, the measured minus the set voltage in mV
    (points "measured-chN" and "residual-chN"). "deviation": every channel's deviation with the
    tolerance band (points "deviation-chN"). Legends stand beside the axes, off the data."""
    try:
        from matplotlib.figure import Figure  # pylint: disable=import-outside-toplevel
    except ImportError as error:
        raise ImportError(f"the report needs matplotlib (Debian: python3-matplotlib): {error}") from error
    return [("measured", _measured(Figure, p, tolerance_mv)), ("deviation", _deviation(Figure, p, tolerance_mv))]


def _measured(figure_class: Any, p: Protocol, tolerance_mv: Optional[float]) -> object:
    channels = _channels(p)
    rows = max(len(channels), 1)
    figure = figure_class(figsize=(10, 1.2 + 2.4 * rows), layout="constrained")
    axes = figure.subplots(rows, 2, squeeze=False)
    for row, number in enumerate(channels):
        sets, means, lower, upper = _series(p, number)
        colour = f"C{row}"
        left, right = axes[row]
        left.plot([sets[0], sets[-1]], [sets[0], sets[-1]], color="0.6", linestyle="--", linewidth=1,
                  label="set = measured")
        bars = left.errorbar(sets, means, yerr=[[v / 1000 for v in lower], [v / 1000 for v in upper]],
                             fmt="o-", markersize=4, capsize=3, color=colour, label=f"Ch{number}")
        bars.lines[0].set_gid(f"measured-ch{number}")
        left.set(title=f"Ch{number}: measured against set voltage", ylabel="measured (V)")
        if tolerance_mv is not None:
            for bound in (-tolerance_mv, tolerance_mv):
                right.axhline(bound, color="tab:red", linestyle=":", linewidth=1,
                              label=f"tolerance \u00b1{tolerance_mv:g} mV" if bound > 0 else None)
        right.axhline(0, color="0.6", linestyle="--", linewidth=1)
        bars = right.errorbar(sets, [(m - s) * 1000 for m, s in zip(means, sets)], yerr=[lower, upper],
                              fmt="o-", markersize=4, capsize=3, color=colour, label=f"Ch{number}")
        bars.lines[0].set_gid(f"residual-ch{number}")
        right.set(title=f"Ch{number}: measured \u2212 set", ylabel="measured \u2212 set (mV)")
        for ax in (left, right):
            ax.grid(True, alpha=0.3)
            ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1), borderaxespad=0, fontsize="small")
        if row == len(channels) - 1:
            left.set_xlabel("set voltage (V)")
            right.set_xlabel("set voltage (V)")
    return figure


def _deviation(figure_class: Any, p: Protocol, tolerance_mv: Optional[float]) -> object:
    deviation = figure_class(figsize=(8, 4.5), layout="constrained")
    ax = deviation.add_subplot()
    if tolerance_mv is not None:
        ax.axhspan(-tolerance_mv, tolerance_mv, color="tab:green", alpha=0.15,
                   label=f"tolerance \u00b1{tolerance_mv:g} mV")
    for step in p.steps:
        if not p.considered(step.set_v):
            ax.axvline(step.set_v, color="0.8", linewidth=6, zorder=0)
    channels = _channels(p)
    # The channels side by side around each step, so that their error bars stay apart.
    width = (p.steps[-1].set_v - p.steps[0].set_v) / max(len(p.steps) - 1, 1) * 0.06 if p.steps else 0
    for index, number in enumerate(channels):
        sets, means, lower, upper = _series(p, number)
        shift = (index - (len(channels) - 1) / 2) * width
        bars = ax.errorbar([s + shift for s in sets], [(m - s) * 1000 for m, s in zip(means, sets)],
                           yerr=[lower, upper],
                           fmt="o-", markersize=4, capsize=3, label=f"Ch{number}")
        bars.lines[0].set_gid(f"deviation-ch{number}")
    ax.axhline(0, color="0.4", linewidth=0.8)
    ax.set(title="Deviation from the set voltage (grey: steps not counted)", xlabel="set voltage (V)",
           ylabel="measured - set (mV)")
    ax.grid(True, alpha=0.3)
    ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1), borderaxespad=0)
    return deviation


def _svg(figure: object) -> bytes:
    import matplotlib  # pylint: disable=import-outside-toplevel
    out = io.BytesIO()
    with matplotlib.rc_context({"svg.hashsalt": "zorline"}):
        figure.savefig(out, format="svg", metadata={"Date": None})  # type: ignore[attr-defined]
    return out.getvalue()


def _statistic(s: Statistic, negative: bool = False) -> str:
    """A statistic as the page shows it; ``negative`` puts the sign on the negative supply, which
    the protocol records as its magnitude."""
    unit = "\u00b0C" if s.unit == "degC" else s.unit
    mean = -abs(s.mean) if negative else s.mean
    return f"{mean:g} {unit} \u00b1 {s.deviation:g} {s.spread_unit} (+{s.upper:g}, \u2212{s.lower:g})"


def _table(rows: Sequence[Tuple[str, object]]) -> str:
    return "<table>" + "".join(f"<tr><th>{html.escape(k)}</th><td>{html.escape(str(v))}</td></tr>"
                               for k, v in rows) + "</table>"


def _steps_table(p: Protocol, tolerance_mv: Optional[float]) -> str:
    """Every step and channel: the mean, its distance from the set voltage, the spreads and the
    difference the verdict counts; the cells above the tolerance marked."""
    over = {(c.step, c.channel) for c in over_tolerance(p, tolerance_mv)}
    head = ("Step", "Set (V)", "Counted", "Channel", "Mean (V)", "Mean \u2212 set (mV)", "Spread (mV)",
            "Difference (mV)")
    rows = []
    for c in cells(p):
        marked = (c.step, c.channel) in over
        values = (c.step, f"{c.set_v:+g}", "yes" if c.counted else "no", f"Ch{c.channel}", f"{c.mean_v:+.4f}",
                  f"{c.deviation_mv:+.1f}", f"+{c.upper_mv:g} / \u2212{c.lower_mv:g}",
                  f"{c.difference_mv:.1f}" + (" above the tolerance" if marked else ""))
        rows.append(("<tr class=\"over\">" if marked else "<tr>")
                    + "".join(f"<td>{html.escape(str(v))}</td>" for v in values) + "</tr>")
    return ('<table id="steps"><tr>' + "".join(f"<th>{html.escape(h)}</th>" for h in head) + "</tr>"
            + "".join(rows) + "</table>")


def _uptime(value: Optional[datetime.timedelta]) -> str:
    """As the tester shows it: H:MM:SS.hh."""
    if value is None:
        return ""
    hundredths = round(value.total_seconds() * 100)
    return f"{hundredths // 360000}:{hundredths // 6000 % 60:02d}:{hundredths // 100 % 60:02d}.{hundredths % 100:02d}"


def _iso_date(text: Optional[str]) -> str:
    """The firmware date ("Dec 11 2026", as a C compiler writes its date) in ISO 8601; any other
    text as it is, its control characters shown."""
    try:
        return datetime.datetime.strptime(" ".join((text or "").split()), "%b %d %Y").date().isoformat()
    except ValueError:
        return visible(text or "")


def page(p: Protocol, source: str, tolerance_mv: Optional[float], plots: Sequence[Tuple[str, bytes]],
         operator: Optional[str] = None, comment: Optional[str] = None,
         written: Optional[datetime.datetime] = None) -> str:
    """The report as HTML, with the plots (name, SVG) embedded; ``written`` is the report's date
    (now by default)."""
    v = verdict(p, tolerance_mv)
    c = p.capabilities
    written = written or datetime.datetime.now().astimezone()
    record = [("Report date", written.isoformat(timespec="seconds")), ("Software", f"zorline {__version__}")]
    record += [(name, value) for name, value in (("Operator", operator), ("Comment", comment)) if value]
    identification = [("Product", visible(p.product_id or "")), ("Product number", p.product_number or ""),
                      ("Firmware", f"{p.firmware_version} of {_iso_date(p.firmware_date)}"),
                      ("Protocol", source),
                      ("Test run", p.created_at.isoformat() if p.created_at else visible(p.created)),
                      ("Uptime at start / end", f"{_uptime(p.uptime_start)} / {_uptime(p.uptime_end)}"),
                      ("Run finished", "yes" if p.finished else "no")]
    capabilities = [] if c is None else [
        ("Channels", c.channels), ("Output voltage range", f"{c.voltage_min_v:+g} V .. {c.voltage_max_v:+g} V"),
        ("Precision", f"{c.precision_mv:g} mV"), ("Current sensor", "installed" if c.current_sensor else "none"),
        ("Shutdown temperature", f"{c.shutdown_temperature_c:g} \u00b0C")]
    supplies = [(f"Housekeeping {k}", _statistic(s)) for k, s in p.housekeeping.items()]
    supplies += [(f"HV supply {k}", _statistic(s, negative=k == "negative")) for k, s in p.hv_supply.items()]
    if p.sensor_current is not None:
        supplies.append(("Sensor current", _statistic(p.sensor_current)))
    if p.interlock_closed is not None:
        supplies.append(("Interlock", "closed" if p.interlock_closed else "open"))
    result = [("Voltage steps", len(p.steps)),
              ("Maximum difference", "" if p.max_difference_mv is None else f"{p.max_difference_mv:g} mV"),
              ("Tolerance", "" if tolerance_mv is None else f"{tolerance_mv:g} mV")]
    if p.considered_v is not None:
        result.append(("Steps counted", f"{p.considered_v[0]:+g} V .. {p.considered_v[1]:+g} V"))
    images = "".join(
        f'<figure><img id="{name}" alt="{name} plot" src="data:image/svg+xml;base64,'
        f'{base64.b64encode(svg).decode()}"></figure>' for name, svg in plots)
    colour = "#1a7f37" if v.passed else "#c62828"
    title = html.escape(f"Acceptance report: {visible(p.product_id or 'device')} No. {p.product_number}")
    return f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>{title}</title>
<style>
body {{ font-family: sans-serif; margin: 2em; color: #222; }}
table {{ border-collapse: collapse; margin-bottom: 1.5em; }}
th, td {{ border: 1px solid #ccc; padding: 0.25em 0.6em; text-align: left; }}
th {{ background: #f3f3f3; font-weight: normal; }}
tr.over td {{ background: #fde0e0; }}
.verdict {{ display: inline-block; padding: 0.3em 1em; color: white; background: {colour};
           font-size: 1.6em; font-weight: bold; }}
figure {{ margin: 0 0 1.5em 0; }} img {{ max-width: 100%; }}
</style></head>
<body>
<h1>{title}</h1>
<p><span class="verdict" id="verdict">{v.word}</span> {html.escape(v.reason)}</p>
<h2>Record</h2>{_table(record)}
<h2>Device</h2>{_table(identification)}
<h2>Capabilities</h2>{_table(capabilities)}
<h2>Supplies</h2>{_table(supplies)}
<h2>Output voltages</h2>{_table(result)}
{images}
<h2>Every step and channel</h2>{_steps_table(p, tolerance_mv)}
</body></html>
"""


def write(source: Union[str, os.PathLike], output: Union[str, os.PathLike], tolerance_mv: Optional[float] = None,
          png_dir: Optional[Union[str, os.PathLike]] = None, operator: Optional[str] = None,
          comment: Optional[str] = None) -> List[str]:
    """Reads the protocol ``source`` and writes the report ``output`` (and the plots as PNG files
    into ``png_dir``), with the operator and a comment when given; the verdict as a line."""
    p = protocol_file.read(source)
    tolerance = tolerance_of(p, tolerance_mv)
    plots = figures(p, tolerance)
    if png_dir is not None:
        os.makedirs(png_dir, exist_ok=True)
        for name, figure in plots:
            figure.savefig(os.path.join(png_dir, f"{name}.png"), dpi=100)  # type: ignore[attr-defined]
    text = page(p, os.fsdecode(source), tolerance, [(name, _svg(figure)) for name, figure in plots],
                operator, comment)
    with open(output, "w", encoding="utf-8") as file:
        file.write(text)
    v = verdict(p, tolerance)
    return [f"{v.word}: {v.reason}", f"Report written to {os.fsdecode(output)}"]
