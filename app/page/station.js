// The station page: plain script on the station's version 2 API. Every
// answer the page shows is read from the API; nothing is kept but the
// access token, and that only for the browser tab (sessionStorage).
"use strict";

const $ = (id) => document.getElementById(id);
const TOKEN_KEY = "orva-station-token";
const PAGE_SIZE = 25;
const HEALTH_PERIOD_MS = 2000;

// ---------------------------------------------------------------- API ----

// The token dialog is shown once however many requests are refused at the
// same moment; they all wait for the one answer.
let tokenAsked = null;
// "Not now" stops the page from asking on its own; the header button asks.
let tokenDeclined = false;

function askToken(refused) {
  if (tokenAsked) return tokenAsked;
  const dialog = $("token-dialog");
  $("token-error").hidden = !refused;
  $("token-input").value = "";
  tokenAsked = new Promise((resolve) => {
    dialog.addEventListener("close", () => {
      tokenAsked = null;
      const token = $("token-input").value.trim();
      $("token-input").value = "";
      if (dialog.returnValue === "ok" && token) {
        sessionStorage.setItem(TOKEN_KEY, token);
        tokenDeclined = false;
        $("token-button").hidden = true;
        resolve(true);
        // Asked for by the health refresh of a page already shown: what the
        // page could not read without the token is read again.
        if (document.body.dataset.ready === "1") { loadSettings(); loadRecords(); }
      } else {
        // Not now: the page keeps working on what needs no token and
        // offers the dialog again from the header.
        tokenDeclined = true;
        $("token-button").hidden = false;
        resolve(false);
      }
    }, { once: true });
    dialog.showModal();
    $("token-input").focus();
  });
  return tokenAsked;
}

// fetch() with the token; a 401 asks for the token and tries once more.
async function api(path, options = {}) {
  for (let attempt = 0; ; attempt++) {
    const token = sessionStorage.getItem(TOKEN_KEY);
    const headers = Object.assign({}, options.headers || {});
    if (token) headers.Authorization = "Bearer " + token;
    const response = await fetch(path, Object.assign({}, options, { headers }));
    if (response.status !== 401 || attempt > 2) return response;
    // Another request's dialog brought a new token meanwhile: try that one.
    if (sessionStorage.getItem(TOKEN_KEY) !== token) continue;
    if (token) sessionStorage.removeItem(TOKEN_KEY);
    if (tokenDeclined || !(await askToken(Boolean(token)))) return response;
  }
}

// The problem details of an error answer: {title, detail, reason}.
async function problemOf(response) {
  try {
    const body = await response.json();
    return { title: body.title || response.statusText, detail: body.detail || "", reason: body.reason || "" };
  } catch (e) {
    return { title: response.statusText || "HTTP " + response.status, detail: "", reason: "" };
  }
}

// Images come through fetch so that the token goes with them; blob: URLs
// are handed out and taken back by whoever shows them.
async function imageUrl(path) {
  const response = await api(path);
  if (!response.ok) throw new Error("HTTP " + response.status);
  return URL.createObjectURL(await response.blob());
}

// ------------------------------------------------------------- words -----

const PART_NAMES = { camera: "Camera", scale: "Scale", record_store: "Record store",
  central_store: "Central store", api: "API" };
function partName(key) {
  if (PART_NAMES[key]) return PART_NAMES[key];
  const words = key.replace(/_/g, " ");
  return words.charAt(0).toUpperCase() + words.slice(1);
}
const STATE_WORDS = { ok: ["OK", "ok"], failing: ["FAILING", "bad"], "not configured": ["NOT CONFIGURED", "unknown"] };
function stateWord(state) { return STATE_WORDS[state] || [String(state).toUpperCase(), "warn"]; }

const pad = (n, width = 2) => String(n).padStart(width, "0");
function localTime(text) {
  const when = new Date(text);
  if (isNaN(when)) return text || "—";
  return when.getFullYear() + "-" + pad(when.getMonth() + 1) + "-" + pad(when.getDate()) + " " +
    pad(when.getHours()) + ":" + pad(when.getMinutes()) + ":" + pad(when.getSeconds());
}
function ago(text) {
  const seconds = Math.max(0, Math.round((Date.now() - new Date(text)) / 1000));
  if (isNaN(seconds)) return "";
  if (seconds < 60) return seconds + " s ago";
  if (seconds < 3600) return Math.floor(seconds / 60) + " min ago";
  if (seconds < 86400) return Math.floor(seconds / 3600) + " h " + Math.floor((seconds % 3600) / 60) + " min ago";
  return Math.floor(seconds / 86400) + " days ago";
}
const mm = (v) => (typeof v === "number" ? v.toFixed(1) : "—");
const kg = (v) => (typeof v === "number" ? v.toFixed(3) : "—");

