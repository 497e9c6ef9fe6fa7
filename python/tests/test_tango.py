"""ZorlineDS, the Tango device server, against zor-sim: in Tango's test context (a server process
on loopback with a file database), and as users start it, without a database.

CTest runs each test in a pytest process of its own (``-k NAME``): the test context forks the
server from the test's process, and a fork after Tango's client threads have run there may crash.
"""
from __future__ import annotations

import json
import os
import signal
import socket
import subprocess
import sys
import time
from collections import Counter
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from typing import Dict, Iterator, List

import pytest

from conftest import PYTHON_DIR, Simulator, wait_until
from zor_sim import free_port

tango = pytest.importorskip("tango", reason="python3-tango is not installed")
from tango import DevFailed, DevState  # noqa: E402
from tango.test_context import DeviceTestContext, MultiDeviceTestContext  # noqa: E402

import zorline  # noqa: E402
from zorline.display import HEIGHT, WIDTH  # noqa: E402
from zorline.tango_server import LIT, POLL_MS, RECONNECT_S, WARNING_MARGIN_C, ZorlineDS, \
    take_port_options, value_format  # noqa: E402

# The library's longest wait for a device that does not answer (the interface check, then the
# reply), and what a loaded machine may add: the waits end as soon as what they wait for is there,
# so a generous slack costs nothing when all is well (a server and a client starting on two busy
# cores have missed 1.5 s).
LIBRARY_BOUND_S = 1.5
SLACK_S = 5.0


@contextmanager
def served(url: str) -> Iterator[tango.DeviceProxy]:
    """One ZorlineDS device on the simulator at url, in a server process of its own."""
    with DeviceTestContext(ZorlineDS, properties={"Port": url}, device_name="test/zorline/1",
                           process=True, host="127.0.0.1") as proxy:
        yield proxy


def reason(error: DevFailed) -> str:
    return error.args[0].reason


def simulator_at(address: str) -> Simulator:
    """A zor-sim listening on a given address (the fixture picks a free port)."""
    return Simulator([], listen=address)


def direct_values(url: str) -> Dict[str, object]:
    """What the package reads from the device, by attribute name."""
    with zorline.Device(url) as dev:
        caps, hk, hv = dev.capabilities, dev.housekeeping(), dev.hv_supply()
        values: Dict[str, object] = {
            "SupplyVoltage": hk.supply_v, "Supply5V": hk.supply_5v_v, "Supply3V": hk.supply_3v_v,
            "CpuTemperature": hk.cpu_temperature_c, "HVPositive": hv.positive_v,
            "HVNegative": hv.negative_v, "HeatsinkTemperature": hv.heatsink_temperature_c,
            "InterlockClosed": dev.interlock_closed, "ChannelCount": caps.channels,
            "VoltageMin": caps.voltage_min_v, "VoltageMax": caps.voltage_max_v,
            "VoltagePrecision": caps.precision_v, "CurrentSensor": caps.current_sensor,
            "ShutdownTemperature": caps.shutdown_temperature_c,
            "FirmwareVersion": dev.firmware_version, "FirmwareDate": dev.firmware_date,
            "ProductId": dev.product_id, "ProductNumber": dev.product_number,
        }
        if caps.current_sensor:
            values["Current"] = dev.current
        for ch in dev.channels:
            values[f"SetVoltage{ch.number}"] = ch.voltage
            values[f"Output{ch.number}"] = ch.on
            values[f"MeasuredVoltage{ch.number}"] = ch.measured
    return values


def image_of(display: zorline.Display) -> List[List[int]]:
    return [[LIT if display.pixel(x, y) else 0 for x in range(WIDTH)] for y in range(HEIGHT)]


