"""zorline web's page in Debian's Firefox ESR. firefox/page_in_firefox.cjs drives it over WebDriver
BiDi with puppeteer-core (``npm ci`` installs it from firefox/package-lock.json; under CTest into
$ZOR_FIREFOX_MODULES): log in, the overview and a device page with live values, a change through
the API, a switch and a set voltage with their confirmations, All off, and a phone's screen. This
test starts zor-sim and zorline web for it, gives it a bounded time and sees Firefox ended.
Screenshots go to $ZOR_SCREENSHOTS (the build folder under CTest), else to the test's folder."""
from __future__ import annotations

import os
import re
import shutil
import signal
import subprocess
from pathlib import Path
from typing import Any, Optional

import pytest

pytest.importorskip("aiohttp")
pytest.importorskip("argon2")

from test_web_command import zorline  # noqa: E402

pytest_plugins = ["web_page_fixtures"]  # its fixtures: site, screenshot_folder
FIREFOX = shutil.which("firefox-esr") or shutil.which("firefox")
NODE = shutil.which("node") or shutil.which("nodejs")
SCRIPT = Path(__file__).resolve().parent / "firefox" / "page_in_firefox.cjs"
MODULES = Path(os.environ.get("ZOR_FIREFOX_MODULES") or SCRIPT.parent / "node_modules")
# Firefox's start, a ramp of 10 s and some thirty steps of at most 15 s each, on a loaded machine.
RUN_S = 240
SHOTS = ("1-overview", "2-device", "3-ramp", "4-all-off", "5-phone-overview", "6-phone-device")


def what_is_missing() -> Optional[str]:
    """Why the test cannot run here, or None."""
    if not FIREFOX:
        return "Debian's firefox-esr is needed"
    if not NODE:
        return "node is needed (Debian's nodejs)"
    if not (MODULES / "puppeteer-core").is_dir():
        return (f"puppeteer-core is not installed in {MODULES}: run npm ci in {SCRIPT.parent} "
                "(CTest's python_web_firefox_npm does it)")
    return None


def alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def run_bounded(command: list, env: dict, log: Path) -> int:
    """Runs ``command`` with its output in ``log``; stopped after RUN_S (SIGTERM first, on which
    the script ends and puppeteer-core kills Firefox, then SIGKILL). Its exit status, -1 if stopped."""
    with open(log, "w", encoding="utf-8") as out:
        process = subprocess.Popen(command, env=env, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            return process.wait(timeout=RUN_S)
        except subprocess.TimeoutExpired:
            process.terminate()
            try:
                process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            out.write(f"\nstopped after {RUN_S} s\n")
            return -1


def test_the_page_in_firefox(site: Any, screenshot_folder: Path, tmp_path: Path) -> None:
    missing = what_is_missing()
    if missing:
        pytest.skip(missing)
    _, url, lab = site
    token = zorline("web-user", "--config", str(lab), "token", "otto")
    assert token.returncode == 0, token.stderr
    profile = tmp_path / "firefox-profile"
    profile.mkdir()
    for old in SHOTS:
        (screenshot_folder / f"firefox-{old}.png").unlink(missing_ok=True)
    env = {**os.environ, "NODE_PATH": str(MODULES), "ZOR_URL": url, "ZOR_TOKEN": token.stdout.strip(),
           "ZOR_FIREFOX": str(FIREFOX), "ZOR_PROFILE": str(profile), "ZOR_SCREENSHOTS": str(screenshot_folder)}
    log = tmp_path / "page_in_firefox.log"
    status = run_bounded([str(NODE), str(SCRIPT)], env, log)
    output = log.read_text(encoding="utf-8", errors="replace")
    started = re.search(r"^firefox (\d+) ", output, re.MULTILINE)
    # Firefox runs in a process group of its own: it is ended here, whatever became of the script.
    firefox = int(started.group(1)) if started else None
    outlived = firefox is not None and alive(firefox)
    if outlived:
        os.killpg(firefox, signal.SIGKILL)  # type: ignore[arg-type]
    assert status == 0, output
    assert not outlived, f"Firefox ({firefox}) outlived the script\n{output}"
    assert (profile / "user.js").read_text().count("network.captive-portal-service.enabled") == 1
    for name in SHOTS:
        assert (screenshot_folder / f"firefox-{name}.png").read_bytes().startswith(b"\x89PNG"), name
