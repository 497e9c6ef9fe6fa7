"""``zorline report``: the acceptance record of a device, from its test protocol, as one HTML page.

The page stands alone: the plots are SVG inside it (as data URLs, so the two plots' element ids
cannot clash), the styles are inline. matplotlib (Debian's python3-matplotlib) draws the plots.
"""
from __future__ import annotations

import base64
import datetime
import html
import io
import os
from typing import List, NamedTuple, Optional, Sequence, Tuple, Union

from . import protocol_file
from .protocol_file import Protocol, Statistic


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
    return Verdict(False, f"maximum difference {p.max_difference_mv:.0f} mV above the tolerance of "
                          f"{tolerance_mv:g} mV")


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
    """The plots by name: measured against set voltage, and the deviation with the tolerance band.
    Each channel's points carry the id "measured-chN" or "deviation-chN"."""
    try:
        from matplotlib.figure import Figure  # pylint: disable=import-outside-toplevel
    except ImportError as error:
        raise ImportError(f"the report needs matplotlib (Debian: python3-matplotlib): {error}") from error

    measured = Figure(figsize=(8, 4.5), layout="constrained")
    ax = measured.add_subplot()
    if p.steps:
        low, high = p.steps[0].set_v, p.steps[-1].set_v
        ax.plot([low, high], [low, high], color="0.6", linestyle="--", linewidth=1, label="set = measured")
    for number in _channels(p):
        sets, means, lower, upper = _series(p, number)
        bars = ax.errorbar(sets, means, yerr=[[v / 1000 for v in lower], [v / 1000 for v in upper]],
                           fmt="o-", markersize=4, capsize=3, label=f"Ch{number}")
        bars.lines[0].set_gid(f"measured-ch{number}")
    ax.set(title="Measured against set voltage", xlabel="set voltage (V)", ylabel="measured voltage (V)")
    ax.grid(True, alpha=0.3)
    ax.legend(loc="upper left")

    deviation = Figure(figsize=(8, 4.5), layout="constrained")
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
    ax.legend(loc="upper left")
    return [("measured", measured), ("deviation", deviation)]


def _svg(figure: object) -> bytes:
    import matplotlib  # pylint: disable=import-outside-toplevel
    out = io.BytesIO()
    with matplotlib.rc_context({"svg.hashsalt": "zorline"}):
        figure.savefig(out, format="svg", metadata={"Date": None})  # type: ignore[attr-defined]
    return out.getvalue()


def _statistic(s: Statistic) -> str:
    unit = "\u00b0C" if s.unit == "degC" else s.unit
    return f"{s.mean:g} {unit} \u00b1 {s.deviation:g} {s.spread_unit} (+{s.upper:g}, \u2212{s.lower:g})"


def _table(rows: Sequence[Tuple[str, object]]) -> str:
    return "<table>" + "".join(f"<tr><th>{html.escape(k)}</th><td>{html.escape(str(v))}</td></tr>"
                               for k, v in rows) + "</table>"


def _uptime(value: Optional[datetime.timedelta]) -> str:
    """As the tester shows it: H:MM:SS.hh."""
    if value is None:
        return ""
    hundredths = round(value.total_seconds() * 100)
    return f"{hundredths // 360000}:{hundredths // 6000 % 60:02d}:{hundredths // 100 % 60:02d}.{hundredths % 100:02d}"


def page(p: Protocol, source: str, tolerance_mv: Optional[float], plots: Sequence[Tuple[str, bytes]]) -> str:
    """The report as HTML, with the plots (name, SVG) embedded."""
    v = verdict(p, tolerance_mv)
    c = p.capabilities
    identification = [("Product", p.product_id or ""), ("Product number", p.product_number or ""),
                      ("Firmware", f"{p.firmware_version} of {p.firmware_date}"),
                      ("Protocol", source), ("Test run", p.created),
                      ("Uptime at start / end", f"{_uptime(p.uptime_start)} / {_uptime(p.uptime_end)}"),
                      ("Run finished", "yes" if p.finished else "no")]
    capabilities = [] if c is None else [
        ("Channels", c.channels), ("Output voltage range", f"{c.voltage_min_v:+g} V .. {c.voltage_max_v:+g} V"),
        ("Precision", f"{c.precision_mv:g} mV"), ("Current sensor", "installed" if c.current_sensor else "none"),
        ("Shutdown temperature", f"{c.shutdown_temperature_c:g} \u00b0C")]
    supplies = [(f"Housekeeping {k}", _statistic(s)) for k, s in p.housekeeping.items()]
    supplies += [(f"HV supply {k}", _statistic(s)) for k, s in p.hv_supply.items()]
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
    title = html.escape(f"Acceptance report: {p.product_id or 'device'} No. {p.product_number}")
    return f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>{title}</title>
<style>
body {{ font-family: sans-serif; margin: 2em; color: #222; }}
table {{ border-collapse: collapse; margin-bottom: 1.5em; }}
th, td {{ border: 1px solid #ccc; padding: 0.25em 0.6em; text-align: left; }}
th {{ background: #f3f3f3; font-weight: normal; }}
.verdict {{ display: inline-block; padding: 0.3em 1em; color: white; background: {colour};
           font-size: 1.6em; font-weight: bold; }}
figure {{ margin: 0 0 1.5em 0; }} img {{ max-width: 100%; }}
</style></head>
<body>
<h1>{title}</h1>
<p><span class="verdict" id="verdict">{v.word}</span> {html.escape(v.reason)}</p>
<h2>Device</h2>{_table(identification)}
<h2>Capabilities</h2>{_table(capabilities)}
<h2>Supplies</h2>{_table(supplies)}
<h2>Output voltages</h2>{_table(result)}
{images}
</body></html>
"""


def write(source: Union[str, os.PathLike], output: Union[str, os.PathLike], tolerance_mv: Optional[float] = None,
          png_dir: Optional[Union[str, os.PathLike]] = None) -> List[str]:
    """Reads the protocol ``source`` and writes the report ``output`` (and the plots as PNG files
    into ``png_dir``); the verdict as a line."""
    p = protocol_file.read(source)
    tolerance = tolerance_of(p, tolerance_mv)
    plots = figures(p, tolerance)
    if png_dir is not None:
        os.makedirs(png_dir, exist_ok=True)
        for name, figure in plots:
            figure.savefig(os.path.join(png_dir, f"{name}.png"), dpi=100)  # type: ignore[attr-defined]
    text = page(p, os.fsdecode(source), tolerance, [(name, _svg(figure)) for name, figure in plots])
    with open(output, "w", encoding="utf-8") as file:
        file.write(text)
    v = verdict(p, tolerance)
    return [f"{v.word}: {v.reason}", f"Report written to {os.fsdecode(output)}"]