@pytest.mark.parametrize("options", [
    (),
    ("--channels", "3", "--current-sensor", "--voltage-min", "-1000", "--voltage-max", "2000",
     "--firmware-version", "0307"),
])
def test_every_attribute_reads_what_the_package_reads(start_sim, options):
    sim = start_sim(*options)
    sim.control("interlock open")  # InterlockClosed then reads False, not its usual value
    expected = direct_values(sim.url)
    with served(sim.url) as proxy:
        names = {name for name in proxy.get_attribute_list()} - {"State", "Status", "Display", "Uptime"}
        rates = {f"RampRate{n}" for n in range(1, int(expected["ChannelCount"]) + 1)}
        assert names == set(expected) | rates  # the ramp rates are the server's own
        for name, value in expected.items():
            assert proxy.read_attribute(name).value == pytest.approx(value), name
        for number in range(1, int(expected["ChannelCount"]) + 1):
            config = proxy.get_attribute_config(f"SetVoltage{number}")
            assert (float(config.min_value), float(config.max_value), config.unit) == \
                (expected["VoltageMin"], expected["VoltageMax"], "V")
            # Events without set-up: every change of a set point, a step of the precision.
            assert float(config.events.ch_event.abs_change) == pytest.approx(0.05)
            assert float(config.events.arch_event.archive_abs_change) == pytest.approx(0.05)
            assert config.format == "%.1f"
            measured = proxy.get_attribute_config(f"MeasuredVoltage{number}")
            assert float(measured.events.ch_event.abs_change) == pytest.approx(0.1)
        for name, change in [("SupplyVoltage", 0.001), ("HVNegative", 0.001),
                             ("CpuTemperature", 0.1), ("HeatsinkTemperature", 0.1)]:
            config = proxy.get_attribute_config(name)
            assert float(config.events.ch_event.abs_change) == pytest.approx(change), name
            assert float(config.events.arch_event.archive_abs_change) == pytest.approx(change), name
        for name in ("CpuTemperature", "HeatsinkTemperature"):
            config = proxy.get_attribute_config(name)
            shutdown = expected["ShutdownTemperature"]
            assert (float(config.alarms.max_alarm), float(config.alarms.max_warning)) == \
                (shutdown, shutdown - WARNING_MARGIN_C), name
            assert proxy.read_attribute(name).quality == tango.AttrQuality.ATTR_VALID
        assert proxy.get_attribute_poll_period("State") == POLL_MS
        assert proxy.state() == DevState.ALARM


def test_a_written_set_voltage_reads_back_the_confirmed_value(sim):
    writes = [(1, 12.34, 12.3), (2, -250.06, -250.1), (3, 3000.0, 3000.0), (4, -3000.0, -3000.0),
              (1, 0.04, 0.0)]
    with served(sim.url) as proxy:
        for number, written, confirmed in writes:
            proxy.write_attribute(f"SetVoltage{number}", written)
            read = proxy.read_attribute(f"SetVoltage{number}")
            assert (read.value, read.w_value) == pytest.approx((confirmed, confirmed)), written
        # Outside the capabilities: refused by Tango, nothing sent.
        for wrong in (3000.1, -3000.1):
            with pytest.raises(DevFailed) as refused:
                proxy.write_attribute("SetVoltage2", wrong)
            assert reason(refused.value) == "API_WAttrOutsideLimit"
        assert proxy.read_attribute("SetVoltage2").value == pytest.approx(-250.1)
    assert direct_values(sim.url)["SetVoltage2"] == pytest.approx(-250.1)


def test_outputs_commands_and_state(sim):
    with served(sim.url) as proxy:
        proxy.set_source(tango.DevSource.DEV)  # the device's values, not the polled ones
        assert (proxy.state(), proxy.status()) == (DevState.OFF, "All outputs are off.")
        proxy.write_attribute("SetVoltage2", 100.0)
        proxy.write_attribute("Output2", True)
        assert (proxy.state(), proxy.status()) == (DevState.ON, "Outputs on: 2.")
        assert wait_until(lambda: proxy.read_attribute("MeasuredVoltage2").value == pytest.approx(100.0))
        proxy.On()
        assert [proxy.read_attribute(f"Output{n}").value for n in range(1, 5)] == [True] * 4
        assert proxy.status() == "Outputs on: 1, 2, 3, 4."
        proxy.Off()
        assert [proxy.read_attribute(f"Output{n}").value for n in range(1, 5)] == [False] * 4
        assert proxy.state() == DevState.OFF
        assert wait_until(
            lambda: proxy.read_attribute("MeasuredVoltage2").value == pytest.approx(0.0, abs=0.001))
    values = direct_values(sim.url)
    assert [values[f"Output{n}"] for n in range(1, 5)] == [False] * 4


