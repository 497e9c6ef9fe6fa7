"""ZorlineDS as labs run it: registered in a real Tango database (MariaDB and DataBaseds started
by the tests), two server instances, devices reached by name from other processes, events across
processes, a server restarted under a subscribed client."""
from __future__ import annotations

import os
import pwd
import select
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Dict, Iterator, List

import pytest
from PIL import Image

from conftest import PYTHON_DIR, wait_until
import tango_db
from lab_toml import write_lab

tango = pytest.importorskip("tango", reason="python3-tango is not installed")
from tango import DevState  # noqa: E402

from zorline import Device as zorline_device  # noqa: E402
from zorline.tango_server import POLL_MS  # noqa: E402

#: Seconds Tango's event consumer may take to find a restarted server again (its keep-alive
#: check runs every 10 s) on a loaded machine.
RESUBSCRIBE_S = 35.0
SERVER_START_S = 20.0


@pytest.fixture(scope="session")
def database() -> Iterator[tango_db.TangoDatabase]:
    """The tests' own Tango database; TANGO_HOST names it for this process's clients."""
    if tango_db.missing():
        pytest.skip(tango_db.missing())
    db = tango_db.TangoDatabase().start()
    os.environ["TANGO_HOST"] = db.tango_host
    try:
        yield db
    finally:
        db.stop()


def register(instance: str, devices: Dict[str, str]) -> None:
    """Registers ZorlineDS/INSTANCE with its devices and their ports."""
    db = tango.Database()
    for name, port in devices.items():
        info = tango.DbDevInfo()
        info.server, info._class, info.name = f"ZorlineDS/{instance}", "ZorlineDS", name
        db.add_device(info)
        db.put_device_property(name, {"Port": [port]})


def start_server(database: tango_db.TangoDatabase, instance: str, devices: List[str]) -> subprocess.Popen:
    """Starts ZorlineDS INSTANCE, bound to loopback, and waits until its devices answer."""
    program = os.environ.get("ZORLINE_DS")
    if not program:
        pytest.skip("ZORLINE_DS names no ZorlineDS program")
    server = database.start_server(
        f"ZorlineDS-{instance}", [sys.executable, program, instance, "-ORBendPoint", "giop:tcp:127.0.0.1:"],
        dict(os.environ, PYTHONPATH=str(PYTHON_DIR)))
    for name in devices:
        tango_db.wait_for(lambda: _answers(name), SERVER_START_S, f"ZorlineDS/{instance}", server)
    return server


def _answers(name: str) -> bool:
    try:
        return tango.DeviceProxy(name).state() != DevState.UNKNOWN
    except tango.DevFailed:
        return False


def stop_server(server: subprocess.Popen) -> None:
    server.send_signal(signal.SIGINT)
    server.wait(15)


def read_elsewhere(name: str, attribute: str) -> str:
    """A value read by device name in a process of its own (TANGO_HOST from the environment)."""
    result = subprocess.run([sys.executable, "-c", f"import tango; print(tango.DeviceProxy({name!r})"
                             f".read_attribute({attribute!r}).value)"],
                            capture_output=True, text=True, timeout=30, env=dict(os.environ))
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def test_database_starts_quickly(database):
    # The whole database comes up in seconds; the parts' times show where any slowness is.
    assert sum(database.timings.values()) < tango_db.START_S, database.timings
    assert tango.Database().get_info().startswith("TANGO Database")


