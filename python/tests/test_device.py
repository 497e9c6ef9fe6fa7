"""Every property and method of zorline.Device against the simulated device."""
from __future__ import annotations

import datetime
import re

import pytest

import zorline
from conftest import wait_until


def test_identification_and_capabilities(start_sim):
    sim = start_sim("--channels", "3", "--voltage-min", "-2000", "--voltage-max", "2500",
                    "--precision", "0.5", "--current-sensor", "--firmware-version", "0205")
    with zorline.Device(sim.url) as dev:
        assert dev.capabilities == zorline.Capabilities(
            channels=3, voltage_min_v=-2000.0, voltage_max_v=2500.0, precision_v=0.5,
            current_sensor=True, shutdown_temperature_c=pytest.approx(85.0))
        assert dev.firmware_version == "2.05"
        assert dev.firmware_date == "Dec 11 2026"
        assert dev.product_id == "ZORLINE HV-4 simulated"
        assert dev.product_number == 0x12345
        first = dev.uptime
        assert isinstance(first, datetime.timedelta)
        assert datetime.timedelta(0) <= first < datetime.timedelta(seconds=30)
        assert wait_until(lambda: dev.uptime > first)


def test_channels_are_numbered_from_one_up_to_the_channel_count(start_sim):
    with zorline.Device(start_sim("--channels", "3").url) as dev:
        assert [ch.number for ch in dev.channels] == [1, 2, 3]
        # Channel 3 is the library's channel 2: off by one it would not be fitted.
        assert dev.channel(3).set_voltage(-12.0) == -12.0
        assert dev.channel(1).voltage == 0.0
        for number in (0, 4, -1, 1.0, "1", True):
            with pytest.raises(zorline.ArgumentError):
                dev.channel(number)


def test_voltage_set_returns_the_confirmed_value_on_the_grid(sim):
    with zorline.Device(sim.url) as dev:
        ch = dev.channel(2)
        for asked, confirmed in [(123.45, 123.5), (-1.25, -1.3), (0.04, 0.0), (3000, 3000.0),
                                 (-3000.0, -3000.0)]:
            assert ch.set_voltage(asked) == pytest.approx(confirmed)
            assert ch.voltage == pytest.approx(confirmed)
        ch.voltage = 42.0
        assert ch.voltage == 42.0
        assert dev.channel(1).voltage == 0.0
        # Outside the device's range: refused before anything is sent.
        for volts in (3000.1, -3000.1, float("nan")):
            with pytest.raises(zorline.ArgumentError):
                ch.set_voltage(volts)
        assert ch.voltage == 42.0


def test_output_state_and_measured_voltage(sim):
    with zorline.Device(sim.url) as dev:
        ch = dev.channel(4)
        assert ch.on is False
        assert ch.switch(True) is True
        assert ch.on is True and dev.channel(3).on is False
        ch.on = False
        assert ch.on is False
        ch.on = True
        ch.set_voltage(250.0)
        # The output follows its set value with a 50 ms time constant.
        assert wait_until(lambda: abs(ch.measured - 250.0) < 0.01)
        assert dev.channel(3).measured == pytest.approx(0.0, abs=0.01)


def test_monitoring(start_sim):
    sim = start_sim("--current-sensor")
    with zorline.Device(sim.url) as dev:
        hk = dev.housekeeping()
        assert isinstance(hk, zorline.Housekeeping)
        assert hk.supply_v == pytest.approx(24.0, abs=0.5)
        assert hk.supply_5v_v == pytest.approx(5.0, abs=0.1)
        assert hk.supply_3v_v == pytest.approx(3.3, abs=0.1)
        assert 0 < hk.cpu_temperature_c < 100
        hv = dev.hv_supply()
        assert isinstance(hv, zorline.HVSupply)
        assert hv.positive_v > 0 and hv.negative_v > 0 and 0 < hv.heatsink_temperature_c < 100
        assert isinstance(dev.current, float)
        assert dev.interlock_closed is True
        sim.control("interlock open")
        assert dev.interlock_closed is False


