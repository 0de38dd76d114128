// The card of the Status pane's groups: a tone, a headline value, a label,
// folded details and a foot with the card's buttons.
import { escapeHtml, attr } from "/assets/js/utils/escape.js";
import { toneDot } from "/assets/js/utils/verdict.js";

export function statusCard({ key, title, tone, value, muted, label, error, details, foot, footButtons }) {
  const rows = (details ?? [])
    .map(([k, v]) => `<div class="qj-status-card__detail" ${attr("data-key", k)}><dt>${escapeHtml(k)}</dt><dd>${escapeHtml(v)}</dd></div>`)
    .join("");
  return (
    `<article class="qj-status-card" ${attr("data-key", key)} ${attr("data-card", key)} ${attr("data-tone", tone)}>` +
    `<header class="qj-status-card__head"><span class="qj-dot ${toneDot(tone)}" aria-hidden="true"></span>` +
    `<h3>${escapeHtml(title)}</h3></header>` +
    `<p class="qj-status-card__value${muted ? " qj-muted" : ""}">${escapeHtml(value)}</p>` +
    `<p class="qj-status-card__label">${escapeHtml(label)}</p>` +
    (error ? `<p class="qj-status-card__error" role="alert">${escapeHtml(error)}</p>` : "") +
    (rows ? `<details class="qj-status-card__details"><summary>Details</summary><dl>${rows}</dl></details>` : "") +
    `<footer class="qj-status-card__foot"><span class="qj-muted">${escapeHtml(foot ?? "")}</span>${footButtons ?? ""}</footer>` +
    `</article>`
  );
}

export function skeletonCards(count) {
  return Array.from(
    { length: count },
    (_, i) =>
      `<article class="qj-status-card qj-status-card--skeleton" ${attr("data-key", `sk${i}`)} aria-hidden="true">` +
      `<span class="qj-skeleton qj-skeleton--title"></span><span class="qj-skeleton"></span></article>`,
  ).join("");
}