def test_two_registered_servers_by_name_with_events_across_processes(database, start_sim):
    four, two = start_sim(), start_sim("--channels", "2")
    register("lab1", {"lab/hv/1": four.url})
    register("lab2", {"lab/hv/2": two.url})
    assert set(tango.Database().get_instance_name_list("ZorlineDS")) >= {"lab1", "lab2"}
    first = start_server(database, "lab1", ["lab/hv/1"])
    second = start_server(database, "lab2", ["lab/hv/2"])
    try:
        one, other = tango.DeviceProxy("lab/hv/1"), tango.DeviceProxy("lab/hv/2")
        # Bound to one address with -ORBendPoint: the requests' port and the events' ports.
        listening = tango_db.listening_addresses(first.pid)
        assert len(listening) >= 2 and all(a.startswith("127.0.0.1:") for a in listening), listening
        assert "SetVoltage4" in one.get_attribute_list()
        assert "SetVoltage3" not in other.get_attribute_list()
        one.write_attribute("SetVoltage1", 42.0)
        assert float(read_elsewhere("lab/hv/1", "SetVoltage1")) == pytest.approx(42.0)
        assert read_elsewhere("lab/hv/2", "ChannelCount") == "2"
        # The package by the plain device name (TANGO_HOST set), in a process of its own.
        script = "import zorline; print(zorline.Device('lab/hv/1').channel(1).voltage)"
        result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                                timeout=30, env=dict(os.environ, PYTHONPATH=str(PYTHON_DIR)))
        assert (result.returncode, result.stdout.strip()) == (0, "42.0"), result.stderr

        # A client subscribes without configuring anything; the server pushes from its cycle.
        seen: List[object] = []  # values, and the reasons of error events
        subscription = one.subscribe_event(
            "SetVoltage1", tango.EventType.CHANGE_EVENT,
            lambda event: seen.append(event.errors[0].reason if event.err else event.attr_value.value))
        try:
            cycle_s = POLL_MS / 1000 + 5.0  # a loaded machine delays events
            assert wait_until(lambda: seen[-1:] == [pytest.approx(42.0)], cycle_s), seen
            other.write_attribute("SetVoltage2", -5.0)  # the other server is independent
            one.write_attribute("SetVoltage1", 43.0)
            assert wait_until(lambda: seen[-1:] == [pytest.approx(43.0)], cycle_s), seen

            # The server restarted while the client stays subscribed: events resume.
            stop_server(first)
            first = start_server(database, "lab1", ["lab/hv/1"])
            tango.DeviceProxy("lab/hv/1").write_attribute("SetVoltage1", 44.0)
            assert wait_until(lambda: seen[-1:] == [pytest.approx(44.0)], RESUBSCRIBE_S), seen
        finally:
            one.unsubscribe_event(subscription)
        assert float(read_elsewhere("lab/hv/2", "SetVoltage2")) == pytest.approx(-5.0)
    finally:
        for server in (first, second):
            if server.poll() is None:
                stop_server(server)
    assert first.returncode == 0 and second.returncode == 0


# What a client in a process of its own gets: "read" value, or the reason of the refusal, for a
# read, a write and a command.
ACCESS_PROBE = """
import sys, tango
proxy = tango.DeviceProxy(sys.argv[1])
def attempt(action):
    try:
        action()
        return "ok"
    except tango.DevFailed as error:
        return error.args[0].reason
print(attempt(lambda: proxy.read_attribute("SetVoltage1")),
      attempt(lambda: proxy.write_attribute("SetVoltage1", 7.0)),
      attempt(lambda: proxy.command_inout("On")))
"""


def probe_access(name: str) -> List[str]:
    result = subprocess.run([sys.executable, "-c", ACCESS_PROBE, name], capture_output=True,
                            text=True, timeout=60, env=dict(os.environ))
    assert result.returncode == 0, result.stderr
    return result.stdout.split()


@pytest.fixture
def access_control(database) -> Iterator[tango.DeviceProxy]:
    """Tango's access control on the database, declared as the control system's service."""
    if not os.path.exists(tango_db.ACCESS_CONTROL):
        pytest.skip("tango-accesscontrol is not installed")
    server = database.start_server("TangoAccessControl", [tango_db.ACCESS_CONTROL, "1"],
                                   database.mysql_environment())
    tango_db.wait_for(lambda: _answers("sys/access_control/1"), SERVER_START_S,
                      "TangoAccessControl", server)
    tango.Database().put_property("CtrlSystem", {"Services": ["AccessControl/tango:sys/access_control/1"]})
    try:
        yield tango.DeviceProxy("sys/access_control/1")
    finally:
        tango.Database().delete_property("CtrlSystem", ["Services"])


@pytest.mark.parametrize("rule", ["device", "host"])
def test_read_only_user_or_host_is_refused_writes_and_commands(database, access_control, start_sim, rule):
    sims = {"lab/acl/1": start_sim(), "lab/acl/2": start_sim()}
    register(f"acl{rule}", {name: sim.url for name, sim in sims.items()})
    server = start_server(database, f"acl{rule}", list(sims))
    user = pwd.getpwuid(os.getuid()).pw_name  # whom Tango's client names
    try:
        assert probe_access("lab/acl/1") == ["ok", "ok", "ok"]  # everyone writes by default
        if rule == "device":
            access_control.AddDeviceForUser([user, "lab/acl/1", "read"])
        else:  # this user may write only from another host
            access_control.AddAddressForUser([user, "192.0.2.1"])
        try:
            assert probe_access("lab/acl/1") == ["ok", "API_ReadOnlyMode", "API_ReadOnlyMode"]
            assert probe_access("lab/acl/2") == \
                (["ok", "ok", "ok"] if rule == "device" else ["ok", "API_ReadOnlyMode", "API_ReadOnlyMode"])
        finally:
            if rule == "device":
                access_control.RemoveDeviceForUser([user, "lab/acl/1", "read"])
            else:
                access_control.RemoveAddressForUser([user, "192.0.2.1"])
    finally:
        stop_server(server)
    with zorline_device(sims["lab/acl/1"].url) as dev:
        assert dev.channel(1).voltage == 7.0  # the first write only, before the rule


