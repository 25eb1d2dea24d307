// The torrent list: only the rows in view exist in the page, a small pool of row elements that
// are moved and refilled in place as the list scrolls or changes. Selection follows the usual
// rules: click, ctrl-click (or cmd-click) to toggle, shift-click for a range, and the arrow,
// Home, End and Page keys with or without shift.

import * as format from "./format.js";

const EXTRA_ROWS = 8; // rendered above and below the view, so that scrolling shows no gaps

function cell(className) {
  const element = document.createElement("div");
  element.className = className;
  return element;
}

function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

export class TorrentList {
  constructor(root, { onSelectionChange, onOpen, onRemoveKey }) {
    this.root = root;
    this.viewport = root.querySelector("#viewport");
    this.spacer = root.querySelector("#spacer");
    this.rowsElement = root.querySelector("#rows");
    this.empty = root.querySelector("#empty");
    this.onSelectionChange = onSelectionChange;
    this.onOpen = onOpen;
    this.onRemoveKey = onRemoveKey;
    this.ids = []; // the torrents in view order
    this.torrents = new Map();
    this.selected = new Set();
    this.anchor = null; // where a shift-selection starts
    this.focus = null; // the torrent the keys move from
    this.pool = [];
    this.rowHeight = 0;
    this.viewport.addEventListener("scroll", () => this.render(), { passive: true });
    window.addEventListener("resize", () => this.measure());
    this.rowsElement.addEventListener("click", (event) => this.click(event));
    this.rowsElement.addEventListener("dblclick", (event) => {
      const id = this.idAt(event);
      if (id !== null) this.onOpen(id);
    });
    root.addEventListener("keydown", (event) => this.key(event));
    this.measure();
  }

  measure() {
    const probe = this.makeRow();
    probe.style.visibility = "hidden";
    this.rowsElement.append(probe);
    const height = probe.getBoundingClientRect().height || 40;
    probe.remove();
    if (height !== this.rowHeight) {
      this.rowHeight = height;
      this.layout();
    }
  }

  // New contents: `torrents` maps ids to torrents, `ids` gives the order to show.
  update(torrents, ids) {
    this.torrents = torrents;
    this.ids = ids;
    let changed = false;
    for (const id of this.selected) {
      if (!torrents.has(id)) {
        this.selected.delete(id);
        changed = true;
      }
    }
    if (this.focus !== null && !torrents.has(this.focus)) this.focus = null;
    this.layout();
    if (changed) this.onSelectionChange();
  }

  layout() {
    this.spacer.style.height = `${this.ids.length * this.rowHeight}px`;
    this.empty.hidden = this.ids.length > 0;
    this.render();
  }

  makeRow() {
    const row = cell("row");
    row.setAttribute("role", "row");
    const name = cell("col-name");
    name.append(cell("name"), cell("bar"), cell("pct"));
    name.children[1].append(cell("fill"));
    row.append(name, cell("col-status"));
    for (const key of ["down", "up", "eta", "ratio", "peers", "size"]) row.append(cell(`col-num ${key}`));
    return row;
  }

  render() {
    const first = Math.max(0, Math.floor(this.viewport.scrollTop / this.rowHeight) - EXTRA_ROWS);
    const count = Math.ceil(this.viewport.clientHeight / this.rowHeight) + 2 * EXTRA_ROWS;
    const last = Math.min(this.ids.length, first + count);
    while (this.pool.length < last - first) {
      const row = this.makeRow();
      this.pool.push(row);
      this.rowsElement.append(row);
    }
    this.pool.forEach((row, i) => {
      const index = first + i;
      if (index >= last) {
        row.hidden = true;
        return;
      }
      row.hidden = false;
      this.fill(row, this.torrents.get(this.ids[index]), index);
    });
  }