// The measuring library's own texts, said the way an operator acts on them.
const REFUSAL_WORDS = [
  [/^Vertex count is not 8|^VertexList length is not 8/, "No box was found in the measuring area. Put the box in the middle of the measuring region and measure again."],
  [/^Box is not wholly inside the measuring region/, "The box is not wholly inside the measuring region. Move it to the middle, or make the measuring region larger."],
  [/^Measurement timeout/, "The camera gave no result within 30 seconds. Measure again; if it happens again, look at the camera's health."],
  [/^client gone/, "The measurement was abandoned."],
];
// A text as one sentence: the station's texts come with and without a full stop.
const sentence = (text) => (/[.!?]$/.test(text) ? text : text + ".");

function refusalText(problem, status) {
  let detail = problem.detail.replace(/^Measure failed: /, "");
  for (const [pattern, words] of REFUSAL_WORDS) {
    if (pattern.test(detail)) return words;
  }
  if (status === 400) return sentence("The barcode was not accepted: " + detail);
  if (status === 503) return sentence("The station cannot measure now: " + (detail || problem.title));
  if (status === 500 && /^Measurement done/.test(problem.detail)) {
    return sentence("Measured, but the record could not be stored: " +
      problem.detail.replace(/^Measurement done, but the record was not stored: /, ""));
  }
  if (status === 401) return "The station needs its access token to measure.";
  return sentence(detail || problem.title);
}

function setState(element, kind, word, text) {
  element.className = element.className.replace(/\b(ok|warn|bad|unknown|busy)\b/g, "").trim() + " " + kind;
  element.querySelector(".word").textContent = word;
  element.querySelector(".text").textContent = text;
}

// ------------------------------------------------------------- health ----

let lastHealth = null;

function readinessOf(health) {
  if (health === "token") return ["warn", "TOKEN NEEDED", "This station asks for its access token: use the button beside this line."];
  if (!health) return ["bad", "NOT ANSWERING", "The station does not answer. It cannot measure until it does."];
  const parts = health.parts || {};
  const failing = (key) => parts[key] && parts[key].state === "failing";
  if (failing("camera")) return ["bad", "CANNOT MEASURE", sentence("The camera is not working: " + parts.camera.detail)];
  if (failing("record_store")) return ["bad", "CANNOT STORE", sentence("Measurements cannot be stored: " + parts.record_store.detail)];
  const others = Object.keys(parts).filter(failing);
  if (others.length) {
    const words = others.map((k) => partName(k) + ": " + parts[k].detail);
    const note = failing("scale") ? " Weights are stored as 0 until the scale is back." : "";
    return ["warn", "READY, WITH A FAULT", sentence("Measuring works, but " + words.join("; ")) + note];
  }
  return ["ok", "READY", "Ready to measure."];
}

function renderHealth(health) {
  lastHealth = health;
  const [kind, word, text] = readinessOf(health);
  setState($("readiness"), kind, word, text);
  document.body.dataset.readiness = kind;
  if (health && health.station_id) $("station-id").textContent = "· " + health.station_id;
  const body = $("health-table").tBodies[0];
  body.textContent = "";
  if (!health || health === "token") {
    const row = body.insertRow();
    const cell = row.insertCell();
    cell.colSpan = 4;
    cell.textContent = health ? "The station answers only with its access token." : "No answer from the station.";
    return;
  }
  for (const [key, part] of Object.entries(health.parts || {})) {
    const row = body.insertRow();
    row.dataset.part = key;
    row.insertCell().textContent = partName(key);
    const state = row.insertCell();
    state.className = "state";
    const [stateText, stateKind] = stateWord(part.state);
    const badge = document.createElement("span");
    badge.className = stateKind;
    badge.textContent = stateText;
    state.append(badge);
    const since = row.insertCell();
    since.textContent = part.since ? localTime(part.since) + " (" + ago(part.since) + ")" : "—";
    // Whatever else a part tells (a backlog, a count) is shown as it comes.
    const extra = Object.entries(part).filter(([k]) => !["state", "since", "detail"].includes(k))
      .map(([k, v]) => k.replace(/_/g, " ") + ": " + (typeof v === "object" ? JSON.stringify(v) : v));
    row.insertCell().textContent = [part.detail || ""].concat(extra).filter(Boolean).join(" · ");
  }
  $("health-checked").textContent = "checked " + localTime(new Date().toISOString());
}

