"""The zorline command line at its edges: numbers in ASCII decimal digits as the user wrote them,
negative numbers as values, Ctrl+C while a port opens, device texts with control characters and
port names outside ASCII."""
from __future__ import annotations

import select
import signal
import socket
import subprocess
import sys

import pytest

from test_cli import zorline
from zorline import cli
from zorline.device import Device
from zorline.texts import visible


@pytest.mark.parametrize("argv, error", [
    (["set", "3", "1_0", "5"], "argument CHANNEL: not a whole number: '1_0'"),
    (["set", "3", "\u0661", "5"], "argument CHANNEL: not a whole number: '\u0661'"),  # Arabic-Indic 1
    (["set", "3", "\uff11", "5"], "argument CHANNEL: not a whole number: '\uff11'"),  # full-width 1
    (["switch", "3", "\u0660", "on"], "argument CHANNEL: not a whole number: '\u0660'"),
    (["set", "3", "1", "1_0"], "argument VOLTAGE: not a decimal number: '1_0'"),
    (["set", "3", "1", "\u0661\u0660"], "argument VOLTAGE: not a decimal number: '\u0661\u0660'"),
    (["set", "3", "1", "\uff11\uff10.5"], "argument VOLTAGE: not a decimal number: '\uff11\uff10.5'"),
    (["set", "3", "1", "0x10"], "argument VOLTAGE: not a decimal number: '0x10'"),
])
def test_numbers_are_ascii_decimal_numbers(argv, error, capsys):
    with pytest.raises(SystemExit) as leaving:
        cli.parser().parse_args(argv)
    assert leaving.value.code == 2
    assert f"error: {error} (digits 0-9" in capsys.readouterr().err.splitlines()[-1]


@pytest.mark.parametrize("text", ["-1e300", "-inf", "-.5", "-0", "-12.34"])
def test_a_negative_number_is_a_value_kept_as_written(text):
    args = cli.parser().parse_args(["set", "3", "1", text])
    assert (str(args.voltage), float(args.voltage)) == (text, float(text))


def test_a_refused_voltage_is_shown_as_given(start_sim):
    sim = start_sim("--voltage-min", "-100", "--voltage-max", "100")
    for given in ("100.04", "-1e300", "-inf", "1e999", "-100.000001"):
        run = zorline("set", sim.url, "1", given)
        assert (run.returncode, run.stdout, run.stderr) == \
            (1, "", f"zorline: Wrong voltage specified: {given}, allowed range: -100..+100\n"), given


@pytest.mark.parametrize("command", [["info"], ["set", "1", "5"], ["log", "-o", "{folder}/log.csv"]])
def test_ctrl_c_while_the_port_opens_ends_with_one_line(command, tmp_path):
    # A server that takes the connection and never answers: the opening waits (within its bound)
    # when SIGINT comes.
    with socket.create_server(("127.0.0.1", 0)) as silent:
        url = "rfc2217://127.0.0.1:%d" % silent.getsockname()[1]
        words = [command[0], url] + [w.replace("{folder}", str(tmp_path)) for w in command[1:]]
        process = subprocess.Popen([sys.executable, "-m", "zorline", *words], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        try:
            assert select.select([silent], [], [], 20)[0], "zorline did not connect"
            connection, _ = silent.accept()
            with connection:
                process.send_signal(signal.SIGINT)
                out, err = process.communicate(timeout=30)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
    assert (process.returncode, out, err) == (cli.INTERRUPTED, "", "zorline: interrupted\n")


@pytest.mark.parametrize("text, shown", [
    ("ZORLINE HV-4 simulated", "ZORLINE HV-4 simulated"),
    ("\u00b15 \u00b0C, caf\u00e9, a\\b", "\u00b15 \u00b0C, caf\u00e9, a\\b"),  # ordinary: unchanged
    ("HV\x1b[2J\x07-4", "HV\\x1b[2J\\x07-4"),
    ("line\r\nbreak\ttab\x00", "line\\x0d\\x0abreak\\x09tab\\x00"),
    ("\x7f\x9b31m", "\\x7f\\x9b31m"),  # DEL and the C1 control sequence introducer
])
def test_control_characters_are_shown_visibly(text, shown):
    assert visible(text) == shown


def test_info_shows_the_device_texts_visibly(sim, monkeypatch):
    monkeypatch.setattr(Device, "product_id", property(lambda self: "HV\x1b]0;owned\x07-4\nX"))
    monkeypatch.setattr(Device, "firmware_date", property(lambda self: "Dec\x1b[2J 11 2026"))
    with Device(sim.url) as dev:
        lines = cli.info(dev)
    assert "Product:         HV\\x1b]0;owned\\x07-4\\x0aX" in lines
    assert "Firmware:        1.02 of Dec\\x1b[2J 11 2026" in lines
    assert not any(ch < " " for line in lines for ch in line)


def test_port_names_outside_ascii_are_shown_as_given(tmp_path):
    for port in (str(tmp_path / "tty\u00dc\u00f1"), "\u0663"):  # \u0663 is no COM number
        run = zorline("info", port)
        assert (run.returncode, run.stdout, run.stderr) == \
            (1, "", f"zorline: cannot open {port}: no such file (errno 2)\n"), port
