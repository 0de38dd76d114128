// The setup-health table: every finding of the last validation, the model
// catalog, start-up, credentials and the last sync, worst first.
import { tOr } from "/assets/js/i18n.js";
import { HOST_ID } from "/assets/js/utils/host-ids.js";

const TONE_ORDER = { err: 0, warn: 1, unknown: 2, probing: 3, ok: 4, info: 5 };

export function toneRank(tone) {
  return Object.prototype.hasOwnProperty.call(TONE_ORDER, tone) ? TONE_ORDER[tone] : 5;
}

function firstLine(text) {
  return String(text ?? "").split("\n")[0];
}

function repairAction(hostId, labelKey, fallback) {
  return { kind: "repair", hostId, label: tOr(labelKey, fallback) };
}

// Rows {tone, label, value, action} gathered in order, then stably sorted by tone.
export function healthRows(snap) {
  const rows = [];
  for (const line of snap?.last_validation?.lines ?? []) {
    if (!line) continue;
    const tone = line.level === "info" ? "info" : line.tone;
    const label = String(line.label ?? "");
    // A policy line out of step with the grant means Claude Desktop's managed policy drifted.
    const action =
      (tone === "err" || tone === "warn") && label.startsWith("policy ")
        ? repairAction(HOST_ID.CLAUDE_DESKTOP, "agent-action-repair", "Repair")
        : null;
    rows.push({ tone, label, value: String(line.value ?? ""), action });
  }
  const catalog = snap?.inference_catalog;
  if (catalog?.verdict?.code === "stale") {
    rows.push({
      tone: "warn",
      label: tOr("setup-health-catalog-stale", "Model list out of date"),
      value: String(catalog.freshness?.error ?? ""),
      action: null,
    });
  }
  for (const p of catalog?.providers ?? []) {
    if (!p || p.configured === true) continue;
    rows.push({
      tone: "warn",
      label: String(p.name ?? ""),
      value: p.config_issue || tOr("setup-health-provider-unconfigured", "Provider not configured on the gateway"),
      action: null,
    });
  }
  for (const fault of snap?.startup_faults ?? []) {
    if (!fault) continue;
    rows.push({
      tone: "err",
      label: `${tOr("setup-health-startup", "Start-up problem")}: ${fault.component ?? ""}`,
      value: String(fault.error ?? ""),
      action: null,
    });
  }
  if (snap?.credential_error) {
    rows.push({ tone: "err", label: tOr("setup-health-credential", "Credential"), value: snap.credential_error, action: null });
  }
  const malformed = Number(snap?.malformed_plugin_count) || 0;
  if (malformed) {
    rows.push({
      tone: "err",
      label: tOr("setup-health-malformed-plugins", "Malformed plugins"),
      value: String(malformed),
      action: null,
    });
  }
  const report = snap?.last_sync_report;
  for (const failure of report?.host_failures ?? []) {
    if (!failure) continue;
    rows.push({
      tone: "err",
      label: String(failure.host_id ?? ""),
      value: firstLine(failure.error),
      action:
        failure.needs_elevation === true
          ? repairAction(failure.host_id, "toast-action-update-admin", "Update as administrator")
          : repairAction(failure.host_id, "agent-action-update", "Update"),
    });
  }
  for (const warning of report?.host_warnings ?? []) {
    if (!warning) continue;
    rows.push({
      tone: "warn",
      label: String(warning.host_id ?? ""),
      value: firstLine(warning.message),
      // Installing the profile creates the missing managed settings file; other
      // evidence is delivered again by the next sync.
      action:
        warning.kind === "permission_rules"
          ? repairAction(warning.host_id, "agent-action-update", "Update")
          : { kind: "sync", label: tOr("sync-now", "Sync now") },
    });
  }
  for (const text of report?.diagnostics ?? []) {
    rows.push({
      tone: "warn",
      label: tOr("setup-health-diagnostic", "Gateway diagnostic"),
      value: String(text ?? ""),
      action: null,
    });
  }
  return rows
    .map((row, i) => ({ row, i }))
    .sort((a, b) => toneRank(a.row.tone) - toneRank(b.row.tone) || a.i - b.i)
    .map((x) => x.row);
}
