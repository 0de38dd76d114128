// The overall-state pill in the top bar: the overall verdict, the running
// sync's step and its Cancel button.
import { defineElement, QjElement, reactive } from "/assets/js/components/qj-element.js";
import { invoke } from "/assets/js/bridge.js";
import { tOr } from "/assets/js/i18n.js";
import { runAction } from "/assets/js/utils/action.js";
import { announce } from "/assets/js/utils/announce.js";
import { escapeHtml } from "/assets/js/utils/escape.js";
import { activateRailTab, overallTarget } from "/assets/js/utils/rail-tabs.js";

export class QjSyncPill extends QjElement {
  constructor() {
    super();
    this.__detail = "";
    this.registerAction("pill-open", () => {
      const target = overallTarget(this.overall().code);
      if (target) activateRailTab(target, { moveFocus: true });
    });
    this.registerAction("sync-cancel", (el) =>
      runAction(el, { run: () => invoke("cancel", { scope: "sync" }), context: tOr("sync-cancel", "Cancel") }),
    );
  }

  onConnect() {
    this.useSnapshot((snapshot) => (this.snapshot = snapshot));
    this.bridgeSubscribe("sync.progress", (push) => {
      if (!push) return;
      if (push.terminal === true) this.detail = "";
      else if (push.detail) this.detail = String(push.detail);
    });
  }

  overall() {
    const o = (this.snapshot && this.snapshot.overall) || {};
    return { tone: o.tone || "unknown", code: o.code || "needs-sign-in" };
  }

  render() {
    const overall = this.overall();
    const text = tOr(`overall-${overall.code}`, overall.code.replace(/-/g, " "));
    const summary = this.snapshot && this.snapshot.last_sync_summary;
    const tip = summary
      ? tOr("last-sync", "Last sync: { $summary }", { summary })
      : tOr("last-sync-never", "No syncs yet");
    const inFlight = !!(this.snapshot && this.snapshot.sync_in_flight === true);
    const target = overallTarget(overall.code);
    const pill = target
      ? `<button type="button" class="qj-pill" data-action="pill-open" title="${escapeHtml(tip)}"><span class="qj-dot qj-dot--${escapeHtml(overall.tone)}" aria-hidden="true"></span>${escapeHtml(text)}</button>`
      : `<span class="qj-pill" title="${escapeHtml(tip)}"><span class="qj-dot qj-dot--${escapeHtml(overall.tone)}" aria-hidden="true"></span>${escapeHtml(text)}</span>`;
    const detail = inFlight && this.detail ? `<span class="qj-pill__detail">${escapeHtml(this.detail)}</span>` : "";
    const cancel = inFlight
      ? `<button type="button" class="qj-btn qj-btn--small qj-btn--ghost" data-action="sync-cancel" aria-label="${escapeHtml(tOr("sync-cancel-aria", "Cancel sync"))}">${escapeHtml(tOr("sync-cancel", "Cancel"))}</button>`
      : "";
    this.pillText = text;
    return `${pill}${detail}${cancel}`;
  }

  afterRender() {
    this.setAttribute("data-state", this.overall().tone);
    announce(this.pillText);
  }
}

reactive(QjSyncPill.prototype, ["snapshot", "detail"]);
defineElement("qj-sync-pill", QjSyncPill);

