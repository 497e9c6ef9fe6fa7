"""Ramps against zor-sim, their schedule read from zor-sim's trace: the grid, the rate, lock step,
cancel, interruption and failure.

The margins hold on a loaded machine: a step is never sent ahead of its schedule (the trace's
arrival times only come later), and a ramp never ends before its duration.
"""
from __future__ import annotations

import threading

import pytest

import zorline
from conftest import wait_until
from sim_trace import commands, start_traced, state_commands, voltage_steps


@pytest.fixture
def traced(start_sim, tmp_path):
    """A device on a traced zor-sim, and the trace's path."""
    sim, trace = start_traced(start_sim, tmp_path)
    with zorline.Device(sim.url) as dev:
        yield dev, trace, sim


def _start_query_time(trace, channel: int) -> float:
    """When the ramp's reading of the channel's set voltage arrived: the schedule starts later."""
    return [c.time for c in commands(trace) if c.text == f"o{channel - 1}"][-1]


@pytest.mark.parametrize("start, target, rate", [(0.0, 5.0, 10.0), (3.0, -2.0, 10.0), (-1.0, 1.5, 5.0)])
def test_a_ramp_steps_on_the_grid_never_ahead_of_its_schedule_and_never_faster(traced, start, target, rate):
    dev, trace, _ = traced
    ch = dev.channel(1)
    ch.set_voltage(start)
    assert ch.ramp_to(target, rate) == target
    begun = _start_query_time(trace, 1)
    steps = [s for s in voltage_steps(trace, 1) if s.time >= begun]
    start_c, target_c = round(start * 10), round(target * 10)
    sign = 1 if target_c > start_c else -1
    values = [s.counts for s in steps]
    assert values[-1] == target_c
    # Every step moves toward the target by whole grid steps, never back.
    assert all(sign * (b - a) >= 1 for a, b in zip([start_c] + values, values))
    for step in steps:
        # The value sent may not be ahead of the line start + rate * elapsed.
        assert sign * (step.counts - start_c) <= rate * 10 * (step.time - begun) + 1e-6
    duration = abs(target - start) / rate
    assert steps[-1].time - begun >= duration
    # Small steps, not a few jumps: at these rates a grid step falls due every 10 to 20 ms, and
    # even a loaded machine sends far more than one step in ten.
    assert len(steps) >= abs(target_c - start_c) / 10


def test_several_channels_move_in_lock_step_each_at_most_at_its_rate(traced):
    dev, trace, _ = traced
    for number, rate in ((1, 8.0), (2, 8.0), (3, 2.0)):
        dev.channel(number).limits = zorline.Limits(max_rate_v_per_s=rate)
    # Each at its own limit: Ch1 has 4 V to go at 8 V/s, Ch2 -2 V, Ch3 1 V at 2 V/s: 0.5 s for all.
    assert dev.ramp({1: 4.0, 2: -2.0, 3: 1.0}) == {1: 4.0, 2: -2.0, 3: 1.0}
    spans = {1: 40, 2: -20, 3: 10}
    latest = {1: 0, 2: 0, 3: 0}
    ends = {}
    for step in voltage_steps(trace):
        latest[step.channel] = step.counts
        ends[step.channel] = step.time
        if step.channel == 3:
            # Sent after the others' steps of the same moment: all within one grid step of their way.
            fractions = [latest[n] / spans[n] for n in spans]
            assert max(fractions) - min(fractions) <= 1 / 10 + 1 / 20 + 1e-9
    begun = _start_query_time(trace, 3)
    assert min(ends.values()) - begun >= 0.5 - 0.1
    with pytest.raises(zorline.LimitError, match="max_rate_v_per_s"):
        dev.ramp({1: 0.0, 3: 0.0}, rate_v_per_s=2.5)


def test_a_ramp_in_the_background_lets_other_calls_go_on_and_cancel_stops_it_where_it_is(traced):
    dev, trace, _ = traced
    ch = dev.channel(2)
    ramp = ch.ramp_to(100.0, 20.0, wait=False)
    assert isinstance(ramp, zorline.Ramp) and not ramp.done
    assert wait_until(lambda: ramp.values.get(2, 0.0) >= 0.5, timeout=10)
    assert dev.housekeeping().supply_v == 24.0 and not ramp.done
    with pytest.raises(zorline.ArgumentError, match="ramping"):
        ch.set_voltage(5.0)
    held = ramp.cancel()
    assert ramp.done and ramp.cancelled and ramp.stopped == "cancelled"
    assert ramp.wait(1) == held
    count = len(voltage_steps(trace, 2))
    assert ch.voltage == held[2] == voltage_steps(trace, 2)[-1].counts / 10
    assert 0.5 <= held[2] < 100.0
    # Nothing more after the cancel: the reading above came after the last step.
    assert len(voltage_steps(trace, 2)) == count
    assert [c.text for c in commands(trace)][-1] == "o1"
    assert ch.set_voltage(5.0) == 5.0


