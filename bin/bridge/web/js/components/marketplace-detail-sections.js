// The detail view's sections: head, contents of a plugin, readme and path.
import { tOr } from "/assets/js/i18n.js";
import { escapeHtml, attr } from "/assets/js/utils/escape.js";
import { shortcut } from "/assets/js/utils/rail-tabs.js";
import { CHILD_ORDER, kindSingular } from "/assets/js/utils/marketplace-kinds.js";

export function renderEmptyDetail() {
  return (
    `<div class="qj-mkt-detail__empty" data-key="empty"><h3>${escapeHtml(
      tOr("marketplace-empty-title", "Select an item"),
    )}</h3><p>Pick from the list, or use <kbd class="qj-kbd">${escapeHtml(shortcut("F"))}</kbd> to search.</p></div>`
  );
}

export function renderHead(item, kind) {
  const chips = [kindSingular(kind), item.source, item.version ? `v${item.version}` : null]
    .filter(Boolean)
    .map((text) => `<span class="qj-chip">${escapeHtml(text)}</span>`)
    .join("");
  return (
    `<header class="qj-mkt-detail__head" data-key="head"><h2>${escapeHtml(item.name || item.id)}</h2>` +
    `<div class="qj-mkt-detail__chips">${chips}</div></header>` +
    (item.error ? `<p class="qj-mkt-detail__error" role="alert" data-key="error">${escapeHtml(item.error)}</p>` : "") +
    (item.summary ? `<p class="qj-mkt-detail__summary" data-key="summary">${escapeHtml(item.summary)}</p>` : "")
  );
}

// A plugin's components in the kind order; an entry the listing does not hold
// is shown disabled.
export function renderContents(item, held) {
  const children = Array.isArray(item.children) ? item.children.filter((c) => c && c.id) : [];
  if (!children.length) return "";
  const rank = (kind) => {
    const i = CHILD_ORDER.indexOf(kind);
    return i < 0 ? CHILD_ORDER.length : i;
  };
  const ordered = children
    .map((child, i) => ({ child, i }))
    .sort((a, b) => rank(a.child.kind) - rank(b.child.kind) || a.i - b.i)
    .map((x) => x.child);
  const buttons = ordered
    .map((child) => {
      const available = held?.get(child.kind)?.has(child.id) === true;
      return (
        `<li ${attr("data-key", JSON.stringify([child.kind, child.id]))}><button type="button" class="qj-mkt-detail__child" ` +
        `data-action="mkt-child" ${attr("data-kind", child.kind)} ${attr("data-id", child.id)} ${attr(
          "disabled",
          !available,
        )}>` +
        `<span>${escapeHtml(child.name || child.id)}</span>` +
        (child.shared === true ? `<span class="qj-chip qj-chip--muted">shared</span>` : "") +
        `<span class="qj-chip">${escapeHtml(kindSingular(child.kind))}</span></button></li>`
      );
    })
    .join("");
  return (
    `<section class="qj-mkt-detail__section" data-key="contents"><h3>${escapeHtml(
      tOr("marketplace-detail-contents", "Contents"),
    )} (${ordered.length})</h3><ul class="qj-mkt-detail__children">${buttons}</ul></section>`
  );
}

// The readme is shown as text, never as markup.
export function renderReadme(item) {
  if (typeof item.readme !== "string" || item.readme === "") return "";
  return (
    `<section class="qj-mkt-detail__section" data-key="readme"><h3>${escapeHtml(
      tOr("marketplace-detail-readme", "Readme"),
    )}</h3><pre class="qj-mkt-detail__readme">${escapeHtml(item.readme)}</pre></section>`
  );
}

export function renderPath(item, copied) {
  if (typeof item.path !== "string" || item.path === "") return "";
  return (
    `<section class="qj-mkt-detail__section" data-key="path"><h3>${escapeHtml(
      tOr("marketplace-detail-path", "Path"),
    )}</h3><div class="qj-mkt-detail__path"><code>${escapeHtml(item.path)}</code>` +
    `<button type="button" class="qj-btn qj-btn--secondary qj-btn--small" data-action="mkt-copy-path">${escapeHtml(
      copied ? tOr("marketplace-detail-copied", "Copied") : tOr("marketplace-detail-copy", "Copy"),
    )}</button></div></section>`
  );
}
