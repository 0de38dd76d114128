// The parts of the setup overlay's panel: heading, loader, settle notice,
// update notice and the agents step.
import { tOr } from "/assets/js/i18n.js";
import { attr, escapeHtml } from "/assets/js/utils/escape.js";
import { gatewayStatusOf } from "/assets/js/utils/gateway.js";

export function renderHeading({ demo, version, step }) {
  const label =
    step === "agents" ? tOr("setup-step-label-agents", "Step 2 of 2") : tOr("setup-step-label-connect", "Step 1 of 2");
  const eyebrow = `${demo ? `${tOr("setup-eyebrow-prefix", "DEMO BUILD")} · ` : ""}v${version} · ${label}`;
  return `<header class="qj-setup__heading">
  <p class="qj-setup__eyebrow">${escapeHtml(eyebrow)}</p>
  <h1 class="qj-setup__title">${escapeHtml(tOr("setup-heading", "Connect { $app } to your gateway"))}</h1>
  <p class="qj-setup__lede">${escapeHtml(tOr("setup-lede", "Sign in once and { $app } keeps every coding agent on this computer governed."))}</p>
</header>`;
}

export function renderLoader(plugins) {
  const progress =
    plugins && typeof plugins.total === "number"
      ? `<p class="qj-setup__progress">${escapeHtml(tOr("setup-sync-plugins-progress", "Syncing plugins ({ $done }/{ $total })", { done: plugins.done, total: plugins.total }))}</p>`
      : "";
  return `<div class="qj-setup-finalizing" role="status" aria-live="polite">
  <span class="qj-spinner qj-setup-finalizing__spinner" aria-hidden="true"></span>
  <h2 class="qj-setup-finalizing__head">${escapeHtml(tOr("setup-finalizing-head", "Finishing setup…"))}</h2>
  <p class="qj-setup-finalizing__body">${escapeHtml(tOr("setup-finalizing-body", "{ $app } is setting up your agents."))}</p>
  ${progress}
</div>`;
}

export function renderSettleNotice(snapshot) {
  const unreachable = gatewayStatusOf(snapshot).tone === "err";
  const text = unreachable
    ? tOr("setup-settle-unreachable", "{ $gateway } is not answering.", { gateway: (snapshot && snapshot.gateway_url) || "" })
    : tOr("setup-settle-slow", "This is taking longer than usual.");
  return `<div class="qj-setup__notice qj-setup__settle" role="alert">
  <p>${escapeHtml(text)}</p>
  <div class="qj-setup__actions">
    <button type="button" class="qj-btn qj-btn--small" data-action="setup-retry">${escapeHtml(tOr("setup-retry", "Check again"))}</button>
    <button type="button" class="qj-btn qj-btn--small qj-btn--secondary" data-action="setup-continue">${escapeHtml(tOr("setup-continue-anyway", "Continue anyway"))}</button>
  </div>
</div>`;
}

export function renderUpdateNotice(update) {
  if (!update) return "";
  if (update.can_restart) {
    return `<div class="qj-setup__notice qj-setup__update">
  <p>${escapeHtml(tOr("setup-update-ready", "Version { $version } is installed — restart to use it.", { version: update.version || "" }))}</p>
  <button type="button" class="qj-btn qj-btn--small qj-btn--primary" data-action="setup-update-restart">${escapeHtml(tOr("rail-profile-restart-cta", "Restart to finish updating"))}</button>
</div>`;
  }
  if (update.can_install) {
    return `<div class="qj-setup__notice qj-setup__update">
  <p>${escapeHtml(tOr("setup-update-available", "Version { $version } is available.", { version: update.version || "" }))}</p>
  <button type="button" class="qj-btn qj-btn--small qj-btn--primary" data-action="setup-update-install">${escapeHtml(tOr("rail-profile-update-cta", "Click here to update"))}</button>
</div>`;
  }
  return "";
}

export function renderAgentsStep({ hidden, confirmEmpty, firstRunActive }) {
  const warning = confirmEmpty
    ? `<p class="qj-setup__warning" role="alert">${escapeHtml(tOr("setup-finish-empty-warning", "No agent is set up yet. Finish anyway?"))}</p>`
    : "";
  const button = confirmEmpty
    ? `<button type="button" class="qj-btn qj-btn--primary" data-action="setup-finish-anyway">${escapeHtml(tOr("setup-finish-anyway", "Finish anyway"))}</button>`
    : `<button type="button" class="qj-btn qj-btn--primary" data-action="setup-finish" ${attr("disabled", firstRunActive)}>${escapeHtml(tOr("setup-finish", "Finish"))}</button>`;
  return `<section class="qj-setup__step qj-setup__step--agents" data-step="agents" ${attr("hidden", hidden)}>
  <p class="qj-setup__lede">${escapeHtml(tOr("setup-agents-lede", "Choose the agents { $app } should set up on this computer."))}</p>
  <qj-setup-agents></qj-setup-agents>
  ${warning}
  <div class="qj-setup__actions">${button}</div>
</section>`;
}
