// zorline web's page in Firefox ESR, driven over WebDriver BiDi by puppeteer-core: Firefox serves
// BiDi itself, so no geckodriver is needed. test_web_firefox.py starts zor-sim and zorline web and
// runs this with:
//   ZOR_URL        the page (device "hv" on zor-sim, device "gone" unreachable)
//   ZOR_TOKEN      an API token of operator otto, for changes made beside the page
//   ZOR_FIREFOX    Firefox's executable
//   ZOR_PROFILE    an empty folder for Firefox's profile
//   ZOR_SCREENSHOTS the folder for the screenshots
// It logs in as otto (password otto-pass-1). Exit status 0 when every step held; otherwise the
// failed step is said on standard error and the status is 1. Firefox ends in every case.
"use strict";

const assert = require("node:assert/strict");
const os = require("node:os");
const path = require("node:path");
const puppeteer = require("puppeteer-core");

const WAIT_MS = 15000;
const LAUNCH_MS = 60000;
const CLOSE_MS = 10000;
const DESKTOP = { width: 1200, height: 1400 };
const PHONE = { width: 390, height: 844, deviceScaleFactor: 3 };

// Written to the profile's user.js: no first-run pages, and nothing that opens a connection of its
// own (updates, telemetry, captive portal and connectivity checks, region look-ups, add-on and
// plug-in downloads) on a network that leads nowhere. puppeteer-core adds its own testing prefs.
const PREFS = {
  "app.update.enabled": false,
  "app.update.auto": false,
  "app.normandy.enabled": false,
  "browser.aboutwelcome.enabled": false,
  "browser.shell.checkDefaultBrowser": false,
  "browser.startup.homepage_override.mstone": "ignore",
  "browser.region.update.enabled": false,
  "browser.region.network.url": "",
  "browser.safebrowsing.provider.google4.updateURL": "",
  "browser.safebrowsing.provider.mozilla.updateURL": "",
  "datareporting.policy.dataSubmissionEnabled": false,
  "datareporting.healthreport.uploadEnabled": false,
  "extensions.update.enabled": false,
  "media.gmp-manager.url": "",
  "network.captive-portal-service.enabled": false,
  "network.connectivity-service.enabled": false,
  "network.dns.disablePrefetch": true,
  "network.prefetch-next": false,
  "startup.homepage_welcome_url": "",
  "toolkit.telemetry.enabled": false,
  "toolkit.telemetry.unified": false,
  "toolkit.telemetry.archive.enabled": false,
};

function setting(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
}

const URL = setting("ZOR_URL");

async function waitFor(page, what, condition, ...args) {
  try {
    return await page.waitForFunction(condition, { timeout: WAIT_MS, polling: 50 }, ...args);
  } catch (error) {
    throw new Error(`${what}: not seen within ${WAIT_MS / 1000} s (${error.message})`);
  }
}

// The text of one cell of a channel's row: 1 set, 2 measured, 3 output, 6 ramp.
function cellHas(channel, cell, text) {
  const row = document.getElementById(`ch-${channel}`);
  return Boolean(row && row.cells[cell] && row.cells[cell].textContent.includes(text));
}

function textHas(id, text) {
  const node = document.getElementById(id);
  return Boolean(node && node.textContent.includes(text));
}

