// Markup of the personal subscription keys: one row per credential and the
// failure block with the one button that fixes it.
import { tOr } from "/assets/js/i18n.js";
import { escapeHtml, attr } from "/assets/js/utils/escape.js";

export const KEY_MASK = "•".repeat(24);

// The reason and message of a failed personal-key request.
export function keyFailure(err) {
  return {
    reason: err?.detail?.reason ?? "gateway_error",
    message: err?.message ?? tOr("personal-keys-error-generic", "Something went wrong with this key."),
  };
}

const FIXES = {
  signed_out: ["personal-keys-fix-sign-in", "Sign in"],
  key_rejected: ["personal-keys-fix-reenter", "Enter the key again"],
  not_offered: ["personal-keys-fix-refresh", "Refresh"],
};
const FIX_OTHER = ["personal-keys-fix-retry", "Try again"];

export function renderFailure(failure, credential, disabled) {
  const [key, fallback] = FIXES[failure.reason] ?? FIX_OTHER;
  return (
    `<div class="qj-pk__failure" role="alert" data-key="failure">` +
    `<span class="qj-badge qj-badge--err">${escapeHtml(tOr("personal-keys-badge-failed", "Failed"))}</span>` +
    `<span class="qj-pk__message">${escapeHtml(failure.message)}</span>` +
    `<button type="button" class="qj-btn qj-btn--secondary qj-btn--small" data-action="pk-fix" ` +
    `${attr("data-reason", failure.reason)} ${attr("data-credential", credential)} ${attr("disabled", Boolean(disabled))}>` +
    `${escapeHtml(tOr(key, fallback))}</button></div>`
  );
}

export function renderKeyRow(row, state) {
  const credential = row.credential;
  const busy = state.busy === true;
  const configured = row.configured === true;
  const fieldValue = state.editing ? null : configured ? KEY_MASK : "";
  const canSave = state.editing && String(state.draft ?? "").trim() !== "" && !busy;
  const endpoints = Array.isArray(row.endpoints) ? row.endpoints.filter((e) => typeof e === "string") : [];
  const name = row.display_name || credential;
  return (
    `<li class="qj-pk__row" ${attr("data-key", credential)} ${attr("data-credential", credential)}>` +
    `<label class="qj-pk__label" ${attr("for", `pk-${credential}`)}>${escapeHtml(name)} ` +
    `<span class="qj-badge qj-badge--${configured ? "ok" : "warn"}">${escapeHtml(
      configured
        ? tOr("personal-keys-badge-active", "Active")
        : tOr("personal-keys-badge-missing", "Missing"),
    )}</span></label>` +
    `<div class="qj-pk__controls"><input type="password" class="qj-pk__field" ${attr("id", `pk-${credential}`)} ` +
    `data-input="pk" data-pk-field ${attr("data-credential", credential)} ${attr("value", fieldValue)} ` +
    `${attr("placeholder", tOr("personal-keys-placeholder", "Paste your key"))} autocomplete="off" spellcheck="false" ` +
    `${attr("disabled", busy)} ${attr("aria-busy", busy ? "true" : false)}>` +
    `<button type="button" class="qj-btn qj-btn--primary qj-btn--small" data-action="pk-save" ${attr(
      "data-credential",
      credential,
    )} ${attr("disabled", !canSave)} ${attr("aria-busy", busy ? "true" : false)}>${escapeHtml(
      tOr("personal-keys-save", "Save"),
    )}</button>` +
    (configured && !state.editing
      ? `<button type="button" class="qj-btn qj-btn--secondary qj-btn--small" data-action="pk-remove" ${attr(
          "data-credential",
          credential,
        )} ${attr("disabled", busy)} ${attr("aria-busy", busy ? "true" : false)}>${escapeHtml(
          tOr("personal-keys-remove", "Remove"),
        )}</button>`
      : "") +
    `</div>` +
    (endpoints.length
      ? `<p class="qj-pk__serves qj-muted">${escapeHtml(
          tOr("personal-keys-serves", "Used for { $endpoints }", { endpoints: endpoints.join(", ") }),
        )}</p>`
      : "") +
    (state.error ? renderFailure(state.error, credential, busy) : "") +
    `</li>`
  );
}
