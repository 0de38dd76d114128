// Detail mode of the agent drawer: everything about one agent.
import { t, tOr } from "/assets/js/i18n.js";
import { escapeHtml, attr } from "/assets/js/utils/escape.js";
import { fmtDurationLong } from "/assets/js/utils/format.js";
import { statusOf, isSetUp } from "/assets/js/utils/verdict.js";
import { hostName } from "/assets/js/utils/host-action-messages.js";
import {
  detailExtras,
  filterView,
  familyLabel,
  sizeKb,
} from "/assets/js/utils/agent-drawer-actions.js";
import { hostLogo, stateBadge, actionButton, detailRow } from "/assets/js/components/agent-drawer-parts.js";
import { renderHealthSection } from "/assets/js/components/agent-drawer-health.js";

const COWORK_SOURCES = {
  pinned: ["cowork-source-pinned", "chosen by you"],
  gateway: ["cowork-source-gateway", "chosen by the gateway"],
  personal: ["cowork-source-personal", "your personal organization"],
  "only-session": ["cowork-source-only-session", "the only organization found"],
};

export function coworkSourceText(code) {
  const entry = COWORK_SOURCES[code];
  return entry ? t(entry[0]) ?? entry[1] : String(code ?? "");
}

function section(key, titleKey, fallback, inner) {
  return (
    `<section class="qj-agent-drawer__section" ${attr("data-key", key)}>` +
    `<h3>${escapeHtml(t(titleKey) ?? fallback)}</h3>${inner}</section>`
  );
}

function warnLine(text, key) {
  return `<p class="qj-agent-drawer__warn" role="note" ${attr("data-key", key)}>${escapeHtml(text)}</p>`;
}

export function detailTitle(host) {
  return host ? host.display_name || host.id : tOr("agents-detail-gone", "Agent not found");
}

function renderActions(host, status, state) {
  const busy = Boolean(state.busyKind);
  const buttons = [];
  if (status.action) {
    buttons.push(
      actionButton({
        action: "drawer-act",
        kind: status.action.code,
        label: status.action.label,
        primary: status.tone !== "ok",
        busy: state.busyKind === status.action.code,
        disabled: busy,
        hostId: host.id,
      }),
    );
  }
  if (status.secondary) {
    buttons.push(
      actionButton({
        action: "drawer-act",
        kind: status.secondary.code,
        label: status.secondary.label,
        busy: state.busyKind === status.secondary.code,
        disabled: busy,
        hostId: host.id,
      }),
    );
  }
  for (const extra of detailExtras(host, status.action?.code)) {
    buttons.push(
      actionButton({
        action: extra.kind === "open-config" ? "drawer-open-config" : "drawer-act",
        kind: extra.kind,
        label: t(extra.key) ?? extra.fallback,
        busy: state.busyKind === extra.kind,
        disabled: busy,
        hostId: host.id,
      }),
    );
  }
  return `<div class="qj-agent-drawer__actions" data-key="actions">${buttons.join("")}</div>`;
}

function renderExplanations(host, status, snapshot) {
  const lines = [];
  const code = status.action?.code;
  if (code === "repair") {
    lines.push(
      warnLine(
        tOr("agent-repair-explainer", "Repairing writes this agent's profile again with the current credential and proxy address."),
        "repair-explainer",
      ),
    );
  }
  if (code === "update" || code === "update-admin") {
    lines.push(
      warnLine(
        tOr("agent-update-explainer", "This agent's settings are behind this release. Updating rewrites its profile; quit and relaunch the app afterwards."),
        "update-explainer",
      ),
    );
  }
  const ttl = snapshot?.cached_token?.ttl_seconds;
  if (typeof ttl === "number" && ttl < 600 && isSetUp(host)) {
    const long = fmtDurationLong(ttl);
    lines.push(
      warnLine(
        t("host-jwt-warn", { ttl: long }) ?? `The agent's token expires in ${long}; it is renewed on the next sync.`,
        "jwt-warn",
      ),
    );
  }
  return lines.join("");
}

