// The browser interface of quenlit-daemon: a refreshing torrent list with filters, search and
// sorting, the details of the focused torrent, actions on the selection, adding torrents by
// file, by drop and by URL, and the session's settings.

import { Details } from "./details.js";
import * as format from "./format.js";
import { TorrentList } from "./list.js";
import { rpc } from "./rpc.js";

const REFRESH_MS = 2000;
// The daemon tells the changes of its last minute; an answer older than this (a computer that
// slept, a throttled background tab) and the page reads the whole list again.
const CHANGES_KEPT_MS = 30000;
const RETRY_MAX_MS = 10000;
const TOAST_MS = 8000;

const LIST_FIELDS = ["id", "name", "status", "error", "errorString", "sizeWhenDone", "leftUntilDone",
  "rateDownload", "rateUpload", "eta", "uploadRatio", "peersSendingToUs", "peersGettingFromUs",
  "recheckProgress", "metadataPercentComplete"];

const FILTERS = {
  all: () => true,
  downloading: (t) => t.status === format.STATUS_DOWNLOAD,
  seeding: (t) => t.status === format.STATUS_SEED,
  stopped: (t) => t.status === format.STATUS_STOPPED,
  checking: (t) => t.status === format.STATUS_CHECK || t.status === format.STATUS_CHECK_WAIT,
  error: (t) => t.error !== 0,
};

const $ = (selector) => document.querySelector(selector);

const state = {
  torrents: new Map(),
  filter: "all",
  search: "",
  sortKey: "name",
  sortDescending: false,
  refreshTimer: 0,
  retryMs: REFRESH_MS,
  // Whether the list holds every torrent, so that a refresh can ask for the recently active
  // ones only. A daemon that does not know that selection answers with every torrent.
  loaded: false,
  answeredAt: 0, // Date.now() of the last list answer
  refreshes: 0,
};

let toastTimer = 0;
function report(message) {
  const toast = $("#toast");
  toast.textContent = message;
  toast.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toast.hidden = true;
  }, TOAST_MS);
}

function sortValue(t, key) {
  if (key === "peers") return t.peersSendingToUs + t.peersGettingFromUs;
  if (key === "uploadRatio") return Number.parseFloat(t.uploadRatio);
  return t[key];
}

// One collator for every comparison: localeCompare with options may build one per call, which
// dominates sorting ten thousand names.
const byName = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

function compare(a, b) {
  const key = state.sortKey;
  let order;
  if (key === "name") order = byName.compare(a.name, b.name);
  else order = sortValue(a, key) - sortValue(b, key);
  if (order === 0) order = a.id - b.id;
  return state.sortDescending ? -order : order;
}

function showList() {
  const counts = Object.fromEntries(Object.keys(FILTERS).map((name) => [name, 0]));
  const needle = state.search.toLocaleLowerCase();
  const shown = [];
  for (const t of state.torrents.values()) {
    for (const [name, test] of Object.entries(FILTERS)) if (test(t)) counts[name] += 1;
    if (FILTERS[state.filter](t) && (needle === "" || t.name.toLocaleLowerCase().includes(needle))) shown.push(t);
  }
  shown.sort(compare);
  for (const button of document.querySelectorAll("#filters button")) {
    button.querySelector(".count").textContent = String(counts[button.dataset.filter]);
  }
  list.update(state.torrents, shown.map((t) => t.id));
}

// Every so many refreshes the whole list is asked for again, in case an answer was missed.
const FULL_REFRESH_EVERY = 30;

// Returns whether the list changed: an answer of changes alone that holds none leaves it as it
// was, so that a quiet refresh costs nothing however many torrents there are.
function mergeTorrents(answer) {
  let changed = answer.removed === undefined || answer.torrents.length > 0;
  if (answer.removed === undefined) state.torrents = new Map();
  for (const id of answer.removed ?? []) changed = state.torrents.delete(id) || changed;
  for (const t of answer.torrents) state.torrents.set(t.id, t);
  return changed;
}

