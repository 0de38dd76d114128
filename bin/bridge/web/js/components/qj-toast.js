// The page's one toast: raised by "qj:toast" page events and by pushes on the
// "error" channel; errors stay until dismissed.
import { defineElement, QjElement } from "/assets/js/components/qj-element.js";
import { actionFor } from "/assets/js/components/toast-actions.js";
import { onBridgeEvent } from "/assets/js/events/bridge-events.js";
import { tOr } from "/assets/js/i18n.js";
import { escapeHtml } from "/assets/js/utils/escape.js";

const DEFAULT_DURATION_MS = 6000;
const DEDUPE_MS = 2000;

export class QjToast extends QjElement {
  constructor() {
    super();
    this.message = "";
    this.kind = "info";
    this.visible = false;
    this.timer = null;
    this.lastKey = null;
    this.lastShownAt = 0;
    this.action = null;
    this.gatewayError = false;
    this.registerAction("toast-action", () => {
      const action = this.action;
      this.hide();
      if (action) action.run();
    });
    this.registerAction("toast-dismiss", () => this.hide());
  }

  onConnect() {
    this.bridgeSubscribe("error", (error) => this.showError(error));
    this.__unsubs.push(onBridgeEvent("qj:toast", (detail) => this.showEvent(detail)));
    this.useSnapshot((snapshot) => this.onSnapshot(snapshot));
  }

  // False when the same key was shown less than 2 s ago (a failure arrives
  // twice: on the "error" channel and as the rejected request).
  show(message, kind, duration = DEFAULT_DURATION_MS, key = message) {
    const now = Date.now();
    if (key === this.lastKey && now - this.lastShownAt < DEDUPE_MS) return false;
    this.lastKey = key;
    this.lastShownAt = now;
    this.message = message;
    this.kind = kind;
    this.visible = true;
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    if (duration > 0) this.timer = setTimeout(() => this.hide(), duration);
    this.invalidate();
    return true;
  }

  showError(error) {
    this.action = actionFor(error);
    this.gatewayError = !!error && error.scope === "gateway" && error.code === "unreachable";
    this.show((error && error.message) || "error", "error", 0);
  }

  showEvent(detail) {
    if (!detail || !detail.message) return;
    const duration = detail.durationMs === undefined || detail.durationMs === null ? DEFAULT_DURATION_MS : detail.durationMs;
    const shown = this.show(detail.message, detail.kind || "info", duration, detail.key || detail.message);
    if (shown) {
      this.action = null;
      this.gatewayError = false;
      this.invalidate();
    }
  }

  onSnapshot(snapshot) {
    if (!this.visible || !snapshot) return;
    const signedIn = !!(snapshot.verified_identity && snapshot.verified_identity.user_id);
    if (this.action && this.action.clearsOnSignIn && signedIn) {
      this.hide();
      return;
    }
    if (this.gatewayError && snapshot.gateway_status && snapshot.gateway_status.tone === "ok") this.hide();
  }

  hide() {
    this.visible = false;
    this.gatewayError = false;
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    this.invalidate();
  }

  render() {
    if (!this.visible) return "";
    const action = this.action
      ? `<button type="button" class="qj-btn qj-btn--small qj-toast__action" data-action="toast-action">${escapeHtml(this.action.label)}</button>`
      : "";
    return `<div class="qj-toast__body">
  <p class="qj-toast__message">${escapeHtml(this.message)}</p>
  ${action}
  <button type="button" class="qj-toast__close" data-action="toast-dismiss" aria-label="${escapeHtml(tOr("toast-dismiss", "Dismiss"))}">×</button>
</div>`;
  }

  afterRender() {
    this.setAttribute("role", this.kind === "error" ? "alert" : "status");
    this.setAttribute("data-empty", this.visible ? "false" : "true");
    if (this.visible) this.setAttribute("data-kind", this.kind);
    else this.removeAttribute("data-kind");
  }
}

defineElement("qj-toast", QjToast);