async function pollHealth() {
  let health = null;
  try {
    const response = await api("/v2/health", { cache: "no-store" });
    // 503 is an answer too: it says which part is failing.
    if (response.status === 200 || response.status === 503) health = await response.json();
    else if (response.status === 401) health = "token";
  } catch (e) {
    health = null;
  }
  renderHealth(health);
  return health;
}

function startHealth() {
  const tick = async () => {
    await pollHealth();
    setTimeout(tick, HEALTH_PERIOD_MS);
  };
  return tick();
}

// ------------------------------------------------------------ measure ----

let resultImage = null;
let measuring = false;

async function measure(event) {
  event.preventDefault();
  if (measuring) return;
  measuring = true;
  const input = $("barcode");
  const button = $("measure-button");
  const result = $("result");
  const barcode = input.value.trim();
  button.disabled = true;
  result.classList.remove("empty");
  setState(result, "busy", "MEASURING", barcode ? "Measuring " + barcode + "…" : "Measuring…");
  result.querySelector(".result-state").className = "result-state unknown";
  try {
    const body = barcode ? JSON.stringify({ barcode }) : "";
    const response = await api("/v2/measurements", {
      method: "POST", body, headers: body ? { "Content-Type": "application/json" } : {},
    });
    if (response.status === 201) {
      showMeasurement(await response.json());
      input.value = "";
      refreshRecordsIfFirstPage();
    } else {
      const problem = await problemOf(response);
      showRefusal(refusalText(problem, response.status), problem);
      input.select();
    }
  } catch (e) {
    showRefusal("The station did not answer. Check its health and measure again.", { reason: "" });
  } finally {
    measuring = false;
    button.disabled = false;
    input.focus();
    // How many measure requests have had their answer shown.
    document.body.dataset.measures = String(Number(document.body.dataset.measures || 0) + 1);
  }
}

function showMeasurement(m) {
  const result = $("result");
  result.dataset.id = m.id;
  setState(result, "ok", "MEASURED", "Measurement " + m.id + " stored.");
  result.querySelector(".result-state").className = "result-state ok";
  result.querySelector(".result-body").hidden = false;
  $("result-dims").textContent = mm(m.length_mm) + " × " + mm(m.width_mm) + " × " + mm(m.height_mm);
  $("result-weight").textContent = kg(m.weight_kg);
  $("result-barcode").textContent = m.barcode || "(none)";
  $("result-time").textContent = localTime(m.measured_at);
  $("result-id").textContent = String(m.id);
  const image = $("result-image");
  if (resultImage) URL.revokeObjectURL(resultImage);
  resultImage = null;
  image.removeAttribute("src");
  image.hidden = !m.image;
  if (m.image) {
    imageUrl(m.image).then((url) => { resultImage = url; image.src = url; })
      .catch(() => { image.hidden = true; });
  }
}

function showRefusal(text, problem) {
  const result = $("result");
  delete result.dataset.id;
  setState(result, "bad", "NOT MEASURED", text);
  result.querySelector(".result-state").className = "result-state bad";
  result.querySelector(".result-body").hidden = true;
  result.dataset.reason = problem.reason || "";
}

// ---------------------------------------------------------- dialogs ------

function confirmStep(title, text, yes, no) {
  const dialog = $("confirm-dialog");
  $("confirm-title").textContent = title;
  $("confirm-text").textContent = text;
  $("confirm-yes").textContent = yes;
  $("confirm-no").textContent = no;
  dialog.returnValue = "";
  return new Promise((resolve) => {
    dialog.addEventListener("close", () => resolve(dialog.returnValue === "yes"), { once: true });
    dialog.showModal();
    $("confirm-no").focus();
  });
}

// ---------------------------------------------------------- calibrate ----

