// zorline web: the page, on the JSON API and the change stream only. Every text from a device,
// the lab file or the audit trail is set as textContent, never as markup.
"use strict";

const ROLES = ["viewer", "operator", "admin"];
const page = { me: null, devices: new Map(), stream: null, plotSpan: 3600, plotRange: null, current: null };

function $(id) { return document.getElementById(id); }

function el(tag, attributes, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes || {})) {
    if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else if (value !== null && value !== undefined && value !== false) node.setAttribute(key, value === true ? "" : value);
  }
  for (const child of children.flat()) {
    if (child !== null && child !== undefined) node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

function say(text, error) {
  const message = $("message");
  message.textContent = text;
  message.className = error ? "error" : "";
}

function may(role) { return page.me && ROLES.indexOf(page.me.role) >= ROLES.indexOf(role); }

async function api(method, path, body) {
  const headers = {};
  if (body !== undefined) headers["Content-Type"] = "application/json";
  if (method !== "GET" && page.me && page.me.csrf) headers["X-CSRF-Token"] = page.me.csrf;
  const response = await fetch(path, { method, headers, credentials: "same-origin",
                                       body: body === undefined ? undefined : JSON.stringify(body) });
  const data = await response.json().catch(() => ({}));
  if (response.status === 401 && path !== "/api/login") { loggedOut(data.error); }
  if (!response.ok) throw new Error(data.error || `${response.status} ${response.statusText}`);
  return data;
}

async function write(what, method, path, body) {
  try {
    const answer = await api(method, path, body);
    say(`${what}: done`);
    return answer;
  } catch (error) {
    say(`${what}: ${error.message}`, true);
    return null;
  }
}

// Logging in and out

function loggedOut(reason) {
  page.me = null;
  if (page.stream) { page.stream.onclose = null; page.stream.close(); page.stream = null; }
  for (const id of ["who", "all-off", "users-link"]) $(id).hidden = true;
  const view = $("view");
  view.replaceChildren(loginForm());
  if (reason) say(reason, true);
  $("login-name").focus();
}

function loginForm() {
  const form = el("form", { id: "login" },
    el("h2", {}, "Log in"),
    el("label", { for: "login-name" }, "Name"),
    el("input", { id: "login-name", name: "name", autocomplete: "username", required: true }),
    el("label", { for: "login-password" }, "Password"),
    el("input", { id: "login-password", name: "password", type: "password",
                  autocomplete: "current-password", required: true }),
    el("button", { type: "submit" }, "Log in"));
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    try {
      await api("POST", "/api/login", { name: $("login-name").value, password: $("login-password").value });
      say("");
      await begin();
    } catch (error) { say(error.message, true); }
  });
  return form;
}

async function begin() {
  try { page.me = await api("GET", "/api/me"); } catch (error) { return; }
  $("who-name").textContent = `${page.me.name} (${page.me.role})`;
  $("who").hidden = false;
  $("all-off").hidden = !may("operator");
  $("users-link").hidden = !may("admin");
  openStream();
  route();
}

// The change stream

function openStream() {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  const stream = new WebSocket(`${scheme}//${location.host}/api/stream`);
  page.stream = stream;
  stream.onmessage = (event) => {
    const message = JSON.parse(event.data);
    const states = message.type === "devices" ? message.devices : [message.device];
    for (const state of states) page.devices.set(state.name, state);
    if (message.type === "devices") route(); else update(message.device);
  };
  stream.onclose = () => {
    page.stream = null;
    if (page.me) setTimeout(() => { if (page.me && !page.stream) begin(); }, 2000);
  };
}

function route() {
  if (!page.me) return;
  const hash = decodeURIComponent(location.hash.slice(1));
  const view = $("view");
  page.current = null;
  if (hash.startsWith("/device/")) {
    const name = hash.slice("/device/".length);
    page.current = name;
    view.replaceChildren(devicePage(name));
    update(page.devices.get(name));
    loadAudit(name);
    loadReadings(name);
  } else if (hash === "/users" && may("admin")) {
    view.replaceChildren(usersPage());
  } else {
    view.replaceChildren(overview());
  }
}

