"""zorline report on a protocol that ZorTester wrote against zor-sim: the verdict against the
tolerance, every step and channel plotted, and the page as headless Chromium shows it."""
from __future__ import annotations

import base64
import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path
from typing import Dict, Iterator, List, Tuple

import pytest

from conftest import PYTHON_DIR, Simulator
import zorline
from zorline import protocol_file, report

pytest.importorskip("matplotlib")
ZORTESTER = os.environ.get("ZORTESTER", "")
SVG = "{http://www.w3.org/2000/svg}"


@pytest.fixture(scope="module")
def protocol(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Path]:
    """A finished run: 2 channels, 3 steps of which the middle one counts, noisy readings."""
    if not ZORTESTER:
        pytest.skip("ZORTESTER names no ZorTester")
    path = tmp_path_factory.mktemp("report") / "p.txt"
    sim = Simulator(["--channels", "2", "--voltage-min", "-10", "--voltage-max", "10", "--noise", "1"])
    try:
        run = subprocess.run([ZORTESTER, sim.url, "-X", str(path), "10", "1", "-T"], stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=60, check=False)
        assert run.returncode == 0 and run.stderr == b""
    finally:
        sim.stop()
    yield path


def svg_texts(page: str) -> Dict[str, str]:
    """The page's embedded SVG plots by name, as text."""
    found = re.findall(r'<img id="(\w+)" alt="[^"]*" src="data:image/svg\+xml;base64,([^"]+)"', page)
    return {name: base64.b64decode(data).decode() for name, data in found}


def plots(page: str) -> Dict[str, ET.Element]:
    """The page's embedded SVG plots by name."""
    return {name: ET.fromstring(text) for name, text in svg_texts(page).items()}


def points(svg: ET.Element, name: str) -> Dict[str, int]:
    """The markers of each channel's series."""
    return {g.get("id", ""): len(list(g.iter(SVG + "use"))) for g in svg.iter(SVG + "g")
            if g.get("id", "").startswith(name + "-ch")}


def test_the_page_holds_the_record_and_both_plots(protocol, tmp_path):
    out = tmp_path / "report.html"
    p = protocol_file.read(protocol)
    lines = report.write(protocol, out)
    assert lines == [f"PASS: maximum difference {p.max_difference_mv:.0f} mV within the tolerance of 100 mV",
                     f"Report written to {out}"]
    page = out.read_text(encoding="utf-8")
    assert '<span class="verdict" id="verdict">PASS</span>' in page
    negative = p.hv_supply["negative"]
    assert negative.mean > 0  # the protocol records the negative supply's magnitude
    for text in ("ZORLINE HV-4 simulated", "74565", "1.02 of 2026-12-11", "-10 V .. +10 V",
                 f"{p.housekeeping['supply'].mean:g} V \u00b1 {p.housekeeping['supply'].deviation:g} mV",
                 f"{p.max_difference_mv:g} mV", "0:00:00.", f"<td>{p.created_at.isoformat()}</td>",
                 f"<td>zorline {zorline.__version__}</td>", f"<td>{-negative.mean:g} V \u00b1 "):
        assert text in page, text
    # The report's own date, in ISO 8601 with its offset from UTC.
    assert re.search(r"<th>Report date</th><td>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d</td>", page)
    assert "Operator" not in page and "Comment" not in page
    # Every step and channel, in order, each with its mean as the protocol gives it.
    table = re.search(r'<table id="steps">(.*?)</table>', page).group(1)
    rows = [re.findall(r"<td>([^<]*)</td>", row) for row in table.split("</tr>")[1:-1]]
    assert [(r[0], r[3], r[4]) for r in rows] == [
        (str(n), f"Ch{ch.channel}", f"{ch.mean_v:+.4f}") for n, step in enumerate(p.steps, 1) for ch in step.channels]
    # Nothing is fetched from elsewhere.
    assert not re.search(r"(src|href)=\"(?!data:)", page)
    svgs = plots(page)
    assert list(svgs) == ["measured", "deviation"]
    for name, svg in [*svgs.items(), ("residual", svgs["measured"])]:
        counts = points(svg, name)
        assert counts == {f"{name}-ch1": 3, f"{name}-ch2": 3}
        assert sum(counts.values()) == len(p.steps) * p.capabilities.channels


def edited(protocol: Path, tmp_path: Path, cut_at: str, rest: str) -> Path:
    """The protocol up to ``cut_at``, followed by ``rest``."""
    data = protocol.read_bytes()
    path = tmp_path / f"{cut_at[:3]}.txt"
    path.write_bytes(data[:data.index(cut_at.encode())] + rest.encode("latin-1"))
    return path


