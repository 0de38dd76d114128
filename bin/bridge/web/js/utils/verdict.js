// Words, dots and badges for the verdicts the native side computes. The page
// only looks words up; it never derives a state itself.
import { t, tOr } from "/assets/js/i18n.js";
import { fmtRelative } from "/assets/js/utils/format.js";

const TONE_RANK = { ok: 0, unknown: 1, probing: 2, warn: 3, err: 4 };

function rank(tone) {
  return Object.prototype.hasOwnProperty.call(TONE_RANK, tone) ? TONE_RANK[tone] : 1;
}

export function worstTone(a, b) {
  return rank(a) >= rank(b) ? a : b;
}

export function toneDot(tone) {
  return Object.prototype.hasOwnProperty.call(TONE_RANK, tone) ? `qj-dot--${tone}` : "qj-dot--unknown";
}

export function toneBadge(tone) {
  return tone === "ok" || tone === "warn" || tone === "err" ? tone : "muted";
}

export function toneSection(tone) {
  const known = Object.prototype.hasOwnProperty.call(TONE_RANK, tone) ? tone : "unknown";
  return tOr(`tone-section-${known}`, known);
}

const NEVER_PROBED = Object.freeze({
  state: "checking",
  tone: "unknown",
  reason: Object.freeze({ code: "never-probed" }),
  action: null,
  secondary_action: null,
  is_set_up: false,
  is_listed: false,
  is_installed: false,
  is_running: false,
});

export function verdictOf(host) {
  return (host && host.verdict) || NEVER_PROBED;
}

export function isSetUp(host) {
  return verdictOf(host).is_set_up === true;
}

export function isListed(host) {
  return verdictOf(host).is_listed === true;
}

export function isInstalled(host) {
  return verdictOf(host).is_installed === true;
}

export function stateLabel(state) {
  return tOr(`agent-state-${state}`, String(state || "").replace(/-/g, " "));
}

export function reasonLabel(reason) {
  if (!reason || !reason.code) return "";
  const { code, ...fields } = reason;
  if (code === "governed" && reason.when_unix) {
    const when = fmtRelative(reason.when_unix);
    const checked = t("agent-reason-governed-checked", { ...fields, when });
    if (checked !== undefined) return checked;
    return tOr("agent-reason-governed", "Governed");
  }
  return tOr(`agent-reason-${code}`, String(code).replace(/-/g, " "), fields);
}

export function actionLabel(action) {
  const code = action && typeof action === "object" ? action.code : action;
  if (!code) return "";
  return tOr(`agent-action-${code}`, String(code).replace(/-/g, " "));
}

export function fleetHeadline(headline) {
  return tOr(`agents-fleet-${headline}`, "checking…");
}

const BADGE_OK = new Set(["working", "ready", "ok"]);
const BADGE_WARN = new Set([
  "attention",
  "not-set-up",
  "warn",
  "needs-approval",
  "needs-admin-approval",
  "needs-reapply",
  "restart-needed",
]);
const BADGE_ERR = new Set(["down", "err"]);

export function badgeSuffix(state) {
  if (BADGE_OK.has(state)) return "ok";
  if (BADGE_WARN.has(state)) return "warn";
  if (BADGE_ERR.has(state)) return "err";
  return "muted";
}

export function dotClass(state) {
  const suffix = badgeSuffix(state);
  return `qj-dot--${suffix === "muted" ? "unknown" : suffix}`;
}

export const APP_INSTALLED = "installed";
export const APP_NOT_INSTALLED = "not_installed";

// Unknown is not evidence of absence. The health record spells the absent
// application "not-installed"; the page compares against one constant.
export function appInstallState(host) {
  const code = host && host.health && host.health.app && host.health.app.code;
  if (code === "not-installed" || code === APP_NOT_INSTALLED) return APP_NOT_INSTALLED;
  return code || "unknown";
}

export function statusOf(host) {
  const v = verdictOf(host);
  const action = v.action && v.action.code ? { code: v.action.code, label: actionLabel(v.action) } : null;
  const secondary =
    v.secondary_action && v.secondary_action.code
      ? { code: v.secondary_action.code, label: actionLabel(v.secondary_action) }
      : null;
  return {
    state: v.state,
    tone: v.tone,
    label: stateLabel(v.state),
    reason: reasonLabel(v.reason),
    action,
    secondary,
  };
}