function update(state) {
  if (!state) return;
  // Redrawn only when it shows something new (its classes follow its texts): a redraw under a
  // finger or pointer loses the tap.
  const shown = page.current === null && $("overview");
  if (shown) { const fresh = overview(); if (fresh.textContent !== shown.textContent) shown.replaceWith(fresh); }
  if (page.current === state.name) fillDevice(state);
}

// Overview

function reachText(state) {
  return state.reachable ? "reachable" : `unreachable: ${state.reason}`;
}

// A table whose rows become cards on a narrow screen: each cell is labelled with its column
// (data-label, shown by the style sheet), as the column heads are hidden there.
function labelled(row, columns) {
  [...row.cells].forEach((cell, i) => cell.setAttribute("data-label", columns[i]));
  return row;
}

function cardTable(attributes, columns, rows) {
  rows.forEach((row) => labelled(row, columns));
  return el("table", { ...attributes, class: "cards" },
    el("thead", {}, el("tr", {}, ...columns.map((t) => el("th", { scope: "col" }, t)))), el("tbody", {}, rows));
}

function overview() {
  const rows = [...page.devices.values()].map((state) => el("tr", {},
    el("th", { scope: "row" }, el("a", { href: `#/device/${encodeURIComponent(state.name)}` }, state.name)),
    el("td", { class: state.reachable ? "" : "unreachable" }, reachText(state)),
    el("td", {}, state.interlock_closed === null ? "?" : state.interlock_closed ? "closed" : "open"),
    el("td", { class: state.outputs_on ? "on" : "off" }, state.outputs_on === null ? "?" : String(state.outputs_on)),
    may("operator") ? el("td", {}, allOffButton(state.name)) : null));
  const columns = ["Device", "State", "Interlock", "Outputs on", ...(may("operator") ? ["Action"] : [])];
  return el("section", { id: "overview" }, el("h2", {}, "Devices"),
    el("div", { class: "scroll" }, cardTable({}, columns, rows)));
}

function allOffButton(name) {
  return el("button", { type: "button", class: "danger", onclick: () =>
    write(`All off ${name}`, "POST", `/api/devices/${encodeURIComponent(name)}/all-off`) }, `All off ${name}`);
}

// A device

function devicePage(name) {
  const base = `/api/devices/${encodeURIComponent(name)}`;
  const operator = may("operator");
  const key = (label, body) => el("button", { type: "button", onclick: () =>
    write(label, "POST", `${base}/keys`, body) }, label);
  return el("section", { id: "device", "data-name": name },
    el("h2", {}, name),
    el("p", { id: "dev-reach", role: "alert" }),
    el("p", { id: "dev-ident" }),
    operator ? allOffButton(name) : null,
    el("div", { class: "panel" },
      el("figure", {}, el("img", { id: "dev-display", class: "display", alt: `Display of ${name}`, width: 512, height: 256 }),
        el("figcaption", {}, "The device's display")),
      operator ? el("div", { role: "group", "aria-label": "Keypad and encoder" },
        el("div", { class: "keys" }, el("span"), key("up", { key: "up" }), el("span"),
          key("left", { key: "left" }), key("enter", { key: "enter" }), key("right", { key: "right" }),
          el("span"), key("down", { key: "down" }), el("span")),
        el("div", { class: "encoder" }, key("turn -10", { turn: -10 }), key("turn -1", { turn: -1 }),
          key("turn +1", { turn: 1 }), key("turn +10", { turn: 10 }), key("push", { push: true }))) : null),
    el("h3", {}, "Channels"),
    el("div", { class: "scroll" }, cardTable({ id: "dev-channels" }, channelColumns(), [])),
    el("h3", {}, "Readings"),
    el("table", { id: "dev-readings" }, el("tbody")),
    el("h3", {}, "Last hour"),
    el("div", { role: "group", "aria-label": "Plot span" },
      ...[["1 h", 3600], ["10 min", 600], ["1 min", 60]].map(([label, span]) =>
        el("button", { type: "button", onclick: () => { page.plotSpan = span; page.plotRange = null; drawPlot(name); } },
           label))),
    plotCanvas(name),
    el("h3", {}, "Audit trail"),
    el("div", { class: "scroll" }, el("table", { id: "dev-audit" }, el("tbody"))));
}

