// The Settings pane's sections: paths, gateway, appearance and security.
import { tOr } from "/assets/js/i18n.js";
import { escapeHtml, attr } from "/assets/js/utils/escape.js";
import { forcedDark, themePreference } from "/assets/js/theme.js";
import {
  gatewayDraftError,
  GATEWAY_ERROR_FALLBACK,
  pinFromPolicy,
  pinValue,
} from "/assets/js/utils/settings-prefs.js";

function gridRow(key, labelKey, fallback, valueMarkup) {
  return (
    `<div class="qj-settings__row" ${attr("data-key", key)}><dt>${escapeHtml(tOr(labelKey, fallback))}</dt>` +
    `<dd>${valueMarkup}</dd></div>`
  );
}

function pathValue(value) {
  return value
    ? `<code class="qj-settings__path">${escapeHtml(value)}</code>`
    : `<span class="qj-muted">—</span>`;
}

export function currentGateway(prefs, snap) {
  return prefs?.gateway_url || snap?.gateway_url || "";
}

function gatewayRow(prefs, snap, draft) {
  if (draft === null || draft === undefined) {
    const current = currentGateway(prefs, snap);
    return gridRow(
      "gateway",
      "settings-gateway-label",
      "Gateway",
      `${current ? `<code class="qj-settings__path">${escapeHtml(current)}</code>` : "—"}` +
        `<button type="button" class="qj-btn qj-btn--secondary qj-btn--small" data-action="settings-gateway-change">` +
        `${escapeHtml(tOr("settings-action-change-gateway", "Change"))}</button>`,
    );
  }
  const error = gatewayDraftError(draft);
  return gridRow(
    "gateway",
    "settings-gateway-label",
    "Gateway",
    `<div class="qj-settings__gateway-edit"><input type="url" id="qj-settings-gateway" data-input="settings-gateway" ` +
      `${attr("value", draft)} ${attr("aria-label", tOr("settings-gateway-label", "Gateway"))} ` +
      `${attr("aria-invalid", error ? "true" : false)} autocomplete="off" spellcheck="false">` +
      `<button type="button" class="qj-btn qj-btn--primary qj-btn--small" data-action="settings-gateway-save" ${attr(
        "disabled",
        Boolean(error),
      )}>${escapeHtml(tOr("settings-gateway-save", "Save"))}</button>` +
      `<button type="button" class="qj-btn qj-btn--secondary qj-btn--small" data-action="settings-gateway-cancel">` +
      `${escapeHtml(tOr("settings-gateway-cancel", "Cancel"))}</button></div>` +
      (error
        ? `<p class="qj-settings__error" role="alert">${escapeHtml(tOr(error, GATEWAY_ERROR_FALLBACK[error]))}</p>`
        : ""),
  );
}

export function renderMalformed(prefs) {
  if (!prefs?.config_malformed) return "";
  return `<div class="qj-settings__alert" role="alert" data-key="malformed">${escapeHtml(
    tOr(
      "settings-config-malformed",
      "Your configuration file could not be read, so nothing can be saved until it is fixed: { $malformed }",
      { malformed: prefs.config_malformed },
    ),
  )}</div>`;
}

export function renderPaths(prefs, snap, draft) {
  const schedule = prefs?.schedule ?? {};
  const code = schedule.verdict?.code ?? "unknown";
  const scheduleText = tOr(`settings-schedule-${code}`, code, { label: schedule.label ?? "" });
  return (
    `<dl class="qj-settings__grid" data-key="paths">` +
    gatewayRow(prefs, snap, draft) +
    gridRow("plugins", "settings-plugins-label", "Plugins folder", pathValue(snap?.plugins_dir)) +
    gridRow("config", "settings-config-label", "Configuration file", pathValue(snap?.config_file)) +
    gridRow(
      "schedule",
      "settings-schedule-label",
      "Background sync",
      `<span class="qj-dot qj-dot--${escapeHtml(schedule.verdict?.tone ?? "unknown")}" aria-hidden="true"></span>` +
        escapeHtml(scheduleText),
    ) +
    `</dl>`
  );
}

const THEMES = [
  ["system", "settings-theme-system", "System"],
  ["light", "settings-theme-light", "Light"],
  ["dark", "settings-theme-dark", "Dark"],
];

export function renderAppearance() {
  if (forcedDark()) return "";
  const current = themePreference();
  const options = THEMES.map(
    ([value, key, fallback]) =>
      `<option ${attr("value", value)} ${attr("selected", value === current)}>${escapeHtml(tOr(key, fallback))}</option>`,
  ).join("");
  return (
    `<section class="qj-settings__section" data-key="appearance"><label class="qj-settings__field">` +
    `<span>${escapeHtml(tOr("settings-theme-label", "Appearance"))}</span>` +
    `<select data-change="settings-theme" id="qj-settings-theme" ${attr("value", current)}>${options}</select></label></section>`
  );
}

export function renderSecurity(prefs) {
  const pin = prefs?.pinned_pubkey;
  const value = pinValue(pin);
  const policy = pinFromPolicy(pin);
  const pinMarkup = value
    ? `<code class="qj-settings__path">${escapeHtml(value)}</code> <span class="qj-badge qj-badge--${
        policy ? "warn" : "muted"
      }">${escapeHtml(
        policy
          ? tOr("settings-pin-source-policy", "set by device management")
          : tOr("settings-pin-source-operator", "pinned on this computer"),
      )}</span>`
    : `<span class="qj-muted">${escapeHtml(tOr("settings-pin-none", "Not pinned"))}</span>`;
  const mtls = prefs?.cert_keystore_ref
    ? `<code class="qj-settings__path">${escapeHtml(prefs.cert_keystore_ref)}</code>`
    : `<span class="qj-muted">${escapeHtml(tOr("settings-mtls-none", "None"))}</span>`;
  return (
    `<section class="qj-settings__section" data-key="security"><h3>${escapeHtml(
      tOr("settings-security-heading", "Security"),
    )}</h3><dl class="qj-settings__grid">` +
    gridRow("pin", "settings-pin-label", "Manifest signing key", pinMarkup) +
    gridRow("mtls", "settings-mtls-label", "Client certificate", mtls) +
    `</dl></section>`
  );
}

export function renderButtons() {
  return (
    `<div class="qj-settings__actions" data-key="actions">` +
    `<button type="button" class="qj-btn qj-btn--secondary" data-action="settings-open-folder">${escapeHtml(
      tOr("settings-action-open-folder", "Open config folder"),
    )}</button>` +
    `<button type="button" class="qj-btn qj-btn--secondary" data-action="settings-validate">${escapeHtml(
      tOr("settings-action-validate", "Validate"),
    )}</button></div>`
  );
}

export function renderLicensing(snap) {
  if (!snap?.demo_notice || !snap?.contact_email) return "";
  return (
    `<p class="qj-muted qj-settings__licensing" data-key="licensing">${escapeHtml(
      tOr("settings-licensing-note-prefix", "For licensing, contact"),
    )} <a ${attr("href", `mailto:${snap.contact_email}`)}>${escapeHtml(snap.contact_email)}</a>.</p>`
  );
}
