// The navigation rail: one tab per pane, the count chips, the shortcut chips
// and the account control at its foot.
import { defineElement, QjElement, reactive } from "/assets/js/components/qj-element.js";
import { onBridgeEvent } from "/assets/js/events/bridge-events.js";
import { tOr } from "/assets/js/i18n.js";
import { attr, escapeHtml } from "/assets/js/utils/escape.js";
import { handleRovingKey } from "/assets/js/utils/roving.js";
import { PANES, shortcut } from "/assets/js/utils/rail-tabs.js";

const GLYPHS = {
  account: '<circle cx="12" cy="12" r="9"/><circle cx="12" cy="10" r="3"/><path d="M6.5 18a6 6 0 0 1 11 0"/>',
  marketplace: '<path d="M3.5 7.5 12 3l8.5 4.5v9L12 21l-8.5-4.5z"/><path d="M3.5 7.5 12 12l8.5-4.5M12 12v9"/>',
  agents: '<circle cx="12" cy="8" r="3.5"/><path d="M5 20a7 7 0 0 1 14 0"/>',
  settings:
    '<circle cx="12" cy="12" r="3"/><path d="M12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1"/>',
  status: '<circle cx="12" cy="12" r="9"/><circle cx="12" cy="12" r="5.5"/><circle cx="12" cy="12" r="2"/>',
  activity: '<path d="M3 12h4l2.5-6 5 12 2.5-6h4"/>',
};

function glyph(pane) {
  return `<svg class="qj-glyph" viewBox="0 0 24 24" aria-hidden="true">${GLYPHS[pane]}</svg>`;
}

export class QjRail extends QjElement {
  constructor() {
    super();
    this.__active = "account";
    this.__agentCount = 0;
    this.__marketplaceCount = null;
    this.focusPending = false;
    this.onResize = () => this.placeIndicator();
    this.registerAction("rail-tab", (el) => this.activateTab(el.dataset.pane, { moveFocus: false }));
  }

  onConnect() {
    this.setAttribute("role", "tablist");
    this.setAttribute("aria-label", "Sections");
    this.setAttribute("aria-orientation", "vertical");
    this.useSnapshot((snapshot) => {
      const total = snapshot && snapshot.agent_fleet && snapshot.agent_fleet.set_up ? snapshot.agent_fleet.set_up.total : 0;
      this.agentCount = typeof total === "number" ? total : 0;
    });
    this.__unsubs.push(
      onBridgeEvent("mkt:count", (detail) => {
        if (detail && typeof detail.total === "number") this.marketplaceCount = detail.total;
      }),
    );
    window.addEventListener("resize", this.onResize);
    this.__unsubs.push(() => window.removeEventListener("resize", this.onResize));
    if (!this.keysBound) {
      this.keysBound = true;
      this.addEventListener("keydown", (event) => this.onKeydown(event));
    }
    // The first activation shows the starting pane once the panels exist.
    queueMicrotask(() => this.activateTab(this.active, { moveFocus: false, force: true }));
  }

  get activePane() {
    return this.active;
  }

  activateTab(pane, { moveFocus = false, force = false } = {}) {
    if (!PANES.some((p) => p.id === pane)) return;
    const changed = pane !== this.active;
    if (changed || moveFocus || force) this.focusPending = moveFocus;
    if (changed) this.active = pane;
    else this.invalidate();
  }

  tabs() {
    return Array.from(this.querySelectorAll(".qj-rail__tab"));
  }

  onKeydown(event) {
    const tabs = this.tabs();
    const current = tabs.indexOf(document.activeElement);
    if (current < 0) return;
    handleRovingKey(event, tabs, current, {
      orientation: "vertical",
      onMove: (el) => this.activateTab(el.dataset.pane, { moveFocus: false }),
    });
  }

  count(pane) {
    if (pane.count === "agents") return String(this.agentCount);
    if (pane.count === "marketplace") return this.marketplaceCount === null ? "" : String(this.marketplaceCount);
    return "";
  }

  render() {
    const tabs = PANES.map((pane) => {
      const selected = pane.id === this.active;
      const label = tOr(pane.labelKey, pane.fallback);
      const count = pane.count ? this.count(pane) : "";
      return `<button type="button" class="qj-rail__tab" id="qj-tab-${pane.id}" role="tab" data-key="${pane.id}"
  data-action="rail-tab" data-pane="${pane.id}" aria-selected="${selected}" aria-controls="qj-panel-${pane.id}"
  tabindex="${selected ? 0 : -1}" aria-label="${escapeHtml(label)}">${glyph(pane.id)}
  <span class="qj-rail__label" data-l10n-id="${pane.labelKey}">${escapeHtml(label)}</span>
  <span class="qj-chip qj-rail__count" ${attr("hidden", !pane.count)}>${escapeHtml(count)}</span>
  <span class="qj-chip qj-chip--shortcut" aria-hidden="true">${escapeHtml(shortcut(pane.shortcut))}</span>
</button>`;
    }).join("");
    return `<div class="qj-rail__section" data-l10n-id="nav-section-navigate">${escapeHtml(tOr("nav-section-navigate", "Navigate"))}</div>
<div class="qj-rail__tabs">${tabs}</div>
<div class="qj-rail__spacer"></div>
<div class="qj-rail__divider" role="presentation"></div>
<qj-rail-profile ${attr("data-version", this.dataset.version)}></qj-rail-profile>`;
  }

  afterRender() {
    for (const panel of document.querySelectorAll(".qj-tab__panel")) {
      panel.hidden = panel.dataset.tab !== this.active;
    }
    if (this.focusPending) {
      this.focusPending = false;
      const panel = document.getElementById(`qj-panel-${this.active}`);
      if (panel) panel.focus();
    }
    requestAnimationFrame(() => this.placeIndicator());
  }

  placeIndicator() {
    const tab = this.querySelector(`#qj-tab-${this.active}`);
    if (!tab) {
      this.dataset.activeReady = "false";
      return;
    }
    const railBox = this.getBoundingClientRect();
    const tabBox = tab.getBoundingClientRect();
    this.style.setProperty("--qj-rail-active-y", `${tabBox.top - railBox.top + this.scrollTop}px`);
    this.style.setProperty("--qj-rail-active-h", `${tabBox.height}px`);
    this.dataset.activeReady = "true";
  }
}

reactive(QjRail.prototype, ["active", "agentCount", "marketplaceCount"]);
defineElement("qj-rail", QjRail);