async function refresh() {
  clearTimeout(state.refreshTimer);
  try {
    state.refreshes += 1;
    const incremental = state.loaded && state.refreshes % FULL_REFRESH_EVERY !== 0 &&
      Date.now() - state.answeredAt < CHANGES_KEPT_MS;
    const askedAt = Date.now();
    const ids = incremental ? { ids: "recently-active" } : {};
    const [answer, stats] = await Promise.all([
      rpc("torrent-get", { ...ids, fields: LIST_FIELDS }),
      rpc("session-stats"),
    ]);
    state.loaded = true;
    state.answeredAt = askedAt;
    if (mergeTorrents(answer)) showList();
    showStats(stats["session-stats"]);
    await details.refresh();
    $("#banner").hidden = true;
    state.retryMs = REFRESH_MS;
    state.refreshTimer = setTimeout(refresh, REFRESH_MS);
  } catch (error) {
    const banner = $("#banner");
    banner.textContent = `${error.message}. Trying again in ${Math.round(state.retryMs / 1000)} s…`;
    banner.hidden = false;
    state.loaded = false;
    state.refreshTimer = setTimeout(refresh, state.retryMs);
    state.retryMs = Math.min(RETRY_MAX_MS, state.retryMs * 2);
  }
}

function showStats(stats) {
  $("#stat-down").textContent = `↓ ${format.speed(stats.downloadSpeed) || "0 B/s"}`;
  $("#stat-up").textContent = `↑ ${format.speed(stats.uploadSpeed) || "0 B/s"}`;
  const count = stats.torrentCount;
  $("#stat-count").textContent = `${count} ${count === 1 ? "torrent" : "torrents"}, ${stats.activeTorrentCount} running`;
}

function selectedIds() {
  return [...list.selected];
}

function selectionChanged() {
  const none = list.selected.size === 0;
  for (const id of ["#start", "#stop", "#verify", "#remove"]) $(id).disabled = none;
  const focus = list.focus !== null && list.selected.has(list.focus) ? list.focus : null;
  if (focus !== null) details.show(focus).catch((error) => report(error.message));
}

// Runs a method on the selection and refreshes; a failure is reported with the daemon's text.
async function act(method, ids, what) {
  try {
    await rpc(method, { ids });
  } catch (error) {
    report(`Couldn't ${what}: ${error.message}`);
  }
  await refresh();
}

