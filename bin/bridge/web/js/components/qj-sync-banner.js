// The sync-failure banner the Agents pane shows: the failed run's summary and
// a Retry button.
import { defineElement, QjElement, reactive } from "/assets/js/components/qj-element.js";
import { invoke } from "/assets/js/bridge.js";
import { tOr } from "/assets/js/i18n.js";
import { runAction } from "/assets/js/utils/action.js";
import { escapeHtml } from "/assets/js/utils/escape.js";

export class QjSyncBanner extends QjElement {
  constructor() {
    super();
    this.__failure = "";
    this.registerAction("sync-retry", (el) =>
      runAction(el, { run: () => invoke("sync"), context: tOr("sync-retry", "Retry sync") }),
    );
  }

  onConnect() {
    this.bridgeSubscribe("sync.progress", (push) => {
      if (push && push.failed === true) {
        this.failure = push.summary || tOr("sync-failed-banner-generic", "The last sync did not finish.");
      } else {
        this.failure = "";
      }
    });
  }

  render() {
    if (!this.failure) return "";
    return `<div class="qj-sync-banner" role="alert">
  <div class="qj-sync-banner__text">
    <strong>${escapeHtml(tOr("sync-failed-banner-title", "Sync failed"))}</strong>
    <p>${escapeHtml(this.failure)}</p>
  </div>
  <button type="button" class="qj-btn qj-btn--small" data-action="sync-retry">${escapeHtml(tOr("sync-retry", "Retry sync"))}</button>
</div>`;
  }
}

reactive(QjSyncBanner.prototype, ["failure"]);
defineElement("qj-sync-banner", QjSyncBanner);
