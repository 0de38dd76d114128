// The dialog that confirms the destructive actions started from the
// status-bar menu: disconnect, reset, and removing the application.
import { QjElement, reactive, defineElement } from "/assets/js/components/qj-element.js";
import { invoke } from "/assets/js/bridge.js";
import { tOr } from "/assets/js/i18n.js";
import { escapeHtml, attr } from "/assets/js/utils/escape.js";
import { errorText } from "/assets/js/utils/notify.js";
import { trapTab, holdBackgroundInert } from "/assets/js/utils/focus-trap.js";

const TEXTS = {
  disconnect: [
    ["device-disconnect-title", "Disconnect this computer?"],
    ["device-disconnect-body", "The agent profiles and plugins installed here are removed. Your sign-in and settings are kept."],
    ["device-disconnect-confirm", "Disconnect"],
  ],
  purge: [
    ["device-purge-title", "Reset { $app } completely?"],
    ["device-purge-body", "Removes everything { $app } installed on this computer. This cannot be undone."],
    ["device-purge-confirm", "Reset completely"],
  ],
  "remove-application": [
    ["device-remove-title", "Remove the { $app } application?"],
    ["device-remove-body", "First everything { $app } installed on this computer is removed; then you are shown how to delete the application itself."],
    ["device-remove-confirm", "Remove"],
  ],
};

const GUIDES = {
  scoop: ["device-remove-guide-scoop", "Everything { $app } installed is gone. To remove the program, run: scoop uninstall bridge"],
  macos: ["device-remove-guide-macos", "Everything { $app } installed is gone. Quit { $app }, then drag the application to the Trash."],
};
const GUIDE_OTHER = ["device-remove-guide-standalone", "Everything { $app } installed is gone. Quit { $app }, then delete the program file."];

function text([key, fallback], args) {
  return tOr(key, fallback, args);
}

export class QjDeviceAction extends QjElement {
  constructor() {
    super();
    this.action = null;
    this.busy = false;
    this.guidance = null;
    this.error = null;
    this.returnFocus = null;
    this._shown = false;
    this._releaseBackground = null;
    this._onKey = (ev) => this.onKey(ev);
  }

  onConnect() {
    // On the window, ahead of the agent drawer's handler on the document: the
    // dialog may open over the drawer and then owns Escape and Tab.
    window.addEventListener("keydown", this._onKey, true);
    this.useSnapshot((snap) => {
      if (this.busy || this.guidance) return;
      const next = snap?.pending_device_action ?? null;
      if (next !== this.action) {
        if (next && !this.action) this.returnFocus = document.activeElement;
        this.action = next;
        if (!next) this.error = null;
      }
    });
    this.registerAction("device-confirm", () => this.confirm());
    this.registerAction("device-dismiss", () => this.dismiss());
    this.registerAction("device-reveal", async () => {
      try {
        this.error = null;
        await invoke("application.reveal", {});
      } catch (err) {
        this.error = errorText(err);
      }
    });
    this.registerAction("device-quit", async () => {
      try {
        await invoke("quit", {});
      } catch (err) {
        this.error = errorText(err);
      }
    });
  }

  onDisconnect() {
    window.removeEventListener("keydown", this._onKey, true);
    if (this._shown) this.setShown(false);
  }

  onKey(ev) {
    if (!this.action && !this.guidance) return;
    if (ev.key === "Escape") {
      ev.preventDefault();
      ev.stopImmediatePropagation();
      if (!this.busy) this.dismiss();
    } else if (ev.key === "Tab") {
      ev.stopPropagation();
      trapTab(ev, this.querySelector(".qj-device-action__panel"));
    }
  }

