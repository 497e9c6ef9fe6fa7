"""Exceptions by family, from faults injected through zor-sim's control input, and the system's
reason when a port cannot be opened."""
from __future__ import annotations

import ctypes
import fcntl
import os
import pty
import subprocess
import sys
import tempfile
import time

import pytest

import zorline
from zorline import _library
from conftest import PYTHON_DIR


def _firmware(dev):
    return dev.firmware_version


def _product_number(dev):
    return dev.product_number


def _state_of_channel_2(dev):
    return dev.channel(2).on


def _firmware_after_product_id(dev):
    dev.product_id
    time.sleep(LINES_SETTLE_S)
    return dev.firmware_version


# A line change reaches the client as a notice of its own over the network, which a loaded machine
# may deliver after a command sent at once; a device's lines would have changed by then.
LINES_SETTLE_S = 0.3


# (control command, call, family, status code, library text); the slow waits once each.
FAULTS = [
    ("fault wrong-echo 1 V", _firmware, zorline.ReplyError, -13, "Wrong command received"),
    ("fault garbage 1 N", _product_number, zorline.ReplyError, -14, "Wrong argument received"),
    ("fault short 1 V", _firmware, zorline.ReplyError, -11, "Error receiving data"),
    ("fault silent 1 V", _firmware, zorline.ReplyError, -10, "Error receiving command"),
    ("fault short 1 B", _state_of_channel_2, zorline.ChannelNotFittedError, -50,
     "Channel not implemented"),
    ("power off", _firmware, zorline.NotReadyError, -100, "Device not connected"),
    ("fault hold-cts 1 P", _firmware_after_product_id, zorline.NotReadyError, -101, "Device not ready"),
]


@pytest.mark.parametrize("command, action, family, code, text", FAULTS,
                         ids=[f[0] for f in FAULTS])
def test_each_family_from_an_injected_fault(start_sim, command, action, family, code, text):
    # CTS held well past the library's one-second wait, which a loaded machine stretches.
    sim = start_sim("--fault-hold", "6000" if "hold-cts" in command else "1500")
    with zorline.Device(sim.url) as dev:
        sim.control(command)
        if command.startswith("power"):
            time.sleep(LINES_SETTLE_S)
        with pytest.raises(family) as caught:
            action(dev)
        error = caught.value
        assert isinstance(error, zorline.ZorlineError)
        assert (error.code, error.message, error.port) == (code, text, sim.url)
        assert error.function.startswith("COM_ZOR4_")
        assert text in str(error) and sim.url in str(error)


def test_a_refused_argument_is_a_value_error(sim):
    with zorline.Device(sim.url) as dev:
        # The package checks first; what the library refuses has the same family.
        with pytest.raises(zorline.ArgumentError) as caught:
            dev.display_row(8)
        assert caught.value.code is None and isinstance(caught.value, ValueError)
        row = (ctypes.c_uint8 * 128)()
        with pytest.raises(zorline.ArgumentError) as caught:
            dev._call("COM_ZOR4_ReadDisplayRow", 8, row)
        assert caught.value.code == -15 and isinstance(caught.value, ValueError)
        assert caught.value.message == "Wrong argument passed to the function"
        assert caught.value.function == "COM_ZOR4_ReadDisplayRow"


def test_the_device_is_reachable_again_after_a_fault(sim):
    with zorline.Device(sim.url) as dev:
        sim.control("disconnect")
        with pytest.raises(zorline.ZorlineError):
            dev.firmware_version
    with zorline.Device(sim.url) as dev:
        assert dev.firmware_version == "1.02"


def _open_error(port):
    with pytest.raises(zorline.PortOpenError) as caught:
        zorline.Device(port)
    return caught.value


def test_refused_connection_names_port_and_reason(refused_url):
    error = _open_error(refused_url)
    assert error.code == -2 and error.message == "Error opening the port"
    assert error.reason == f"{refused_url}: connection refused (errno 111)"
    assert str(error) == f"cannot open {refused_url}: connection refused (errno 111)"