function fillDevice(state) {
  const reach = $("dev-reach");
  reach.textContent = state.reachable ? "Reachable" : `Unreachable: ${state.reason}`;
  reach.className = state.reachable ? "" : "unreachable";
  const id = state.identification || {};
  $("dev-ident").textContent = id.product_id === undefined ? `Port ${state.port}` :
    `${id.product_id}, product number ${id.product_number}, firmware ${id.firmware}, port ${state.port}`;
  const img = $("dev-display");
  const source = `/api/devices/${encodeURIComponent(state.name)}/display.png?v=${state.display}`;
  if (state.display > 0 && img.dataset.version !== String(state.display)) { img.src = source; img.dataset.version = state.display; }
  fillChannels(state);
  fillReadings(state);
}

function fillChannels(state) {
  const body = $("dev-channels").tBodies[0];
  for (const channel of state.channels) {
    let row = $(`ch-${channel.number}`);
    if (!row) { row = channelRow(state.name, channel); body.append(row); }
    const cells = row.cells;
    cells[1].textContent = `${channel.voltage.toFixed(1)} V`;
    cells[2].textContent = `${channel.measured.toFixed(3)} V`;
    cells[3].textContent = channel.on ? "on" : "off";
    cells[3].className = channel.on ? "on" : "off";
    const l = channel.limits;
    cells[4].textContent = l.min_v === null ? (l.max_v === null ? "device range" : `up to ${l.max_v} V`)
      : l.max_v === null ? `from ${l.min_v} V` : `${l.min_v} … ${l.max_v} V`;
    cells[5].textContent = l.max_rate_v_per_s === null ? "none" : `${l.max_rate_v_per_s} V/s`;
    fillRamp(cells[6], channel.ramp);
    const toggle = $(`ch-${channel.number}-switch`);
    if (toggle) toggle.textContent = channel.on ? `Switch Ch${channel.number} off` : `Switch Ch${channel.number} on`;
  }
  if (!state.reachable) body.replaceChildren();
}

function fillRamp(cell, ramp) {
  if (!ramp) { cell.replaceChildren(); return; }
  const value = ramp.value === null ? "starting" : `${ramp.value.toFixed(1)} V`;
  const text = ramp.error ? `stopped at ${value}: ${ramp.error}` : ramp.done ? `reached ${value}` : `${value} → ${ramp.target} V`;
  let progress = cell.querySelector("progress");
  if (!progress) { progress = el("progress", { max: 1 }); cell.replaceChildren(progress, el("span")); }
  const start = Number(cell.dataset.start ?? ramp.value ?? 0);
  if (cell.dataset.start === undefined && ramp.value !== null) cell.dataset.start = ramp.value;
  const span = Math.abs(ramp.target - start);
  // A ramp that was stopped shows how far it came, not a full bar.
  progress.value = ramp.done && !ramp.error ? 1 : span === 0 || ramp.value === null ? 0 : Math.abs(ramp.value - start) / span;
  progress.setAttribute("aria-label", "Ramp progress");
  cell.querySelector("span").textContent = ` ${text}`;
  if (ramp.done) delete cell.dataset.start;
}

function channelColumns() {
  const columns = ["Channel", "Set", "Measured", "Output", "Limits", "Ramp rate", "Ramp"];
  return may("operator") ? [...columns, "Actions"] : columns;
}

function channelRow(name, channel) {
  const n = channel.number;
  const label = channel.name ? `Ch${n} ${channel.name}` : `Ch${n}`;
  const cells = [el("th", { scope: "row" }, label), ...Array.from({ length: 6 }, () => el("td"))];
  if (may("operator")) {
    const input = el("input", { id: `ch-${n}-volts`, class: "volts", type: "number", step: "0.1", inputmode: "decimal" });
    const base = `/api/devices/${encodeURIComponent(name)}/channels/${n}`;
    const set = async (event) => {
      event.preventDefault();
      const volts = Number(input.value);
      if (input.value === "" || !Number.isFinite(volts)) { say(`Ch${n}: give a voltage`, true); return; }
      if (Math.abs(volts) > page.me.confirm_above_v &&
          !confirm(`Set Ch${n} of ${name} to ${volts} V? That is above ${page.me.confirm_above_v} V.`)) return;
      const answer = await write(`Ch${n} to ${volts} V`, "POST", base, { voltage: volts });
      if (answer && answer.ramping) say(`Ch${n}: ramping to ${volts} V at ${answer.ramping.rate_v_per_s} V/s`);
    };
    const toggle = el("button", { type: "button", id: `ch-${n}-switch`, onclick: async () => {
      const on = !page.devices.get(name).channels[n - 1].on;
      if (on && !confirm(`Switch on the high voltage of Ch${n} of ${name}?`)) return;
      await write(`Ch${n} ${on ? "on" : "off"}`, "POST", base, { on });
    } }, "Switch");
    cells.push(el("td", {}, el("form", { onsubmit: set },
      el("label", { for: `ch-${n}-volts` }, `Ch${n} voltage (V) `), input,
      el("button", { type: "submit", id: `ch-${n}-set` }, "Set")), toggle));
  }
  return labelled(el("tr", { id: `ch-${n}` }, cells), channelColumns());
}

