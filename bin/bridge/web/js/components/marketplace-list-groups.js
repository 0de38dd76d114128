// The item list's filter and grouping by the plugins that ship each item.
import { tOr } from "/assets/js/i18n.js";
import { escapeHtml, attr } from "/assets/js/utils/escape.js";

const UNGROUPED = "";

// Items whose name, id or summary contains the search text, ignoring case.
export function filterItems(items, search) {
  const needle = String(search ?? "").toLowerCase();
  if (!needle) return items;
  return items.filter((item) =>
    [item.name, item.id, item.summary].some((v) => typeof v === "string" && v.toLowerCase().includes(needle)),
  );
}

// Groups in display order: named groups by plugin name, the unnamed one last.
// An item two plugins ship is listed under both.
export function groupItems(items, pluginNames) {
  const groups = new Map();
  const add = (key, item) => {
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(item);
  };
  for (const item of items) {
    const owners = Array.isArray(item.plugins) ? item.plugins.filter((p) => typeof p === "string" && p !== "") : [];
    if (!owners.length) add(UNGROUPED, item);
    for (const owner of new Set(owners)) add(owner, item);
  }
  const named = [...groups.keys()]
    .filter((key) => key !== UNGROUPED)
    .map((key) => ({ key, name: pluginNames?.get(key) || key, items: groups.get(key) }))
    .sort((a, b) => a.name.localeCompare(b.name));
  if (groups.has(UNGROUPED)) {
    named.push({
      key: UNGROUPED,
      name: tOr("marketplace-group-ungrouped", "Other"),
      items: groups.get(UNGROUPED),
      ungrouped: true,
    });
  }
  return named;
}

function idPart(text) {
  return String(text).replace(/[^A-Za-z0-9_-]/g, (c) => `_${c.charCodeAt(0).toString(16)}`);
}

export function optionId(groupKey, itemId) {
  return `qj-mkt-opt-${idPart(groupKey || "_")}--${idPart(itemId)}`;
}

const CHANGE = {
  installed: ["marketplace-change-installed", "New"],
  updated: ["marketplace-change-updated", "Updated"],
  removed: ["marketplace-change-removed", "Removed"],
};

function renderOption(item, groupKey, position, selectedId) {
  const change = CHANGE[item.change];
  const classes = ["qj-mkt-item"];
  if (item.change === "removed") classes.push("qj-mkt-item--removed");
  if (item.error) classes.push("qj-mkt-item--error");
  const line = item.error
    ? `<span class="qj-mkt-item__error">${escapeHtml(item.error)}</span>`
    : item.summary
      ? `<span class="qj-mkt-item__summary">${escapeHtml(item.summary)}</span>`
      : "";
  return (
    `<li role="option" class="${classes.join(" ")}" id="${optionId(groupKey, item.id)}" ` +
    `${attr("data-key", JSON.stringify([groupKey, item.id]))} ${attr("data-item-id", item.id)} data-action="mkt-pick" ` +
    `aria-selected="${item.id === selectedId ? "true" : "false"}" tabindex="-1" ` +
    `style="--qj-stagger: ${Math.min(position, 8)}">` +
    `<span class="qj-mkt-item__head"><span class="qj-mkt-item__name">${escapeHtml(item.name || item.id)}</span>` +
    (change
      ? `<span class="qj-chip qj-mkt-item__change qj-mkt-item__change--${escapeHtml(item.change)}">${escapeHtml(
          tOr(change[0], change[1]),
        )}</span>`
      : "") +
    `</span>${line}` +
    (item.source ? `<span class="qj-chip qj-chip--muted qj-mkt-item__source">${escapeHtml(item.source)}</span>` : "") +
    `</li>`
  );
}

// The list box of groups (flat when the only group is the unnamed one).
export function renderGroups(groups, selectedId) {
  let position = 0;
  const flat = groups.length === 1 && groups[0].ungrouped;
  const body = groups
    .map((group) => {
      const options = group.items.map((item) => renderOption(item, group.key, position++, selectedId)).join("");
      if (flat) return options;
      const labelId = `qj-mkt-group-${idPart(group.key || "_")}`;
      return (
        `<li role="presentation" class="qj-mkt-group" ${attr("data-key", JSON.stringify(["g", group.key]))}>` +
        `<div class="qj-mkt-group__head" id="${labelId}"><span class="qj-mkt-group__name">${escapeHtml(
          group.name,
        )}</span><span class="qj-mkt-group__count">${group.items.length}</span></div>` +
        `<ul role="group" ${attr("aria-labelledby", labelId)}>${options}</ul></li>`
      );
    })
    .join("");
  return (
    `<ul role="listbox" id="qj-mkt-items" class="qj-mkt-list__items" data-key="items" ` +
    `${attr("aria-label", tOr("marketplace-items-aria", "Marketplace items"))}>${body}</ul>`
  );
}
