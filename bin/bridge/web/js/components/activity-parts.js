// Markup of the Activity pane: header with counters, controls, the log's
// frame, the expanded line and the help section.
import { tOr } from "/assets/js/i18n.js";
import { escapeHtml, attr } from "/assets/js/utils/escape.js";
import { PANES, shortcut } from "/assets/js/utils/rail-tabs.js";

export const LEVELS = Object.freeze([
  ["all", "activity-level-all", "All"],
  ["warn", "activity-level-warn", "Warnings"],
  ["error", "activity-level-error", "Errors"],
]);

function counter(name, key, fallback) {
  return (
    `<span class="qj-activity__counter"><span class="qj-activity__count" data-preserve ${attr("data-counter", name)}>0</span> ` +
    `${escapeHtml(tOr(key, fallback))}</span>`
  );
}

export function renderHeader() {
  return (
    `<header class="qj-activity__head" data-key="head"><h3>${escapeHtml(tOr("activity-title", "Activity"))}</h3>` +
    `<div class="qj-activity__totals" role="group" ${attr("aria-label", tOr("activity-totals-aria", "Totals"))}>` +
    counter("messages", "activity-msgs", "messages") +
    counter("tokensIn", "activity-tin", "tokens in") +
    counter("tokensOut", "activity-tout", "tokens out") +
    `</div></header>`
  );
}

export function renderControls(query, level) {
  const placeholder = tOr("activity-search-placeholder", "Filter activity");
  const levels = LEVELS.map(
    ([value, key, fallback]) =>
      `<button type="button" class="qj-btn qj-btn--secondary qj-btn--small" data-action="activity-level" ${attr(
        "data-level",
        value,
      )} aria-pressed="${level === value ? "true" : "false"}">${escapeHtml(tOr(key, fallback))}</button>`,
  ).join("");
  return (
    `<div class="qj-activity__controls" data-key="controls">` +
    `<input type="search" class="qj-activity__search" data-input="activity-search" ${attr("value", query)} ` +
    `${attr("placeholder", placeholder)} ${attr("aria-label", placeholder)} autocomplete="off" spellcheck="false">` +
    `<div class="qj-activity__levels" role="group">${levels}</div>` +
    `<button type="button" class="qj-btn qj-btn--secondary qj-btn--small" data-action="activity-copy">${escapeHtml(
      tOr("activity-copy", "Copy"),
    )}</button></div>`
  );
}

// The log's frame; its content is written by the virtual list, never patched.
export function renderLogFrame() {
  return (
    `<div class="qj-log" role="log" aria-live="off" tabindex="0" data-key="log" data-preserve ${attr(
      "aria-label",
      tOr("activity-log-aria", "Activity log"),
    )}><div data-log-top></div><ul class="qj-log__viewport" data-log-viewport></ul><div data-log-bottom></div></div>`
  );
}

export function renderEmpty(empty) {
  if (!empty) return "";
  return `<p class="qj-activity__empty qj-muted" data-key="empty">${escapeHtml(tOr("activity-empty", "No activity yet."))}</p>`;
}

export function renderExpanded(line) {
  if (line === null || line === undefined) return "";
  return (
    `<div class="qj-activity__expanded" role="button" tabindex="0" data-action="collapse-line" data-key="expanded" ${attr(
      "aria-label",
      tOr("activity-collapse-line", "Collapse line"),
    )}><pre>${escapeHtml(line)}</pre></div>`
  );
}

export function renderHelp() {
  const shortcuts = PANES.map(
    (p) =>
      `<li ${attr("data-key", p.id)}><kbd class="qj-kbd">${escapeHtml(shortcut(p.shortcut))}</kbd> ${escapeHtml(
        tOr(p.labelKey, p.fallback),
      )}</li>`,
  ).join("");
  return (
    `<section class="qj-activity__help" data-key="help" ${attr("aria-label", tOr("activity-help-aria", "Activity help"))}>` +
    `<h4>${escapeHtml(tOr("activity-help-title", "Help"))}</h4><div class="qj-activity__help-actions">` +
    `<button type="button" class="qj-btn qj-btn--secondary qj-btn--small" data-action="activity-open-log-folder">${escapeHtml(
      tOr("activity-open-log-folder", "Open log folder"),
    )}</button>` +
    `<button type="button" class="qj-btn qj-btn--secondary qj-btn--small" data-action="activity-export-bundle">${escapeHtml(
      tOr("activity-export-bundle", "Export diagnostic bundle"),
    )}</button></div>` +
    `<details class="qj-activity__shortcuts"><summary>${escapeHtml(
      tOr("activity-shortcuts-title", "Keyboard shortcuts"),
    )}</summary><ul>${shortcuts}` +
    `<li data-key="search"><kbd class="qj-kbd">${escapeHtml(shortcut("F"))}</kbd> ${escapeHtml(
      tOr("activity-shortcut-search", "Search"),
    )}</li>` +
    `<li data-key="escape"><kbd class="qj-kbd">Esc</kbd> ${escapeHtml(
      tOr("activity-shortcut-escape", "Clear search or close"),
    )}</li></ul></details></section>`
  );
}