def test_open_interlock_is_alarm_and_closing_it_brings_the_state_back(sim):
    states: List[DevState] = []
    event_wait = POLL_MS / 1000 + SLACK_S  # the polling of the state sends the events
    with served(sim.url) as proxy:
        subscription = proxy.subscribe_event(
            "State", tango.EventType.CHANGE_EVENT,
            lambda event: event.err or states.append(event.attr_value.value))
        try:
            proxy.On()
            assert wait_until(lambda: states[-1:] == [DevState.ON], event_wait)
            sim.control("interlock open")
            assert wait_until(lambda: states[-1:] == [DevState.ALARM], event_wait)
            assert proxy.state() == DevState.ALARM
            assert proxy.status() == "The interlock is open: the outputs are off."
            assert proxy.read_attribute("InterlockClosed").value is False
            with pytest.raises(DevFailed) as refused:
                proxy.On()
            assert reason(refused.value) == "ZORLINE_NotSwitched"
            assert "The interlock is open" in refused.value.args[0].desc
            sim.control("interlock closed")
            assert wait_until(lambda: states[-1:] == [DevState.OFF], event_wait)
            assert proxy.state() == DevState.OFF
        finally:
            proxy.unsubscribe_event(subscription)
    # The first event is the state at the subscription; each change is sent once.
    assert states == [DevState.OFF, DevState.ON, DevState.ALARM, DevState.OFF]


def test_fault_when_the_device_does_not_answer_and_back_by_itself(start_sim):
    sim = start_sim()
    address = sim.url[len("rfc2217://"):]
    with served(sim.url) as proxy:
        # Powered off on a live line: the write fails with the library's code and texts.
        sim.control("power off")
        time.sleep(0.3)  # the lines' change reaches the library by the network port's notification
        with pytest.raises(DevFailed) as failed:
            proxy.write_attribute("SetVoltage1", 10.0)
        assert reason(failed.value) == "ZORLINE_NotReadyError"
        assert "COM_ZOR4_Set_OutputVoltage: Device not connected (-100)" in failed.value.args[0].desc
        proxy.set_source(tango.DevSource.DEV)  # the state now, not the last polled one
        assert proxy.state() == DevState.FAULT
        assert "COM_ZOR4_Set_OutputVoltage: Device not connected (-100)" in proxy.status()
        # Until the port is reopened, calls fail at once with the reason.
        start = time.monotonic()
        with pytest.raises(DevFailed) as failed:
            proxy.read_attribute("SupplyVoltage")
        assert reason(failed.value) == "ZORLINE_NotConnected"
        assert "Device not connected (-100)" in failed.value.args[0].desc
        assert time.monotonic() - start < 0.5
        sim.control("power on")
        assert wait_until(lambda: proxy.state() == DevState.OFF,
                          RECONNECT_S + POLL_MS / 1000 + LIBRARY_BOUND_S + SLACK_S)
        proxy.write_attribute("SetVoltage1", 10.0)
        assert proxy.read_attribute("SetVoltage1").value == 10.0
        proxy.set_source(tango.DevSource.CACHE_DEV)

        # The simulator gone: FAULT within a poll and the library's bound.
        proxy.On()
        sim.stop()
        assert wait_until(lambda: proxy.state() == DevState.FAULT,
                          POLL_MS / 1000 + LIBRARY_BOUND_S + SLACK_S)
        assert proxy.status().startswith("The device does not answer: ")
        assert sim.url in proxy.status()
        assert "(-" in proxy.status() or "connection refused" in proxy.status()
        start = time.monotonic()
        with pytest.raises(DevFailed):
            proxy.read_attribute("SupplyVoltage")
        assert time.monotonic() - start < LIBRARY_BOUND_S + SLACK_S

        # Started again: back by itself, outputs off as after a power-up.
        again = simulator_at(address)
        try:
            assert wait_until(lambda: proxy.state() == DevState.OFF,
                              RECONNECT_S + POLL_MS / 1000 + LIBRARY_BOUND_S + SLACK_S)
            assert proxy.read_attribute("SupplyVoltage").value == 24.0
        finally:
            again.stop()


def test_a_device_unreachable_at_the_start_comes_up_by_itself(refused_url):
    with served(refused_url) as proxy:
        assert proxy.state() == DevState.FAULT
        assert proxy.status() == "The device does not answer: cannot open " + refused_url + \
            ": connection refused (errno 111)"
        for name in ("FirmwareVersion", "SupplyVoltage"):
            with pytest.raises(DevFailed) as failed:
                proxy.read_attribute(name)
            assert (reason(failed.value), failed.value.args[0].desc) == \
                ("ZORLINE_NotConnected", proxy.status())
        assert "SetVoltage1" not in proxy.get_attribute_list()  # the channels are not known yet
        sim = simulator_at(refused_url[len("rfc2217://"):])
        try:
            assert wait_until(lambda: proxy.state() == DevState.OFF,
                              RECONNECT_S + POLL_MS / 1000 + SLACK_S)
            assert proxy.read_attribute("FirmwareVersion").value == "1.02"
            proxy.write_attribute("SetVoltage4", -12.3)
            assert proxy.read_attribute("SetVoltage4").value == pytest.approx(-12.3)
            assert float(proxy.get_attribute_config("SetVoltage4").min_value) == -3000.0
        finally:
            sim.stop()