function base64(buffer) {
  const bytes = new Uint8Array(buffer);
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

async function addFiles(files) {
  for (const file of files) {
    try {
      const metainfo = base64(await file.arrayBuffer());
      await rpc("torrent-add", { metainfo });
    } catch (error) {
      report(`Couldn't add ${file.name}: ${error.message}`);
    }
  }
  await refresh();
}

function openDialog(dialog) {
  return new Promise((resolve) => {
    dialog.addEventListener("close", () => resolve(dialog.returnValue), { once: true });
    dialog.returnValue = "";
    dialog.showModal();
  });
}

async function addByUrl() {
  const dialog = $("#url-dialog");
  const form = dialog.querySelector("form");
  form.reset();
  if ((await openDialog(dialog)) !== "ok") return;
  try {
    await rpc("torrent-add", { filename: form.elements.url.value.trim(), paused: form.elements.paused.checked ? 1 : 0 });
  } catch (error) {
    report(`Couldn't add the torrent: ${error.message}`);
  }
  await refresh();
}

async function confirmRemove() {
  const ids = selectedIds();
  if (ids.length === 0) return;
  const names = ids.map((id) => state.torrents.get(id)?.name ?? `#${id}`);
  $("#remove-text").textContent =
    ids.length === 1 ? `Remove “${names[0]}”?` : `Remove these ${ids.length} torrents: ${names.slice(0, 5).join(", ")}${ids.length > 5 ? ", …" : ""}?`;
  if ((await openDialog($("#remove-dialog"))) !== "ok") return;
  await act("torrent-remove", ids, "remove the torrents");
}

const SETTING_FLAGS = [
  "speed-limit-down-enabled",
  "speed-limit-up-enabled",
  "pex-allowed",
  "dht-enabled",
  "port-forwarding-enabled",
];
const SETTING_NUMBERS = ["speed-limit-down", "speed-limit-up", "peer-limit", "port"];

async function editSettings() {
  const dialog = $("#settings-dialog");
  const fields = dialog.querySelector("form").elements;
  let current;
  try {
    current = await rpc("session-get");
  } catch (error) {
    report(`Couldn't read the settings: ${error.message}`);
    return;
  }
  fields["download-dir"].value = current["download-dir"];
  fields.encryption.value = current.encryption;
  for (const key of SETTING_FLAGS) fields[key].checked = current[key] !== 0;
  for (const key of SETTING_NUMBERS) fields[key].value = String(current[key]);
  if ((await openDialog(dialog)) !== "ok") return;
  const changes = {};
  if (fields["download-dir"].value !== current["download-dir"]) changes["download-dir"] = fields["download-dir"].value;
  if (fields.encryption.value !== current.encryption) changes.encryption = fields.encryption.value;
  for (const key of SETTING_FLAGS) if ((fields[key].checked ? 1 : 0) !== current[key]) changes[key] = fields[key].checked ? 1 : 0;
  for (const key of SETTING_NUMBERS) {
    const value = Number.parseInt(fields[key].value, 10);
    if (Number.isInteger(value) && value !== current[key]) changes[key] = value;
  }
  if (Object.keys(changes).length === 0) return;
  try {
    await rpc("session-set", changes);
  } catch (error) {
    report(`Couldn't save the settings: ${error.message}`);
  }
}

function setUpDropping() {
  const zone = $("#drop-zone");
  let depth = 0;
  const hasFiles = (event) => [...event.dataTransfer.types].includes("Files");
  document.addEventListener("dragenter", (event) => {
    if (!hasFiles(event)) return;
    depth += 1;
    zone.hidden = false;
  });
  document.addEventListener("dragleave", () => {
    depth = Math.max(0, depth - 1);
    if (depth === 0) zone.hidden = true;
  });
  document.addEventListener("dragover", (event) => {
    if (hasFiles(event)) event.preventDefault();
  });
  document.addEventListener("drop", (event) => {
    event.preventDefault();
    depth = 0;
    zone.hidden = true;
    const files = [...event.dataTransfer.files].filter((file) => file.name.endsWith(".torrent") || file.type === "application/x-bittorrent");
    if (files.length > 0) addFiles(files);
    else report("Only .torrent files can be added by dropping them here");
  });
}

function setUpControls() {
  $("#add-file").addEventListener("click", () => $("#file-input").click());
  $("#file-input").addEventListener("change", (event) => {
    addFiles([...event.target.files]);
    event.target.value = "";
  });
  $("#add-url").addEventListener("click", addByUrl);
  for (const button of document.querySelectorAll("[data-action]")) {
    button.addEventListener("click", () => act(button.dataset.action, selectedIds(), button.title.toLowerCase()));
  }
  $("#remove").addEventListener("click", confirmRemove);
  $("#open-settings").addEventListener("click", editSettings);
  $("#close-details").addEventListener("click", () => details.show(null));
  $("#search").addEventListener("input", (event) => {
    state.search = event.target.value;
    showList();
  });
  for (const button of document.querySelectorAll("#filters button")) {
    button.addEventListener("click", () => {
      state.filter = button.dataset.filter;
      for (const other of document.querySelectorAll("#filters button")) other.setAttribute("aria-pressed", String(other === button));
      showList();
    });
  }
  for (const button of document.querySelectorAll(".list-head button")) {
    button.addEventListener("click", () => {
      const key = button.dataset.sort;
      state.sortDescending = state.sortKey === key ? !state.sortDescending : key !== "name";
      state.sortKey = key;
      for (const other of document.querySelectorAll(".list-head button")) other.removeAttribute("aria-sort");
      button.setAttribute("aria-sort", state.sortDescending ? "descending" : "ascending");
      showList();
    });
  }
}

const list = new TorrentList($("#list"), {
  onSelectionChange: selectionChanged,
  onOpen: (id) => details.show(id).catch((error) => report(error.message)),
  onRemoveKey: confirmRemove,
});
const details = new Details($("#details"), { rpc, report });

setUpControls();
setUpDropping();
refresh();