@pytest.fixture
def display() -> Iterator[str]:
    """An X display of its own (Xvfb picks a free number and tells it)."""
    xvfb = shutil.which("Xvfb")
    if not xvfb:
        pytest.skip("xvfb is not installed")
    read_end, write_end = os.pipe()
    server = subprocess.Popen([xvfb, "-displayfd", str(write_end), "-screen", "0", "800x600x24",
                               "-nolisten", "tcp"], pass_fds=(write_end,),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    try:
        ready, _, _ = select.select([read_end], [], [], 30)
        number = os.read(read_end, 16).decode().strip() if ready else ""
        assert number, "Xvfb did not start"
        yield f":{number}"
    finally:
        os.close(read_end)
        server.terminate()
        server.wait(10)


def test_taurus_form_shows_the_device(database, start_sim, display, tmp_path):
    pytest.importorskip("taurus", reason="python3-taurus is not installed")
    sim = start_sim()
    register("form", {"lab/form/1": sim.url})
    server = start_server(database, "form", ["lab/form/1"])
    try:
        tango.DeviceProxy("lab/form/1").write_attribute("SetVoltage2", -123.45)
        png = tmp_path / "form.png"
        result = subprocess.run(
            [sys.executable, str(Path(__file__).parent / "taurus_form_shot.py"), "lab/form/1", str(png),
             "State", "SetVoltage2", "MeasuredVoltage2", "CpuTemperature", "SupplyVoltage"],
            capture_output=True, text=True, timeout=90,
            env=dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb", HOME=str(tmp_path)))
        assert result.returncode == 0, result.stderr
    finally:
        stop_server(server)
    rows = [[field.strip() for field in row.split("|")] for row in result.stdout.splitlines()]
    # The state, and the values to the precision with their units.
    assert [row[1:] for row in rows] == [["OFF", ""], ["-123.5", "V"], ["0.0", "V"],
                                         ["42.0", "°C"], ["24.000", "V"]], rows
    with Image.open(png) as shot:
        assert shot.width >= 400 and len(set(shot.convert("L").getdata())) > 10  # drawn, not blank
    if os.environ.get("ZORLINE_FORM_SHOT"):  # the screenshot kept where asked
        shutil.copy(png, os.environ["ZORLINE_FORM_SHOT"])


def test_registered_from_the_lab_file(database, start_sim, tmp_path):
    sims = [start_sim(), start_sim("--channels", "2")]
    lab = write_lab(tmp_path / "lab.toml", {"devices": {
        "detector_hv": {"port": sims[0].url, "channels": {"mcp": {"number": 2, "min_v": 0, "max_v": 1800}}},
        "optics_hv": {"port": sims[1].url}}})

    def zorline_command(*args: str) -> subprocess.CompletedProcess:
        return subprocess.run([sys.executable, "-m", "zorline", *args], capture_output=True, text=True,
                              timeout=60, env=dict(os.environ, PYTHONPATH=str(PYTHON_DIR)))

    shown = zorline_command("tango-register", str(lab), "--instance", "fromlab", "--dry-run")
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout.splitlines() == [
        "server ZorlineDS/fromlab",
        f"  device lab/zorline/detector_hv: Port = {sims[0].url}, MinVoltage = NaN 0.0, MaxVoltage = NaN 1800.0",
        f"  device lab/zorline/optics_hv: Port = {sims[1].url}"]
    assert "fromlab" not in tango.Database().get_instance_name_list("ZorlineDS")  # nothing changed
    for _ in range(2):  # created, then updated the same
        done = zorline_command("tango-register", str(lab), "--instance", "fromlab")
        assert done.returncode == 0, done.stderr
        assert done.stdout.splitlines()[-2:] == ["registered lab/zorline/detector_hv",
                                                  "registered lab/zorline/optics_hv"]
    assert list(tango.Database().get_device_property("lab/zorline/detector_hv", "MaxVoltage")["MaxVoltage"]) \
        == ["NaN", "1800.0"]
    server = start_server(database, "fromlab", ["lab/zorline/detector_hv", "lab/zorline/optics_hv"])
    try:
        detector = tango.DeviceProxy("lab/zorline/detector_hv")
        bounds = [(float(c.min_value), float(c.max_value)) for c in
                  (detector.get_attribute_config(f"SetVoltage{n}") for n in (1, 2))]
        assert bounds == [(-3000.0, 3000.0), (0.0, 1800.0)]
        assert tango.DeviceProxy("lab/zorline/optics_hv").read_attribute("ChannelCount").value == 2
    finally:
        stop_server(server)
    broken = zorline_command("tango-register", str(tmp_path / "missing.toml"), "--instance", "x")
    assert broken.returncode == 1 and broken.stderr.startswith("zorline: ") and "Traceback" not in broken.stderr