function fillReadings(state) {
  const body = $("dev-readings").tBodies[0];
  const rows = [];
  const add = (label, value) => rows.push(el("tr", {}, el("th", { scope: "row" }, label), el("td", {}, value)));
  if (state.reachable) {
    add("Interlock", state.interlock_closed ? "closed" : "open");
    const hk = state.housekeeping, hv = state.hv_supply;
    add("Supply", `${hk.supply_v.toFixed(3)} V, 5 V: ${hk.supply_5v_v.toFixed(3)} V, 3 V: ${hk.supply_3v_v.toFixed(3)} V`);
    add("CPU temperature", `${hk.cpu_temperature_c.toFixed(2)} °C`);
    add("HV supply", `+${hv.positive_v.toFixed(3)} V, -${hv.negative_v.toFixed(3)} V`);
    add("Heatsink temperature", `${hv.heatsink_temperature_c.toFixed(2)} °C`);
    if (state.current_a !== null) add("Current", `${state.current_a.toExponential(4)} A`);
  }
  body.replaceChildren(...rows);
}

// Plot and audit, fetched when the page opens and refreshed by the stream's pace

const samples = new Map();

async function loadReadings(name) {
  try {
    const data = await api("GET", `/api/devices/${encodeURIComponent(name)}/readings`);
    samples.set(name, data.samples);
    drawPlot(name);
  } catch (error) { /* the page says why the device is not reachable */ }
  setTimeout(() => { if (page.current === name) loadReadings(name); }, 5000);
}

const PLOT_PAD = { left: 60, right: 10, top: 10, bottom: 20 };

// Dragging across the plot zooms to the time dragged over; the span buttons zoom out again.
function plotCanvas(name) {
  const canvas = el("canvas", { id: "dev-plot", class: "plot", width: 960, height: 220, role: "img",
                                "aria-label": "Measured voltages of the last hour; drag across to zoom" });
  const timeAt = (event) => {
    const [t0, t1] = plotWindow(name);
    const x = (event.offsetX * canvas.width / canvas.clientWidth - PLOT_PAD.left) / (canvas.width - PLOT_PAD.left - PLOT_PAD.right);
    return t0 + Math.min(1, Math.max(0, x)) * (t1 - t0);
  };
  let from = null;
  canvas.addEventListener("mousedown", (event) => { from = timeAt(event); });
  canvas.addEventListener("mouseup", (event) => {
    const to = timeAt(event);
    if (from !== null && Math.abs(to - from) >= 2) { page.plotRange = [Math.min(from, to), Math.max(from, to)]; drawPlot(name); }
    from = null;
  });
  return canvas;
}

function plotWindow(name) {
  if (page.plotRange) return page.plotRange;
  const data = samples.get(name) || [];
  const end = data.length ? data[data.length - 1].t : Date.now() / 1000;
  return [end - page.plotSpan, end];
}

