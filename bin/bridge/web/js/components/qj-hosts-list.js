// The Agents pane: one row per listed agent, the status pills, the banners and
// the "Add agent" entry into the drawer.
import { QjElement, reactive, defineElement } from "/assets/js/components/qj-element.js";
import { invoke } from "/assets/js/bridge.js";
import { t, tOr } from "/assets/js/i18n.js";
import { escapeHtml, attr } from "/assets/js/utils/escape.js";
import { runAction, } from "/assets/js/utils/action.js";
import { notifyOk, notifyErr } from "/assets/js/utils/notify.js";
import { isListed } from "/assets/js/utils/verdict.js";
import { sameHost, stableText } from "/assets/js/utils/host-diff.js";
import { runHostAction } from "/assets/js/utils/host-actions.js";
import { hostActionSuccessLine, hostName, hostActionContext } from "/assets/js/utils/host-action-messages.js";
import { renderProblemBanner } from "/assets/js/components/agents-banners.js";
import "/assets/js/components/qj-agents-status.js";
import "/assets/js/components/qj-sync-banner.js";

function drawer() {
  return document.querySelector("qj-agent-drawer");
}

export class QjHostsList extends QjElement {
  constructor() {
    super();
    this.hosts = new Map();
    this.order = [];
    this.bannerBusy = false;
    this._drawerHosts = "";
    this._drawerSnapshot = "";
    this._rowSnapshot = "";
  }

  onConnect() {
    this.useSnapshot((snap) => {
      const rows = Array.isArray(snap?.host_apps) ? snap.host_apps : [];
      const hosts = new Map();
      for (const row of rows) if (row && row.id) hosts.set(row.id, row);
      this.hosts = hosts;
      this.order = [...hosts.keys()];
      this.gated = snap?.hosts_gated === true;
      this.snapshot = snap;
    });
    this.bridgeSubscribe("host.changed", (row) => {
      if (!row || !row.id) return;
      const held = this.hosts.get(row.id);
      if (held && sameHost(held, row)) return;
      const hosts = new Map(this.hosts);
      hosts.set(row.id, row);
      this.hosts = hosts;
      if (!this.order.includes(row.id)) this.order = [...this.order, row.id];
      this.invalidate();
    });

    this.registerAction("add-agent", (el) => drawer()?.open("add", null, el));
    this.registerAction("select-agent", (el) => {
      const hostId = el.getAttribute("data-host-id") ?? el.closest("[data-host-id]")?.getAttribute("data-host-id");
      if (hostId) drawer()?.open("detail", hostId, el);
    });
    this.registerAction("reverify-all", (el) =>
      runAction(el, {
        context: tOr("agents-action-reverify-all", "Re-verify"),
        run: () => {
          const probes = [invoke("host.proxy.probe", {})];
          for (const host of this.allHosts()) {
            if (host.can_verify !== false) probes.push(invoke("host.probe", { hostId: host.id }));
          }
          return Promise.allSettled(probes);
        },
      }),
    );
    this.registerAction("banner-fix", async (el) => {
      if (this.bannerBusy) return;
      const host = this.hosts.get(el.getAttribute("data-host-id"));
      const kind = el.getAttribute("data-kind");
      if (!host || !kind) return;
      this.bannerBusy = true;
      try {
        const result = await runHostAction(kind, host);
        const line = hostActionSuccessLine(kind, hostName(host), result);
        if (line) notifyOk(line);
      } catch (err) {
        notifyErr(err, hostActionContext(kind));
      } finally {
        this.bannerBusy = false;
      }
    });
  }

  allHosts() {
    return this.order.map((id) => this.hosts.get(id)).filter(Boolean);
  }

  listedHosts() {
    return this.allHosts().filter((host) => isListed(host));
  }

  addButton() {
    return (
      `<button type="button" class="qj-btn qj-btn--primary" data-action="add-agent">` +
      `<span aria-hidden="true">+</span> ${escapeHtml(tOr("agents-action-add", "Add agent"))}</button>`
    );
  }

  render() {
    const listed = this.listedHosts();
    const body = listed.length
      ? `<ul class="qj-hosts-list__rows" data-key="rows">${listed
          .map(
            (host) =>
              `<li class="qj-hosts-list__item" ${attr("data-key", host.id)}>` +
              `<qj-agent-row ${attr("data-host-id", host.id)}></qj-agent-row></li>`,
          )
          .join("")}</ul>`
      : `<div class="qj-hosts-list__empty" data-key="empty">` +
        `<h3>${escapeHtml(tOr("agents-empty-title", "No agents yet"))}</h3>` +
        `<p>${escapeHtml(tOr("agents-empty-body", "Add an agent to connect it to your gateway."))}</p>` +
        `${this.addButton()}</div>`;
    return (
      `<header class="qj-agents__head" data-key="head">` +
      `<div class="qj-agents__title"><h1 class="qj-pane__title">${escapeHtml(tOr("agents-heading", "Agents"))}</h1>` +
      `<qj-overall-badge scope="set-up"></qj-overall-badge></div>` +
      `<div class="qj-agents__actions">${this.addButton()}` +
      `<button type="button" class="qj-btn qj-btn--secondary" data-action="reverify-all">` +
      `${escapeHtml(tOr("agents-action-reverify-all", "Re-verify"))}</button></div>` +
      `<p class="qj-agents__lede">${escapeHtml(
        tOr("agents-lede", "The coding agents on this computer that stay connected to your gateway."),
      )}</p></header>` +
      `<qj-agents-status data-key="status"></qj-agents-status>` +
      `<qj-sync-banner data-key="sync-banner"></qj-sync-banner>` +
      renderProblemBanner(listed, this.bannerBusy) +
      body
    );
  }

  afterRender() {
    const snapText = this.snapshot ? stableText(this.snapshot) : "";
    const snapChanged = snapText !== this._rowSnapshot;
    this._rowSnapshot = snapText;
    for (const row of this.querySelectorAll("qj-agent-row")) {
      const entry = this.hosts.get(row.getAttribute("data-host-id"));
      if (!entry) continue;
      if (!sameHost(row.host, entry)) row.host = entry;
      if (snapChanged || !row.snapshot) row.snapshot = this.snapshot;
    }
    const d = drawer();
    if (!d) return;
    const all = this.allHosts();
    const hostsText = stableText(all);
    if (hostsText !== this._drawerHosts) {
      this._drawerHosts = hostsText;
      d.hosts = all;
    }
    if (snapChanged || this._drawerSnapshot !== snapText) {
      this._drawerSnapshot = snapText;
      d.snapshot = this.snapshot;
    }
    if (d.gated !== this.gated) d.gated = this.gated;
  }
}
reactive(QjHostsList.prototype, ["snapshot", "gated", "bannerBusy"]);

defineElement("qj-hosts-list", QjHostsList);