  fill(row, t, index) {
    row.style.transform = `translateY(${index * this.rowHeight}px)`;
    row.dataset.id = t.id;
    row.setAttribute("aria-selected", this.selected.has(t.id) ? "true" : "false");
    row.classList.toggle("focused", this.focus === t.id);
    row.classList.toggle("has-error", t.error !== 0);
    row.classList.toggle("is-stopped", t.status === format.STATUS_STOPPED);
    row.classList.toggle("is-seeding", t.status === format.STATUS_SEED);
    const [name, status, down, up, eta, ratio, peers, size] = row.children;
    const done = format.done(t);
    setText(name.children[0], t.name);
    name.children[0].title = t.name;
    name.children[1].firstChild.style.width = `${(done * 100).toFixed(1)}%`;
    setText(name.children[2], format.percent(done));
    setText(status, t.error !== 0 ? `Error: ${t.errorString}` : format.statusText(t));
    status.title = status.textContent;
    setText(down, format.speed(t.rateDownload));
    setText(up, format.speed(t.rateUpload));
    setText(eta, t.leftUntilDone > 0 && t.status === format.STATUS_DOWNLOAD ? format.eta(t.eta) : "");
    setText(ratio, format.ratio(t.uploadRatio));
    setText(peers, `${t.peersSendingToUs} / ${t.peersGettingFromUs}`);
    setText(size, format.size(t.sizeWhenDone));
  }

  idAt(event) {
    const row = event.target.closest(".row");
    return row ? Number(row.dataset.id) : null;
  }

  click(event) {
    const id = this.idAt(event);
    if (id === null) return;
    if (event.shiftKey && this.anchor !== null) {
      this.selectRange(this.anchor, id, event.ctrlKey || event.metaKey);
    } else if (event.ctrlKey || event.metaKey) {
      if (this.selected.has(id)) this.selected.delete(id);
      else this.selected.add(id);
      this.anchor = id;
    } else {
      this.selected = new Set([id]);
      this.anchor = id;
    }
    this.focus = id;
    this.root.focus({ preventScroll: true });
    this.changed();
  }

  selectRange(from, to, keep) {
    const a = this.ids.indexOf(from);
    const b = this.ids.indexOf(to);
    if (a < 0 || b < 0) return;
    if (!keep) this.selected.clear();
    for (let i = Math.min(a, b); i <= Math.max(a, b); i += 1) this.selected.add(this.ids[i]);
  }

  selectAll() {
    this.selected = new Set(this.ids);
    this.changed();
  }

  key(event) {
    if (event.target !== this.root) return;
    const page = Math.max(1, Math.floor(this.viewport.clientHeight / this.rowHeight) - 1);
    const moves = { ArrowDown: 1, ArrowUp: -1, PageDown: page, PageUp: -page };
    if ((event.key in moves || event.key === "Home" || event.key === "End") && this.ids.length > 0) {
      event.preventDefault();
      const last = this.ids.length - 1;
      const at = this.focus === null ? -1 : this.ids.indexOf(this.focus);
      let index;
      if (event.key === "Home") index = 0;
      else if (event.key === "End") index = last;
      else index = Math.max(0, Math.min(last, (at < 0 && moves[event.key] < 0 ? last + 1 : at) + moves[event.key]));
      const id = this.ids[index];
      if (event.shiftKey && this.anchor !== null) {
        this.selectRange(this.anchor, id, false);
      } else {
        this.selected = new Set([id]);
        this.anchor = id;
      }
      this.focus = id;
      this.scrollTo(index);
      this.changed();
    } else if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "a") {
      event.preventDefault();
      this.selectAll();
    } else if (event.key === "Delete" && this.selected.size > 0) {
      event.preventDefault();
      this.onRemoveKey();
    } else if (event.key === "Enter" && this.focus !== null) {
      event.preventDefault();
      this.onOpen(this.focus);
    }
  }

  scrollTo(index) {
    const top = index * this.rowHeight;
    const view = this.viewport;
    if (top < view.scrollTop) view.scrollTop = top;
    else if (top + this.rowHeight > view.scrollTop + view.clientHeight) view.scrollTop = top + this.rowHeight - view.clientHeight;
  }

  changed() {
    this.render();
    this.onSelectionChange();
  }
}