function renderModelFilter(host, state) {
  const view = filterView(host, state.draft);
  const saving = state.savingFilter;
  const boxes = [
    `<label class="qj-agent-drawer__check"><input type="checkbox" data-change="filter" data-filter="all" ` +
      `${attr("checked", view.all)} ${attr("disabled", Boolean(saving))}> ` +
      `${escapeHtml(tOr("host-model-filter-all", "All models"))}</label>`,
    ...view.families.map(
      (f) =>
        `<label class="qj-agent-drawer__check"><input type="checkbox" data-change="filter" ${attr("data-filter", f.tag)} ` +
        `${attr("checked", f.checked)} ${attr("disabled", Boolean(saving))}> ${escapeHtml(familyLabel(f))} ` +
        `<span class="qj-chip qj-chip--muted">${escapeHtml(f.tag)}</span></label>`,
    ),
  ].join("");
  const note =
    host.model_protocols_overridden === true
      ? tOr("host-model-filter-custom", "You chose these models for this agent.")
      : tOr("host-model-filter-default", "This agent gets the default models.");
  return (
    `<div class="qj-agent-drawer__filter" data-key="filter">${boxes}` +
    `<p class="qj-muted">${escapeHtml(note)}</p>` +
    `<p class="qj-agent-drawer__hint">${escapeHtml(
      tOr("agent-model-filter-hint", "Choose which model families this agent is offered."),
    )}</p>` +
    (state.draft
      ? `<p class="qj-agent-drawer__unsaved" role="status">${escapeHtml(
          tOr("host-model-filter-unsaved", "Unsaved changes"),
        )}</p>`
      : "") +
    `<div class="qj-agent-drawer__filter-actions">` +
    `<button type="button" class="qj-btn qj-btn--primary" data-action="filter-save" ` +
    `${attr("disabled", !state.draft || Boolean(saving))}>${escapeHtml(
      tOr("host-model-filter-save", "Save filter"),
    )}</button>` +
    `<button type="button" class="qj-btn qj-btn--secondary" data-action="filter-reset" ${attr(
      "disabled",
      Boolean(saving),
    )}>${escapeHtml(tOr("host-model-filter-reset", "Reset to default"))}</button></div></div>`
  );
}

function renderModels(host, state) {
  if (host.models_checked !== true) {
    return section(
      "models",
      "agent-section-models",
      "Models",
      `<p class="qj-muted">${escapeHtml(tOr("agent-models-unchecked", "Models have not been checked yet."))}</p>` +
        actionButton({
          action: "drawer-act",
          kind: "verify",
          label: tOr("agent-action-verify", "Verify"),
          busy: state.busyKind === "verify",
          disabled: Boolean(state.busyKind),
          hostId: host.id,
        }),
    );
  }
  const models = Array.isArray(host.compatible_models) ? host.compatible_models : [];
  const compatible = models.length
    ? `<details class="qj-agent-drawer__models"><summary>${escapeHtml(
        t("agent-models-count", { count: models.length }) ?? `${models.length} models`,
      )}</summary><ul>${models.map((m) => `<li>${escapeHtml(m)}</li>`).join("")}</ul></details>`
    : `<span class="qj-muted">${escapeHtml(tOr("host-no-compatible-models", "No compatible models"))}</span>`;
  const rows = [
    detailRow(tOr("host-compatible-models", "Compatible models"), compatible, "compatible"),
    detailRow(tOr("host-model-filter", "Model filter"), renderModelFilter(host, state), "filter"),
  ];
  const session = host.cowork_session;
  if (session && typeof session === "object") {
    rows.push(
      detailRow(
        tOr("cowork-session", "Cowork organization"),
        `<span class="qj-agent-drawer__org" ${attr("title", session.path)}>${escapeHtml(session.org || "—")}</span> ` +
          `<span class="qj-muted">${escapeHtml(coworkSourceText(session.source))}</span> ` +
          actionButton({
            action: "drawer-act",
            kind: "pick-cowork-session",
            label: tOr("agent-action-pick-cowork-session", "Choose organization"),
            busy: state.busyKind === "pick-cowork-session",
            disabled: Boolean(state.busyKind),
            hostId: host.id,
          }),
        "cowork",
      ),
    );
  }
  return section(
    "models",
    "agent-section-models",
    "Models",
    `<table class="qj-agent-drawer__table"><tbody>${rows.join("")}</tbody></table>`,
  );
}