def test_no_port_is_a_fault_that_says_so():
    with DeviceTestContext(ZorlineDS, device_name="test/zorline/1", process=True,
                           host="127.0.0.1") as proxy:
        assert proxy.state() == DevState.FAULT
        assert proxy.status() == \
            "no port: set the device property Port (or give --port without a database)"
        with pytest.raises(DevFailed) as failed:
            proxy.On()
        assert reason(failed.value) == "ZORLINE_NotConnected"


def test_front_panel_commands_act_as_through_the_package(start_sim):
    served_sim, direct_sim = start_sim(), start_sim()
    with served(served_sim.url) as proxy:
        for key in ("down", "enter", "up"):
            proxy.Press(key)
        proxy.Turn(123)
        proxy.Turn(-4)
        proxy.Push()
        assert proxy.DevicePurge() is True
        proxy.Purge()
        proxy.Reconnect()
        proxy.Init()  # Tango's reinitialisation: the port closed and opened again
        for command, argument, family in [("Press", "sideways", "ArgumentError"),
                                          ("Turn", 10000, "ArgumentError")]:
            with pytest.raises(DevFailed) as refused:
                proxy.command_inout(command, argument)
            assert reason(refused.value) == "ZORLINE_" + family
        assert proxy.state() != DevState.FAULT
        image = proxy.read_attribute("Display").value
        served_values = {n: proxy.read_attribute(n).value for n in proxy.get_attribute_list()
                         if n.startswith(("SetVoltage", "Output"))}
    with zorline.Device(direct_sim.url) as dev:
        for key in ("down", "enter", "up"):
            dev.press(key)
        dev.turn(123)
        dev.turn(-4)
        dev.push()
    direct = direct_values(direct_sim.url)
    assert served_values == {n: direct[n] for n in served_values}
    assert image.shape == (HEIGHT, WIDTH)
    with zorline.Device(served_sim.url) as dev:
        assert image.tolist() == image_of(dev.display())
    assert 0 < (image == LIT).sum() < WIDTH * HEIGHT


def test_two_devices_in_one_server_from_two_threads(start_sim):
    sims = [start_sim("--firmware-version", "0102"),
            start_sim("--channels", "2", "--voltage-min", "-500", "--voltage-max", "1000",
                      "--firmware-version", "0307")]
    names = ["test/zorline/1", "test/zorline/2"]
    devices_info = [{"class": ZorlineDS, "devices": [
        {"name": name, "properties": {"Port": s.url}} for name, s in zip(names, sims)]}]
    rounds, failures = 30, []
    with MultiDeviceTestContext(devices_info, process=True, host="127.0.0.1") as context:
        def drive(index: int) -> None:
            proxy = tango.DeviceProxy(context.get_device_access(names[index]))
            proxy.set_source(tango.DevSource.DEV)
            channels, version = (4, "1.02") if index == 0 else (2, "3.07")
            try:
                for i in range(rounds):
                    for number in range(1, channels + 1):
                        volts = round(index * 500 + number * 100 + i * 0.1 - 400, 1)
                        proxy.write_attribute(f"SetVoltage{number}", volts)
                        if proxy.read_attribute(f"SetVoltage{number}").value != pytest.approx(volts):
                            failures.append((index, number, i, volts))
                    if proxy.read_attribute("FirmwareVersion").value != version:
                        failures.append((index, i, "firmware"))
            except DevFailed as error:
                failures.append((index, error.args[0].desc))

        with ThreadPoolExecutor(2) as pool:
            for done in [pool.submit(drive, index) for index in range(2)]:
                done.result(60)
        assert failures == []
        second = tango.DeviceProxy(context.get_device_access(names[1]))
        assert float(second.get_attribute_config("SetVoltage1").max_value) == 1000.0
        # Each device has the channels it has, whichever was created first.
        first = tango.DeviceProxy(context.get_device_access(names[0]))
        channel_attributes = {"SetVoltage", "Output", "MeasuredVoltage"}
        for proxy, channels in ((first, 4), (second, 2)):
            # The test context starts no server's post-initialisation: the state's first polling
            # removes them.
            assert wait_until(lambda: {
                n for n in proxy.get_attribute_list() if n.rstrip("1234567") in channel_attributes} ==
                {f"{kind}{number}" for kind in channel_attributes for number in range(1, channels + 1)},
                POLL_MS / 1000 + SLACK_S)
        with pytest.raises(DevFailed) as missing:
            second.read_attribute("SetVoltage3")
        assert reason(missing.value) == "API_AttrNotFound"
    for index, s in enumerate(sims):
        values = direct_values(s.url)
        for number in range(1, int(values["ChannelCount"]) + 1):
            assert values[f"SetVoltage{number}"] == pytest.approx(
                round(index * 500 + number * 100 + (rounds - 1) * 0.1 - 400, 1))