async function calibrate() {
  const go = await confirmStep("Calibrate the camera",
    "Clear the measuring area first: take every box and object off the floor under the camera. " +
    "The camera then measures its height above the empty floor.",
    "The area is clear: calibrate", "Cancel");
  if (!go) return;
  const out = $("calibration-result");
  const button = $("calibrate-button");
  button.disabled = true;
  out.className = "unknown";
  out.textContent = "Calibrating…";
  try {
    const response = await api("/v2/calibration", { method: "POST" });
    const body = await response.json().catch(() => ({}));
    if (response.status === 200) {
      out.className = "ok";
      out.textContent = "CALIBRATED: the camera is " + mm(body.camera_height_mm) + " mm above the floor.";
    } else if (response.status === 409) {
      out.className = "bad";
      out.textContent = "NOT CALIBRATED: the calibration area is not empty. Clear it and calibrate again.";
    } else if (typeof body.camera_height_mm === "number") {
      out.className = "warn";
      out.textContent = "CALIBRATED, NOT SAVED: the camera is " + mm(body.camera_height_mm) +
        " mm above the floor, but the station could not keep it: " + (body.detail || "") + ".";
    } else {
      out.className = "bad";
      out.textContent = "NOT CALIBRATED: " + (body.detail || body.title || "HTTP " + response.status) + ".";
    }
  } catch (e) {
    out.className = "bad";
    out.textContent = "NOT CALIBRATED: the station did not answer.";
  } finally {
    button.disabled = false;
  }
}

// ------------------------------------------------------------ regions ----

const REGIONS = { measuring_region: "measuring", calibration_region: "calibration" };
let settings = null;

function drawRegion(key, region) {
  const box = $("region-" + REGIONS[key]);
  const share = (fraction) => Math.round(fraction * 10000) / 100 + "%";
  box.style.left = share((1 - region.width) / 2);
  box.style.top = share((1 - region.height) / 2);
  box.style.width = share(region.width);
  box.style.height = share(region.height);
}

const percent = (fraction) => String(Math.round(fraction * 1000) / 10);

function renderSettings(s) {
  settings = s;
  for (const key of Object.keys(REGIONS)) {
    const region = s[key];
    const name = REGIONS[key];
    drawRegion(key, region);
    $(name + "-width").value = percent(region.width);
    $(name + "-height").value = percent(region.height);
    $(name + "-overlay").checked = region.overlay;
  }
}

async function loadSettings() {
  const response = await api("/v2/settings");
  if (response.ok) renderSettings(await response.json());
}

async function putSettings(change, what) {
  const out = $("regions-state");
  try {
    const response = await api("/v2/settings", {
      method: "PUT", headers: { "Content-Type": "application/json" }, body: JSON.stringify(change),
    });
    if (response.ok) {
      renderSettings(await response.json());
      out.className = "ok";
      out.textContent = "SAVED: " + what + ".";
    } else {
      const problem = await problemOf(response);
      out.className = "bad";
      out.textContent = "NOT SAVED: " + (problem.detail || problem.title) + ".";
      if (settings) renderSettings(settings);
    }
  } catch (e) {
    out.className = "bad";
    out.textContent = "NOT SAVED: the station did not answer.";
  }
}

function regionFromForm(form) {
  const width = Number(form.elements.width.value) / 100;
  const height = Number(form.elements.height.value) / 100;
  return { width, height };
}

function onRegionSubmit(event) {
  event.preventDefault();
  const form = event.target;
  const key = form.dataset.region;
  const region = regionFromForm(form);
  putSettings({ [key]: region }, form.querySelector("legend").textContent + " " +
    percent(region.width) + " % × " + percent(region.height) + " %");
}

function onOverlayChange(event) {
  const form = event.target.form;
  const on = event.target.checked;
  putSettings({ [form.dataset.region]: { overlay: on } },
    form.querySelector("legend").textContent + (on ? " drawn on the picture" : " not drawn on the picture"));
}

// Dragging a corner resizes the region about the picture's centre, where
// the camera always keeps it.
function startDrag(event) {
  const handle = event.target;
  const box = handle.parentElement;
  const key = box.id === "region-measuring" ? "measuring_region" : "calibration_region";
  const preview = $("preview");
  event.preventDefault();
  handle.setPointerCapture(event.pointerId);
  let region = Object.assign({}, settings ? settings[key] : { width: 0.5, height: 0.5 });
  const move = (e) => {
    const rect = preview.getBoundingClientRect();
    const clamp = (v) => Math.min(1, Math.max(0.02, Math.round(v * 1000) / 1000));
    region.width = clamp(Math.abs((e.clientX - rect.left) / rect.width - 0.5) * 2);
    region.height = clamp(Math.abs((e.clientY - rect.top) / rect.height - 0.5) * 2);
    drawRegion(key, region);
    const name = REGIONS[key];
    $(name + "-width").value = percent(region.width);
    $(name + "-height").value = percent(region.height);
  };
  const end = (e) => {
    handle.removeEventListener("pointermove", move);
    handle.removeEventListener("pointerup", end);
    handle.removeEventListener("pointercancel", end);
    move(e);
    putSettings({ [key]: { width: region.width, height: region.height } },
      (key === "measuring_region" ? "Measuring region " : "Calibration region ") +
      percent(region.width) + " % × " + percent(region.height) + " %");
  };
  handle.addEventListener("pointermove", move);
  handle.addEventListener("pointerup", end);
  handle.addEventListener("pointercancel", end);
}

