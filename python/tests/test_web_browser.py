"""zorline web's page in Debian's headless Chromium: log in, the display picture equal to
zor-sim's screen, changes made elsewhere appear, a ramp shows its progress, All off, a viewer has
no write controls and is refused by the API, device texts shown as text. Screenshots go to
$ZOR_SCREENSHOTS (the build folder under CTest), else to the test's temporary folder."""
from __future__ import annotations

import json
import os
import shutil
import sys
import urllib.request
from pathlib import Path
from typing import Any, Callable, Iterator

import pytest

pytest.importorskip("aiohttp")
pytest.importorskip("argon2")
webdriver = pytest.importorskip("selenium.webdriver")

from selenium.common.exceptions import NoAlertPresentException  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

from conftest import Simulator  # noqa: E402
from lab_toml import write_lab  # noqa: E402
from test_web_command import Server, zorline  # noqa: E402
from web_fixtures import sim_screen  # noqa: E402

CHROMIUM, DRIVER = shutil.which("chromium"), shutil.which("chromedriver")
MARKED = "<script>alert(1)</script>"
WAIT_S = 15.0


@pytest.fixture
def shots(tmp_path: Path) -> Callable[[Any, str], None]:
    folder = Path(os.environ.get("ZOR_SCREENSHOTS") or tmp_path / "screenshots")
    folder.mkdir(parents=True, exist_ok=True)

    def shot(driver: Any, name: str) -> None:
        driver.save_screenshot(str(folder / f"{name}.png"))
    return shot


@pytest.fixture
def browser(tmp_path: Path) -> Iterator[Any]:
    if not CHROMIUM or not DRIVER:
        pytest.skip("Debian's chromium and chromium-driver are needed")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                     "--no-first-run", "--disable-component-update", "--disable-sync",
                     "--window-size=1200,1400", f"--user-data-dir={tmp_path / 'chromium'}"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=webdriver.chrome.service.Service(DRIVER), options=options)
    driver.set_page_load_timeout(30)
    try:
        yield driver
    finally:
        driver.quit()


@pytest.fixture
def site(tmp_path: Path, start_sim: Callable[..., Simulator], refused_url: str) -> Iterator[Any]:
    sim = start_sim()
    lab = write_lab(tmp_path / "lab.toml", {"audit": "audit.jsonl", "devices": {
        # 60 V/s: 10 s to 600 V, time to watch it and stop it.
        "hv": {"port": sim.url, "channels": {"front": {"number": 1, "max_v": 1000, "max_rate_v_per_s": 60}}},
        "gone": {"port": f"{refused_url}/{MARKED}"}}})
    for name, role in (("otto", "operator"), ("vera", "viewer")):
        assert zorline("web-user", "--config", str(lab), "add", name, "--role", role,
                       stdin=f"{name}-pass-1\n").returncode == 0
    server = Server("--config", str(lab), "--listen", "127.0.0.1:0")
    url = server.line().split()[-1]
    yield sim, url, lab
    server.stop()


def wait(driver: Any, condition: Callable[[Any], Any], what: str) -> Any:
    return WebDriverWait(driver, WAIT_S, poll_frequency=0.05).until(condition, message=what)


def text_of(driver: Any, element_id: str) -> str:
    found = driver.find_elements(By.ID, element_id)
    return found[0].text if found else ""


def log_in(driver: Any, url: str, name: str) -> None:
    driver.get(url)
    wait(driver, lambda d: d.find_element(By.ID, "login-name").is_displayed(), "the login form")
    driver.find_element(By.ID, "login-name").send_keys(name)
    driver.find_element(By.ID, "login-password").send_keys(f"{name}-pass-1\n")
    wait(driver, lambda d: name in text_of(d, "who-name"), "logged in")


def accept(driver: Any, containing: str) -> None:
    alert = wait(driver, lambda d: d.switch_to.alert, "a confirmation")
    assert containing in alert.text
    alert.accept()


# The picture as the browser shows it: drawn on a canvas and sampled once per device pixel.
PICTURE = """
const img = document.getElementById('dev-display');
if (!img || !img.complete || img.naturalWidth !== 512) return null;
const canvas = document.createElement('canvas'); canvas.width = 512; canvas.height = 256;
const ctx = canvas.getContext('2d'); ctx.drawImage(img, 0, 0);
const data = ctx.getImageData(0, 0, 512, 256).data; const lines = [];
for (let y = 0; y < 64; y++) { let line = '';
  for (let x = 0; x < 128; x++) line += data[((y * 4 + 1) * 512 + x * 4 + 1) * 4] < 128 ? '1' : '0';
  lines.push(line); }
return lines.join('\\n');"""

