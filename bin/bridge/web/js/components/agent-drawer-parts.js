// Markup pieces shared by the agent row and the agent drawer.
import { t, tOr } from "/assets/js/i18n.js";
import { escapeHtml, attr } from "/assets/js/utils/escape.js";
import { badgeSuffix } from "/assets/js/utils/verdict.js";

// The host's logo from its page template, with the caller's class.
export function hostLogo(host, className) {
  const id = host?.icon || host?.id || "";
  const tpl = id ? document.getElementById(`tpl-host-logo-${id}`) : null;
  const first = tpl?.content?.firstElementChild;
  if (first) {
    const node = first.cloneNode(true);
    node.classList.add(className);
    node.setAttribute("aria-hidden", "true");
    return node.outerHTML;
  }
  return `<svg class="${escapeHtml(className)}" width="24" height="24" viewBox="0 0 24 24" aria-hidden="true"></svg>`;
}

// A badge in the style of a state's tone family, with the state's label.
export function stateBadge(state, label) {
  return `<span class="qj-badge qj-badge--${badgeSuffix(state)}">${escapeHtml(label)}</span>`;
}

export function workingLabel() {
  return tOr("agent-action-working", "Working…");
}

// One action button; `primary` picks the primary style.
export function actionButton({ action, kind, label, primary, busy, hostId, disabled, extraClass = "" }) {
  const text = busy ? workingLabel() : kind === "download" ? `${label} ↗` : label;
  const style = primary ? "qj-btn--primary" : "qj-btn--secondary";
  return (
    `<button type="button" class="qj-btn ${style} ${extraClass}" ${attr("data-action", action)} ` +
    `${attr("data-kind", kind)} ${attr("data-host-id", hostId)} ${attr("disabled", Boolean(busy || disabled))} ` +
    `${attr("aria-busy", busy ? "true" : false)}>${escapeHtml(text)}</button>`
  );
}

// A two-column detail row.
export function detailRow(label, valueMarkup, key) {
  return `<tr ${attr("data-key", key)}><th scope="row">${escapeHtml(label)}</th><td>${valueMarkup}</td></tr>`;
}
