"""A lost connection and its return: the error that says so, reopen(), reconnect=True, and the
comparison of the device's state with what the Device last confirmed (nothing re-applied)."""
from __future__ import annotations

import time
import warnings

import pytest

import zorline
import zorline.device
from conftest import Simulator, wait_until
from sim_trace import start_traced, writes


@pytest.fixture
def quick_retry(monkeypatch):
    """Reconnection attempts 0.3 s apart instead of a few seconds."""
    monkeypatch.setattr(zorline.device, "RECONNECT_INTERVAL_S", 0.3)


def test_a_lost_connection_says_so_and_reopen_takes_the_same_slot_back(start_sim):
    sim = start_sim()
    with zorline.Device(sim.url) as dev:
        slot = dev.channel(1).set_voltage(12.0) and dev.slot
        sim.control("disconnect")
        with pytest.raises(zorline.ConnectionLostError) as lost:
            dev.channel(1).voltage
        assert isinstance(lost.value, zorline.NotReadyError)
        text = str(lost.value)
        assert text.startswith(f"connection to {sim.url} lost: closed by the server")
        assert "status lines" not in text
        # Without reconnect=True nothing is tried again: the loss is told at once.
        with pytest.raises(zorline.ConnectionLostError, match="reopen"):
            dev.housekeeping()
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert dev.reopen() == []
        assert dev.slot == slot and dev.channel(1).voltage == 12.0


def test_reconnect_comes_back_by_itself_and_is_quiet_when_nothing_changed(start_sim, quick_retry):
    sim = start_sim()
    with zorline.Device(sim.url, reconnect=True) as dev:
        dev.channel(1).set_voltage(-5.0)
        dev.channel(1).on = True
        sim.control("disconnect")
        # The call that finds the loss tells it; the next one reopens.
        with pytest.raises(zorline.ConnectionLostError):
            dev.channel(2).voltage
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert dev.channel(2).voltage == 0.0
            assert dev.channel(1).on is True


@pytest.mark.parametrize("fault, letter, action, lost", [
    ("disconnect", "o", lambda dev: dev.channel(1).set_voltage(5.0), True),
    ("disconnect", "O", lambda dev: dev.channel(2).measured, True),
    ("disconnect", "B", lambda dev: dev.channel(1).switch(True), True),
    # A device that is there but answers badly keeps the reply's own error.
    ("garbage", "o", lambda dev: dev.channel(1).set_voltage(5.0), False),
    ("silent", "O", lambda dev: dev.channel(2).measured, False),
])
def test_a_connection_closed_before_the_reply_is_told_as_lost_by_that_call(start_sim, quick_retry,
                                                                           fault, letter, action, lost):
    sim = start_sim()
    with zorline.Device(sim.url, reconnect=True) as dev:
        sim.control(f"fault {fault} 1 {letter}")
        with pytest.raises(zorline.ReplyError if not lost else zorline.ConnectionLostError) as failed:
            action(dev)
        if lost:
            assert str(failed.value).startswith(f"connection to {sim.url} lost: closed by the server")
            assert failed.value.code == -10
            time.sleep(0.35)
        else:
            assert not isinstance(failed.value, zorline.ConnectionLostError)
        # Either way the next call works: reopened after a loss, as it is otherwise.
        assert dev.channel(3).voltage == 0.0


@pytest.mark.parametrize("state_changed", ["warn", "raise"])
def test_a_change_by_another_client_is_reported_and_nothing_is_reapplied(start_sim, tmp_path, quick_retry,
                                                                        state_changed):
    sim, trace = start_traced(start_sim, tmp_path)
    with zorline.Device(sim.url, reconnect=True, state_changed=state_changed) as dev:
        dev.channel(1).set_voltage(100.0)
        dev.channel(1).on = True
        dev.channel(2).set_voltage(7.0)
        sim.control("disconnect")
        with zorline.Device(sim.url) as other:
            other.channel(1).on = False
            other.channel(2).set_voltage(-7.0)
        before = len(writes(trace))
        with pytest.raises(zorline.ConnectionLostError):
            dev.channel(3).voltage
        if state_changed == "warn":
            with pytest.warns(zorline.StateChangedWarning) as warned:
                assert dev.channel(3).voltage == 0.0
            differences = warned[0].message.differences  # type: ignore[union-attr]
        else:
            with pytest.raises(zorline.StateChangedError) as raised:
                dev.channel(3).voltage
            differences = raised.value.differences
            # Told once: the state read back is the new baseline.
            assert dev.channel(3).voltage == 0.0
        assert differences == ["Ch1 output off, was on", "Ch2 set voltage -7.0 V, was +7.0 V"]
        assert len(writes(trace)) == before
        assert dev.channel(1).on is False and dev.channel(2).voltage == -7.0


def test_a_restarted_simulator_on_the_same_port_is_found_and_reported(start_sim, quick_retry):
    first = start_sim()
    address = first.url.removeprefix("rfc2217://")
    with zorline.Device(first.url, reconnect=True) as dev:
        dev.channel(1).set_voltage(50.0)
        dev.channel(1).on = True
        # Long enough up that a restarted device's uptime is clearly behind.
        assert wait_until(lambda: dev.uptime.total_seconds() > 1.5, timeout=5)
        assert zorline.device.RECONNECT_INTERVAL_S == 0.3
        first.stop()
        with pytest.raises(zorline.ConnectionLostError, match="closed by the server"):
            dev.channel(1).voltage
        # The first attempt comes at the next call; while the port stays away, the attempts are
        # spaced and a call in between fails at once.
        with pytest.raises(zorline.ConnectionLostError):
            dev.channel(1).voltage
        began = time.monotonic()
        with pytest.raises(zorline.ConnectionLostError, match="reconnecting again"):
            dev.channel(1).voltage
        assert time.monotonic() - began < 0.25
        second = start_sim(listen=address)
        assert second.url == first.url
        deadline = time.monotonic() + 10
        with pytest.warns(zorline.StateChangedWarning) as warned:
            while True:
                try:
                    assert dev.channel(1).voltage == 0.0
                    break
                except zorline.ConnectionLostError:
                    assert time.monotonic() < deadline
                    time.sleep(0.05)
        differences = warned[0].message.differences  # type: ignore[union-attr]
        assert differences[0].startswith("the device restarted (uptime ")
        assert differences[1:] == ["Ch1 output off, was on", "Ch1 set voltage +0.0 V, was +50.0 V"]


def test_a_simulator_that_stays_away_keeps_reopen_failing_with_the_loss(start_sim):
    sim: Simulator = start_sim()
    with zorline.Device(sim.url) as dev:
        dev.channel(1).voltage
        sim.stop()
        with pytest.raises(zorline.ConnectionLostError):
            dev.channel(1).voltage
        with pytest.raises(zorline.ConnectionLostError, match="connection refused|cannot open"):
            dev.reopen()
        with pytest.raises(zorline.ConnectionLostError):
            dev.channel(1).voltage
