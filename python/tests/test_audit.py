"""The audit trail: a JSON line per write with who, where, what was asked and confirmed; whole
lines from several processes at once; the table of `zorline audit`."""
from __future__ import annotations

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import zorline
from zorline import audit, cli

FIELDS = {"time", "user", "host", "pid", "program", "port", "product", "channel", "action", "asked",
          "confirmed", "error"}


def _records(path: Path):
    return [json.loads(line) for line in path.read_text().splitlines()]


@pytest.mark.parametrize("write, action, channel, asked, confirmed", [
    (lambda dev: dev.channel(2).set_voltage(12.34), "voltage", 2, 12.34, 12.3),
    (lambda dev: setattr(dev.channel(1), "on", True), "output", 1, True, True),
    (lambda dev: dev.press("Up"), "key", None, "up", None),
    (lambda dev: dev.turn(-12), "encoder", None, -12, None),
    (lambda dev: dev.push(), "encoder", None, "push", None),
    (lambda dev: dev.purge(), "purge", None, "port", None),
    (lambda dev: dev.device_purge(), "purge", None, "device", True),
])
def test_every_write_appends_one_line_with_who_where_what_and_the_confirmation(
        start_sim, tmp_path, write, action, channel, asked, confirmed):
    path = tmp_path / "audit.jsonl"
    sim = start_sim()
    with zorline.Device(sim.url, audit=path) as dev:
        dev.channel(3).voltage  # a reading is no write
        write(dev)
    [record] = _records(path)
    assert set(record) == FIELDS
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", record["time"])
    assert (record["pid"], record["port"], record["product"]) == (os.getpid(), sim.url, 0x12345)
    assert record["user"] and record["host"] and record["program"]
    assert (record["action"], record["channel"], record["asked"], record["confirmed"], record["error"]) == \
        (action, channel, asked, confirmed, None)


def test_ramps_all_off_and_refusals_are_recorded_with_their_outcome(start_sim, tmp_path, monkeypatch):
    path = tmp_path / "audit.jsonl"
    monkeypatch.setenv("ZORLINE_AUDIT", str(path))
    sim = start_sim()
    with zorline.Device(sim.url) as dev:
        dev.channel(1).limits = zorline.Limits(max_v=100)
        with pytest.raises(zorline.LimitError):
            dev.channel(1).set_voltage(150)
        with pytest.raises(zorline.LimitError):
            dev.ramp({1: 200}, 10.0)
        dev.ramp({1: 1.0, 2: -1.0}, 20.0)
        ramp = dev.channel(1).ramp_to(90.0, 10.0, wait=False)
        ramp.cancel()
        dev.all_off()
    records = _records(path)
    assert [r["action"] for r in records] == ["voltage", "ramp start", "ramp start", "ramp end", "ramp start",
                                              "ramp stop", "all off"]
    refused, refused_ramp, start, end, _, stop, off = records
    assert "max_v" in refused_ramp["error"] and refused_ramp["asked"] == {"targets": {"1": 200}, "rate": 10.0}
    assert "max_v" in refused["error"] and refused["asked"] == 150 and refused["confirmed"] is None
    assert start["asked"] == {"targets": {"1": 1.0, "2": -1.0}, "rates": {"1": 20.0, "2": 20.0}}
    assert start["confirmed"] == {"1": 0.0, "2": 0.0} and end["confirmed"] == {"1": 1.0, "2": -1.0}
    assert stop["confirmed"] == {"1": ramp.values[1]}
    assert off["confirmed"] == {str(n): {"on": False, "voltage": v}
                                for n, v in ((1, ramp.values[1]), (2, -1.0), (3, 0.0), (4, 0.0))}


def test_a_failed_write_is_recorded_with_its_error(start_sim, tmp_path):
    path = tmp_path / "audit.jsonl"
    sim = start_sim()
    with zorline.Device(sim.url, audit=path) as dev:
        sim.control("fault garbage 1 B")
        with pytest.raises(zorline.ReplyError):
            dev.channel(4).on = True
    [record] = _records(path)
    assert record["action"] == "output" and record["confirmed"] is None and "(-14)" in record["error"]


WRITER = """
import sys
sys.path.insert(0, sys.argv[1])
from zorline.audit import AuditTrail
trail = AuditTrail(sys.argv[2])
for i in range(int(sys.argv[3])):
    trail.record(port=sys.argv[4], product=1, action="voltage", channel=1, asked=i, confirmed="x" * 6000)
"""


def test_two_processes_writing_at_once_leave_every_line_whole(tmp_path):
    path = tmp_path / "shared.jsonl"
    count = 200
    package = str(Path(zorline.__file__).resolve().parent.parent)
    writers = [subprocess.Popen([sys.executable, "-c", WRITER, package, str(path), str(count), name])
               for name in ("first", "second")]
    assert [w.wait(120) for w in writers] == [0, 0]
    records = _records(path)  # every line parses: none was torn or interleaved
    for name in ("first", "second"):
        assert [r["asked"] for r in records if r["port"] == name] == list(range(count))
    assert len(records) == 2 * count


def test_zorline_audit_shows_the_trail_as_a_table_filtered_by_time_and_channel(tmp_path, capsys):
    path = tmp_path / "audit.jsonl"
    lines = [{"time": f"2026-12-13T0{h}:00:00.000Z", "user": "ana", "host": "lab", "pid": 7,
              "program": "run.py", "port": "COM3", "product": 1, "channel": ch, "action": "voltage",
              "asked": v, "confirmed": v, "error": None}
             for h, ch, v in ((1, 1, 10.0), (2, 2, 20.5), (3, 1, 30.0))]
    lines[1]["program"] = "evil\x1b[2J"  # shown, not obeyed by the terminal
    path.write_text("".join(json.dumps(r) + "\n" for r in lines) + '{"time": "2026-12-13T04:0\n')
    assert cli.main(["audit", str(path), "--since", "2026-12-13T02:00", "--channel", "1"]) == 0
    out = capsys.readouterr().out.splitlines()
    assert out[0].split() == ["time", "who", "program", "port", "ch", "action", "asked", "confirmed", "error"]
    assert out[1].split() == ["2026-12-13T03:00:00.000Z", "ana@lab", "run.py[7]", "COM3", "1", "voltage",
                              "30.0", "30.0"]
    assert out[2:] == ["(1 unreadable line(s): 4)"]
    assert cli.main(["audit", str(path)]) == 0
    out = capsys.readouterr().out
    assert len(out.splitlines()) == 5 and "evil\\x1b[2J[7]" in out and "\x1b" not in out
    with pytest.raises(SystemExit) as bad:
        cli.main(["audit", str(path), "--since", "yesterday"])
    assert bad.value.code == 2
    assert cli.main(["audit", str(tmp_path / "missing.jsonl")]) == 1


def test_an_audit_file_that_cannot_be_opened_fails_the_opening_of_the_device(start_sim, tmp_path):
    sim = start_sim()
    with pytest.raises(OSError):
        zorline.Device(sim.url, audit=tmp_path / "no such folder" / "audit.jsonl")
    # The port slot was given back: the device opens again.
    with zorline.Device(sim.url) as dev:
        assert dev.channel(1).voltage == 0.0
    assert audit.parse_time("2026-12-13").tzinfo is not None
