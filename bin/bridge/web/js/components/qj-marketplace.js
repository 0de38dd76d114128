// The Marketplace pane: what the organisation put on this computer, by kind,
// in three columns with a footer of sync actions.
import { QjElement, reactive, defineElement } from "/assets/js/components/qj-element.js";
import { invoke } from "/assets/js/bridge.js";
import { tOr } from "/assets/js/i18n.js";
import { runAction } from "/assets/js/utils/action.js";
import { handleRovingKey } from "/assets/js/utils/roving.js";
import { activateRailTab } from "/assets/js/utils/rail-tabs.js";
import { KINDS, listingItems } from "/assets/js/utils/marketplace-kinds.js";
import { marketplace } from "/assets/js/services/marketplace-service.js";
import { renderHeader, renderKinds, renderSearch, renderFooter } from "/assets/js/components/marketplace-shell.js";

function pluginNames(listing) {
  const names = new Map();
  for (const plugin of listingItems(listing, "plugins")) names.set(plugin.id, plugin.name || plugin.id);
  return names;
}

function heldIds(listing) {
  const held = new Map();
  for (const k of KINDS) held.set(k.kind, new Set(listingItems(listing, k.kind).map((item) => item.id)));
  return held;
}

export class QjMarketplace extends QjElement {
  constructor() {
    super();
    this.kind = "plugins";
    this.selectedId = null;
    this.search = "";
    this.fetchTick = 0;
  }

  onConnect() {
    this._unsubFetcher = marketplace.subscribe(() => {
      this.fetchTick += 1;
    });
    this.useSnapshot((snap) => {
      this.snapshot = snap;
      marketplace.maybeFetch(snap);
    });
    this.registerAction("mkt-kind", (el) => this.selectKind(el.getAttribute("data-kind")));
    this.registerAction("mkt-badge", (el) => {
      const target = el.getAttribute("data-target");
      if (target) activateRailTab(target, { moveFocus: true });
    });
    this.registerAction("input:search", (el) => {
      this.search = el.value;
      this.selectedId = null;
    });
    this.registerAction("mkt-sync-now", (el) => this.runSync(el));
    this.registerAction("mkt-validate", (el) =>
      runAction(el, {
        run: () => invoke("validate", {}),
        success: tOr("toast-validate-ok", "Validation finished."),
        context: tOr("marketplace-action-validate", "Validate"),
      }),
    );
    this.registerAction("mkt-open-folder", (el) =>
      runAction(el, {
        run: () => invoke("openConfigFolder", {}),
        success: tOr("toast-folder-opened", "Opened the configuration folder."),
        context: tOr("marketplace-action-open-folder", "Open folder"),
      }),
    );
    if (!this._listening) {
      this._listening = true;
      this.addEventListener("mkt-select", (ev) => {
        this.selectedId = ev.detail?.id ?? null;
      });
      this.addEventListener("mkt-navigate", (ev) => this.navigate(ev.detail?.kind, ev.detail?.id));
      this.addEventListener("mkt-refresh", () => marketplace.refresh());
      this.addEventListener("mkt-sync", () => this.runSync(null));
      this.addEventListener("keydown", (ev) => this.onKindKey(ev));
    }
  }

  onDisconnect() {
    if (this._unsubFetcher) this._unsubFetcher();
    this._unsubFetcher = null;
  }

  // One press starts one sync: presses while the request is open are ignored.
  runSync(trigger) {
    if (this.syncPending) return undefined;
    this.syncPending = true;
    return runAction(trigger, {
      run: () => invoke("sync", {}),
      success: tOr("toast-sync-started", "Sync started."),
      context: tOr("sync-button", "Sync now"),
    }).finally(() => {
      this.syncPending = false;
    });
  }

  selectKind(kind) {
    if (!KINDS.some((k) => k.kind === kind)) return;
    this.kind = kind;
    this.selectedId = null;
  }

  navigate(kind, id) {
    if (!kind || !id) return;
    if (!listingItems(marketplace.listing, kind).some((item) => item.id === id)) return;
    this.kind = kind;
    this.selectedId = id;
    this.search = "";
  }

  onKindKey(ev) {
    const target = ev.target instanceof Element ? ev.target : null;
    const tab = target?.closest(".qj-mkt__kind");
    if (!tab || !this.contains(tab)) return;
    const tabs = [...this.querySelectorAll(".qj-mkt__kind")];
    handleRovingKey(ev, tabs, tabs.indexOf(tab), {
      orientation: "vertical",
      onMove: (el) => this.selectKind(el.getAttribute("data-kind")),
    });
  }

  render() {
    const listing = marketplace.listing;
    return (
      renderHeader(this.snapshot) +
      `<div class="qj-mkt__columns" data-key="columns">` +
      renderKinds(listing, this.kind) +
      `<div class="qj-mkt__middle" data-key="middle">${renderSearch(this.search)}` +
      `<qj-marketplace-list data-key="list"></qj-marketplace-list></div>` +
      `<qj-marketplace-detail data-key="detail"></qj-marketplace-detail></div>` +
      renderFooter(this.snapshot, listing, this.syncPending === true)
    );
  }

  afterRender() {
    const listing = marketplace.listing;
    const items = listingItems(listing, this.kind);
    const list = this.querySelector("qj-marketplace-list");
    if (list) {
      list.view = {
        items,
        search: this.search,
        selectedId: this.selectedId,
        kind: this.kind,
        state: marketplace.state,
        error: marketplace.error,
        reason: marketplace.reason,
        pluginNames: pluginNames(listing),
        syncing: this.syncPending === true || this.snapshot?.sync_in_flight === true,
        tick: this.fetchTick,
      };
    }
    const detail = this.querySelector("qj-marketplace-detail");
    if (detail) {
      detail.view = {
        item: this.selectedId ? items.find((item) => item.id === this.selectedId) ?? null : null,
        kind: this.kind,
        snapshot: this.snapshot,
        held: heldIds(listing),
      };
    }
    const field = this.querySelector("#mkt-search");
    if (field && field.value !== this.search) field.value = this.search;
  }
}
reactive(QjMarketplace.prototype, ["snapshot", "kind", "selectedId", "search", "fetchTick", "syncPending"]);

defineElement("qj-marketplace", QjMarketplace);
