// The Account pane: who this computer is signed in as according to the
// gateway, connected accounts, usage, models, conversations and plan.
import { QjElement, reactive, defineElement } from "/assets/js/components/qj-element.js";
import { invoke } from "/assets/js/bridge.js";
import { tOr } from "/assets/js/i18n.js";
import { escapeHtml, attr } from "/assets/js/utils/escape.js";
import { notifyErr } from "/assets/js/utils/notify.js";
import { renderIdentityCard, renderPlanCard } from "/assets/js/components/profile-identity.js";
import { renderUsageCard, renderModelsCard } from "/assets/js/components/profile-usage.js";
import { renderConversationsCard } from "/assets/js/components/profile-conversations.js";
import { renderConnections, watchConnections } from "/assets/js/components/profile-connections.js";

function hasIdentity(snap) {
  const id = snap?.verified_identity;
  return Boolean(id && (id.user_id || id.email));
}

function skeleton() {
  const cards = ["identity", "usage", "models", "conversations"]
    .map(
      (key) =>
        `<section class="qj-profile-card qj-profile-card--skeleton" ${attr("data-card", key)} aria-hidden="true">` +
        `<span class="qj-skeleton qj-skeleton--title"></span><span class="qj-skeleton"></span>` +
        `<span class="qj-skeleton"></span><span class="qj-skeleton qj-skeleton--short"></span></section>`,
    )
    .join("");
  return (
    `<div class="qj-profile-grid" data-key="skeleton" aria-busy="true">` +
    `<p class="qj-visually-hidden" role="status">${escapeHtml(tOr("profile-loading", "Loading your account…"))}</p>` +
    `${cards}</div>`
  );
}

export class QjProfile extends QjElement {
  constructor() {
    super();
    this.loading = true;
    this._hadIdentity = undefined;
    this._fetchSeq = 0;
  }

  onConnect() {
    this.fetch();
    this.useSnapshot((snap) => {
      const now = hasIdentity(snap);
      const before = this._hadIdentity;
      this._hadIdentity = now;
      this.snapshot = snap;
      if (before === false && now) this.fetch();
      else if (before === true && !now) this.profile = null;
    });
    this._unwatch = watchConnections(() => this.invalidate());
    this.registerAction("profile-refresh", () => this.fetch());
    this.registerAction("profile-connector", (el) => {
      const url = el.getAttribute("data-url");
      invoke("openExternalUrl", { url }).catch((err) => notifyErr(err, url));
    });
  }

  onDisconnect() {
    if (this._unwatch) this._unwatch();
    this._unwatch = null;
  }

  async fetch() {
    const seq = ++this._fetchSeq;
    this.loading = true;
    this.error = null;
    try {
      const profile = await invoke("profile.fetch", {});
      if (seq !== this._fetchSeq) return;
      this.profile = profile && typeof profile === "object" ? profile : null;
    } catch (err) {
      if (seq !== this._fetchSeq) return;
      this.error = err?.message || tOr("profile-fetch-failed", "Could not load your account.");
      this.profile = null;
    } finally {
      if (seq === this._fetchSeq) this.loading = false;
    }
  }

  renderBody() {
    if (this.error) {
      return `<div class="qj-profile__error" role="alert" data-key="error">${escapeHtml(
        tOr("profile-error-fetch", "Could not load your account: { $error }", { error: this.error }),
      )}</div>`;
    }
    if (this.loading && !this.profile) return skeleton();
    if (!this.profile) {
      return `<p class="qj-profile__signed-out" data-key="signed-out">${escapeHtml(
        tOr("profile-signed-out", "Sign in to see your account."),
      )}</p>`;
    }
    const p = this.profile;
    return (
      `<div class="qj-profile-grid" data-key="cards">` +
      renderIdentityCard(p, this.snapshot) +
      renderConnections(p) +
      renderUsageCard(p) +
      renderModelsCard(p) +
      renderConversationsCard(p) +
      renderPlanCard(p) +
      `</div>`
    );
  }

  render() {
    return (
      `<header class="qj-pane__header qj-profile__head" data-key="head"><h1 class="qj-pane__title">${escapeHtml(tOr("profile-heading", "Account"))}</h1>` +
      `<button type="button" class="qj-btn qj-btn--secondary" data-action="profile-refresh" ${attr(
        "aria-busy",
        this.loading ? "true" : false,
      )}>${escapeHtml(tOr("profile-refresh", "Refresh"))}</button></header>` +
      this.renderBody()
    );
  }
}
reactive(QjProfile.prototype, ["snapshot", "profile", "loading", "error"]);

defineElement("qj-profile", QjProfile);