// ------------------------------------------------------------ records ----

// Keyset paging: the after_id each page started from, the first being none.
let pageStarts = [null];
let nextAfter = null;
let thumbs = [];

function dayStart(value, plusDays = 0) {
  const [y, m, d] = value.split("-").map(Number);
  return new Date(y, m - 1, d + plusDays);
}

function filterQuery() {
  const form = $("filter-form");
  const query = new URLSearchParams();
  const barcode = form.elements.barcode.value.trim();
  if (barcode) query.set("barcode", barcode);
  // Whole local days, given to the station as instants with their zone.
  if (form.elements.from.value) query.set("since", dayStart(form.elements.from.value).toISOString());
  if (form.elements.to.value) query.set("until", new Date(dayStart(form.elements.to.value, 1) - 1).toISOString());
  return query;
}

// Only the newest request's answer is shown: a filter changed twice in a
// row must not end on the first one's page.
let recordsAsked = 0;

async function loadRecords() {
  const asked = ++recordsAsked;
  const out = $("records-state");
  const query = filterQuery();
  query.set("limit", String(PAGE_SIZE));
  const start = pageStarts[pageStarts.length - 1];
  if (start !== null) query.set("after_id", String(start));
  let page;
  try {
    const response = await api("/v2/measurements?" + query.toString());
    if (asked !== recordsAsked) return;
    if (!response.ok) {
      const problem = await problemOf(response);
      out.className = "bad";
      out.textContent = "Records not read: " + (problem.detail || problem.title) + ".";
      return;
    }
    page = await response.json();
    if (asked !== recordsAsked) return;
  } catch (e) {
    out.className = "bad";
    out.textContent = "Records not read: the station did not answer.";
    return;
  }
  nextAfter = page.next_after_id;
  renderRecords(page.items);
  const number = pageStarts.length;
  $("page-number").textContent = "Page " + number;
  $("page-newer").disabled = number === 1;
  $("page-older").disabled = nextAfter === null;
  out.className = "";
  const filtered = [...filterQuery().keys()].length > 0;
  out.textContent = page.items.length === 0
    ? (filtered ? "No records match the filter." : "No records yet.")
    : "Showing " + page.items.length + " record" + (page.items.length === 1 ? "" : "s") +
      ", newest first" + (filtered ? ", filtered" : "") + ".";
  document.body.dataset.recordsLoaded = String(Date.now());
}

function renderRecords(items) {
  for (const url of thumbs) URL.revokeObjectURL(url);
  thumbs = [];
  const body = $("records-table").tBodies[0];
  body.textContent = "";
  for (const m of items) {
    const row = body.insertRow();
    row.dataset.id = m.id;
    const imageCell = row.insertCell();
    if (m.image) {
      const button = document.createElement("button");
      button.type = "button";
      button.className = "thumb";
      button.setAttribute("aria-label", "Open the image of record " + m.id);
      const img = document.createElement("img");
      img.alt = "";
      button.append(img);
      button.addEventListener("click", () => openImage(m));
      imageCell.append(button);
      imageUrl(m.image).then((url) => { thumbs.push(url); img.src = url; }).catch(() => { button.disabled = true; });
    } else {
      imageCell.textContent = "No image";
    }
    row.insertCell().textContent = String(m.id);
    row.insertCell().textContent = m.barcode || "—";
    row.insertCell().textContent = mm(m.length_mm) + " × " + mm(m.width_mm) + " × " + mm(m.height_mm);
    row.insertCell().textContent = kg(m.weight_kg);
    row.insertCell().textContent = localTime(m.measured_at);
    const actions = row.insertCell();
    const remove = document.createElement("button");
    remove.type = "button";
    remove.className = "delete";
    remove.textContent = "Delete";
    remove.setAttribute("aria-label", "Delete record " + m.id);
    remove.addEventListener("click", () => deleteRecord(m));
    actions.append(remove);
  }
}

