// The sign-in form of the setup overlay: the gateway address, browser sign-in
// and, folded, the personal-access-token connection.
import { defineElement, QjElement, reactive } from "/assets/js/components/qj-element.js";
import { invoke } from "/assets/js/bridge.js";
import { tOr } from "/assets/js/i18n.js";
import { attr, escapeHtml } from "/assets/js/utils/escape.js";
import { gatewayStatusLine, gatewayStatusOf, probeError } from "/assets/js/utils/gateway.js";
import { gatewayAddressError, gatewayHost, tokenLoginUrl } from "/assets/js/utils/gateway-signin.js";
import { notifyErr } from "/assets/js/utils/notify.js";
import { toneDot } from "/assets/js/utils/verdict.js";

export const TOKEN_MASK = "•".repeat(24);
export const CONNECT_TIMEOUT_MS = 15000;

export class QjSetupGateway extends QjElement {
  constructor() {
    super();
    this.__gatewayText = "";
    this.__tokenText = "";
    this.__tokenSaved = false;
    this.__error = "";
    this.__pending = false;
    this.__signingIn = false;
    this.__keepSignedIn = true;
    this.pendingSince = 0;
    this.pendingTimer = null;
    this.lastSaved = null;
    this.registerAction("input:gateway", (el) => (this.gatewayText = el.value));
    this.registerAction("input:token", (el) => (this.tokenText = el.value));
    this.registerAction("change:keep", (el) => (this.keepSignedIn = el.checked));
    this.registerAction("sign-in", () => this.signIn());
    this.registerAction("sign-in-cancel", () => this.cancelSignIn());
    this.registerAction("connect", () => this.connect());
    this.registerAction("token-edit", () => {
      this.clearMask();
      const field = this.field("token");
      if (field) {
        field.value = "";
        field.focus();
      }
    });
  }

  onConnect() {
    invoke("gateway.probe").catch((err) => console.warn("gateway.probe failed", err));
    this.useSnapshot((snapshot) => this.onSnapshot(snapshot));
    if (!this.fieldsBound) {
      this.fieldsBound = true;
      this.addEventListener("focusout", (event) => {
        if (event.target && event.target.name === "gateway") this.commitAddress();
      });
      this.addEventListener("focusin", (event) => {
        if (event.target && event.target.name === "token" && this.tokenSaved) {
          event.target.value = "";
          this.clearMask();
        }
      });
    }
  }

  onDisconnect() {
    this.stopPendingTimer();
  }

  field(name) {
    return this.querySelector(`input[name="${name}"]`);
  }

  onSnapshot(snapshot) {
    this.snapshot = snapshot;
    if (!snapshot) return;
    const gatewayField = this.field("gateway");
    const url = snapshot.gateway_url || "";
    if (document.activeElement !== gatewayField && url !== this.gatewayText) {
      this.gatewayText = url;
      this.lastSaved = url;
    }
    if (snapshot.pat_present === true && !this.tokenText && !this.tokenSaved) this.tokenSaved = true;
    if (snapshot.pat_present === false && this.tokenSaved) {
      this.tokenSaved = false;
      this.tokenText = "";
    }
    if (this.pending) {
      const signedIn = snapshot.signed_in === true;
      const unreachable = gatewayStatusOf(snapshot).tone === "err";
      if (signedIn || unreachable || Date.now() - this.pendingSince > CONNECT_TIMEOUT_MS) this.resolvePending();
    }
    const fromProbe = probeError(snapshot);
    if (fromProbe) this.error = fromProbe;
    else if (!this.pending) this.error = "";
  }

  clearMask() {
    this.tokenSaved = false;
    this.tokenText = "";
  }

  resolvePending() {
    this.pending = false;
    this.stopPendingTimer();
  }

  stopPendingTimer() {
    if (this.pendingTimer !== null) clearTimeout(this.pendingTimer);
    this.pendingTimer = null;
  }