# A write from the page's own session, CSRF token and all, as a viewer's browser could send it.
VIEWER_WRITE = """
const done = arguments[arguments.length - 1];
fetch('/api/me').then(r => r.json()).then(me => fetch('/api/devices/hv/channels/1', {method: 'POST',
  headers: {'Content-Type': 'application/json', 'X-CSRF-Token': me.csrf}, body: JSON.stringify({on: true})}))
  .then(r => done(r.status));"""


def test_the_page(browser: Any, site: Any, shots: Callable[[Any, str], None]) -> None:
    sim, url, _ = site
    log_in(browser, url, "otto")
    wait(browser, lambda d: "unreachable" in d.find_element(By.ID, "overview").text, "the overview")
    overview = browser.find_element(By.ID, "overview").text
    assert MARKED in overview  # the library's reason, with the port's markup shown as text
    with pytest.raises(NoAlertPresentException):
        browser.switch_to.alert.text  # pylint: disable=pointless-statement
    shots(browser, "1-overview")

    browser.find_element(By.LINK_TEXT, "hv").click()
    wait(browser, lambda d: d.execute_script(PICTURE) == sim_screen(sim), "the display picture equal to zor-sim's")

    sim.control("interlock open")  # a change on the device itself ...
    wait(browser, lambda d: "Interlock\nopen" in text_of(d, "dev-readings")
         or "Interlock open" in text_of(d, "dev-readings"), "the open interlock")
    token = zorline("web-user", "--config", str(site[2]), "token", "otto").stdout.strip()
    request = urllib.request.Request(url + "api/devices/hv/channels/3", method="POST",
                                     data=json.dumps({"voltage": 42.5}).encode(),
                                     headers={"Authorization": f"Bearer {token}",
                                              "Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as response:  # ... and one by a script
        assert response.status == 200
    wait(browser, lambda d: "+42.5 V" in text_of(d, "ch-3") or "42.5 V" in text_of(d, "ch-3"), "Ch3 at 42.5 V")
    sim.control("interlock closed")
    shots(browser, "2-device")

    browser.find_element(By.ID, "ch-1-switch").click()
    accept(browser, "Switch on")
    wait(browser, lambda d: "on" in d.find_element(By.ID, "ch-1").find_elements(By.TAG_NAME, "td")[2].text,
         "Ch1 on")
    browser.find_element(By.ID, "ch-1-volts").send_keys("600")
    browser.find_element(By.ID, "ch-1-set").click()
    accept(browser, "above 500 V")
    progress = (By.CSS_SELECTOR, "#ch-1 progress")
    wait(browser, lambda d: d.find_elements(*progress)
         and 0.1 < float(d.find_element(*progress).get_attribute("value")) < 0.9, "the ramp halfway")
    shots(browser, "3-ramp")

    browser.find_element(By.ID, "all-off").click()
    wait(browser, lambda d: " off" in f" {d.find_element(By.ID, 'ch-1').find_elements(By.TAG_NAME, 'td')[2].text}",
         "Ch1 off after All off")
    wait(browser, lambda d: "All off" in text_of(d, "message"), "All off answered")
    wait(browser, lambda d: "cancelled" in d.find_element(By.ID, "ch-1").find_elements(By.TAG_NAME, "td")[5].text,
         "the ramp shown as stopped by All off")
    shots(browser, "4-all-off")

    canvas = browser.find_element(By.ID, "dev-plot")
    browser.execute_script("arguments[0].scrollIntoView()", canvas)
    ActionChains(browser).move_to_element_with_offset(canvas, -300, 0).click_and_hold() \
        .move_by_offset(300, 0).release().perform()
    zoomed = browser.execute_script("return page.plotRange")
    assert zoomed and 500 < zoomed[1] - zoomed[0] < 3600  # dragging over the plot zoomed in
    browser.find_element(By.XPATH, "//button[text()='1 h']").click()
    assert browser.execute_script("return page.plotRange") is None
    browser.execute_script("window.scrollTo(0, 0)")

    browser.find_element(By.ID, "logout").click()
    log_in(browser, url, "vera")
    browser.get(url + "#/device/hv")
    wait(browser, lambda d: d.find_elements(By.ID, "ch-1") and "V" in text_of(d, "ch-1"), "the viewer's channels")
    assert not browser.find_elements(By.ID, "ch-1-volts") and not browser.find_elements(By.ID, "ch-1-switch")
    assert not browser.find_element(By.ID, "all-off").is_displayed()
    assert not [b for b in browser.find_elements(By.TAG_NAME, "button")
                if b.is_displayed() and b.text in ("All off", "All off hv", "enter", "push")]
    browser.set_script_timeout(10)
    assert browser.execute_async_script(VIEWER_WRITE) == 403
    shots(browser, "5-viewer")
