// Personal subscription keys: the provider keys this user stores at the
// gateway. Keys are never kept on this computer; the field holds the draft.
import { QjElement, reactive, defineElement } from "/assets/js/components/qj-element.js";
import { invoke } from "/assets/js/bridge.js";
import { tOr } from "/assets/js/i18n.js";
import { escapeHtml } from "/assets/js/utils/escape.js";
import { notifyOk } from "/assets/js/utils/notify.js";
import { keyFailure, renderFailure, renderKeyRow } from "/assets/js/components/personal-keys-parts.js";

const IDLE = Object.freeze({ editing: false, draft: "", busy: false, error: null });

export class QjPersonalKeys extends QjElement {
  constructor() {
    super();
    this.rowState = {};
    this._focusIn = (ev) => this.onFocusIn(ev);
  }

  onConnect() {
    this.useSnapshot((snap) => {
      this.gateway = snap?.gateway_url ?? null;
      // Keys live at the gateway: asked for only once signed in, so a first
      // screen never shows an error the user did not cause, and again for
      // another account. Keyed on the verified identity, not `signed_in`: that
      // one is false during every routine gateway probe, and following it
      // would drop the rows (and a key being typed) and list them again every
      // 30 seconds.
      const who = snap?.verified_identity;
      const id = who?.user_id || who?.email;
      const account = id ? JSON.stringify([this.gateway, id]) : null;
      if (account && account !== this.account) {
        this.load();
      } else if (snap && !account) {
        this.rows = [];
        // What the native side answers for a signed-out list.
        this.loadError = { reason: "signed_out", message: "Sign in to manage personal keys" };
      }
      this.account = account;
    });
    this.addEventListener("focusin", this._focusIn);
    this.registerAction("input:pk", (el) => {
      this.setRow(el.getAttribute("data-credential"), { draft: el.value, error: null });
    });
    this.registerAction("pk-save", (el) => this.save(el.getAttribute("data-credential")));
    this.registerAction("pk-remove", (el) => this.remove(el.getAttribute("data-credential")));
    this.registerAction("pk-fix", (el) => this.fix(el.getAttribute("data-reason"), el.getAttribute("data-credential")));
  }

  onDisconnect() {
    this.removeEventListener("focusin", this._focusIn);
  }

  stateOf(credential) {
    return this.rowState[credential] ?? IDLE;
  }

  setRow(credential, patch) {
    if (!credential) return;
    this.rowState = { ...this.rowState, [credential]: { ...this.stateOf(credential), ...patch } };
  }

  async load() {
    try {
      const rows = await invoke("personalKeys.list", {});
      this.rows = Array.isArray(rows) ? rows.filter((r) => r && typeof r.credential === "string") : [];
      this.loadError = null;
    } catch (err) {
      this.loadError = keyFailure(err);
    }
  }

  startEditing(credential) {
    this.setRow(credential, { editing: true, draft: "", error: null });
    const field = this.querySelector(`input[data-pk-field][data-credential="${CSS.escape(credential)}"]`);
    if (field) {
      field.value = "";
      field.focus();
    }
  }

  onFocusIn(ev) {
    const field = ev.target instanceof Element ? ev.target.closest("input[data-pk-field]") : null;
    if (!field) return;
    const credential = field.getAttribute("data-credential");
    if (!this.stateOf(credential).editing) this.startEditing(credential);
  }

  async save(credential) {
    const state = this.stateOf(credential);
    if (state.busy) return;
    const apiKey = String(state.draft ?? "").trim();
    if (!apiKey) {
      this.startEditing(credential);
      return;
    }
    this.setRow(credential, { busy: true });
    try {
      const row = await invoke("personalKeys.set", { credential, apiKey, label: null });
      if (row && typeof row === "object" && typeof row.credential === "string") {
        this.rows = (this.rows ?? []).map((r) => (r.credential === credential ? row : r));
      }
      this.setRow(credential, { editing: false, draft: "", error: null });
      notifyOk(tOr("toast-personal-key-saved", "Personal key saved."));
    } catch (err) {
      this.setRow(credential, { error: keyFailure(err) });
    } finally {
      this.setRow(credential, { busy: false });
    }
  }

  async remove(credential) {
    if (this.stateOf(credential).busy) return;
    this.setRow(credential, { busy: true });
    try {
      await invoke("personalKeys.remove", { credential });
      notifyOk(tOr("toast-personal-key-removed", "Personal key removed."));
      await this.load();
    } catch (err) {
      this.setRow(credential, { error: keyFailure(err) });
    } finally {
      this.setRow(credential, { busy: false });
    }
  }

  async fix(reason, credential) {
    if (reason === "signed_out") {
      try {
        await invoke("session.login", { gateway: this.gateway, keep_signed_in: true });
        await this.load();
      } catch (err) {
        this.loadError = keyFailure(err);
      }
    } else if (reason === "key_rejected" && credential) {
      this.startEditing(credential);
    } else if (reason === "not_offered" || !credential) {
      await this.load();
    } else {
      await this.save(credential);
    }
  }

  render() {
    const rows = this.rows ?? [];
    const heading = `<h3 data-key="heading">${escapeHtml(tOr("personal-keys-heading", "Personal subscription keys"))}</h3>`;
    if (this.loadError) {
      return `<section class="qj-pk">${heading}${renderFailure(this.loadError, "", false)}</section>`;
    }
    if (!rows.length) return "";
    return (
      `<section class="qj-pk">${heading}<p class="qj-muted" data-key="hint">${escapeHtml(
        tOr("personal-keys-hint", "Some providers need your own key. The gateway checks a key before it stores it."),
      )}</p>` +
      `<ul class="qj-pk__rows" data-key="rows">${rows.map((row) => renderKeyRow(row, this.stateOf(row.credential))).join("")}</ul></section>`
    );
  }
}
reactive(QjPersonalKeys.prototype, ["rows", "loadError", "rowState", "gateway"]);

defineElement("qj-personal-keys", QjPersonalKeys);