function drawPlot(name) {
  const canvas = $("dev-plot");
  if (!canvas) return;
  const ctx = canvas.getContext("2d");
  const data = (samples.get(name) || []);
  const [start, end] = plotWindow(name);
  const shown = data.filter((s) => s.t >= start && s.t <= end);
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  ctx.font = "14px sans-serif";
  if (!shown.length) { ctx.fillText("no readings yet", 20, 30); return; }
  const values = shown.flatMap((s) => s.measured);
  let low = Math.min(0, ...values), high = Math.max(1, ...values);
  const pad = PLOT_PAD;
  const x = (t) => pad.left + (t - start) / (end - start) * (canvas.width - pad.left - pad.right);
  const y = (v) => canvas.height - pad.bottom - (v - low) / (high - low) * (canvas.height - pad.top - pad.bottom);
  ctx.fillStyle = "#000";
  ctx.fillText(`${high.toFixed(0)} V`, 4, pad.top + 10);
  ctx.fillText(`${low.toFixed(0)} V`, 4, canvas.height - pad.bottom);
  const span = end - start;
  ctx.fillText(page.plotRange ? `${Math.round(span)} s from ${new Date(start * 1000).toLocaleTimeString()}`
    : `last ${span >= 3600 ? "hour" : span / 60 + " min"}`, pad.left, canvas.height - 4);
  const colours = ["#1565c0", "#c62828", "#2e7d32", "#6a1b9a", "#ef6c00"];
  const count = shown[0].measured.length;
  for (let c = 0; c < count; c++) {
    ctx.strokeStyle = colours[c % colours.length];
    ctx.beginPath();
    shown.forEach((s, i) => (i ? ctx.lineTo : ctx.moveTo).call(ctx, x(s.t), y(s.measured[c])));
    ctx.stroke();
    ctx.fillStyle = ctx.strokeStyle;
    ctx.fillText(`Ch${c + 1}`, canvas.width - 50, pad.top + 14 * (c + 1));
  }
}

async function loadAudit(name) {
  try {
    const data = await api("GET", `/api/devices/${encodeURIComponent(name)}/audit`);
    const table = $("dev-audit");
    if (!table) return;
    const rows = data.records.slice(-20).reverse().map((r) => el("tr", {},
      ...[r.time, r.user, r.action, r.channel ?? "", JSON.stringify(r.asked), JSON.stringify(r.confirmed), r.error ?? ""]
        .map((v) => el("td", {}, v))));
    table.tBodies[0].replaceChildren(...(rows.length ? rows : [el("tr", {}, el("td", {}, data.audit ? "no writes yet" : "the lab file names no audit file"))]));
  } catch (error) { /* shown by say() on writes; reads retry below */ }
  setTimeout(() => { if (page.current === name) loadAudit(name); }, 3000);
}

// Users, for admins

function usersPage() {
  const list = el("tbody");
  const refresh = async () => {
    const users = await api("GET", "/api/users");
    list.replaceChildren(...Object.entries(users).map(([name, role]) => el("tr", {},
      el("th", { scope: "row" }, name), el("td", {}, role),
      el("td", {}, el("button", { type: "button", onclick: async () => {
        if (confirm(`Remove ${name}?`) && await write(`Remove ${name}`, "DELETE", `/api/users/${encodeURIComponent(name)}`)) refresh();
      } }, `Remove ${name}`)))));
  };
  const form = el("form", { onsubmit: async (event) => {
    event.preventDefault();
    const body = { name: $("new-name").value, role: $("new-role").value, password: $("new-password").value };
    if (await write(`Add ${body.name}`, "POST", "/api/users", body)) { form.reset(); refresh(); }
  } },
    el("label", { for: "new-name" }, "Name "), el("input", { id: "new-name", required: true }), " ",
    el("label", { for: "new-role" }, "Role "),
    el("select", { id: "new-role" }, ...ROLES.map((r) => el("option", { value: r }, r))), " ",
    el("label", { for: "new-password" }, "Password "),
    el("input", { id: "new-password", type: "password", autocomplete: "new-password", minlength: 8, required: true }), " ",
    el("button", { type: "submit" }, "Add user"));
  refresh().catch((error) => say(error.message, true));
  return el("section", {}, el("h2", {}, "Users"), el("table", {}, list), el("h3", {}, "Add a user"), form);
}

// Start

$("logout").addEventListener("click", async () => {
  await api("POST", "/api/logout").catch(() => {});
  loggedOut("Logged out");
});
$("all-off").addEventListener("click", () => write("All off, every device", "POST", "/api/all-off"));
window.addEventListener("hashchange", route);
api("GET", "/api/me").then(() => begin()).catch(() => {});
