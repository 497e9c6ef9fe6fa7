"""zorline web's page in Debian's headless Chromium: log in, the display picture equal to
zor-sim's screen, changes made elsewhere appear, a ramp shows its progress, All off, a viewer has
no write controls and is refused by the API, device texts shown as text; and on a phone's screen,
nothing wider than the screen and every control in reach. Screenshots go to $ZOR_SCREENSHOTS (the
build folder under CTest), else to the test's temporary folder."""
from __future__ import annotations

import json
import shutil
import urllib.request
from pathlib import Path
from typing import Any, Callable, Dict, Iterator, Optional

import pytest

pytest.importorskip("aiohttp")
pytest.importorskip("argon2")
webdriver = pytest.importorskip("selenium.webdriver")

from selenium.common.exceptions import NoAlertPresentException, StaleElementReferenceException  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

from test_web_command import zorline  # noqa: E402
from web_fixtures import sim_screen  # noqa: E402
pytest.register_assert_rewrite("web_page_fixtures")  # imported here before as a plugin below
from web_page_fixtures import MARKED  # noqa: E402

pytest_plugins = ["web_page_fixtures"]  # its fixtures: site, screenshot_folder
CHROMIUM, DRIVER = shutil.which("chromium"), shutil.which("chromedriver")
WAIT_S = 15.0
# A phone held upright: its viewport in CSS pixels, three device pixels to each.
PHONE = {"width": 390, "height": 844, "pixelRatio": 3.0}


@pytest.fixture
def shots(screenshot_folder: Path) -> Callable[[Any, str], None]:
    def shot(driver: Any, name: str) -> None:
        driver.save_screenshot(str(screenshot_folder / f"{name}.png"))
    return shot


def chromium(profile: Path, size: str = "1200,1400", phone: Optional[Dict[str, Any]] = None) -> Iterator[Any]:
    """Headless Chromium on a fresh profile, at a window ``size`` or as a phone with ``phone``'s
    screen (Chromium's mobile emulation: touch, the mobile viewport and device pixels); it ends
    with the test."""
    if not CHROMIUM or not DRIVER:
        pytest.skip("Debian's chromium and chromium-driver are needed")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                     "--no-first-run", "--disable-component-update", "--disable-sync",
                     f"--window-size={size}", f"--user-data-dir={profile}"):
        options.add_argument(argument)
    if phone:
        options.add_experimental_option("mobileEmulation", {"deviceMetrics": phone})
    driver = webdriver.Chrome(service=webdriver.chrome.service.Service(DRIVER), options=options)
    driver.set_page_load_timeout(30)
    try:
        yield driver
    finally:
        driver.quit()


@pytest.fixture
def browser(tmp_path: Path) -> Iterator[Any]:
    yield from chromium(tmp_path / "chromium")


@pytest.fixture
def phone(tmp_path: Path) -> Iterator[Any]:
    yield from chromium(tmp_path / "chromium", f"{PHONE['width']},{PHONE['height']}", PHONE)


def wait(driver: Any, condition: Callable[[Any], Any], what: str) -> Any:
    # An element found as the page replaces it (the login form, once the page knows nobody is
    # logged in; a table the stream redraws) is looked for again.
    return WebDriverWait(driver, WAIT_S, poll_frequency=0.05,
                         ignored_exceptions=(StaleElementReferenceException,)).until(condition, message=what)


def text_of(driver: Any, element_id: str) -> str:
    found = driver.find_elements(By.ID, element_id)
    return found[0].text if found else ""


def log_in(driver: Any, url: str, name: str) -> None:
    driver.get(url)
    wait(driver, lambda d: d.find_element(By.ID, "login-name").is_displayed(), "the login form")
    driver.find_element(By.ID, "login-name").send_keys(name)
    driver.find_element(By.ID, "login-password").send_keys(f"{name}-pass-1\n")
    wait(driver, lambda d: name in text_of(d, "who-name"), "logged in")


