// The details of one torrent: general facts, the file tree with wanted and priority controls,
// the peers, and the tracker. Only the open tab's fields are asked for. Names, messages and
// client names come from strangers, so they only ever enter the page as text.

import * as format from "./format.js";

const FIELDS = {
  general: ["id", "name", "hashString", "totalSize", "sizeWhenDone", "leftUntilDone", "haveValid",
    "haveUnchecked", "downloadedEver", "uploadedEver", "corruptEver", "uploadRatio", "status",
    "recheckProgress", "error", "errorString", "addedDate", "doneDate", "startDate", "activityDate",
    "dateCreated", "comment", "creator", "isPrivate", "pieceCount", "pieceSize", "peersConnected",
    "metadataPercentComplete"],
  files: ["id", "files", "priorities", "wanted"],
  peers: ["id", "peers"],
  trackers: ["id", "trackers", "announceURL", "announceResponse", "lastAnnounceTime", "nextAnnounceTime",
    "scrapeURL", "scrapeResponse", "lastScrapeTime", "nextScrapeTime", "seeders", "leechers",
    "timesCompleted"],
};

const PRIORITIES = [["1", "High"], ["0", "Normal"], ["-1", "Low"]];
const PRIORITY_KEYS = { 1: "priority-high", 0: "priority-normal", "-1": "priority-low" };