def test_missing_device_file(tmp_path):
    missing = str(tmp_path / "ttyUSB9")
    assert _open_error(missing).reason == f"{missing}: no such file (errno 2)"


def test_port_in_use_by_another_process():
    controller, device = pty.openpty()
    name = os.ttyname(device)
    holder = os.open(name, os.O_RDWR | os.O_NOCTTY)
    try:
        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        assert _open_error(name).reason == f"{name}: in use by another process (errno 11)"
        fcntl.flock(holder, fcntl.LOCK_UN)
        # Free again, the pseudo-terminal is taken by the system but refuses the line settings:
        # the reason is then the port's own.
        assert _open_error(name).reason == f"{name}: Cannot set the state of the port"
    finally:
        for fd in (holder, device, controller):
            os.close(fd)


def test_network_port_in_use_by_another_client(sim):
    with zorline.Device(sim.url):
        # zor-sim serves one client at a time: the second connection is not answered.
        assert _open_error(sim.url).reason == (
            f"{sim.url}: no answer from the server: in use by another client?")


def test_permission_denied_points_to_dialout():
    with tempfile.TemporaryDirectory() as folder:
        os.chmod(folder, 0o755)
        path = os.path.join(folder, "ttyS9")
        with open(path, "w", encoding="ascii"):
            pass
        os.chmod(path, 0)
        expected = f"cannot open {path}: permission denied: is the user in group dialout? (errno 13)"
        if os.geteuid() != 0:
            assert str(_open_error(path)) == expected
            return
        # Root opens a device whatever its permissions: the opening runs as nobody, in a child
        # that loads the package and the library before it gives up root.
        script = ("import os, sys, zorline\nzorline.library_version()\n"
                  "os.setgid(65534)\nos.setuid(65534)\ntry:\n    zorline.Device(sys.argv[1])\n"
                  "except zorline.PortOpenError as error:\n    print(error)\n")
        run = subprocess.run([sys.executable, "-c", script, path], capture_output=True, text=True,
                             timeout=30, check=False, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1",
                                                               PYTHONPATH=str(PYTHON_DIR)))
        assert (run.returncode, run.stdout) == (0, expected + "\n"), run.stderr


def test_a_successful_opening_clears_the_reason(sim, refused_url):
    _open_error(refused_url)
    lib = _library.library()
    with zorline.Device(sim.url) as dev:
        assert dev.slot == 0
        assert lib.COM_ZOR4_OS_ErrorMessage(dev.slot) == b""


def test_failures_after_the_port_opened_give_the_slot_back(start_sim):
    sim = start_sim()
    sim.control("power off")
    started = time.monotonic()
    with pytest.raises(zorline.NotReadyError) as caught:
        zorline.Device(sim.url)
    assert caught.value.code == -100 and caught.value.function == "COM_ZOR4_OpenByName"
    assert time.monotonic() - started < 3
    sim.control("power on")
    with zorline.Device(sim.url) as dev:
        assert dev.slot == 0
        assert dev.firmware_version == "1.02"


def test_library_not_found_says_where_it_looked(monkeypatch, tmp_path):
    monkeypatch.setenv("ZORLINE_LIBRARY", str(tmp_path / "libCOM-ZOR4.so.1"))
    with pytest.raises(zorline.LibraryNotFoundError, match="ZORLINE_LIBRARY=.*libCOM-ZOR4.so.1"):
        _library.load()
    monkeypatch.delenv("ZORLINE_LIBRARY")
    monkeypatch.setattr(_library, "_NAMES", ["libCOM-ZOR4-missing.so.1"])
    with pytest.raises(zorline.LibraryNotFoundError) as caught:
        _library.load()
    text = str(caught.value)
    assert "libCOM-ZOR4-missing.so.1 not found" in text and "ZORLINE_LIBRARY is not set" in text
    assert str(_library.folders()[0]) in text
