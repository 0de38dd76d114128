// The account control at the foot of the rail: who is signed in, the update
// prompt and sign-out.
import { defineElement, QjElement, reactive } from "/assets/js/components/qj-element.js";
import { invoke } from "/assets/js/bridge.js";
import { t, tOr } from "/assets/js/i18n.js";
import { logout } from "/assets/js/services/session-service.js";
import { currentSnapshot } from "/assets/js/services/state-store.js";
import { attr, escapeHtml } from "/assets/js/utils/escape.js";
import { notifyErr } from "/assets/js/utils/notify.js";
import { placeMenu } from "/assets/js/utils/rail-profile-menu.js";
import { handleRovingKey, focusItem } from "/assets/js/utils/roving.js";
import { installUpdate, maybeCheckForUpdate, restartUpdate, startUpdateTimer, updateOf } from "/assets/js/utils/update-check.js";

export function identityOf(snapshot) {
  const id = (snapshot && snapshot.verified_identity) || null;
  const signedIn = !!(id && (id.email || id.user_id));
  const label = (id && (id.email || id.user_id)) || "bridge workspace";
  const letters = String((id && (id.email || id.user_id)) || "").replace(/[^A-Za-z]/g, "");
  const initials = letters ? letters.slice(0, 2).toUpperCase() : "QJ";
  return { signedIn, label, initials, tenant: (id && id.tenant_id) || "" };
}

export class QjRailProfile extends QjElement {
  constructor() {
    super();
    this.__menuOpen = false;
    this.__logoutError = "";
    this.focusFirst = false;
    this.onReflow = () => this.place();
    this.onPointerDown = (event) => {
      if (this.menuOpen && !this.contains(event.target)) this.closeMenu(false);
    };
    this.registerAction("profile-toggle", () => (this.menuOpen ? this.closeMenu(true) : this.openMenu()));
    this.registerAction("profile-install", () => {
      this.closeMenu(false);
      installUpdate();
    });
    this.registerAction("profile-restart", () => {
      this.closeMenu(false);
      restartUpdate();
    });
    this.registerAction("profile-notes", () => {
      const url = updateOf(this.snapshot).notes_url;
      this.closeMenu(false);
      if (url) invoke("openExternalUrl", { url }).catch((err) => notifyErr(err, url));
    });
    this.registerAction("profile-logout", async () => {
      const error = await logout();
      this.logoutError = error;
      if (!error) this.closeMenu(false);
    });
  }

  baseVersion() {
    if (this.dataset.version) return this.dataset.version;
    const meta = document.querySelector('meta[name="qj-version"]');
    return (meta && meta.getAttribute("content")) || "";
  }

  onConnect() {
    this.useSnapshot((snapshot) => {
      this.snapshot = snapshot;
      maybeCheckForUpdate(snapshot);
    });
    this.__unsubs.push(startUpdateTimer(() => currentSnapshot()));
    window.addEventListener("resize", this.onReflow);
    window.addEventListener("scroll", this.onReflow, true);
    document.addEventListener("pointerdown", this.onPointerDown, true);
    this.__unsubs.push(() => {
      window.removeEventListener("resize", this.onReflow);
      window.removeEventListener("scroll", this.onReflow, true);
      document.removeEventListener("pointerdown", this.onPointerDown, true);
    });
    if (!this.keysBound) {
      this.keysBound = true;
      this.addEventListener("keydown", (event) => this.onKeydown(event));
    }
  }

  openMenu() {
    this.focusFirst = true;
    this.menuOpen = true;
  }

  closeMenu(returnFocus) {
    if (!this.menuOpen) return;
    this.menuOpen = false;
    if (returnFocus) {
      const trigger = this.querySelector(".qj-rail-profile__trigger");
      if (trigger) trigger.focus();
    }
  }

  items() {
    return Array.from(this.querySelectorAll(".qj-rail-profile__menu .qj-menu__item"));
  }