function element(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

// Shows `facts`, [label, value] pairs, in the list `dl`, changing only the texts that differ, so
// that a refresh keeps what a person selected there (a hash, a URL) to copy it.
function showFacts(dl, facts) {
  const same = dl.children.length === 2 * facts.length &&
    facts.every(([label], i) => dl.children[2 * i].textContent === label);
  if (!same) {
    dl.replaceChildren(...facts.flatMap(([label, value]) => [element("dt", "", label), element("dd", "", value)]));
    return;
  }
  facts.forEach(([, value], i) => {
    const dd = dl.children[2 * i + 1];
    if (dd.textContent !== value) dd.textContent = value;
  });
}

export class Details {
  constructor(root, { rpc, report }) {
    this.root = root;
    this.rpc = rpc;
    this.report = report;
    this.id = null;
    this.tab = "general";
    this.fileTreeOf = null; // the torrent whose file tree is built
    this.fileRows = [];
    this.trackerTiers = null; // the tiers shown, as text, to rebuild them only when they change
    for (const button of root.querySelectorAll("[role=tab]")) {
      button.addEventListener("click", () => this.showTab(button.dataset.tab));
    }
  }

  show(id) {
    if (id !== this.id) {
      this.id = id;
      this.fileTreeOf = null;
    }
    this.root.hidden = id === null;
    return this.refresh();
  }

  showTab(tab) {
    this.tab = tab;
    for (const button of this.root.querySelectorAll("[role=tab]")) {
      button.setAttribute("aria-selected", String(button.dataset.tab === tab));
    }
    for (const name of Object.keys(FIELDS)) this.root.querySelector(`#tab-${name}`).hidden = name !== tab;
    return this.refresh();
  }

  async refresh() {
    if (this.id === null || this.root.hidden) return;
    const id = this.id;
    const tab = this.tab;
    const { torrents } = await this.rpc("torrent-get", { ids: [id], fields: FIELDS[tab] });
    if (id !== this.id || tab !== this.tab) return;
    const t = torrents[0];
    if (!t) {
      this.show(null);
      return;
    }
    if (tab === "general") this.general(t);
    else if (tab === "files") this.files(t);
    else if (tab === "peers") this.peers(t);
    else this.trackers(t);
  }

  general(t) {
    // A torrent from a magnet link learns its size once its metainfo has come from peers.
    const metadata = format.metadataFetched(t);
    const facts = [
      ["Name", t.name],
      ["State", t.error !== 0 ? `Error: ${t.errorString}` : format.statusText(t)],
      metadata !== null
        ? ["Metadata", `${format.percent(metadata)} fetched from peers`]
        : ["Progress", `${format.percent(format.done(t))} of ${format.size(t.sizeWhenDone)} wanted`],
      ["Total size", metadata !== null ? "Not known yet"
        : `${format.size(t.totalSize)} in ${t.pieceCount} pieces of ${format.size(t.pieceSize)}`],
      ["Have", `${format.size(t.haveValid + t.haveUnchecked)} (${format.size(t.haveValid)} verified)`],
      ["Downloaded", format.size(t.downloadedEver)],
      ["Uploaded", format.size(t.uploadedEver)],
      ["Ratio", format.ratio(t.uploadRatio)],
      ["Corrupt", format.size(t.corruptEver)],
      ["Peers", String(t.peersConnected)],
      ["Hash", t.hashString],
      ["Private", t.isPrivate ? "Yes" : "No"],
      ["Added", format.date(t.addedDate)],
      ["Started", format.date(t.startDate)],
      ["Finished", format.date(t.doneDate)],
      ["Last activity", format.date(t.activityDate)],
      ["Created", format.date(t.dateCreated)],
      ["Creator", t.creator || "—"],
      ["Comment", t.comment || "—"],
    ];
    showFacts(this.root.querySelector("#general"), facts);
  }

  files(t) {
    const tree = this.root.querySelector("#file-tree");
    // A magnet link's torrent learns its files once its metainfo arrives: build the tree again then.
    if (this.fileTreeOf !== t.id || this.fileRows.length !== t.files.length) {
      this.fileTreeOf = t.id;
      this.fileRows = [];
      tree.replaceChildren(this.buildTree(t));
    }
    t.files.forEach((file, index) => {
      const row = this.fileRows[index];
      if (!row) return;
      const done = file.length > 0 ? file.bytesCompleted / file.length : 1;
      row.progress.textContent = `${format.percent(done)} of ${format.size(file.length)}`;
      row.bar.style.width = `${(done * 100).toFixed(1)}%`;
      if (document.activeElement !== row.wanted) row.wanted.checked = t.wanted[index] !== 0;
      if (document.activeElement !== row.priority) row.priority.value = String(t.priorities[index]);
    });
    for (const folder of tree.querySelectorAll("input.folder-wanted")) this.updateFolder(folder);
  }

  // Folders of a multi-file torrent become nested lists; the torrent's own top folder is left out.
  buildTree(t) {
    const root = { children: new Map(), files: [] };
    t.files.forEach((file, index) => {
      const parts = file.name.split("/");
      if (t.files.length > 1 && parts.length > 1) parts.shift();
      let node = root;
      for (const part of parts.slice(0, -1)) {
        if (!node.children.has(part)) node.children.set(part, { children: new Map(), files: [] });
        node = node.children.get(part);
      }
      node.files.push({ index, name: parts[parts.length - 1] });
    });
    const fragment = document.createDocumentFragment();
    this.appendNode(fragment, root, t.id);
    return fragment;
  }

  appendNode(parent, node, torrentId) {
    for (const [name, child] of [...node.children].sort((a, b) => a[0].localeCompare(b[0]))) {
      const item = element("li", "folder");
      const details = element("details");
      details.open = true;
      const summary = element("summary");
      const wanted = element("input", "folder-wanted");
      wanted.type = "checkbox";
      wanted.title = "Download every file in this folder";
      summary.append(wanted, element("span", "file-name", name));
      const list = element("ul");
      this.appendNode(list, child, torrentId);
      wanted.addEventListener("change", () => {
        const indices = [...list.querySelectorAll("input.file-wanted")].map((box) => Number(box.dataset.index));
        this.setWanted(torrentId, indices, wanted.checked);
      });
      details.append(summary, list);
      item.append(details);
      parent.append(item);
    }
    for (const file of node.files.sort((a, b) => a.name.localeCompare(b.name))) {
      const item = element("li", "file");
      const wanted = element("input", "file-wanted");
      wanted.type = "checkbox";
      wanted.dataset.index = file.index;
      wanted.title = "Download this file";
      wanted.addEventListener("change", () => this.setWanted(torrentId, [file.index], wanted.checked));
      const name = element("span", "file-name", file.name);
      name.title = file.name;
      const bar = element("div", "bar");
      const fill = element("div", "fill");
      bar.append(fill);
      const progress = element("span", "file-progress");
      const priority = element("select", "file-priority");
      priority.title = "Priority";
      for (const [value, label] of PRIORITIES) {
        const option = element("option", "", label);
        option.value = value;
        priority.append(option);
      }
      priority.addEventListener("change", () => this.setPriority(torrentId, file.index, priority.value));
      item.append(wanted, name, bar, progress, priority);
      parent.append(item);
      this.fileRows[file.index] = { wanted, progress, bar: fill, priority };
    }
  }

  updateFolder(box) {
    const files = [...box.closest("details").querySelectorAll("input.file-wanted")];
    const checked = files.filter((file) => file.checked).length;
    box.checked = checked === files.length;
    box.indeterminate = checked > 0 && checked < files.length;
  }

  async setWanted(id, indices, wanted) {
    try {
      await this.rpc("torrent-set", { ids: [id], [wanted ? "files-wanted" : "files-unwanted"]: indices });
    } catch (error) {
      this.report(`Couldn't change the files: ${error.message}`);
    }
    await this.refresh().catch(() => {});
  }

  async setPriority(id, index, value) {
    try {
      await this.rpc("torrent-set", { ids: [id], [PRIORITY_KEYS[value]]: [index] });
    } catch (error) {
      this.report(`Couldn't change the priority: ${error.message}`);
    }
    await this.refresh().catch(() => {});
  }

  peers(t) {
    const rows = t.peers.map((peer) => {
      const row = element("tr");
      row.append(
        element("td", "", peer.address),
        element("td", "client", peer.clientName || "—"),
        element("td", "flags", peer.flagStr),
        element("td", "num", format.speed(peer.rateToClient)),
        element("td", "num", format.speed(peer.rateToPeer)),
        element("td", "num", format.percent(Number.parseFloat(peer.progress) || 0)),
      );
      return row;
    });
    if (rows.length === 0) {
      const row = element("tr");
      const cell = element("td", "none", "No peers connected");
      cell.colSpan = 6;
      row.append(cell);
      rows.push(row);
    }
    this.root.querySelector("#peer-rows").replaceChildren(...rows);
  }

  trackers(t) {
    const known = (n) => (n >= 0 ? String(n) : "—");
    const tiers = new Map();
    for (const tracker of t.trackers) {
      if (!tiers.has(tracker.tier)) tiers.set(tracker.tier, []);
      tiers.get(tracker.tier).push(tracker.announce);
    }
    const container = this.root.querySelector("#trackers");
    const tiersText = JSON.stringify([t.id, t.announceURL, ...tiers]);
    if (tiersText !== this.trackerTiers) {
      this.trackerTiers = tiersText;
      const sections = [...tiers].map(([tier, urls]) => {
        const section = element("section", "tier");
        section.append(element("h3", "", `Tier ${tier + 1}`));
        const list = element("ul", "urls");
        list.append(...urls.map((url) => element("li", url === t.announceURL ? "current" : "", url)));
        section.append(list);
        return section;
      });
      container.replaceChildren(element("dl", "facts"), ...sections);
    }
    const rows = [
      ["Announcing to", t.announceURL],
      ["Last announce", format.date(t.lastAnnounceTime)],
      ["Announce response", t.announceResponse || "—"],
      ["Next announce", format.date(t.nextAnnounceTime)],
      ["Last scrape", format.date(t.lastScrapeTime)],
      ["Scrape response", t.scrapeResponse || "—"],
      ["Next scrape", format.date(t.nextScrapeTime)],
      ["Seeders", known(t.seeders)],
      ["Leechers", known(t.leechers)],
      ["Downloads", known(t.timesCompleted)],
    ];
    showFacts(container.firstElementChild, rows);
  }
}