def set_by_a_script(site: Any, channel: int, volts: float) -> None:
    """Sets a channel of "hv" through the API with otto's token, as a script beside the page does."""
    _, url, lab = site
    token = zorline("web-user", "--config", str(lab), "token", "otto").stdout.strip()
    request = urllib.request.Request(url + f"api/devices/hv/channels/{channel}", method="POST",
                                     data=json.dumps({"voltage": volts}).encode(),
                                     headers={"Authorization": f"Bearer {token}",
                                              "Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as response:
        assert response.status == 200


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
    set_by_a_script(site, 3, 42.5)  # ... and one by a script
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


# How far the page reaches past the viewport's right edge (nothing to scroll sideways: 0 or less);
# how many elements a selector finds and those not within the viewport's width where they are,
# without scrolling sideways (found and measured at once, as the page redraws); and whether an
# element is on the screen and uncovered.
OVERFLOW = "return document.documentElement.scrollWidth - window.innerWidth"
OFF_THE_SIDE = """const found = [...document.querySelectorAll(arguments[0])];
return [found.length, found.filter((node) => { const box = node.getBoundingClientRect();
  return !(box.width > 0 && box.left >= 0 && box.right <= window.innerWidth); }).map((node) => node.textContent)];"""
IN_VIEW = """const box = arguments[0].getBoundingClientRect();
return box.height > 0 && box.top >= 0 && box.bottom <= window.innerHeight
    && document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2) === arguments[0];"""


def test_the_page_on_a_phone(phone: Any, site: Any, shots: Callable[[Any, str], None]) -> None:
    _, url, _ = site
    log_in(phone, url, "otto")
    assert phone.execute_script("return [window.innerWidth, window.devicePixelRatio]") == [PHONE["width"], 3]
    wait(phone, lambda d: "unreachable" in text_of(d, "overview"), "the overview")
    assert phone.execute_script(OVERFLOW) <= 0, "the overview is wider than the phone's screen"
    assert phone.find_element(By.ID, "all-off").is_displayed()
    assert phone.execute_script(OFF_THE_SIDE, "#all-off, #overview button") == [3, []]
    shots(phone, "phone-1-overview")

    # A change the overview does not show leaves it as it is: a tap on it is not lost to a redraw.
    link = phone.find_element(By.LINK_TEXT, "hv")
    set_by_a_script(site, 3, 42.5)
    wait(phone, lambda d: d.execute_script("return page.devices.get('hv').channels[2].voltage") == 42.5,
         "the change in the page's stream")
    link.click()
    wait(phone, lambda d: d.find_elements(By.ID, "ch-4") and "V" in text_of(d, "ch-4"), "the channels")
    wait(phone, lambda d: "Interlock" in text_of(d, "dev-readings"), "the readings")
    assert phone.execute_script(OVERFLOW) <= 0, "the device page is wider than the phone's screen"
    assert phone.execute_script(OFF_THE_SIDE, "#all-off, #ch-1-volts, #ch-1-set, #ch-1-switch") == [4, []]
    shots(phone, "phone-2-device")

    phone.find_element(By.ID, "ch-1-volts").send_keys("120")
    phone.find_element(By.ID, "ch-1-set").click()
    wait(phone, lambda d: "reached 120.0 V" in text_of(d, "ch-1"), "Ch1 ramped to 120 V")
    phone.find_element(By.ID, "ch-1-switch").click()
    accept(phone, "Switch on")
    wait(phone, lambda d: d.find_element(By.ID, "ch-1").find_elements(By.TAG_NAME, "td")[2].text == "on", "Ch1 on")
    assert phone.execute_script(OVERFLOW) <= 0, "the device page grew wider than the phone's screen"
    shots(phone, "phone-3-on")

    # Down at the channels, All off is still on the screen.
    phone.execute_script("arguments[0].scrollIntoView()", phone.find_element(By.ID, "ch-4"))
    assert phone.execute_script(IN_VIEW, phone.find_element(By.ID, "all-off")), "All off scrolled out of view"
    phone.find_element(By.ID, "all-off").click()
    wait(phone, lambda d: d.find_element(By.ID, "ch-1").find_elements(By.TAG_NAME, "td")[2].text == "off",
         "Ch1 off after All off")
    wait(phone, lambda d: "All off" in text_of(d, "message"), "All off answered")
    shots(phone, "phone-4-all-off")
