"""Strict values and soft limits: refused writes send nothing (zor-sim's trace shows no command)."""
from __future__ import annotations

import math

import pytest

import zorline
from sim_trace import commands, start_traced, voltage_steps, writes


@pytest.fixture
def traced(start_sim, tmp_path):
    """A device on a traced zor-sim, and the trace's path."""
    sim, trace = start_traced(start_sim, tmp_path)
    with zorline.Device(sim.url) as dev:
        yield dev, trace


@pytest.mark.parametrize("value", ["no", "yes", 2, -1, None, 1.0, "1", b"Y"])
def test_an_output_state_other_than_bool_0_or_1_is_refused_and_nothing_is_sent(traced, value):
    dev, trace = traced
    ch = dev.channel(1)
    with pytest.raises(TypeError, match=repr(value).replace("(", r"\(").replace(")", r"\)")):
        ch.on = value
    with pytest.raises(TypeError):
        ch.switch(value)
    assert writes(trace) == []
    assert ch.on is False


@pytest.mark.parametrize("value, confirmed", [(True, True), (1, True), (False, False), (0, False)])
def test_bools_and_0_and_1_switch(traced, value, confirmed):
    dev, trace = traced
    assert dev.channel(2).switch(value) is confirmed
    assert [c.text for c in writes(trace)] == [f"B1{'Y' if confirmed else 'N'}"]


@pytest.mark.parametrize("value, error, text", [
    ("500", TypeError, "'500'"),
    (True, TypeError, "True"),
    (None, TypeError, "None"),
    (math.nan, zorline.ArgumentError, "nan"),
    (math.inf, zorline.ArgumentError, "inf"),
    # The value as given, not rounded onto the grid (3000.04 would round to 3000.0).
    (3000.04, zorline.ArgumentError, r"3000.04 V is outside -3000..\+3000 V"),
    (-3000.05, zorline.ArgumentError, r"-3000.05 V is outside -3000..\+3000 V"),
])
def test_a_voltage_that_is_no_number_or_out_of_range_is_refused_and_nothing_is_sent(traced, value, error, text):
    dev, trace = traced
    ch = dev.channel(1)
    for write in (ch.set_voltage, lambda v: setattr(ch, "voltage", v), ch.ramp_to):
        with pytest.raises(error, match=text):
            write(value)
    assert writes(trace) == []


def test_readings_carry_the_resolution_of_the_wire_without_binary_noise(traced):
    dev, _ = traced
    ch = dev.channel(1)
    assert repr(ch.set_voltage(240.111)) == "240.1"
    assert repr(ch.voltage) == "240.1"
    assert repr(dev.housekeeping().supply_3v_v) == "3.3"
    ch.on = True
    assert len(repr(ch.measured).split(".")[1]) <= 3


LIMITS = zorline.Limits(min_v=-100, max_v=300, max_rate_v_per_s=50, source="lab.toml: detector")


@pytest.mark.parametrize("write, limit, value", [
    (lambda dev: dev.channel(1).set_voltage(300.04), "max_v", 300.04),
    (lambda dev: setattr(dev.channel(1), "voltage", -100.5), "min_v", -100.5),
    (lambda dev: dev.channel(1).ramp_to(3000), "max_v", 3000),
    (lambda dev: dev.channel(1).ramp_to(200, 51), "max_rate_v_per_s", 51),
    # One channel out of its limits stops the whole lock-step ramp before anything is sent.
    (lambda dev: dev.ramp({2: 500.0, 1: 301.0}, rate_v_per_s=10), "max_v", 301.0),
])
def test_a_write_beyond_a_soft_limit_is_refused_naming_it_and_nothing_is_sent(traced, write, limit, value):
    dev, trace = traced
    dev.channel(1).limits = LIMITS
    with pytest.raises(zorline.LimitError) as refused:
        write(dev)
    error = refused.value
    assert isinstance(error, zorline.ArgumentError)
    assert (error.limit, error.value, error.source, error.channel) == (limit, value, "lab.toml: detector", 1)
    assert error.limit_value == getattr(LIMITS, limit)
    assert limit in str(error) and "lab.toml: detector" in str(error) and f"{value:g}" in str(error)
    assert writes(trace) == []
    assert dev.channel(1).voltage == 0.0


def test_limits_belong_to_the_channel_and_must_lie_inside_the_device_range(traced):
    dev, trace = traced
    assert dev.channel(3).limits == zorline.Limits()
    dev.channel(3).limits = zorline.Limits(max_v=10)
    # Another Channel object of the same channel sees the same limits.
    assert dev.channel(3).limits.max_v == 10.0 and dev.channels[2].limits.source == "set by the program"
    with pytest.raises(zorline.ArgumentError, match="outside the device's range"):
        dev.channel(3).limits = zorline.Limits(max_v=3500)
    with pytest.raises(zorline.ArgumentError, match="above max_v"):
        zorline.Limits(min_v=10, max_v=0)
    with pytest.raises(zorline.ArgumentError, match="above 0"):
        zorline.Limits(max_rate_v_per_s=0)
    with pytest.raises(TypeError):
        zorline.Limits(max_v="300")
    with pytest.raises(TypeError):
        dev.channel(3).limits = {"max_v": 10}
    assert dev.channel(3).set_voltage(10) == 10.0
    dev.channel(3).limits = None
    assert dev.channel(3).set_voltage(20) == 20.0
    assert [s.counts for s in voltage_steps(trace, 3)] == [100, 200]


def test_a_channel_with_a_rate_limit_ramps_on_set_instead_of_jumping(traced):
    dev, trace = traced
    ch = dev.channel(1)
    ch.limits = zorline.Limits(max_rate_v_per_s=20)
    ch.voltage = 2.0
    steps = voltage_steps(trace, 1)
    assert steps[-1].counts == 20 and len(steps) >= 3
    # 2 V at 20 V/s take 0.1 s from the reading of the start value on.
    begun = max(c.time for c in commands(trace) if c.text == "o0" and c.time <= steps[0].time)
    assert steps[-1].time - begun >= 0.1