  async commitAddress() {
    const url = this.gatewayText.trim();
    if (!url || url === this.lastSaved) return;
    // An address that sign-in would refuse is not saved either.
    const problem = gatewayAddressError(url);
    if (problem) {
      this.error = problem;
      return;
    }
    this.lastSaved = url;
    try {
      await invoke("gateway.set", { url });
    } catch (err) {
      this.lastSaved = null;
      const context = tOr("setup-gateway-save-failed", "Could not save the gateway URL");
      this.error = `${context}: ${(err && err.message) || err}`;
      notifyErr(err, context);
    }
  }

  validated() {
    const problem = gatewayAddressError(this.gatewayText);
    if (problem) {
      this.error = problem;
      return "";
    }
    return this.gatewayText.trim();
  }

  async signIn() {
    const url = this.validated();
    if (!url) return;
    const box = this.field("keep");
    const keep = box ? box.checked : this.keepSignedIn;
    this.lastSaved = url;
    this.signingIn = true;
    this.error = "";
    try {
      await invoke("session.login", { gateway: url, keep_signed_in: keep });
    } catch (err) {
      // The native side's answer is already "Sign-in failed: …"; say it once.
      const message = String((err && err.message) || err);
      this.error = message.startsWith("Sign-in failed: ") ? message : `Sign-in failed: ${message}`;
    } finally {
      this.signingIn = false;
    }
  }

  async cancelSignIn() {
    try {
      await invoke("cancel", { scope: "login" });
    } catch (err) {
      console.warn("cancel login failed", err);
    }
    this.signingIn = false;
    this.error = "";
  }

  async connect() {
    const url = this.validated();
    if (!url) return;
    this.lastSaved = url;
    this.pending = true;
    this.pendingSince = Date.now();
    this.error = "";
    this.stopPendingTimer();
    this.pendingTimer = setTimeout(() => {
      this.pendingTimer = null;
      if (!this.pending) return;
      this.pending = false;
      if (!this.error) this.error = "Connection attempt timed out.";
    }, CONNECT_TIMEOUT_MS);
    const masked = this.tokenSaved;
    try {
      if (masked) {
        // The probe reads the saved address, so the save goes first.
        await invoke("gateway.set", { url });
        await invoke("gateway.probe");
        return;
      }
      const token = this.tokenText.trim();
      if (!token) {
        this.resolvePending();
        this.error = "Paste your personal access token.";
        return;
      }
      await invoke("login", { token, gateway: url });
    } catch (err) {
      this.error = `${masked ? "Probe" : "Login"} failed: ${(err && err.message) || err}`;
      this.resolvePending();
    }
  }