def test_an_interruption_stops_the_ramp_at_the_last_confirmed_value_and_says_it(traced):
    dev, trace, _ = traced

    def interrupt(values):
        if values[1] >= 1.0:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt) as stopped:
        dev.channel(1).ramp_to(50.0, 20.0, on_progress=interrupt)
    held = stopped.value.values  # type: ignore[attr-defined]
    assert held == {1: voltage_steps(trace, 1)[-1].counts / 10} and 1.0 <= held[1] < 50.0
    assert any("Ch1 holds" in note for note in stopped.value.__notes__)
    assert dev.channel(1).voltage == held[1]


def test_a_failed_call_stops_the_ramp_and_the_exception_says_what_each_channel_holds(traced):
    dev, trace, sim = traced
    armed = threading.Event()

    def fail_soon(values):
        if values[1] >= 0.5 and not armed.is_set():
            armed.set()
            sim.control("fault garbage 1 o")

    with pytest.raises(zorline.ReplyError) as failed:
        dev.ramp({1: 20.0, 2: -20.0}, 20.0, on_progress=fail_soon)
    held = failed.value.values  # type: ignore[attr-defined]
    # The device carried out the step whose reply failed: what is held is read back from it.
    assert held == {n: voltage_steps(trace, n)[-1].counts / 10 for n in (1, 2)}
    assert 0.5 <= held[1] < 20.0 and -20.0 < held[2] <= -0.5
    assert {n: dev.channel(n).voltage for n in (1, 2)} == held


def test_a_limit_lowered_during_a_ramp_stops_it(traced):
    dev, _, _ = traced
    ch = dev.channel(1)
    ramp = ch.ramp_to(10.0, 10.0, wait=False)
    assert wait_until(lambda: ramp.values.get(1, 0.0) >= 0.3, timeout=10)
    ch.limits = zorline.Limits(max_v=5.0)
    with pytest.raises(zorline.LimitError, match="max_v"):
        ramp.wait(10)
    assert ramp.stopped == "failed" and ch.voltage == ramp.values[1] < 5.0 + 0.1


def test_settling_waits_for_the_measured_voltage_and_is_bounded(start_sim, tmp_path):
    sim, _ = start_traced(start_sim, tmp_path, "--time-constant", "100")
    with zorline.Device(sim.url) as dev:
        ch = dev.channel(1)
        with pytest.raises(zorline.ArgumentError, match="output is off"):
            ch.ramp_to(10.0, 100.0, settle_v=0.05)
        ch.on = True
        assert ch.ramp_to(10.0, 100.0, settle_v=0.05) == 10.0
        assert abs(ch.measured - 10.0) <= 0.05
    slow, _ = start_traced(start_sim, tmp_path, "--time-constant", "600000")
    with zorline.Device(slow.url) as dev:
        dev.channel(1).on = True
        with pytest.raises(zorline.SettleTimeoutError, match="not within 0.5 V"):
            dev.channel(1).ramp_to(10.0, 100.0, settle_v=0.5, timeout_s=0.3)


@pytest.mark.parametrize("call, error", [
    (lambda dev: dev.channel(1).ramp_to(10.0), zorline.ArgumentError),  # no rate and no limit
    (lambda dev: dev.channel(1).ramp_to(10.0, 0), zorline.ArgumentError),
    (lambda dev: dev.channel(1).ramp_to(10.0, "5"), TypeError),
    (lambda dev: dev.channel(1).ramp_to(10.0, 5, settle_v=-1), zorline.ArgumentError),
    (lambda dev: dev.ramp({}, 5), TypeError),
    (lambda dev: dev.ramp({9: 1.0}, 5), zorline.ArgumentError),
])
def test_ramps_refuse_bad_arguments_before_anything_is_sent(traced, call, error):
    dev, trace, _ = traced
    with pytest.raises(error):
        call(dev)
    assert voltage_steps(trace) == []


def test_all_off_switches_every_output_off_and_zeroes_ramping_where_a_rate_applies(traced):
    dev, trace, sim = traced
    for ch in dev.channels:
        ch.set_voltage(-2.0 * ch.number)
        ch.on = True
    dev.channel(2).limits = zorline.Limits(max_rate_v_per_s=40.0)
    running = dev.channel(1).ramp_to(500.0, 50.0, wait=False)
    states = dev.all_off(zero=True)
    assert running.cancelled and running.done
    assert states == {n: zorline.ChannelState(False, 0.0, None) for n in (1, 2, 3, 4)}
    assert all(not ch.on and ch.voltage == 0.0 for ch in dev.channels)
    assert len(voltage_steps(trace, 2)) > 5  # ramped from -4 V at 40 V/s, not a jump
    # A channel that fails does not stop the others and is tried again after them.
    for ch in dev.channels:
        ch.on = True
    sim.control("fault garbage 1 B")
    assert all(state.on is False for state in dev.all_off().values())
    assert [c.text for c in state_commands(trace)][-5:] == ["B0N", "B1N", "B2N", "B3N", "B0N"]
    # A lost connection fails every channel: the error tells each channel's state.
    for ch in dev.channels:
        ch.on = True
    sim.control("fault disconnect 1 B")
    with pytest.raises(zorline.AllOffError) as failed:
        dev.all_off()
    states = failed.value.states
    assert set(states) == {1, 2, 3, 4}
    assert all(isinstance(s.error, zorline.ConnectionLostError) and s.on is None for s in states.values())
    assert "Ch4" in str(failed.value)
