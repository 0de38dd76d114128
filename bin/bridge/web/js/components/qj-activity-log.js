// The Activity pane: the native activity log as a virtual list with a level
// filter, a search, live traffic counters and the copy and export tools.
import { QjElement, reactive, defineElement } from "/assets/js/components/qj-element.js";
import { invoke } from "/assets/js/bridge.js";
import { announce } from "/assets/js/utils/announce.js";
import { toEntry, logFilter } from "/assets/js/utils/log-format.js";
import { countersOf } from "/assets/js/utils/log-stats.js";
import { createLogVirtual, CAPACITY } from "/assets/js/components/log-virtual.js";
import {
  renderHeader,
  renderControls,
  renderLogFrame,
  renderEmpty,
  renderExpanded,
  renderHelp,
} from "/assets/js/components/activity-parts.js";
import { copyShown, openLogFolder, exportBundle } from "/assets/js/components/activity-actions.js";

export class QjActivityLog extends QjElement {
  constructor() {
    super();
    this.query = "";
    this.level = "all";
    this.expanded = null;
    this.empty = true;
    this.virtual = null;
    this.stats = null;
    this.backfilled = false;
    this.early = [];
  }

  onConnect() {
    this.useSnapshot((snap) => this.writeCounters(snap?.proxy_stats));
    this.bridgeSubscribe("proxy.stats", (stats) => this.writeCounters(stats));
    this.bridgeSubscribe("log", (record) => this.onRecord(record));
    this.registerAction("input:activity-search", (el) => {
      this.query = el.value;
      this.applyFilter();
    });
    this.registerAction("activity-level", (el) => {
      this.level = el.getAttribute("data-level") || "all";
      this.applyFilter();
    });
    this.registerAction("activity-copy", (el) => copyShown(el, this.virtual ? this.virtual.entries() : []));
    this.registerAction("activity-open-log-folder", (el) => openLogFolder(el));
    this.registerAction("activity-export-bundle", (el) => exportBundle(el));
    this.registerAction("expand-line", (el) => {
      const entry = this.virtual?.entries()[Number(el.getAttribute("data-index"))];
      if (entry) this.expanded = entry.meta?.line ?? entry.text;
    });
    this.registerAction("collapse-line", () => {
      this.expanded = null;
    });
  }

  onDisconnect() {
    if (this.virtual) this.virtual.destroy();
    this.virtual = null;
  }

  writeCounters(stats) {
    if (stats && typeof stats === "object") this.stats = stats;
    const values = countersOf(this.stats);
    for (const node of this.querySelectorAll("[data-counter]")) {
      const text = values[node.getAttribute("data-counter")];
      if (text !== undefined && node.textContent !== text) node.textContent = text;
    }
  }

  onRecord(record) {
    if (!record || typeof record !== "object") return;
    if (!this.backfilled) this.early.push(record);
    if (this.virtual) this.virtual.append(toEntry(record));
    this.empty = false;
    if (record.line) announce(String(record.line));
  }

  backfill() {
    invoke("activity.recent", { limit: CAPACITY }).then(
      (reply) => {
        const records = Array.isArray(reply?.entries) ? reply.entries.filter((r) => r && typeof r === "object") : [];
        // Lines pushed while the backfill was on its way and newer than it.
        const newest = records.reduce((max, r) => (Number.isFinite(r.id) && r.id > max ? r.id : max), -Infinity);
        const later = this.early.filter((r) => !(Number.isFinite(r.id) && r.id <= newest));
        this.backfilled = true;
        this.early = [];
        this.virtual?.setAll([...records, ...later].map(toEntry));
        this.empty = records.length + later.length === 0;
      },
      (err) => {
        console.warn("activity backfill failed", err);
        this.backfilled = true;
        this.early = [];
        this.empty = !this.virtual || this.virtual.size() === 0;
      },
    );
  }

  applyFilter() {
    if (this.virtual) this.virtual.setFilter(logFilter(this.query, this.level));
  }

  render() {
    return (
      renderHeader() +
      renderControls(this.query, this.level) +
      renderLogFrame() +
      renderEmpty(this.empty) +
      renderExpanded(this.expanded) +
      renderHelp()
    );
  }

  afterRender() {
    if (!this.virtual) {
      const root = this.querySelector(".qj-log");
      if (root) {
        this.virtual = createLogVirtual(root, { capacity: CAPACITY });
        this.applyFilter();
        this.backfill();
      }
    }
    this.writeCounters();
  }
}
reactive(QjActivityLog.prototype, ["query", "level", "expanded", "empty"]);

defineElement("qj-activity-log", QjActivityLog);
