// The top bar's overflow menu: settings, log folder, diagnostic bundle and
// configuration folder.
import { defineElement, QjElement, reactive } from "/assets/js/components/qj-element.js";
import { invoke } from "/assets/js/bridge.js";
import { tOr } from "/assets/js/i18n.js";
import { runAction } from "/assets/js/utils/action.js";
import { escapeHtml } from "/assets/js/utils/escape.js";
import { activateRailTab } from "/assets/js/utils/rail-tabs.js";
import { focusItem, handleRovingKey } from "/assets/js/utils/roving.js";

const ITEMS = [
  { id: "settings", key: "topbar-menu-settings", fallback: "Settings" },
  { id: "log", key: "menu-open-log-folder", fallback: "Open log folder", cmd: "openLogFolder", okKey: "toast-log-folder-opened", okFallback: "Opened the log folder." },
  { id: "bundle", key: "menu-export-bundle", fallback: "Export diagnostic bundle", cmd: "diagnostics.exportBundle", okKey: "toast-bundle-exported", okFallback: "Exported the diagnostic bundle." },
  { id: "config", key: "menu-open-config", fallback: "Open config folder", cmd: "openConfigFolder", okKey: "toast-folder-opened", okFallback: "Opened the configuration folder." },
];

export class QjTopbarMenu extends QjElement {
  constructor() {
    super();
    this.__open = false;
    this.focusFirst = false;
    this.onPointerDown = (event) => {
      if (this.open && !this.contains(event.target)) this.open = false;
    };
    this.registerAction("topbar-menu-toggle", () => {
      this.focusFirst = !this.open;
      this.open = !this.open;
    });
    this.registerAction("topbar-menu-item", (el) => this.choose(el.dataset.item));
  }

  onConnect() {
    document.addEventListener("pointerdown", this.onPointerDown, true);
    this.__unsubs.push(() => document.removeEventListener("pointerdown", this.onPointerDown, true));
    if (!this.keysBound) {
      this.keysBound = true;
      this.addEventListener("keydown", (event) => this.onKeydown(event));
    }
  }

  choose(id) {
    const item = ITEMS.find((i) => i.id === id);
    if (!item) return;
    // The chosen item leaves with the menu: the focus it held goes to the
    // Settings pane or back to the trigger, never to the page body.
    const fromMenu = this.contains(document.activeElement);
    this.open = false;
    if (!item.cmd) {
      const tab = document.getElementById("qj-tab-settings");
      if (tab) tab.click();
      if (!tab || fromMenu) activateRailTab("settings", { moveFocus: fromMenu });
      return;
    }
    const trigger = this.querySelector(".qj-menu-trigger");
    if (fromMenu && trigger) trigger.focus();
    const label = tOr(item.key, item.fallback);
    runAction(trigger, { run: () => invoke(item.cmd), success: tOr(item.okKey, item.okFallback), context: label });
  }

  onKeydown(event) {
    if (!this.open) return;
    if (event.key === "Escape") {
      event.preventDefault();
      this.open = false;
      const trigger = this.querySelector(".qj-menu-trigger");
      if (trigger) trigger.focus();
      return;
    }
    const items = Array.from(this.querySelectorAll(".qj-menu__item"));
    handleRovingKey(event, items, items.indexOf(document.activeElement), { orientation: "vertical" });
  }

  render() {
    const label = tOr("topbar-menu-label", "More");
    const menu = this.open
      ? `<ul class="qj-menu" role="menu" aria-label="${escapeHtml(label)}">${ITEMS.map(
          (i) => `<li role="none"><button type="button" class="qj-menu__item" role="menuitem" data-action="topbar-menu-item" data-item="${i.id}">${escapeHtml(tOr(i.key, i.fallback))}</button></li>`,
        ).join("")}</ul>`
      : "";
    return `<button type="button" class="qj-menu-trigger" data-action="topbar-menu-toggle" aria-haspopup="menu" aria-expanded="${this.open}" aria-label="${escapeHtml(label)}" title="${escapeHtml(label)}">⋯</button>${menu}`;
  }

  afterRender() {
    if (this.open && this.focusFirst) {
      this.focusFirst = false;
      const items = Array.from(this.querySelectorAll(".qj-menu__item"));
      if (items.length) focusItem(items, 0);
    }
  }
}

reactive(QjTopbarMenu.prototype, ["open"]);
defineElement("qj-topbar-menu", QjTopbarMenu);
