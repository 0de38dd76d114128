// "Remove everything", folded under the sign-in form: asks once, then purges.
// The purge's outcome messages are native; the next snapshot returns the page
// to the connect step.
import { defineElement, QjElement, reactive } from "/assets/js/components/qj-element.js";
import { invoke } from "/assets/js/bridge.js";
import { tOr } from "/assets/js/i18n.js";
import { attr, escapeHtml } from "/assets/js/utils/escape.js";
import { notifyErr } from "/assets/js/utils/notify.js";

export class QjSetupPurge extends QjElement {
  constructor() {
    super();
    this.__confirming = false;
    this.__busy = false;
    this.registerAction("purge-ask", () => (this.confirming = true));
    this.registerAction("purge-cancel", () => (this.confirming = false));
    this.registerAction("purge-confirm", () => this.purge());
  }

  async purge() {
    if (this.busy) return;
    this.busy = true;
    try {
      await invoke("system.purge");
      this.confirming = false;
    } catch (err) {
      notifyErr(err, tOr("toast-purge-failed", "Remove everything failed"));
    } finally {
      this.busy = false;
    }
  }

  render() {
    const body = this.confirming
      ? `<p class="qj-setup-purge__confirm">${escapeHtml(tOr("setup-purge-confirm", "Remove everything { $app } installed on this computer? This cannot be undone."))}</p>
<div class="qj-setup__actions">
  <button type="button" class="qj-btn qj-btn--danger" data-action="purge-confirm" ${attr("disabled", this.busy)}>${escapeHtml(
    this.busy ? tOr("setup-purge-working", "Removing…") : tOr("setup-purge-confirm-button", "Remove everything"),
  )}</button>
  <button type="button" class="qj-btn qj-btn--secondary" data-action="purge-cancel" ${attr("disabled", this.busy)}>${escapeHtml(tOr("setup-purge-cancel", "Cancel"))}</button>
</div>`
      : `<p class="qj-setup-purge__explainer">${escapeHtml(tOr("setup-purge-explainer", "Removes everything { $app } installed on this computer."))}</p>
<button type="button" class="qj-btn qj-btn--secondary" data-action="purge-ask">${escapeHtml(tOr("setup-purge-button", "Remove everything…"))}</button>`;
    return `<details class="qj-setup-purge">
  <summary>${escapeHtml(tOr("setup-purge-summary", "Start over"))}</summary>
  ${body}
</details>`;
  }
}

reactive(QjSetupPurge.prototype, ["confirming", "busy"]);
defineElement("qj-setup-purge", QjSetupPurge);