@pytest.mark.parametrize("argv, rest, ports", [
    (["ZorlineDS", "lab", "-nodb"], ["ZorlineDS", "lab", "-nodb"], {}),
    (["ZorlineDS", "lab", "--port", "rfc2217://127.0.0.1:4001"], ["ZorlineDS", "lab"],
     {"": "rfc2217://127.0.0.1:4001"}),
    (["ZorlineDS", "lab", "--port=3", "-nodb"], ["ZorlineDS", "lab", "-nodb"], {"": "3"}),
    (["ZorlineDS", "lab", "--port", "Lab/HV/1=/dev/ttyUSB0", "--port", "lab/hv/2=rfc2217://h:1"],
     ["ZorlineDS", "lab"], {"lab/hv/1": "/dev/ttyUSB0", "lab/hv/2": "rfc2217://h:1"}),
])
def test_port_options_are_taken_from_the_command_line(argv, rest, ports):
    assert take_port_options(argv) == (rest, ports)


@pytest.mark.parametrize("precision, shown", [(0.1, "%.1f"), (1.0, "%.0f"), (0.01, "%.2f"),
                                              (0.25, "%.2f"), (5.0, "%.0f"), (0.0, "%g")])
def test_formats_show_the_precision(precision, shown):
    assert value_format(precision) == shown


