// The Marketplace pane's frame: header badge, kind list and footer summary.
import { tOr } from "/assets/js/i18n.js";
import { escapeHtml, attr } from "/assets/js/utils/escape.js";
import { overallTarget, shortcut } from "/assets/js/utils/rail-tabs.js";
import { KINDS, kindGlyph, kindLabel, listingItems } from "/assets/js/utils/marketplace-kinds.js";

// The header badge: {key, fallback, tone, target}.
export function headerBadge(snap) {
  const code = snap?.overall?.code;
  if (snap?.signed_in !== true) return { key: "marketplace-badge-signin", fallback: "Sign in", tone: "warn" };
  if (snap.sync_in_flight === true) return { key: "marketplace-badge-syncing", fallback: "Syncing…", tone: "warn" };
  if (code === "degraded") {
    return { key: "marketplace-badge-degraded", fallback: "Degraded", tone: "warn", target: overallTarget(code) };
  }
  if (code === "needs-approval") {
    return { key: "marketplace-badge-needs-approval", fallback: "Needs approval", tone: "warn", target: overallTarget(code) };
  }
  if (snap.last_sync_summary) return { key: "marketplace-badge-synced", fallback: "Synced", tone: "ok" };
  return { key: "marketplace-badge-never", fallback: "Never synced", tone: "muted" };
}

export function renderHeader(snap) {
  const badge = headerBadge(snap);
  const text = escapeHtml(tOr(badge.key, badge.fallback));
  const cls = `qj-badge qj-badge--${badge.tone}`;
  const badgeMarkup = badge.target
    ? `<button type="button" class="${cls} qj-mkt__badge-link" data-action="mkt-badge" ${attr(
        "data-target",
        badge.target,
      )}>${text}</button>`
    : `<span class="${cls}">${text}</span>`;
  return (
    `<header class="qj-mkt__head" data-key="head"><h1 class="qj-pane__title">${escapeHtml(tOr("marketplace-heading", "Marketplace"))}</h1>` +
    `${badgeMarkup}</header>`
  );
}

export function renderKinds(listing, selectedKind) {
  const loaded = listing !== null && listing !== undefined;
  const tabs = KINDS.map((k) => {
    const selected = k.kind === selectedKind;
    const count = loaded ? listingItems(listing, k.kind).length : null;
    const countText = count === null ? "—" : String(count);
    return (
      `<button type="button" role="tab" class="qj-mkt__kind" id="qj-mkt-kind-${k.kind}" ${attr("data-key", k.kind)} ` +
      `data-action="mkt-kind" ${attr("data-kind", k.kind)} aria-selected="${selected ? "true" : "false"}" ` +
      `aria-controls="qj-mkt-items" tabindex="${selected ? "0" : "-1"}">${kindGlyph(k.kind)}` +
      `<span class="qj-mkt__kind-label">${escapeHtml(kindLabel(k.kind))}</span>` +
      `<span class="qj-mkt__count${count === 0 ? " qj-mkt__count--zero" : ""}">${countText}</span></button>`
    );
  }).join("");
  return (
    `<nav class="qj-mkt__kinds" data-key="kinds"><h3 class="qj-mkt__kinds-title">${escapeHtml(
      tOr("marketplace-categories", "Categories"),
    )}</h3>` +
    `<div role="tablist" aria-orientation="vertical" ${attr(
      "aria-label",
      tOr("marketplace-categories-aria", "Marketplace categories"),
    )}>${tabs}</div></nav>`
  );
}

export function renderSearch(search) {
  return (
    `<div class="qj-mkt__search" data-key="search"><input type="search" id="mkt-search" data-input="search" ` +
    `${attr("value", search)} ${attr("placeholder", tOr("marketplace-search-placeholder", "Search the marketplace"))} ` +
    `${attr("aria-label", tOr("marketplace-search-placeholder", "Search the marketplace"))} autocomplete="off" spellcheck="false">` +
    `<kbd class="qj-kbd">${escapeHtml(shortcut("F"))}</kbd></div>`
  );
}

const DIFF_PARTS = [
  ["installed", " added"],
  ["updated", " updated"],
  ["removed", " removed"],
];

// "2 added, 1 removed", or "no changes since last sync".
export function diffSummary(diff) {
  const parts = DIFF_PARTS.map(([key, word]) => {
    const n = Array.isArray(diff?.[key]) ? diff[key].length : 0;
    return n ? `${n}${word}` : "";
  }).filter(Boolean);
  return parts.length ? parts.join(", ") : "no changes since last sync";
}

// The footer's summary text.
export function footerSummary(snap, listing) {
  let text;
  if (listing) {
    const parts = KINDS.map((k) => {
      const n = listingItems(listing, k.kind).length;
      return n ? `${n} ${kindLabel(k.kind)}` : "";
    }).filter(Boolean);
    text = parts.length ? parts.join(", ") : tOr("marketplace-empty-generic", "Nothing installed yet");
    if (listing.last_sync_diff && typeof listing.last_sync_diff === "object") {
      text += ` · ${diffSummary(listing.last_sync_diff)}`;
    }
  } else {
    text = snap?.last_sync_summary || tOr("last-sync-never", "No syncs yet");
  }
  return text;
}

export function renderFooter(snap, listing, syncPending) {
  const synced = Boolean(snap?.last_sync_summary);
  const syncDisabled = syncPending === true || snap?.sync_in_flight === true || snap?.signed_in !== true;
  return (
    `<footer class="qj-mkt__foot" data-key="foot"><div class="qj-mkt__foot-actions">` +
    `<button type="button" class="qj-btn qj-btn--primary" data-action="mkt-sync-now" ${attr("disabled", syncDisabled)}>` +
    `${escapeHtml(tOr("sync-button", "Sync now"))}</button>` +
    `<button type="button" class="qj-btn qj-btn--secondary" data-action="mkt-validate">` +
    `${escapeHtml(tOr("marketplace-action-validate", "Validate"))}</button>` +
    `<button type="button" class="qj-btn qj-btn--secondary" data-action="mkt-open-folder">` +
    `${escapeHtml(tOr("marketplace-action-open-folder", "Open folder"))}</button></div>` +
    `<p class="qj-mkt__summary" ${attr("title", snap?.last_sync_summary || "—")}>` +
    `<span class="qj-dot ${synced ? "qj-dot--ok" : "qj-dot--unknown"}" data-state="${synced ? "ok" : "never"}" aria-hidden="true"></span>` +
    `<span class="qj-mkt__summary-text">${escapeHtml(footerSummary(snap, listing))}</span></p></footer>`
  );
}

