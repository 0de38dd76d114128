// The setup overlay's agent list: the first-use run's progress while one is
// active, otherwise the agents the organisation enabled with their install
// buttons.
import { defineElement, QjElement, reactive } from "/assets/js/components/qj-element.js";
import { tOr } from "/assets/js/i18n.js";
import { announce } from "/assets/js/utils/announce.js";
import { attr, escapeHtml } from "/assets/js/utils/escape.js";
import { notifyErr, notifyOk } from "/assets/js/utils/notify.js";
import { isMacPlatform } from "/assets/js/utils/rail-tabs.js";
import { isInstalled, isSetUp } from "/assets/js/utils/verdict.js";

const STEP_GLYPH = { pending: "·", probing: "…", generating: "…", installing: "…", done: "✓", failed: "✗", skipped: "–" };
const SYNC_DETAIL = { pending: "Waiting", installing: "Syncing…", done: "Synced ✓", failed: "Sync failed ✗" };
const DESKTOP_NOTE =
  "On macOS, approve the downloaded profile in System Settings → General → Device Management, then quit and relaunch Claude Desktop.";

// Loaded when used: the host actions belong to the Agents pane's modules.
function hostActions() {
  return import("/assets/js/utils/host-actions.js");
}

export function cardState(host) {
  if (isInstalled(host)) return "installed";
  if (host.can_verify !== false && !host.health) return "checking";
  if (isSetUp(host)) return "repair";
  return "absent";
}

export class QjSetupAgents extends QjElement {
  constructor() {
    super();
    this.registerAction("install-host", (el) => this.install(el));
  }

  onConnect() {
    this.useSnapshot((snapshot) => {
      this.local = snapshot;
      if (snapshot && snapshot.first_run) this.payload = snapshot.first_run;
    });
    this.bridgeSubscribe("setup.progress", (payload) => (this.payload = payload));
    this.bridgeSubscribe("host.changed", (row) => {
      if (!row || !row.id || !this.local) return;
      const hosts = (this.local.host_apps || []).slice();
      const i = hosts.findIndex((h) => h.id === row.id);
      if (i >= 0) hosts[i] = row;
      else hosts.push(row);
      this.local = { ...this.local, host_apps: hosts };
    });
  }

  hostName(id) {
    const host = ((this.local && this.local.host_apps) || []).find((h) => h.id === id);
    return (host && host.display_name) || id;
  }

  async install(button) {
    const id = button.dataset.hostId;
    const name = this.hostName(id);
    button.disabled = true;
    try {
      const { repairHost, hostInstallMessage } = await hostActions();
      const path = await repairHost(id);
      notifyOk(hostInstallMessage(id, tOr("toast-agent-added", "{ $name } added ({ $path }).", { name, path })));
    } catch (err) {
      const stage = (err && err.stage) || "install";
      if (button.isConnected) button.dataset.failedStage = stage;
      notifyErr(err, tOr(`setup-install-stage-${stage}`, stage));
    } finally {
      if (button.isConnected) button.disabled = false;
    }
  }

  renderRun(payload) {
    const hosts = payload.hosts || [];
    const rows = hosts
      .map((h) => {
        const status = h.status || "pending";
        const detail =
          status === "failed" ? h.error || "failed" : status === "skipped" ? "not detected on this device" : status;
        const retry =
          status === "failed"
            ? `<button type="button" class="qj-btn qj-btn--small" data-action="install-host" data-host-id="${escapeHtml(h.host_id)}">Retry</button>`
            : "";
        return `<li class="qj-setup-agents__run-row" data-key="${escapeHtml(h.host_id)}" data-status="${escapeHtml(status)}">
  <span class="qj-setup-agents__glyph" aria-hidden="true">${escapeHtml(STEP_GLYPH[status] || "·")}</span>
  <span class="qj-setup-agents__name">${escapeHtml(h.display_name || h.host_id)}</span>
  <span class="qj-setup-agents__detail">${escapeHtml(detail)}</span>${retry}
</li>`;
      })
      .join("");
    const sync = payload.sync || "pending";
    const syncRow = `<li class="qj-setup-agents__run-row" data-key="__sync" data-status="${escapeHtml(sync)}">
  <span class="qj-setup-agents__glyph" aria-hidden="true">${escapeHtml(STEP_GLYPH[sync] || "·")}</span>
  <span class="qj-setup-agents__name">Plugins &amp; skills</span>
  <span class="qj-setup-agents__detail">${escapeHtml(SYNC_DETAIL[sync] || sync)}</span>
</li>`;
    this.progressText = tOr("setup-agents-progress", "{ $done } of { $total } agents set up", {
      done: hosts.filter((h) => h.status === "done").length,
      total: hosts.length,
    });
    return `<ul class="qj-setup-agents__run">${rows}${syncRow}</ul>`;
  }

  renderCard(host) {
    const state = cardState(host);
    const name = host.display_name || host.id;
    let control;
    if (state === "installed") {
      control = `<button type="button" class="qj-btn qj-btn--small" disabled>${escapeHtml(tOr("setup-agents-installed", "Installed"))}</button>`;
    } else if (state === "checking") {
      control = `<span class="qj-setup-agents__checking">${escapeHtml(tOr("agent-state-checking", "Checking…"))}</span>`;
    } else {
      const label = state === "repair" ? tOr("agent-action-repair", "Repair") : tOr("setup-agents-install", "Install");
      control = `<button type="button" class="qj-btn qj-btn--small qj-btn--primary" data-action="install-host" data-host-id="${escapeHtml(host.id)}">${escapeHtml(label)}</button>`;
    }
    // Only macOS asks the user to approve a configuration profile.
    const note =
      host.id === "claude-desktop" && state !== "installed" && isMacPlatform()
        ? `<p class="qj-setup-agents__note">${escapeHtml(DESKTOP_NOTE)}</p>`
        : "";
    return `<li class="qj-setup-agents__card" data-key="${escapeHtml(host.id)}" data-state="${state}">
  <div class="qj-setup-agents__text">
    <p class="qj-setup-agents__title">${escapeHtml(name)} · ${escapeHtml(tOr(`agent-kind-${host.kind}`, host.kind || ""))}</p>
    <p class="qj-setup-agents__desc">${escapeHtml(host.description || "")}</p>
  </div>
  <div class="qj-setup-agents__control">${note}${control}</div>
</li>`;
  }

  render() {
    this.progressText = "";
    const payload = this.payload;
    if (payload && payload.active === true) return this.renderRun(payload);
    const hosts = ((this.local && this.local.host_apps) || []).filter((h) => h && h.enabled === true);
    if (hosts.length === 0) {
      return `<p class="qj-setup-agents__empty">${escapeHtml(tOr("setup-agents-empty", "Your gateway enables no agents for this computer yet."))}</p>`;
    }
    return `<ul class="qj-setup-agents__list" ${attr("aria-label", tOr("nav-agents", "Agents"))}>${hosts.map((h) => this.renderCard(h)).join("")}</ul>`;
  }

  afterRender() {
    if (this.progressText) announce(this.progressText);
  }
}

reactive(QjSetupAgents.prototype, ["local", "payload"]);
defineElement("qj-setup-agents", QjSetupAgents);