def start_without_database(sim, *options: str):
    """ZorlineDS as users start it without a database, serving lab/zorline/1 on `sim`: the server
    process, its port and the device's full name, once it answers."""
    program = os.environ.get("ZORLINE_DS")
    if not program:
        pytest.skip("ZORLINE_DS names no ZorlineDS program")
    port = free_port()
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    server = subprocess.Popen([sys.executable, program, "lab", "-nodb", "-dlist", "lab/zorline/1",
                               "-ORBendPoint", f"giop:tcp:127.0.0.1:{port}", "--port", sim.url, *options],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    name = f"tango://127.0.0.1:{port}/lab/zorline/1#dbase=no"
    if not wait_until(lambda: server.poll() is not None or _answers(name), 15):
        server.kill()
        server.wait()
        pytest.fail("ZorlineDS did not start")
    return server, port, name


def test_server_without_database_as_users_start_it(sim):
    server, port, name = start_without_database(sim)
    try:
        assert server.poll() is None
        proxy = tango.DeviceProxy(name)
        assert proxy.read_attribute("FirmwareVersion").value == "1.02"
        proxy.write_attribute("SetVoltage3", -42.06)
        assert proxy.read_attribute("SetVoltage3").value == pytest.approx(-42.1)
        assert proxy.state() == DevState.OFF
        server.send_signal(signal.SIGINT)
        server.wait(10)
        assert server.returncode == 0, server.stdout.read() if server.stdout else ""
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
    assert not _listening(port)
    assert direct_values(sim.url)["SetVoltage3"] == pytest.approx(-42.1)  # the port was given back


def _answers(name: str) -> bool:
    try:
        tango.DeviceProxy(name).ping()
        return True
    except DevFailed:
        return False


def _listening(port: int) -> bool:
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def test_set_points_follow_the_device(sim):
    """After changes that are not writes of the attribute, the write value is what the device
    holds, so a client's Apply re-applies nothing stale."""
    cycle_s = POLL_MS / 1000 + SLACK_S

    def written(proxy: tango.DeviceProxy, name: str) -> object:
        return proxy.read_attribute(name).w_value

    with served(sim.url) as proxy:
        proxy.write_attribute("SetVoltage3", 50.0)
        proxy.write_attribute("Output3", True)
        proxy.Off()
        assert (proxy.read_attribute("Output3").value, written(proxy, "Output3")) == (False, False)
        proxy.On()
        assert written(proxy, "Output1") is True
        sim.control("interlock open")  # the device switches its outputs off by itself
        assert wait_until(lambda: [written(proxy, f"Output{n}") for n in range(1, 5)] == [False] * 4,
                          cycle_s)
        sim.control("interlock closed")
        # A power cycle: the device comes back with its set points at 0 V.
        sim.control("power off")
        assert wait_until(lambda: proxy.state() == DevState.FAULT, cycle_s + LIBRARY_BOUND_S)
        sim.control("power on")
        assert wait_until(lambda: proxy.state() == DevState.OFF,
                          RECONNECT_S + cycle_s + LIBRARY_BOUND_S)
        assert written(proxy, "SetVoltage3") == pytest.approx(0.0)


def test_events_without_set_up(sim):
    """A client subscribes to change and archive events of readings and set points without
    configuring anything, and receives the values the device takes."""
    received: Dict[str, List[object]] = {}
    errors: List[str] = []

    def keep(event: tango.EventData) -> None:
        if event.err:
            errors.append(f"{event.attr_name}: {event.errors[0].reason}")
        else:
            # Tango names a pushed event's attribute in lower case.
            received.setdefault(f"{event.event}:{event.attr_value.name.lower()}", []).append(
                event.attr_value.value)

    names = ["SetVoltage1", "Output1", "MeasuredVoltage1", "SupplyVoltage", "CpuTemperature",
             "HVPositive", "InterlockClosed"]
    with served(sim.url) as proxy:
        subscriptions = [proxy.subscribe_event(name, kind, keep) for name in names
                         for kind in (tango.EventType.CHANGE_EVENT, tango.EventType.ARCHIVE_EVENT)]
        try:
            proxy.write_attribute("SetVoltage1", 120.0)
            proxy.write_attribute("Output1", True)
            wait = POLL_MS / 1000 * 2 + SLACK_S

            def last(kind: str, name: str) -> object:
                values = received.get(f"{kind}:{name.lower()}") or [None]
                return values[-1]
            for kind in ("change", "archive"):
                assert wait_until(lambda: last(kind, "SetVoltage1") == pytest.approx(120.0), wait), \
                    (received, errors)
                assert wait_until(lambda: last(kind, "Output1") is True, wait)
                assert wait_until(lambda: last(kind, "MeasuredVoltage1") == pytest.approx(120.0), wait)
                assert last(kind, "SupplyVoltage") == pytest.approx(24.0)
                for name in names:
                    assert f"{kind}:{name.lower()}" in received
            sim.control("interlock open")
            assert wait_until(lambda: last("change", "InterlockClosed") is False, wait)
            assert wait_until(lambda: last("change", "Output1") is False, wait)
        finally:
            for subscription in subscriptions:
                proxy.unsubscribe_event(subscription)
    assert errors == []


def _commands_sent(trace: str) -> List[bytes]:
    """The host's commands in a zor-sim trace, one a carriage return."""
    stream = bytearray()
    for line in trace.splitlines():
        fields = line.split()
        if fields[1:3] == ["host>", "data"]:
            stream += bytes(int(h, 16) for h in fields[3:] if len(h) == 2 and not h.startswith("|"))
    return bytes(stream).split(b"\r")


def test_one_exchange_per_reading_group_and_cycle(start_sim, tmp_path):
    trace_file = tmp_path / "trace"
    sim = start_sim("--trace", stderr=trace_file)
    with served(sim.url) as proxy:
        proxy.set_source(tango.DevSource.DEV)
        readings = ["SupplyVoltage", "Supply5V", "Supply3V", "CpuTemperature", "HVPositive",
                    "HVNegative", "HeatsinkTemperature"]
        # From the first cycle on (before it, reads ask the device).
        first = len(_commands_sent(trace_file.read_text()))
        assert wait_until(lambda: b"H" in _commands_sent(trace_file.read_text())[first:],
                          POLL_MS / 1000 + SLACK_S)
        before = len(_commands_sent(trace_file.read_text()))
        start = time.monotonic()
        for _ in range(10):  # clients within the cycles, one attribute at a time
            for name in readings:
                proxy.read_attribute(name)
        proxy.read_attributes(readings)
        while time.monotonic() - start < 3 * POLL_MS / 1000:
            time.sleep(0.05)
        elapsed = time.monotonic() - start
        commands = _commands_sent(trace_file.read_text())[before:]
    housekeeping = sum(c == b"H" for c in commands)
    supplies = sum(c == b"S" for c in commands)
    cycles = elapsed / (POLL_MS / 1000)
    assert 2 <= housekeeping <= cycles + 2, Counter(commands)
    assert 2 <= supplies <= cycles + 2, Counter(commands)


def test_logging_through_tango_streams(sim):
    """Writes, faults and reconnections reach Tango's logging (here the console with -v4)."""
    server, _, name = start_without_database(sim, "-v4")
    try:
        proxy = tango.DeviceProxy(name)
        proxy.write_attribute("SetVoltage2", 12.34)
        proxy.write_attribute("RampRate3", 100.0)
        proxy.write_attribute("SetVoltage3", 20.0)  # 0.2 s
        proxy.set_source(tango.DevSource.DEV)  # the state read now runs a cycle, which sees the end
        assert wait_until(lambda: proxy.state() == DevState.OFF, 0.2 + SLACK_S)
        proxy.set_source(tango.DevSource.CACHE_DEV)
        proxy.Off()
        sim.control("power off")
        assert wait_until(lambda: proxy.state() == DevState.FAULT, POLL_MS / 1000 + LIBRARY_BOUND_S + SLACK_S)
        sim.control("power on")
        assert wait_until(lambda: proxy.state() == DevState.OFF,
                          RECONNECT_S + POLL_MS / 1000 + LIBRARY_BOUND_S + SLACK_S)
    finally:
        server.send_signal(signal.SIGINT)
        try:
            output, _ = server.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            output, _ = server.communicate()
    for level, text in [("INFO", "SetVoltage2 written: 12.34, the device holds 12.3"),
                        ("INFO", "Off: outputs [False, False, False, False]"),
                        ("INFO", "SetVoltage3 ramps to 20.0 V at 100.0 V/s"),
                        ("INFO", "the ramp of Ch3 ended (reached): Ch3 holds +20.0 V"),
                        ("ERROR", "The device does not answer: "),
                        ("INFO", "the device answers again: All outputs are off.")]:
        assert any(f"{level} lab/zorline/1 {text}" in line for line in output.splitlines()), text


def test_ramps_moving_stop_all_off_limits_and_audit(sim, tmp_path):
    """The package's envelope through the server: a write ramps at RampRateN (MOVING, the status
    says where to, events on the way), Stop halts it, AllOff switches everything off, soft limits
    from the device properties bound the writes, and writes reach the audit trail."""
    audit = tmp_path / "audit.jsonl"
    states: List[DevState] = []
    set_points: List[float] = []
    with DeviceTestContext(ZorlineDS, properties={"Port": sim.url, "MinVoltage": [-100.0, -100.0],
                                                  "MaxVoltage": [200.0, 150.0, 200.0, 200.0],
                                                  "AuditFile": str(audit)},
                           device_name="test/zorline/1", process=True, host="127.0.0.1") as proxy:
        for number, bounds in ((2, (-100.0, 150.0)), (4, (-3000.0, 200.0))):
            config = proxy.get_attribute_config(f"SetVoltage{number}")
            assert (float(config.min_value), float(config.max_value)) == bounds
        with pytest.raises(DevFailed) as refused:
            proxy.write_attribute("SetVoltage1", 200.1)
        assert reason(refused.value) == "API_WAttrOutsideLimit"
        subscriptions = [
            proxy.subscribe_event("State", tango.EventType.CHANGE_EVENT,
                                  lambda e: e.err or states.append(e.attr_value.value)),
            proxy.subscribe_event("SetVoltage1", tango.EventType.CHANGE_EVENT,
                                  lambda e: e.err or set_points.append(e.attr_value.value))]
        try:
            proxy.set_source(tango.DevSource.DEV)
            proxy.write_attribute("RampRate1", 40.0)
            assert proxy.read_attribute("RampRate1").value == 40.0
            proxy.write_attribute("SetVoltage1", 100.0)  # 2.5 s at 40 V/s
            assert proxy.state() == DevState.MOVING
            assert proxy.status().startswith("Ramping: Ch1 to +100.0 V, at ")
            assert wait_until(lambda: proxy.state() == DevState.OFF, 2.5 + 2 * POLL_MS / 1000 + SLACK_S)
            read = proxy.read_attribute("SetVoltage1")
            assert (read.value, read.w_value) == pytest.approx((100.0, 100.0))
            assert wait_until(lambda: states[-1:] == [DevState.OFF], POLL_MS / 1000 + SLACK_S)
            assert DevState.MOVING in states
            assert any(0.0 < v < 100.0 for v in set_points), set_points  # events on the way
            assert set_points[-1] == pytest.approx(100.0)

            proxy.write_attribute("SetVoltage1", 0.0)  # 2.5 s down, stopped on the way
            time.sleep(0.5)
            proxy.Stop()
            read = proxy.read_attribute("SetVoltage1")
            held = read.value
            assert 0.0 < held < 100.0 and proxy.state() == DevState.OFF
            assert read.w_value == held  # the write value is where the ramp stopped, not 0
            time.sleep(0.3)
            assert proxy.read_attribute("SetVoltage1").value == held  # halted where it was

            proxy.On()
            proxy.AllOff()
            assert [proxy.read_attribute(f"Output{n}").value for n in range(1, 5)] == [False] * 4
        finally:
            for subscription in subscriptions:
                proxy.unsubscribe_event(subscription)
    actions = [json.loads(line)["action"] for line in audit.read_text().splitlines()]
    for action in ("ramp start", "ramp end", "ramp stop", "all off"):
        assert action in actions, actions


def test_the_package_through_the_server(start_sim):
    """zorline.Device on a Tango name: the package's API through ZorlineDS, which owns the port,
    with the server's failures as the package's exceptions."""
    sim = start_sim("--current-sensor")
    expected = direct_values(sim.url)
    context = DeviceTestContext(ZorlineDS, properties={"Port": sim.url}, device_name="test/zorline/1",
                                process=True, host="127.0.0.1")
    with context:
        name = context.get_device_access()  # tango://HOST:PORT/test/zorline/1#dbase=no
        with zorline.Device(name) as dev:
            assert type(dev).__name__ == "TangoDevice"
            assert dev.uptime.total_seconds() > 0
            with pytest.raises(zorline.NotFittedError):  # the package's, not the server's
                dev.debug_file("trace.txt")
            caps = dev.capabilities
            assert (caps.channels, caps.voltage_max_v, caps.current_sensor) == (4, 3000.0, True)
            assert dev.firmware_version == expected["FirmwareVersion"]
            assert dev.housekeeping().supply_v == pytest.approx(expected["SupplyVoltage"])
            assert dev.hv_supply().negative_v == pytest.approx(expected["HVNegative"])
            assert dev.current == pytest.approx(expected["Current"])
            channel = dev.channel(2)
            assert channel.set_voltage(12.34) == pytest.approx(12.3)
            assert channel.switch(True) is True and dev.channels[1].on is True
            assert wait_until(lambda: channel.measured == pytest.approx(12.3, abs=0.01),
                              POLL_MS / 1000 + SLACK_S)
            assert dev.channel(3).ramp_to(30.0, 100.0) == pytest.approx(30.0)
            for call, family in [(lambda: dev.channel(1).set_voltage(3000.1), zorline.ArgumentError),
                                 (lambda: dev.press("sideways"), zorline.ArgumentError),
                                 (lambda: dev.channel(5), zorline.ArgumentError)]:
                with pytest.raises(family):
                    call()
            # The command line beside the server.
            for args, text in [(["set", name, "4", "7.5"], "Ch4: 7.5V"),
                               (["info", name], "Ch4:             set +7.5 V")]:
                result = subprocess.run([sys.executable, "-m", "zorline", *args], capture_output=True,
                                        text=True, timeout=60, env=dict(os.environ, PYTHONPATH=str(PYTHON_DIR)))
                assert result.returncode == 0 and text in result.stdout, (result.stdout, result.stderr)
            dev.all_off()
            assert [ch.on for ch in dev.channels] == [False] * 4
            shown = dev.display()
    with zorline.Device(sim.url) as direct:
        assert direct.display() == shown
        assert direct.channel(3).voltage == pytest.approx(30.0)
    with pytest.raises(zorline.NotReadyError):  # the server is gone
        zorline.Device(name)