// The next confirmation, checked, then accepted or dismissed; fails if none comes in time.
function confirmation(page, containing, accept) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no confirmation "${containing}" within ${WAIT_MS / 1000} s`)),
                             WAIT_MS);
    page.once("dialog", async (dialog) => {
      clearTimeout(timer);
      try {
        assert.equal(dialog.type(), "confirm");
        assert.ok(dialog.message().includes(containing), `confirmation "${dialog.message()}"`);
        await (accept ? dialog.accept() : dialog.dismiss());
        resolve();
      } catch (error) { reject(error); }
    });
  });
}

async function clickConfirmed(page, selector, containing, accept = true) {
  const answered = confirmation(page, containing, accept);
  await page.click(selector);
  await answered;
}

// The zorline web API as a script beside the page uses it, with otto's token.
async function api(method, route, body) {
  const response = await fetch(new globalThis.URL(route, URL), {
    method,
    headers: { Authorization: `Bearer ${setting("ZOR_TOKEN")}`, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(WAIT_MS),
  });
  const text = await response.text();
  assert.equal(response.status, 200, `${method} ${route}: ${response.status} ${text}`);
  return JSON.parse(text);
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(setting("ZOR_SCREENSHOTS"), `firefox-${name}.png`) });
}

async function logIn(page) {
  await page.goto(URL, { timeout: WAIT_MS });
  await page.waitForSelector("#login-name", { visible: true, timeout: WAIT_MS });
  await page.type("#login-name", "otto");
  await page.type("#login-password", "otto-pass-1\n");
  await waitFor(page, "logged in", textHas, "who-name", "otto (operator)");
}

async function overview(page) {
  await waitFor(page, "the overview", () => {
    const rows = [...document.querySelectorAll("#overview tbody tr")].map((row) => row.textContent);
    return rows.some((r) => r.startsWith("hvreachable")) && rows.some((r) => r.startsWith("goneunreachable"));
  });
}

async function devicePage(page) {
  await page.click('a[href="#/device/hv"]');
  await waitFor(page, "the channels", cellHas, 4, 2, " V");
  await waitFor(page, "the readings", textHas, "dev-readings", "Interlockclosed");
  await waitFor(page, "the display picture", () => {
    const img = document.getElementById("dev-display");
    return img.complete && img.naturalWidth === 512;
  });
}

async function onTheDesktop(page) {
  await page.setViewport(DESKTOP);
  await logIn(page);
  await overview(page);
  await shot(page, "1-overview");

  await devicePage(page);
  await api("POST", "api/devices/hv/channels/3", { voltage: 42.5 });
  await waitFor(page, "Ch3's set voltage changed through the API", cellHas, 3, 1, "42.5 V");
  await shot(page, "2-device");

  await clickConfirmed(page, "#ch-1-switch", "Switch on the high voltage of Ch1", false);
  await clickConfirmed(page, "#ch-1-switch", "Switch on the high voltage of Ch1");
  await waitFor(page, "Ch1 on", cellHas, 1, 3, "on");
  await waitFor(page, "the switch answered", textHas, "message", "Ch1 on: done");
  const switches = (await api("GET", "api/devices/hv/audit")).records
    .filter((r) => r.channel === 1 && r.action === "output" && r.asked === true);
  assert.equal(switches.length, 1,
               `one switch-on in the audit trail, the dismissed one not sent: ${JSON.stringify(switches)}`);

  await page.type("#ch-1-volts", "600");
  await clickConfirmed(page, "#ch-1-set", "above 500 V");
  await waitFor(page, "the ramp to 600 V under way", () => {
    const bar = document.querySelector("#ch-1 progress");
    return bar !== null && bar.value > 0.1 && bar.value < 0.9;
  });
  await waitFor(page, "Ch1's measured voltage following the ramp", () =>
    parseFloat(document.getElementById("ch-1").cells[2].textContent) > 50);
  await shot(page, "3-ramp");

  await page.click("#all-off");
  await waitFor(page, "Ch1 off after All off", cellHas, 1, 3, "off");
  await waitFor(page, "All off answered", textHas, "message", "All off");
  await waitFor(page, "the ramp shown as stopped by All off", cellHas, 1, 6, "cancelled");
  const device = await api("GET", "api/devices/hv");
  assert.ok(device.channels.every((c) => !c.on), `every output off on the device: ${JSON.stringify(device.channels)}`);
  await shot(page, "4-all-off");
}

// Nothing wider than the screen, and every control that a selector finds where the screen shows it
// without scrolling sideways.
async function fitsTheWidth(page, where, selectors) {
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `${where} is ${overflow} px wider than the phone's screen`);
  for (const selector of selectors) {
    // Found and measured in one go: the stream redraws the overview with each change.
    const boxes = await page.evaluate((found) => [...document.querySelectorAll(found)].map((node) => {
      const box = node.getBoundingClientRect();
      return { text: node.textContent, left: box.left, right: box.right, screen: window.innerWidth };
    }), selector);
    assert.ok(boxes.length > 0 && boxes.every((b) => b.right > b.left && b.left >= 0 && b.right <= b.screen),
              `${selector} is off the side of the phone's screen on ${where}: ${JSON.stringify(boxes)}`);
  }
}

async function onAPhone(page) {
  await page.setViewport(PHONE);
  await page.goto(new globalThis.URL("#/", URL).href, { timeout: WAIT_MS });
  await overview(page);
  assert.deepEqual(await page.evaluate(() => [window.innerWidth, window.devicePixelRatio]), [PHONE.width, 3]);
  await fitsTheWidth(page, "the overview", ["#all-off", "#overview button"]);
  await shot(page, "5-phone-overview");

  await devicePage(page);
  await fitsTheWidth(page, "the device page", ["#all-off", "#ch-2-volts", "#ch-2-set", "#ch-2-switch"]);
  await page.type("#ch-2-volts", "100");
  await page.click("#ch-2-set");
  await waitFor(page, "Ch2 set to 100 V on the phone", cellHas, 2, 1, "100.0 V");
  await clickConfirmed(page, "#ch-2-switch", "Switch on the high voltage of Ch2");
  await waitFor(page, "Ch2 on", cellHas, 2, 3, "on");
  await fitsTheWidth(page, "the device page with Ch2 on", []);
  await shot(page, "6-phone-device");
  await page.click("#all-off");
  await waitFor(page, "Ch2 off after All off", cellHas, 2, 3, "off");
}

async function closeBounded(browser) {
  const closed = browser.close().then(() => true, () => false);
  const timedOut = new Promise((resolve) => setTimeout(() => resolve(false), CLOSE_MS).unref());
  if (!(await Promise.race([closed, timedOut]))) browser.process()?.kill("SIGKILL");
}

async function main() {
  const browser = await puppeteer.launch({
    browser: "firefox",
    executablePath: setting("ZOR_FIREFOX"),
    headless: true,
    userDataDir: setting("ZOR_PROFILE"),
    extraPrefsFirefox: PREFS,
    timeout: LAUNCH_MS,
    protocolTimeout: WAIT_MS * 2,
    // Stopped, the script ends at once: on exit puppeteer-core kills Firefox's process group. (Its
    // own SIGTERM handler closes Firefox over BiDi first, which waits on a busy page.)
    handleSIGTERM: false,
    handleSIGHUP: false,
  });
  for (const signal of ["SIGTERM", "SIGHUP"]) {
    process.on(signal, () => process.exit(128 + os.constants.signals[signal]));
  }
  // Said for the harness, which ends Firefox itself should this script not.
  console.log(`firefox ${browser.process()?.pid} ${await browser.version()}, node ${process.version}`);
  try {
    const page = await browser.newPage();
    const errors = [];
    page.on("pageerror", (error) => errors.push(error.message));
    await onTheDesktop(page);
    await onAPhone(page);
    assert.deepEqual(errors, [], "errors in the page's script");
  } finally {
    await closeBounded(browser);
  }
}

main().then(() => { console.log("all steps held"); }, (error) => {
  console.error(error instanceof Error ? error.stack : String(error));
  process.exitCode = 1;
});