def test_current_without_sensor_raises_its_own_exception(sim):
    with zorline.Device(sim.url) as dev:
        with pytest.raises(zorline.NoSensorError) as caught:
            dev.current
        assert isinstance(caught.value, zorline.NotFittedError)
        assert caught.value.code == -51
        assert caught.value.message == "Current sensor not implemented"
        assert caught.value.function == "COM_ZOR4_Get_CurrentMonitor"
        assert caught.value.port == sim.url
        # The device goes on answering.
        assert dev.firmware_version == "1.02"


def test_buffer_and_purges(sim):
    with zorline.Device(sim.url) as dev:
        assert dev.buffer_empty is True
        assert dev.device_purge() is True
        dev.purge()
        # A purge clears what a surplus byte left on the line.
        sim.control("fault surplus 1 V")
        with pytest.raises(zorline.ReplyError):
            dev.firmware_version
        dev.purge()
        assert dev.firmware_version == "1.02"


def test_keypad_and_encoder(sim):
    with zorline.Device(sim.url) as dev:
        dev.press("right")  # select mode, cursor on channel 1: switch it on
        assert dev.channel(1).on is True
        dev.press("Left")
        assert dev.channel(1).on is False
        dev.push()  # the button toggles
        assert dev.channel(1).on is True
        dev.turn(1)  # clockwise: the cursor to channel 2
        dev.press("right")
        assert dev.channel(2).on is True
        dev.press("enter")  # edit channel 2, step 1 V
        dev.turn(1234)  # detents of 1000, 100, 10 and 1
        assert dev.channel(2).voltage == 1234.0
        dev.turn(-1111)
        assert dev.channel(2).voltage == 123.0
        dev.press("up")
        dev.press("down")
        dev.press("down")
        assert dev.channel(2).voltage == 122.0
        for key in ("middle", "", None, 4):
            with pytest.raises(zorline.ArgumentError):
                dev.press(key)
        for steps in (10000, -10000, 1.5, True):
            with pytest.raises(zorline.ArgumentError):
                dev.turn(steps)
        dev.turn(0)
        assert dev.channel(2).voltage == 122.0


def test_display_whole_and_by_rows(sim):
    with zorline.Device(sim.url) as dev:
        screen = dev.display()
        assert isinstance(screen, zorline.Display)
        rows = [dev.display_row(r) for r in range(8)]
        assert all(len(row) == 128 for row in rows)
        assert b"".join(rows) == screen.data
        assert any(screen.data)
        dev.channel(1).switch(True)
        assert dev.display() != screen
        for row in (8, -1, "0"):
            with pytest.raises(zorline.ArgumentError):
                dev.display_row(row)


def test_debug_file_records_failures_until_closed(sim, tmp_path):
    path = tmp_path / "debug.txt"
    with zorline.Device(sim.url) as dev:
        dev.debug_file(path)
        sim.control("fault wrong-echo 1 V")
        with pytest.raises(zorline.ReplyError):
            dev.firmware_version
        dev.debug_file(None)
        text = path.read_text()
        assert re.search(r"PortNumber: \d, ReadCommand: Wrong command received", text), text
        assert "File closed by COM_ZOR4_CloseDebugFile" in text
        dev.debug_file(str(path))
        assert not path.read_text().endswith("File closed by COM_ZOR4_CloseDebugFile\n")
    # Closing the device closes its debug file.
    assert path.read_text().endswith("File closed by COM_ZOR4_CloseDebugFile\n")


def test_closed_device_refuses_every_call(sim):
    dev = zorline.Device(sim.url)
    assert not dev.closed and sim.url in repr(dev)
    dev.close()
    dev.close()
    assert dev.closed
    with pytest.raises(zorline.DeviceClosedError):
        dev.firmware_version
    with pytest.raises(zorline.DeviceClosedError):
        dev.channel(1).voltage