def test_verdicts(protocol, tmp_path):
    p = protocol_file.read(protocol)
    worst = p.max_difference_mv
    assert 0 < worst < 100
    interlock_open = edited(protocol, tmp_path, "Interlock is closed", "Interlock is open\n\n"
                            "Interlock is open, voltage test skipped!\n\nTest protocol finished\n")
    cases = [
        (protocol, None, "PASS", "within the tolerance of 100 mV"),
        (protocol, worst, "PASS", f"within the tolerance of {worst:g} mV"),
        (protocol, worst - 1, "FAIL", f"maximum difference {worst:.0f} mV above the tolerance of {worst - 1:g} mV"),
        (edited(protocol, tmp_path, "Set: +10.0V", ""), 1000, "FAIL", "the run did not finish (the protocol ends at "),
        (interlock_open, 1000, "FAIL", "the interlock was open: the voltage test was skipped"),
    ]
    for path, tolerance, word, reason in cases:
        out = tmp_path / f"{word}.html"
        lines = report.write(path, out, tolerance)
        assert lines[0].startswith(f"{word}: ") and reason in lines[0], (path, tolerance, lines)
        page = out.read_text(encoding="utf-8")
        assert f'id="verdict">{word}</span> ' in page
        # The cells above the tolerance: named in the verdict, marked in the table of every step.
        read = protocol_file.read(path)
        limit = report.tolerance_of(read, tolerance)
        over = [cell for cell in report.cells(read) if cell.counted and round(cell.difference_mv) > limit]
        assert page.count('<tr class="over">') == len(over)
        if word == "FAIL" and over:
            worst = max(over, key=lambda cell: cell.difference_mv)
            assert f"above it: Ch{worst.channel} at step {worst.step} ({worst.set_v:+g} V) " \
                   f"{worst.difference_mv:.0f} mV" in lines[0]
        # The band on the deviation plot is the tolerance (matplotlib keeps each text as a comment
        # beside its outlines).
        assert f"<!-- tolerance \u00b1{tolerance or 100:g} mV -->" in svg_texts(page)["deviation"]


def test_command_line_with_pictures(protocol, tmp_path):
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    out, pictures = tmp_path / "r.html", tmp_path / "png"
    run = subprocess.run([sys.executable, "-m", "zorline", "report", str(protocol), "-o", str(out), "--png",
                          str(pictures), "--tolerance", "0.5", "--operator", "J. Doe <QA>",
                          "--comment", "incoming inspection"], capture_output=True, text=True, env=env,
                         timeout=60, check=False)
    # FAIL has its own exit status, so that a batch job sees it.
    assert run.returncode == report.FAIL_STATUS == 3 and run.stderr == ""
    assert run.stdout.startswith("FAIL: maximum difference ") and out.exists()
    page = out.read_text(encoding="utf-8")
    assert "<th>Operator</th><td>J. Doe &lt;QA&gt;</td>" in page
    assert "<th>Comment</th><td>incoming inspection</td>" in page
    run = subprocess.run([sys.executable, "-m", "zorline", "report", str(protocol), "-o", str(out)],
                         capture_output=True, text=True, env=env, timeout=60, check=False)
    assert (run.returncode, run.stderr) == (0, "") and run.stdout.startswith("PASS: ")
    from PIL import Image  # pylint: disable=import-outside-toplevel
    # The measured voltages a row per channel, each beside its distance from the set voltage.
    for name, size in (("measured", (1000, 600)), ("deviation", (800, 450))):
        with Image.open(pictures / f"{name}.png") as picture:
            assert (picture.format, picture.size) == ("PNG", size)


def chromium() -> str:
    for name in ("chromium", "chromium-browser"):
        found = shutil.which(name)
        if found:
            return found
    pytest.skip("Chromium is not installed")
    return ""


def test_headless_chromium_shows_both_plots(protocol, tmp_path):
    browser = chromium()
    out, shot = tmp_path / "report.html", tmp_path / "shot.png"
    report.write(protocol, out)
    run = subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                          "--disable-background-networking", "--disable-component-update", "--disable-sync",
                          f"--user-data-dir={tmp_path / 'profile'}", "--hide-scrollbars", "--window-size=1000,4000",
                          f"--screenshot={shot}", out.as_uri()], capture_output=True, timeout=90, check=False)
    assert run.returncode == 0 and shot.exists(), run.stderr[-2000:]
    from PIL import Image  # pylint: disable=import-outside-toplevel
    with Image.open(shot) as picture:
        image = picture.convert("RGB")
    # A row of two panels per channel, then the deviation of both.
    frames = axes_frames(image)
    assert len(frames) == 3, frames
    pixels = image.load()
    width = image.size[0]

    def count(top: int, bottom: int, wanted) -> int:
        return sum(1 for y in range(top, bottom) for x in range(width) if wanted(pixels[x, y]))

    blue, orange = (lambda c: c == (31, 119, 180)), (lambda c: c == (255, 127, 14))  # Ch1, Ch2
    for frame, colours in zip(frames, [(blue,), (orange,), (blue, orange)]):
        for colour in colours:
            assert count(*frame, colour) > 20, frame
    # The tolerance band (light green) fills the deviation plot only.
    band = lambda c: c[1] > c[0] + 12 and c[1] > c[2] + 12 and c[0] > 180  # noqa: E731
    assert [count(*frame, band) > 10000 for frame in frames] == [False, False, True]


def axes_frames(image) -> List[Tuple[int, int]]:
    """The top and bottom rows of each row of plot frames: rows crossed by a dark line over 20 % of
    the width, in pairs."""
    width, height = image.size
    pixels = image.load()
    edges: List[int] = []
    for y in range(height):
        run = longest = 0
        for x in range(width):
            run = run + 1 if max(pixels[x, y]) < 100 else 0
            longest = max(longest, run)
        if longest > 0.2 * width and (not edges or y - edges[-1] > 3):
            edges.append(y)
    return list(zip(edges[::2], edges[1::2]))
