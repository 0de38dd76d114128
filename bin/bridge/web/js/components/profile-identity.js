// The Account pane's identity and plan cards.
import { tOr } from "/assets/js/i18n.js";
import { escapeHtml, attr } from "/assets/js/utils/escape.js";
import { fmtDurationLong } from "/assets/js/utils/format.js";
import { fmtUtc, tokenIssuer, extraLabel, extraValue } from "/assets/js/utils/profile-format.js";

export function card(key, titleKey, fallback, inner, extraClass = "") {
  return (
    `<section class="qj-profile-card ${extraClass}" ${attr("data-key", key)} ${attr("data-card", key)}>` +
    `<h3 class="qj-profile-card__title">${escapeHtml(tOr(titleKey, fallback))}</h3>${inner}</section>`
  );
}

function row(label, value, key) {
  return (
    `<div class="qj-profile-row" ${attr("data-key", key)}><dt>${escapeHtml(label)}</dt>` +
    `<dd>${escapeHtml(value)}</dd></div>`
  );
}

// The further identity fields beyond the named ones, connections excepted.
export function extraRows(extra) {
  if (!extra || typeof extra !== "object") return [];
  return Object.entries(extra)
    .filter(([key]) => key !== "connections")
    .map(([key, value]) => ({ key, label: extraLabel(key), value: extraValue(key, value) }))
    .filter((r) => r.value !== "");
}

export function renderIdentityCard(profile, snap) {
  const id = profile.identity ?? {};
  const rows = [];
  const add = (key, fallback, value, rowKey) => {
    if (value !== undefined && value !== null && value !== "") rows.push(row(tOr(key, fallback), value, rowKey));
  };
  add("profile-id-email", "Email", id.email, "email");
  add("profile-id-name", "Name", id.display_name, "name");
  add("profile-id-user", "User ID", id.user_id, "user");
  add("profile-id-tenant", "Organization", id.tenant_id, "tenant");
  add("profile-id-provider", "Provider", id.provider, "provider");
  add("profile-id-roles", "Roles", Array.isArray(id.roles) ? id.roles.join(", ") : "", "roles");
  add("profile-id-issuer", "Issuer", tokenIssuer(snap?.cached_token?.preview), "issuer");
  rows.push(row(tOr("profile-id-expires", "Expires"), fmtUtc(id.exp_unix), "expires"));
  add("profile-id-gateway", "Gateway", profile.gateway, "gateway");
  const ttl = snap?.cached_token?.ttl_seconds;
  if (ttl !== undefined && ttl !== null) {
    const long = fmtDurationLong(ttl);
    add("profile-id-token", "Token", tOr("profile-token-value", "valid for { $ttl }", { ttl: long }), "token");
  }
  for (const extra of extraRows(id.extra)) rows.push(row(extra.label, extra.value, `x:${extra.key}`));
  return card("identity", "profile-section-identity", "Identity", `<dl class="qj-profile-rows">${rows.join("")}</dl>`);
}

export function renderPlanCard(profile) {
  const plan = profile.bridge_profile;
  if (!plan || typeof plan !== "object") return "";
  const models = Array.isArray(plan.models) ? plan.models.filter((m) => typeof m === "string") : [];
  const rows = [];
  const add = (key, fallback, value, rowKey) => {
    if (value !== undefined && value !== null && value !== "") rows.push(row(tOr(key, fallback), value, rowKey));
  };
  add("profile-plan-auth-scheme", "Authentication", plan.auth_scheme, "auth");
  add("profile-plan-gateway", "Inference gateway", plan.inference_gateway_base_url, "gateway");
  add("profile-plan-organization", "Organization", plan.organization_uuid, "organization");
  if (models.length) add("profile-plan-models", "Models", `${models.length} models`, "models");
  const list = models.length
    ? `<details class="qj-profile-plan__models" data-key="models-list"><summary>${escapeHtml(
        `${models.length} allowed models`,
      )}</summary><ul>${models.map((m) => `<li><code>${escapeHtml(m)}</code></li>`).join("")}</ul></details>`
    : "";
  return card("plan", "profile-section-plan", "Plan", `<dl class="qj-profile-rows">${rows.join("")}</dl>${list}`);
}