  async confirm() {
    if (this.busy || !this.action) return;
    const action = this.action;
    this.busy = true;
    this.error = null;
    try {
      if (action === "disconnect") {
        await invoke("system.disconnect", {});
      } else if (action === "remove-application") {
        const guidance = await invoke("application.removalGuidance", {});
        await invoke("system.purge", {});
        this.guidance = guidance && typeof guidance === "object" ? guidance : { method: "standalone", path: "" };
      } else {
        await invoke("system.purge", {});
      }
      if (!this.guidance) this.action = null;
    } catch (err) {
      this.error = errorText(err);
    } finally {
      this.busy = false;
      // The confirm button lost the focus while disabled; a dialog that stays
      // open (an error, the removal guidance) takes it back inside.
      if (this.action || this.guidance) {
        requestAnimationFrame(() => {
          const panel = this.querySelector(".qj-device-action__panel");
          if (panel && !panel.contains(document.activeElement)) panel.querySelector("button")?.focus();
        });
      }
    }
  }

  dismiss() {
    if (this.busy) return;
    invoke("device.action.dismiss", {}).catch(() => {});
    this.action = null;
    this.guidance = null;
    this.error = null;
  }

  setShown(on) {
    this._shown = on;
    document.body.classList.toggle("is-device-action-open", on);
    if (on) {
      this._releaseBackground = holdBackgroundInert(this);
      requestAnimationFrame(() => this.querySelector(".qj-device-action__panel button")?.focus());
    } else {
      if (this._releaseBackground) this._releaseBackground();
      this._releaseBackground = null;
      const back = this.returnFocus;
      this.returnFocus = null;
      if (back && back.isConnected && typeof back.focus === "function") back.focus();
    }
  }

  render() {
    if (!this.action && !this.guidance) return `<div class="qj-device-action" hidden></div>`;
    const error = this.error ? `<p class="qj-device-action__error" role="alert">${escapeHtml(this.error)}</p>` : "";
    let title;
    let body;
    let buttons;
    if (this.guidance) {
      const guide = GUIDES[this.guidance.method] ?? GUIDE_OTHER;
      title = tOr("device-remove-guide-title", "Finish removing { $app }");
      body =
        `<p>${escapeHtml(text(guide))}</p>` +
        (this.guidance.path ? `<p><code>${escapeHtml(this.guidance.path)}</code></p>` : "");
      buttons =
        `<button type="button" class="qj-btn qj-btn--secondary" data-action="device-reveal">${escapeHtml(
          tOr("device-remove-reveal", "Show the application"),
        )}</button>` +
        `<button type="button" class="qj-btn qj-btn--secondary" data-action="device-quit">${escapeHtml(
          tOr("device-remove-quit", "Quit { $app }"),
        )}</button>` +
        `<button type="button" class="qj-btn qj-btn--primary" data-action="device-dismiss">${escapeHtml(
          tOr("device-action-done", "Done"),
        )}</button>`;
    } else {
      const texts = TEXTS[this.action] ?? TEXTS.purge;
      title = text(texts[0]);
      body = `<p>${escapeHtml(text(texts[1]))}</p>`;
      buttons =
        `<button type="button" class="qj-btn qj-btn--danger" data-action="device-confirm" ${attr("disabled", this.busy)} ` +
        `${attr("aria-busy", this.busy ? "true" : false)}>${escapeHtml(
          this.busy ? tOr("device-action-working", "Working…") : text(texts[2]),
        )}</button>` +
        `<button type="button" class="qj-btn qj-btn--secondary" data-action="device-dismiss" ${attr(
          "disabled",
          this.busy,
        )}>${escapeHtml(tOr("device-action-cancel", "Cancel"))}</button>`;
    }
    return (
      `<div class="qj-device-action" ${attr("data-action-kind", this.guidance ? "guidance" : this.action)}>` +
      `<div class="qj-modal-scrim qj-device-action__scrim"></div>` +
      `<div class="qj-modal-panel qj-device-action__panel" role="dialog" aria-modal="true" aria-labelledby="qj-device-action-title">` +
      `<h2 id="qj-device-action-title">${escapeHtml(title)}</h2>${body}${error}` +
      `<div class="qj-device-action__buttons">${buttons}</div></div></div>`
    );
  }

  afterRender() {
    const open = Boolean(this.action || this.guidance);
    if (open !== this._shown) this.setShown(open);
  }
}
reactive(QjDeviceAction.prototype, ["action", "busy", "guidance", "error"]);

defineElement("qj-device-action", QjDeviceAction);
