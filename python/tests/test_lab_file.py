"""Loading the lab file: where it is found, what a good file gives, and what each fault says."""
from __future__ import annotations

from pathlib import Path

import pytest

from zorline import lab_file
from zorline.lab_file import LabFileError

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "lab.toml"

GOOD = """
audit = "audit.jsonl"
[logger]
interval_s = 0.5
[devices.a]
port = "rfc2217://127.0.0.1:1"
[devices.a.channels.front]
number = 1
min_v = 0
max_v = 1800
max_rate_v_per_s = 20
settle_v = 1
[devices.a.channels.back]
number = 2
[devices.b]
port = 3
description = "second"
[devices.b.channels.lens]
number = 5
min_v = -100.5
[groups]
both = ["front", "lens"]
[sequences.s]
up = [
  { require_interlock = true },
  { switch = "both", on = true },
  { ramp = "front", to = 100, rate_v_per_s = 5 },
  { settle = "front", timeout_s = 5 },
  { wait_s = 0.5 },
  { ramp = "back", to = -50 },
]
"""


def write(tmp_path: Path, text: str, name: str = "lab.toml") -> Path:
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    return path


def test_a_good_file_gives_devices_channels_groups_and_sequences(tmp_path):
    config = lab_file.load(write(tmp_path, GOOD))
    assert list(config.devices) == ["a", "b"] and config.devices["b"].port == 3
    assert config.devices["a"].channels == ("front", "back")
    front = config.channels["front"]
    assert (front.device, front.number, front.min_v, front.max_v, front.max_rate_v_per_s, front.settle_v) == \
        ("a", 1, 0.0, 1800.0, 20.0, 1.0)
    assert config.channels["lens"].min_v == -100.5 and config.channels["lens"].max_v is None
    assert config.groups == {"both": ("front", "lens")}
    assert config.logger.interval_s == 0.5 and config.logger.reconnect_s == 3.0
    steps = [str(s) for s in config.sequences["s"].up]
    assert steps == ["require the interlock of every device closed", "switch both on",
                     "ramp front to 100 V at 5 V/s", "wait until front has settled", "wait 0.5 s",
                     "ramp back to -50 V"]
    assert config.sequences["s"].up[3].seconds == 5
    # Without "down": the channels of the power-up, last touched first, to 0 V and off.
    assert [str(s) for s in config.sequences["s"].down] == [
        "ramp back to 0 V", "switch back off", "ramp lens to 0 V", "switch lens off",
        "ramp front to 0 V", "switch front off"]


def test_the_example_is_a_good_file():
    config = lab_file.load(EXAMPLE)
    assert set(config.devices) == {"detector_hv", "optics_hv"} and set(config.sequences) == {"detector", "optics"}


BASE = '[devices.a]\nport = "p1"\n[devices.a.channels.front]\nnumber = 1\n'