  render() {
    const s = this.snapshot || {};
    const status = gatewayStatusLine(s);
    const host = gatewayHost(this.gatewayText);
    const target = host
      ? s.gateway_configured === false
        ? tOr("setup-gateway-target-default", "Connecting to { $host }", { host })
        : tOr("setup-gateway-target", "Connecting to { $host }", { host })
      : "";
    const gatewayOk = gatewayStatusOf(s).tone === "ok";
    const signInDisabled = this.signingIn || this.pending || !gatewayOk;
    const signInLabel = this.signingIn
      ? `<span class="qj-spinner" aria-hidden="true"></span> ${escapeHtml(tOr("setup-signing-in", "Waiting for your browser…"))}`
      : escapeHtml(s.sign_in_label || tOr("setup-sign-in-default", "Sign in"));
    const loginUrl = tokenLoginUrl(this.gatewayText);
    const loginLink = loginUrl
      ? `<a class="qj-setup-gateway__login" href="${escapeHtml(loginUrl)}" target="_blank" rel="noopener">${escapeHtml(tOr("setup-pat-open-login", "Get a token from the gateway"))}</a>`
      : `<a class="qj-setup-gateway__login" aria-disabled="true">${escapeHtml(tOr("setup-pat-open-login", "Get a token from the gateway"))}</a>`;
    const connectLabel = this.pending
      ? `<span class="qj-spinner" aria-hidden="true"></span> ${escapeHtml(tOr("setup-connecting", "Connecting…"))}`
      : escapeHtml(tOr("setup-connect", "Connect"));
    // Both conditional lines stay in the markup (hidden when empty): the
    // reconciler matches by position, and a line that comes and goes with every
    // gateway probe would otherwise rebuild the token field and the disclosures
    // after it, closing them and taking the focus from a field being typed in.
    return `<div class="qj-setup-gateway" role="group">
  <label class="qj-field">
    <span class="qj-field__label">${escapeHtml(tOr("setup-gateway-label", "Gateway URL"))}</span>
    <input name="gateway" type="url" autocomplete="url" spellcheck="false" data-input="gateway"
      placeholder="${escapeHtml(tOr("setup-gateway-placeholder", "https://gateway.example.com"))}">
  </label>
  <p class="qj-setup-gateway__status${status.muted ? " is-muted" : ""}" role="status" aria-live="polite">
    <span class="qj-dot ${toneDot(status.tone)}" aria-hidden="true"></span> ${escapeHtml(status.text)}
  </p>
  <p class="qj-setup-gateway__target" ${attr("hidden", !target)}>${escapeHtml(target)}</p>
  <div class="qj-setup-gateway__signin">
    <button type="button" class="qj-btn qj-btn--primary" data-action="sign-in" ${attr("disabled", signInDisabled)}>${signInLabel}</button>
    ${this.signingIn ? `<button type="button" class="qj-btn qj-btn--secondary" data-action="sign-in-cancel">${escapeHtml(tOr("setup-sign-in-cancel", "Cancel"))}</button>` : ""}
  </div>
  <p class="qj-setup-gateway__required" ${attr("hidden", gatewayOk)}>${escapeHtml(tOr("setup-gateway-required", "Sign-in becomes available once the gateway answers."))}</p>
  <label class="qj-check">
    <input type="checkbox" name="keep" data-change="keep" ${attr("checked", this.keepSignedIn)} ${attr("disabled", this.signingIn)}>
    <span>${escapeHtml(tOr("setup-keep-signed-in", "Keep me signed in on this device"))}</span>
  </label>
  <p class="qj-setup-gateway__hint">${escapeHtml(s.sign_in_hint || tOr("setup-sign-in-hint", "Opens your browser to sign in on the gateway."))}</p>
  <details class="qj-setup-gateway__pat">
    <summary>${escapeHtml(tOr("setup-pat-summary", "Use a personal access token instead"))}</summary>
    <label class="qj-field">
      <span class="qj-field__label">${escapeHtml(tOr("setup-pat-label", "Personal access token"))}</span>
      <input name="token" type="password" autocomplete="off" spellcheck="false" data-input="token"
        placeholder="${escapeHtml(tOr("setup-pat-placeholder", "Paste your personal access token"))}">
    </label>
    <p class="qj-setup-gateway__hint">${escapeHtml(tOr("setup-pat-hint", "Create a token on the gateway's sign-in page, then paste it here."))}</p>
    <p>${loginLink}</p>
    <div class="qj-setup__actions">
      ${this.tokenSaved ? `<button type="button" class="qj-btn qj-btn--secondary" data-action="token-edit">${escapeHtml(tOr("setup-pat-edit", "Change token"))}</button>` : ""}
      <button type="button" class="qj-btn" data-action="connect" ${attr("disabled", this.pending)}>${connectLabel}</button>
    </div>
  </details>
  <qj-setup-purge></qj-setup-purge>
  ${this.error ? `<p class="qj-setup-gateway__error" role="alert">${escapeHtml(this.error)}</p>` : ""}
</div>`;
  }

  // Typing is never overwritten: fields follow the state only when not focused.
  afterRender() {
    const gateway = this.field("gateway");
    if (gateway && document.activeElement !== gateway && gateway.value !== this.gatewayText) gateway.value = this.gatewayText;
    const token = this.field("token");
    const shown = this.tokenSaved ? TOKEN_MASK : this.tokenText;
    if (token && document.activeElement !== token && token.value !== shown) token.value = shown;
  }
}

reactive(QjSetupGateway.prototype, [
  "snapshot",
  "gatewayText",
  "tokenText",
  "tokenSaved",
  "error",
  "pending",
  "signingIn",
  "keepSignedIn",
]);
defineElement("qj-setup-gateway", QjSetupGateway);
