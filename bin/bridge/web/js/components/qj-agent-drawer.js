// The slide-over agent drawer at body level: detail mode for one agent, add
// mode for the "Add agent" picker.
import { QjElement, reactive, defineElement } from "/assets/js/components/qj-element.js";
import { t, tOr } from "/assets/js/i18n.js";
import { escapeHtml, attr } from "/assets/js/utils/escape.js";
import { trapTab, setBackgroundInert } from "/assets/js/utils/focus-trap.js";
import { statusOf } from "/assets/js/utils/verdict.js";
import { hostLogo, stateBadge } from "/assets/js/components/agent-drawer-parts.js";
import { renderAddBody } from "/assets/js/components/agent-drawer-add.js";
import { renderDetailBody, detailTitle } from "/assets/js/components/agent-drawer-detail.js";
import { bindDrawerActions } from "/assets/js/components/agent-drawer-actions.js";

export class QjAgentDrawer extends QjElement {
  constructor() {
    super();
    this.opener = null;
    this.focusPending = false;
    this._onKey = (ev) => this.onKey(ev);
  }

  onConnect() {
    bindDrawerActions(this);
    document.addEventListener("keydown", this._onKey, true);
  }

  onDisconnect() {
    document.removeEventListener("keydown", this._onKey, true);
    if (this.mode) {
      document.body.classList.remove("is-drawer-open");
      setBackgroundInert(false);
    }
  }

  hostById(id) {
    return (this.hosts ?? []).find((h) => h && h.id === id) ?? null;
  }

  currentHost() {
    return this.mode === "detail" ? this.hostById(this.hostId) : null;
  }

  open(mode, hostId, opener) {
    this.opener = opener ?? document.activeElement;
    this.draft = null;
    this.confirmRemove = false;
    this.mode = mode;
    this.hostId = hostId ?? null;
    this.focusPending = true;
    document.body.classList.add("is-drawer-open");
    setBackgroundInert(true, this);
    this.invalidate();
  }

  close() {
    if (!this.mode) return;
    this.mode = null;
    this.hostId = null;
    this.draft = null;
    this.confirmRemove = false;
    document.body.classList.remove("is-drawer-open");
    setBackgroundInert(false);
    const opener = this.opener;
    this.opener = null;
    if (opener && opener.isConnected && typeof opener.focus === "function") opener.focus();
  }

  onKey(ev) {
    if (!this.mode) return;
    if (ev.key === "Escape") {
      ev.preventDefault();
      ev.stopImmediatePropagation();
      this.close();
      return;
    }
    if (ev.key === "Tab") {
      const panel = this.querySelector(".qj-agent-drawer__panel");
      if (panel && trapTab(ev, panel)) ev.preventDefault();
    }
  }

  render() {
    if (!this.mode) return `<div class="qj-agent-drawer" hidden></div>`;
    const state = {
      hosts: this.hosts ?? [],
      gated: this.gated === true,
      snapshot: this.snapshot,
      busyHost: this.busyHost,
      busyKind: this.busyKind,
      draft: this.draft,
      confirmRemove: this.confirmRemove === true,
      savingFilter: this.savingFilter === true,
    };
    let head;
    let body;
    if (this.mode === "add") {
      const title = tOr("agents-add-heading", "Add an agent");
      head = `<h2 id="qj-agent-drawer-title">${escapeHtml(title)}</h2>`;
      body = renderAddBody(state);
    } else {
      const host = this.hostById(this.hostId);
      head = host
        ? hostLogo(host, "qj-agent-drawer__logo") +
          `<h2 id="qj-agent-drawer-title">${escapeHtml(detailTitle(host))}</h2>` +
          stateBadge(statusOf(host).tone, statusOf(host).label)
        : `<h2 id="qj-agent-drawer-title">${escapeHtml(detailTitle(null))}</h2>`;
      body = renderDetailBody(host, state);
    }
    const closeLabel = tOr("drawer-close", "Close");
    return (
      `<div class="qj-agent-drawer" ${attr("data-mode", this.mode)}>` +
      `<div class="qj-drawer-scrim qj-agent-drawer__scrim" data-action="drawer-close"></div>` +
      `<div class="qj-drawer-panel qj-agent-drawer__panel" role="dialog" aria-modal="true" aria-labelledby="qj-agent-drawer-title">` +
      `<div class="qj-agent-drawer__head">${head}` +
      `<button type="button" class="qj-agent-drawer__close" data-action="drawer-close" ${attr(
        "aria-label",
        closeLabel,
      )} ${attr("title", closeLabel)}>✕</button></div>` +
      `<div class="qj-agent-drawer__body">${body}</div></div></div>`
    );
  }

  afterRender() {
    if (this.mode && this.focusPending) {
      this.focusPending = false;
      this.querySelector(".qj-agent-drawer__close")?.focus();
    }
  }
}
reactive(QjAgentDrawer.prototype, [
  "mode",
  "hostId",
  "hosts",
  "snapshot",
  "gated",
  "busyHost",
  "busyKind",
  "draft",
  "confirmRemove",
  "savingFilter",
]);

defineElement("qj-agent-drawer", QjAgentDrawer);