@pytest.mark.parametrize("text, message", [
    ("", "devices: the lab has no device: add a table [devices.NAME] with a port"),
    ('[devices.a]\nprot = "x"\n', "devices.a.prot: unknown key (did you mean port?)"),
    ('[devices.a]\ndescription = "x"\n', "devices.a: has no port (a COM number, a device path or rfc2217://HOST:PORT)"),
    ('[device.a]\nport = "x"\n', "device: unknown key (did you mean devices?)"),
    ('[devices.a]\nport = true\n', "devices.a.port: must be a COM number, a device path or a URL, not true"),
    (BASE + "max_vv = 3\n", "devices.a.channels.front.max_vv: unknown key (did you mean max_v?)"),
    (BASE + 'max_v = "1800"\n', 'devices.a.channels.front.max_v: must be a number, not text "1800"'),
    (BASE + "min_v = true\n", "devices.a.channels.front.min_v: must be a number, not a boolean true"),
    (BASE + "max_v = nan\n", "devices.a.channels.front.max_v: must be a finite number, not nan"),
    (BASE + "max_rate_v_per_s = 0\n", "devices.a.channels.front.max_rate_v_per_s: must be above 0, not 0"),
    (BASE + "min_v = 10\nmax_v = 5\n", "devices.a.channels.front.min_v: 10 V is above max_v 5 V"),
    ('[devices.a]\nport = "p1"\n[devices.a.channels.front]\nmin_v = 1\n',
     "devices.a.channels.front: has no number (the channel's number on the device, from 1)"),
    (BASE.replace("number = 1", "number = 0"), "devices.a.channels.front.number: must be a whole number from 1, not 0"),
    (BASE + '[devices.a.channels.back]\nnumber = 1\n', "devices.a.channels.back.number: channel 1 is already named front"),
    (BASE + '[devices.b]\nport = "p2"\n[devices.b.channels.front]\nnumber = 1\n',
     "devices.b.channels.front: the channel name front is already used by devices.a.channels.front "
     "(names are unique across the lab)"),
    (BASE + '[devices.b]\nport = "p1"\n', "devices.b.port: p1 is already the port of devices.a"),
    (BASE + '[groups]\ng = ["front", "xyz"]\n', "groups.g[1]: no channel named xyz"),
    (BASE + '[groups]\ng = ["front", "frnt"]\n', "groups.g[1]: no channel named frnt (did you mean front?)"),
    (BASE + '[groups]\nfront = ["front"]\n', "groups.front: the name front is already a channel's (devices.a.channels.front)"),
    (BASE + '[groups]\ng = []\n', "groups.g: must be a list of channel names, not a list"),
    (BASE + '[sequences.s]\nup = [{ ramp = "back", to = 5 }]\n', "sequences.s.up[0].ramp: no channel or group named back"),
    (BASE + '[sequences.s]\nup = [{ ramp = "front" }]\n', "sequences.s.up[0]: a ramp step needs to (the voltage, V)"),
    (BASE + '[sequences.s]\nup = [{ ramp = "front", to = "5" }]\n', 'sequences.s.up[0].to: must be a number, not text "5"'),
    (BASE + '[sequences.s]\nup = [{ switch = "front", on = "yes" }]\n', 'sequences.s.up[0].on: must be true or false, not "yes"'),
    (BASE + '[sequences.s]\nup = [{ switch = "front" }]\n', "sequences.s.up[0].on: must be true or false (missing)"),
    (BASE + '[sequences.s]\nup = [{ ramp = "front", to = 1, on = true }]\n', "sequences.s.up[0].on: does not belong to a ramp step"),
    (BASE + '[sequences.s]\nup = [{ ramp = "front", switch = "front", to = 1 }]\n',
     "sequences.s.up[0]: needs exactly one of ramp, switch, settle, wait_s, require_interlock, not ramp and switch"),
    (BASE + '[sequences.s]\nup = [{ settle = "front", timeout_s = 0 }]\n', "sequences.s.up[0].timeout_s: must be above 0, not 0"),
    (BASE + '[sequences.s]\nup = [{ ramp = "front", to = 1, timeout_s = 2 }]\n',
     "sequences.s.up[0].timeout_s: does not belong to a ramp step"),
    (BASE + '[sequences.s]\nup = [{ wait = 3 }]\n', "sequences.s.up[0].wait: unknown key (did you mean wait_s?)"),
    (BASE + '[sequences.s]\nup = [{ require_interlock = "b" }]\n', "sequences.s.up[0].require_interlock: no device named b"),
    (BASE + '[sequences.s]\ndown = [{ wait_s = 1 }]\n', "sequences.s: has no up (the list of power-up steps)"),
    (BASE + '[sequences.s]\nup = [{ wait_s = 1 }]\ndown = [{ settle = "x" }]\n', "sequences.s.down[0].settle: no channel or group named x"),
    (BASE + '[logger]\ninterval_s = -1\n', "logger.interval_s: must be above 0, not -1"),
    (BASE + 'audit = 5\n', "devices.a.channels.front.audit: unknown key "
     "(known: number, description, min_v, max_v, max_rate_v_per_s, settle_v)"),
    ('audit = 5\n' + BASE, "audit: must be text, not a number"),
])
def test_a_fault_names_the_file_the_key_and_what_is_wrong(tmp_path, text, message):
    path = write(tmp_path, text)
    with pytest.raises(LabFileError) as caught:
        lab_file.load(path)
    assert str(caught.value) == f"{path}: {message}"
    assert caught.value.path == str(path)


def test_a_file_that_is_no_toml_names_its_line(tmp_path):
    path = write(tmp_path, BASE + "[devices.a]\nport = 'again'\n")
    with pytest.raises(LabFileError, match=rf"^{path}: not valid TOML: .*line 5"):
        lab_file.load(path)


def test_the_file_is_looked_up_in_order(tmp_path, monkeypatch):
    home = tmp_path / "home"
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.delenv("ZORLINE_CONFIG", raising=False)
    monkeypatch.setattr(lab_file, "DEFAULT_PATHS", (Path("~/.config/zorline/lab.toml"), tmp_path / "etc.toml"))
    with pytest.raises(LabFileError, match="none found: give --config FILE, set \\$ZORLINE_CONFIG"):
        lab_file.find()
    write(tmp_path, BASE, "etc.toml")
    assert lab_file.find() == tmp_path / "etc.toml"
    (home / ".config" / "zorline").mkdir(parents=True)
    user = write(home / ".config" / "zorline", BASE)
    assert lab_file.find() == user
    monkeypatch.setenv("ZORLINE_CONFIG", str(tmp_path / "from-variable.toml"))
    assert lab_file.find() == tmp_path / "from-variable.toml"
    assert lab_file.find(tmp_path / "given.toml") == tmp_path / "given.toml"
    # A file that is named must be there: no falling back to another one.
    with pytest.raises(LabFileError, match=r"from-variable.toml: cannot read: No such file"):
        lab_file.load()