function renderTechnical(host) {
  const health = host.health ?? {};
  const kindText = host.kind ? t(`agent-kind-${host.kind}`) ?? host.kind : "—";
  const rows = [
    detailRow(tOr("agent-row-config-location", "Config location"), escapeHtml(health.profile_source || "—"), "location"),
    detailRow(tOr("host-kind", "Kind"), escapeHtml(kindText), "kind"),
    detailRow(tOr("host-config-format", "Config format"), escapeHtml(host.config_format || "—"), "format"),
    detailRow(tOr("host-install-label", "Installed by"), escapeHtml(host.install_action_label || "—"), "install-label"),
  ];
  const generated = host.last_generated_profile;
  if (generated && typeof generated === "object") {
    rows.push(
      detailRow(
        tOr("host-last-generated", "Last generated"),
        `<code>${escapeHtml(generated.path)}</code> <span class="qj-muted">${escapeHtml(sizeKb(generated.bytes))}</span>`,
        "generated",
      ),
      detailRow(tOr("host-profile-uuid", "Profile UUID"), `<code>${escapeHtml(generated.profile_uuid)}</code>`, "profile-uuid"),
      detailRow(tOr("host-payload-uuid", "Payload UUID"), `<code>${escapeHtml(generated.payload_uuid)}</code>`, "payload-uuid"),
    );
  }
  const keys = health.profile_keys && typeof health.profile_keys === "object" ? Object.entries(health.profile_keys) : [];
  const resolved = keys.length
    ? `<ul class="qj-agent-drawer__keys">${keys
        .map(([k, v]) => `<li><code>${escapeHtml(k)} = ${escapeHtml(typeof v === "string" ? v : JSON.stringify(v))}</code></li>`)
        .join("")}</ul>`
    : `<p class="qj-muted">${escapeHtml(tOr("host-prefs-empty", "(none)"))}</p>`;
  return (
    `<details class="qj-agent-drawer__section qj-agent-drawer__tech" data-key="technical">` +
    `<summary>${escapeHtml(tOr("agent-section-config", "Technical details"))}</summary>` +
    `<table class="qj-agent-drawer__table"><tbody>${rows.join("")}</tbody></table>` +
    `<details class="qj-agent-drawer__resolved" data-key="resolved"><summary>${escapeHtml(
      tOr("host-resolved-keys", "Resolved keys"),
    )}</summary>${resolved}</details></details>`
  );
}

function renderRemoval(host, state) {
  if (!isSetUp(host) || host.can_remove === false) return "";
  const name = hostName(host);
  const path = host.health?.profile_source || "";
  let inner;
  if (state.confirmRemove) {
    const question = path
      ? t("agent-remove-confirm-path", { name, path }) ?? `Remove ${name}? Its settings at ${path} will be removed.`
      : t("agent-remove-confirm", { name }) ?? `Remove ${name}?`;
    const busy = state.busyKind === "remove";
    inner =
      `<p role="alert">${escapeHtml(question)}</p><div class="qj-agent-drawer__confirm">` +
      `<button type="button" class="qj-btn qj-btn--danger" data-action="drawer-remove-confirm" ${attr(
        "disabled",
        Boolean(state.busyKind),
      )} ${attr("aria-busy", busy ? "true" : false)}>${escapeHtml(
        busy ? tOr("agent-action-working", "Working…") : tOr("agent-remove-confirm-button", "Remove"),
      )}</button>` +
      `<button type="button" class="qj-btn qj-btn--secondary" data-action="drawer-remove-cancel" ${attr(
        "disabled",
        busy,
      )}>${escapeHtml(tOr("agent-remove-cancel", "Cancel"))}</button></div>`;
  } else {
    inner =
      `<p class="qj-muted">${escapeHtml(
        tOr("agent-remove-explainer", "Removes the settings written for this agent. The agent itself stays installed."),
      )}</p>` +
      `<button type="button" class="qj-btn qj-btn--danger" data-action="drawer-remove" ${attr(
        "disabled",
        Boolean(state.busyKind),
      )}>${escapeHtml(tOr("agent-action-remove", "Remove agent"))}</button>`;
  }
  return section("remove", "agent-section-remove", "Remove", inner);
}

// The body of detail mode; `state` is {snapshot, busyKind, draft, confirmRemove, savingFilter}.
export function renderDetailBody(host, state) {
  if (!host) {
    return `<p data-key="gone">${escapeHtml(
      tOr("agents-detail-gone-body", "This agent is no longer listed. It may have been turned off on the gateway."),
    )}</p>`;
  }
  const status = statusOf(host);
  return (
    `<p class="qj-agent-drawer__lede" data-key="lede">${escapeHtml(status.reason || "")}</p>` +
    renderActions(host, status, state) +
    renderExplanations(host, status, state.snapshot) +
    renderHealthSection(host) +
    renderModels(host, state) +
    renderTechnical(host) +
    renderRemoval(host, state)
  );
}