  onKeydown(event) {
    if (!this.menuOpen) return;
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      this.closeMenu(true);
      return;
    }
    const items = this.items();
    const current = items.indexOf(document.activeElement);
    if (current >= 0 || event.key === "ArrowDown" || event.key === "ArrowUp") {
      handleRovingKey(event, items, current, { orientation: "vertical" });
    }
  }

  subtitle(update, who) {
    if (update.in_progress === true || update.tone === "err") {
      const text = t(`update-phase-${update.phase}`, update);
      if (text) return text;
    }
    const base = this.baseVersion();
    return who.tenant ? `${who.tenant} · ${base}` : base;
  }

  menuItems(update, who) {
    const items = [];
    const item = (action, text) =>
      `<button type="button" class="qj-menu__item" role="menuitem" data-action="${action}">${escapeHtml(text)}</button>`;
    if (update.can_install) {
      items.push(item("profile-install", `${tOr("rail-profile-update-to", "Update to")} v${update.version || ""}`));
    }
    if (update.can_restart) items.push(item("profile-restart", tOr("rail-profile-restart-cta", "Restart to finish updating")));
    if (update.can_install && update.notes_url) {
      items.push(item("profile-notes", tOr("rail-profile-release-notes", "Release notes")));
    }
    if (who.signedIn) items.push(item("profile-logout", tOr("rail-profile-logout", "Log out")));
    return items.join("");
  }

  render() {
    const update = updateOf(this.snapshot);
    const who = identityOf(this.snapshot);
    const busy = update.in_progress === true;
    const aria = tOr("rail-profile-aria", "Account and workspace") + (who.signedIn ? ` — ${who.label}` : "");
    let cta = "";
    if (who.signedIn && update.can_install) {
      cta = `<button type="button" class="qj-rail-profile__cta" data-action="profile-install">
  <span>${escapeHtml(tOr("rail-profile-update-cta", "Click here to update"))}</span><span class="qj-rail-profile__sub">v${escapeHtml(update.version || "")}</span></button>`;
    } else if (who.signedIn && update.can_restart) {
      cta = `<button type="button" class="qj-rail-profile__cta" data-action="profile-restart">
  <span>${escapeHtml(tOr("rail-profile-restart-cta", "Restart to finish updating"))}</span><span class="qj-rail-profile__sub">${escapeHtml(update.version || "")}</span></button>`;
    }
    const menu = this.menuOpen
      ? `<div class="qj-rail-profile__menu" role="menu" aria-label="${escapeHtml(tOr("rail-profile-aria", "Account and workspace"))}">
  ${this.menuItems(update, who)}
  ${this.logoutError ? `<p class="qj-menu__error" role="alert">${escapeHtml(this.logoutError)}</p>` : ""}
</div>`
      : "";
    return `${cta}
<button type="button" class="qj-rail-profile__trigger${busy ? " is-busy" : ""}" data-action="profile-toggle"
  aria-haspopup="menu" aria-expanded="${this.menuOpen}" aria-label="${escapeHtml(aria)}">
  <span class="qj-rail-profile__avatar" aria-hidden="true">${escapeHtml(who.initials)}</span>
  <span class="qj-rail-profile__details">
    <span class="qj-rail-profile__label">${escapeHtml(who.label)}</span>
    <span class="qj-rail-profile__sub" ${attr("title", this.subtitle(update, who))}>${escapeHtml(this.subtitle(update, who))}</span>
  </span>
</button>
${menu}`;
  }

  afterRender() {
    this.place();
    if (this.menuOpen && this.focusFirst) {
      this.focusFirst = false;
      const items = this.items();
      if (items.length) focusItem(items, 0);
    }
  }

  place() {
    if (!this.menuOpen) return;
    placeMenu(this.querySelector(".qj-rail-profile__menu"), this.querySelector(".qj-rail-profile__trigger"));
  }
}

reactive(QjRailProfile.prototype, ["snapshot", "menuOpen", "logoutError"]);
defineElement("qj-rail-profile", QjRailProfile);
