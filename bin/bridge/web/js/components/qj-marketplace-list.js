// The Marketplace's middle column: the items of one kind, grouped by plugin,
// as a list box whose selection follows the arrow keys.
import { QjElement, reactive, defineElement } from "/assets/js/components/qj-element.js";
import { handleRovingKey, syncRoving } from "/assets/js/utils/roving.js";
import { filterItems, groupItems, renderGroups } from "/assets/js/components/marketplace-list-groups.js";
import {
  renderStatePlaceholder,
  renderRefreshError,
  renderEmpty,
} from "/assets/js/components/marketplace-list-placeholder.js";

function emit(el, name, detail) {
  el.dispatchEvent(new CustomEvent(name, { bubbles: true, detail }));
}

export class QjMarketplaceList extends QjElement {
  onConnect() {
    this.registerAction("mkt-pick", (el) => emit(this, "mkt-select", { id: el.getAttribute("data-item-id") }));
    this.registerAction("mkt-retry", () => emit(this, "mkt-refresh"));
    this.registerAction("mkt-empty-sync", () => emit(this, "mkt-sync"));
    if (!this._keys) {
      this._keys = true;
      this.addEventListener("keydown", (ev) => this.onKey(ev));
    }
  }

  options() {
    return [...this.querySelectorAll('[role="option"]')];
  }

  onKey(ev) {
    const target = ev.target instanceof Element ? ev.target : null;
    const option = target?.closest('[role="option"]');
    if (!option || !this.contains(option)) return;
    const options = this.options();
    handleRovingKey(ev, options, options.indexOf(option), {
      onMove: (el) => emit(this, "mkt-select", { id: el.getAttribute("data-item-id") }),
    });
  }

  render() {
    const view = this.view;
    if (!view) return "";
    if (view.state !== "ok") return renderStatePlaceholder(view);
    const notice = view.error ? renderRefreshError(view.error) : "";
    const items = filterItems(view.items ?? [], view.search);
    if (!items.length) return notice + renderEmpty(view);
    return notice + renderGroups(groupItems(items, view.pluginNames), view.selectedId);
  }

  afterRender() {
    const selected = this.view?.selectedId ?? null;
    const options = this.options();
    let stop = -1;
    options.forEach((option, i) => {
      const on = selected !== null && option.getAttribute("data-item-id") === selected;
      option.setAttribute("aria-selected", on ? "true" : "false");
      if (on && (stop < 0 || option === document.activeElement)) stop = i;
    });
    syncRoving(options, stop);
  }
}
reactive(QjMarketplaceList.prototype, ["view"]);

defineElement("qj-marketplace-list", QjMarketplaceList);