async function openImage(m) {
  const dialog = $("image-dialog");
  const img = $("image-large");
  $("image-title").textContent = "Record " + m.id + (m.barcode ? " · " + m.barcode : "");
  img.alt = "Image of record " + m.id;
  try {
    const url = await imageUrl(m.image);
    img.onload = () => URL.revokeObjectURL(url);
    img.src = url;
  } catch (e) {
    img.removeAttribute("src");
    img.alt = "The image could not be loaded.";
  }
  dialog.showModal();
}

async function deleteRecord(m) {
  const go = await confirmStep("Delete record " + m.id + "?",
    "Record " + m.id + (m.barcode ? " (barcode " + m.barcode + ")" : "") +
    " and its image will be deleted from the station. This cannot be undone.",
    "Delete record " + m.id, "Keep it");
  if (!go) return;
  const out = $("records-state");
  const response = await api("/v2/measurements/" + m.id, { method: "DELETE" });
  if (response.status === 204 || response.status === 404) {
    await loadRecords();
    out.className = "ok";
    out.textContent = "DELETED: record " + m.id + ".";
  } else {
    const problem = await problemOf(response);
    out.className = "bad";
    out.textContent = "NOT DELETED: " + (problem.detail || problem.title) + ".";
  }
}

function refreshRecordsIfFirstPage() {
  if (pageStarts.length === 1) loadRecords();
}

async function downloadCsv() {
  const out = $("records-state");
  const query = filterQuery();
  query.set("format", "csv");
  const response = await api("/v2/measurements?" + query.toString());
  if (!response.ok) {
    const problem = await problemOf(response);
    out.className = "bad";
    out.textContent = "CSV not made: " + (problem.detail || problem.title) + ".";
    return;
  }
  const url = URL.createObjectURL(await response.blob());
  const link = document.createElement("a");
  const now = new Date();
  link.href = url;
  link.download = "measurements-" + now.getFullYear() + pad(now.getMonth() + 1) + pad(now.getDate()) +
    "-" + pad(now.getHours()) + pad(now.getMinutes()) + pad(now.getSeconds()) + ".csv";
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
  out.className = "ok";
  out.textContent = "CSV downloaded as " + link.download + ".";
}

// ------------------------------------------------------------ preview ----

// The stream comes from the station's port 7777 on whatever name the
// browser reached the station by, so the page works from any desk.
function startStream() {
  const img = $("stream");
  const state = $("stream-state");
  const url = location.protocol + "//" + location.hostname + ":7777/camera";
  img.addEventListener("load", () => {
    state.hidden = true;
    if (img.naturalWidth && img.naturalHeight) {
      $("preview").style.aspectRatio = img.naturalWidth + " / " + img.naturalHeight;
    }
  });
  img.addEventListener("error", () => {
    state.hidden = false;
    setTimeout(() => { img.src = url + "?retry=" + Date.now(); }, 5000);
  });
  img.src = url;
}

// --------------------------------------------------------------- start ---

function start() {
  $("measure-form").addEventListener("submit", measure);
  $("calibrate-button").addEventListener("click", calibrate);
  for (const form of document.querySelectorAll(".region-form")) {
    form.addEventListener("submit", onRegionSubmit);
    form.elements.overlay.addEventListener("change", onOverlayChange);
  }
  for (const handle of document.querySelectorAll(".handle")) handle.addEventListener("pointerdown", startDrag);
  $("filter-form").addEventListener("submit", (e) => { e.preventDefault(); pageStarts = [null]; loadRecords(); });
  $("filter-clear").addEventListener("click", () => { $("filter-form").reset(); pageStarts = [null]; loadRecords(); });
  $("csv-button").addEventListener("click", downloadCsv);
  $("page-older").addEventListener("click", () => { if (nextAfter !== null) { pageStarts.push(nextAfter); loadRecords(); } });
  $("page-newer").addEventListener("click", () => { if (pageStarts.length > 1) { pageStarts.pop(); loadRecords(); } });
  $("token-button").addEventListener("click", () => askToken(false).then((ok) => { if (ok) { loadSettings(); loadRecords(); } }));
  // The first three requests go out together; when the station wants a
  // token they all wait for the one dialog.
  Promise.all([startHealth(), loadSettings(), loadRecords()]).then(() => {
    performance.mark("station-page-ready");
    document.body.dataset.ready = "1";
  });
  if (document.readyState === "complete") startStream();
  else window.addEventListener("load", startStream, { once: true });
}

start();
