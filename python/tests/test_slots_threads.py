"""The eight port slots given back in every way, and devices driven from several threads."""
from __future__ import annotations

import gc
import threading

import pytest

import zorline
from zorline import device as device_module


def test_open_and_close_a_thousand_devices(sim):
    for _ in range(1000):
        dev = zorline.Device(sim.url)
        dev.close()
    assert device_module._slots_in_use == set()
    with zorline.Device(sim.url) as dev:
        assert dev.slot == 0 and dev.firmware_version == "1.02"


def test_eight_at_once_and_the_ninth_refused(start_sim, refused_url):
    sims = [start_sim() for _ in range(9)]
    devices = [zorline.Device(s.url) for s in sims[:8]]
    try:
        assert sorted(d.slot for d in devices) == list(range(8))
        with pytest.raises(zorline.PortOpenError, match="all 8 port slots of the library are in use"):
            zorline.Device(sims[8].url)
        assert [d.product_number for d in devices] == [0x12345] * 8
    finally:
        for d in devices:
            d.close()
    # Failed openings give their slot back too.
    for _ in range(10):
        with pytest.raises(zorline.PortOpenError):
            zorline.Device(refused_url)
    with zorline.Device(sims[8].url) as dev:
        assert dev.slot == 0


def test_slots_come_back_with_blocks_and_collection(sim):
    with zorline.Device(sim.url) as dev:
        assert dev.slot == 0
    assert dev.closed
    for _ in range(20):
        zorline.Device(sim.url).firmware_version  # never closed: collected
    dev = zorline.Device(sim.url)
    cycle = [dev]
    cycle.append(cycle)
    del dev, cycle
    gc.collect()
    assert device_module._slots_in_use == set()


def test_two_devices_from_several_threads(start_sim):
    sims = [start_sim("--channels", "4"), start_sim("--channels", "4", "--firmware-version", "0307")]
    devices = [zorline.Device(s.url) for s in sims]
    versions = ["1.02", "3.07"]
    rounds = 150
    failures = []

    def drive(d: int, number: int) -> None:
        dev, ch = devices[d], devices[d].channel(number)
        try:
            for i in range(rounds):
                # A value of its own for every thread and round: crossed replies show.
                volts = round(d * 1000 + number * 100 + i * 0.1 - 500, 1)
                if ch.set_voltage(volts) != pytest.approx(volts) or ch.voltage != pytest.approx(volts):
                    failures.append((d, number, i, volts))
                if dev.firmware_version != versions[d] or dev.product_id != "ZORLINE HV-4 simulated":
                    failures.append((d, number, i, "identification"))
        except zorline.ZorlineError as error:
            failures.append((d, number, error))

    threads = [threading.Thread(target=drive, args=(d, n)) for d in range(2) for n in range(1, 5)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert not any(t.is_alive() for t in threads)
        assert failures == []
        # 8 threads x 150 rounds x 4 calls.
        for d, dev in enumerate(devices):
            for ch in dev.channels:
                assert ch.voltage == pytest.approx(round(d * 1000 + ch.number * 100 + 14.9 - 500, 1))
    finally:
        for dev in devices:
            dev.close()
