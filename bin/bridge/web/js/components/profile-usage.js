// The Account pane's usage and favourite-models cards.
import { tOr } from "/assets/js/i18n.js";
import { escapeHtml, attr } from "/assets/js/utils/escape.js";
import { fmtCost, fmtCompact, fmtCostChange } from "/assets/js/utils/profile-format.js";
import { card } from "/assets/js/components/profile-identity.js";

const WINDOWS = [
  ["d1", "profile-window-24h", "Last 24 hours"],
  ["d7", "profile-window-7d", "Last 7 days"],
  ["d30", "profile-window-30d", "Last 30 days"],
];

function tile(window, labelKey, fallback) {
  const change = fmtCostChange(window.cost_microdollars, window.previous_cost_microdollars);
  const up = change.startsWith("+");
  return (
    `<div class="qj-kpi-card" ${attr("data-key", labelKey)} ${attr("data-window", labelKey)}>` +
    `<span class="qj-kpi-card__label">${escapeHtml(tOr(labelKey, fallback))}</span>` +
    `<span class="qj-kpi-card__value">${escapeHtml(fmtCost(window.cost_microdollars))}</span>` +
    `<span class="qj-kpi-card__meta">${escapeHtml(
      `${fmtCompact(window.tokens)} tokens · ${fmtCompact(window.requests)} req`,
    )}</span>` +
    (change ? `<span class="qj-kpi-card__change${up ? " is-up" : ""}">${escapeHtml(change)}</span>` : "") +
    `</div>`
  );
}

export function renderUsageCard(profile) {
  const usage = profile.usage;
  if (!usage || typeof usage !== "object") {
    return card(
      "usage",
      "profile-section-usage",
      "Usage",
      `<p class="qj-muted">${escapeHtml(tOr("profile-usage-empty", "No usage recorded yet."))}</p>`,
    );
  }
  const tiles = WINDOWS.filter(([k]) => usage[k] && typeof usage[k] === "object")
    .map(([k, key, fallback]) => tile(usage[k], key, fallback))
    .join("");
  return card("usage", "profile-section-usage", "Usage", `<div class="qj-profile-usage">${tiles}</div>`);
}

export function renderModelsCard(profile) {
  const models = Array.isArray(profile.usage?.top_models) ? profile.usage.top_models : [];
  if (!models.length) {
    return card(
      "models",
      "profile-section-models",
      "Favourite models",
      `<p class="qj-muted">${escapeHtml(tOr("profile-models-empty", "No models used yet."))}</p>`,
    );
  }
  const rows = models
    .slice(0, 5)
    .map((m, i) => {
      const share = Number.isFinite(Number(m.token_share)) ? `${(Number(m.token_share) * 100).toFixed(1)}%` : "—";
      return (
        `<li class="qj-profile-model" ${attr("data-key", `${i}:${m.model}`)}><span class="qj-profile-model__rank">#${i + 1}</span>` +
        `<span class="qj-profile-model__name">${escapeHtml(m.model)}</span>` +
        `<span class="qj-profile-model__share">${escapeHtml(share)}</span>` +
        `<span class="qj-profile-model__tokens">${escapeHtml(fmtCompact(m.tokens))}</span>` +
        `<span class="qj-profile-model__cost">${escapeHtml(fmtCost(m.cost_microdollars))}</span></li>`
      );
    })
    .join("");
  return card("models", "profile-section-models", "Favourite models", `<ol class="qj-profile-models">${rows}</ol>`);
}
