// The drawer's health section: profile, application, process and the models
// the agent's own configuration lists.
import { t, tOr } from "/assets/js/i18n.js";
import { escapeHtml } from "/assets/js/utils/escape.js";
import { toneDot } from "/assets/js/utils/verdict.js";
import { detailRow } from "/assets/js/components/agent-drawer-parts.js";

const PROFILE_FALLBACK = {
  absent: () => "Not installed",
  partial: (a) => `Incomplete — missing ${a.missing}`,
  installed: () => "Installed",
  stale: () => "Out of date",
  unverifiable: () => "Could not be verified",
};
const APP_FALLBACK = { installed: "Installed", "not-installed": "Not installed", not_installed: "Not installed", unknown: "Unknown" };

function dot(tone) {
  return `<span class="qj-dot ${toneDot(tone)}" aria-hidden="true"></span>`;
}

function list(items) {
  return (Array.isArray(items) ? items : []).filter((x) => typeof x === "string" && x !== "");
}

export function renderHealthSection(host) {
  const verifiable = host.can_verify !== false;
  const health = host.health;
  if (!health && !verifiable) return "";
  const heading = `<h3>${escapeHtml(tOr("agent-section-health", "Health"))}</h3>`;
  if (!health) {
    return (
      `<section class="qj-agent-drawer__section" data-key="health">${heading}` +
      `<p class="qj-muted">${escapeHtml(tOr("agent-state-checking", "Checking…"))}</p></section>`
    );
  }
  const rows = [];
  const profile = health.profile ?? {};
  const missing = list(health.missing_required).join(", ");
  const profileCode = profile.code ?? "absent";
  const profileText =
    t(`host-profile-${profileCode}`, { missing }) ??
    (PROFILE_FALLBACK[profileCode] ? PROFILE_FALLBACK[profileCode]({ missing }) : profileCode);
  rows.push(
    detailRow(tOr("agent-row-profile", "Profile"), `${dot(profile.tone)}${escapeHtml(profileText)}`, "profile"),
  );
  const appCode = health.app?.code ?? "unknown";
  // The catalogue key follows the wire's spelling "not-installed".
  const appKey = appCode === "not_installed" ? "not-installed" : appCode;
  rows.push(
    detailRow(
      tOr("agent-row-app", "Application"),
      `${dot(health.app?.tone)}${escapeHtml(t(`host-app-${appKey}`) ?? APP_FALLBACK[appCode] ?? appCode)}`,
      "app",
    ),
  );
  const running = health.host_running === true;
  const processes = list(health.host_processes).join(", ");
  rows.push(
    detailRow(
      tOr("agent-row-process", "Process"),
      `${dot(running ? "ok" : "warn")}${escapeHtml(
        running ? tOr("host-process-running", "Running") : tOr("host-process-not-running", "Not running"),
      )}` + (processes ? ` <span class="qj-muted">${escapeHtml(processes)}</span>` : ""),
      "process",
    ),
  );
  const models = list(health.inference_models);
  const modelsError = typeof health.inference_models_error === "string" ? health.inference_models_error : "";
  if (models.length || modelsError) {
    rows.push(
      detailRow(
        tOr("host-written-models", "Models in its configuration"),
        modelsError ? `${dot("warn")}${escapeHtml(modelsError)}` : escapeHtml(models.join(", ")),
        "written-models",
      ),
    );
  }
  if (missing) {
    rows.push(detailRow(tOr("host-missing-keys", "Missing keys"), escapeHtml(missing), "missing-keys"));
  }
  return (
    `<section class="qj-agent-drawer__section" data-key="health">${heading}` +
    `<table class="qj-agent-drawer__table"><tbody>${rows.join("")}</tbody></table></section>`
  );
}
