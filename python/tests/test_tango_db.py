"""ZorlineDS as labs run it: registered in a real Tango database (MariaDB and DataBaseds started
by the tests), two server instances, devices reached by name from other processes, events across
processes, a server restarted under a subscribed client."""
from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
from typing import Dict, Iterator, List

import pytest

from conftest import PYTHON_DIR, wait_until
import tango_db

tango = pytest.importorskip("tango", reason="python3-tango is not installed")
from tango import DevState  # noqa: E402

from zorline.tango_server import POLL_MS, RECONNECT_S  # noqa: E402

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
        assert "SetVoltage4" in one.get_attribute_list()
        assert "SetVoltage3" not in other.get_attribute_list()
        one.write_attribute("SetVoltage1", 42.0)
        assert float(read_elsewhere("lab/hv/1", "SetVoltage1")) == pytest.approx(42.0)
        assert read_elsewhere("lab/hv/2", "ChannelCount") == "2"

        # A client subscribes without configuring anything; the server pushes from its cycle.
        seen: List[float] = []
        subscription = one.subscribe_event(
            "SetVoltage1", tango.EventType.CHANGE_EVENT,
            lambda event: event.err or seen.append(event.attr_value.value))
        try:
            cycle_s = POLL_MS / 1000 + 2.0
            assert wait_until(lambda: seen[-1:] == [pytest.approx(42.0)], cycle_s)
            other.write_attribute("SetVoltage2", -5.0)  # the other server is independent
            one.write_attribute("SetVoltage1", 43.0)
            assert wait_until(lambda: seen[-1:] == [pytest.approx(43.0)], cycle_s)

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
