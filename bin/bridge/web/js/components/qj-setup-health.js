// The Status pane's setup-health group: what the last check of this computer
// found, worst first, each with the button that fixes it.
import { QjElement, reactive, defineElement } from "/assets/js/components/qj-element.js";
import { invoke } from "/assets/js/bridge.js";
import { tOr } from "/assets/js/i18n.js";
import { escapeHtml, attr } from "/assets/js/utils/escape.js";
import { runAction } from "/assets/js/utils/action.js";
import { fmtRelative, publishSectionState } from "/assets/js/utils/format.js";
import { toneBadge, toneSection } from "/assets/js/utils/verdict.js";
import { repairHost } from "/assets/js/utils/host-actions.js";
import { healthRows } from "/assets/js/utils/health-rows.js";

function rowMarkup(row, key) {
  const word = row.tone === "info" ? tOr("setup-health-info", "info") : toneSection(row.tone);
  const button = row.action
    ? `<button type="button" class="qj-btn qj-btn--secondary qj-btn--small" data-action="health-fix" ` +
      `${attr("data-kind", row.action.kind)} ${attr("data-host-id", row.action.hostId)}>${escapeHtml(
        row.action.label,
      )}</button>`
    : "";
  return (
    `<tr ${attr("data-key", key)} ${attr("data-tone", row.tone)}>` +
    `<td><span class="qj-badge qj-badge--${toneBadge(row.tone)}">${escapeHtml(word)}</span></td>` +
    `<td class="qj-health__label">${escapeHtml(row.label)}</td><td class="qj-health__value">${escapeHtml(
      row.value,
    )}</td><td>${button}</td></tr>`
  );
}

// Rows are keyed by tone, label and value; a repeated row gets its occurrence.
function rowsMarkup(rows) {
  const seen = new Map();
  return rows
    .map((row) => {
      const base = JSON.stringify([row.tone, row.label, row.value]);
      const n = seen.get(base) ?? 0;
      seen.set(base, n + 1);
      return rowMarkup(row, n ? `${base}#${n}` : base);
    })
    .join("");
}

export class QjSetupHealth extends QjElement {
  constructor() {
    super();
    this.failuresOnly = false;
  }

  onConnect() {
    this.useSnapshot((snap) => {
      this.snapshot = snap;
    });
    this.registerAction("health-toggle", () => {
      this.failuresOnly = !this.failuresOnly;
    });
    this.registerAction("health-run", (el) =>
      runAction(el, {
        run: () => invoke("validate", {}),
        success: (value) =>
          value?.report?.any_failed === true
            ? tOr("setup-health-ran-failed", "Check finished with failures.")
            : tOr("setup-health-ran-ok", "Check finished."),
        context: tOr("setup-health-run", "Re-check"),
      }),
    );
    this.registerAction("health-fix", (el) => {
      const kind = el.getAttribute("data-kind");
      if (kind === "sync") {
        return runAction(el, {
          run: () => invoke("sync", {}),
          success: tOr("sync-done", "Sync finished."),
          context: el.textContent.trim(),
        });
      }
      const hostId = el.getAttribute("data-host-id");
      return runAction(el, {
        run: () => repairHost(hostId),
        success: (path) => tOr("toast-agent-repaired", "{ $name } repaired ({ $path }).", { name: hostId, path }),
        context: el.textContent.trim(),
      });
    });
  }

  render() {
    const snap = this.snapshot;
    const all = healthRows(snap);
    const rows = this.failuresOnly ? all.filter((r) => r.tone === "err" || r.tone === "warn") : all;
    const ranAt = snap?.last_validation_at_unix;
    const checked = ranAt
      ? tOr("setup-health-checked", "Checked { $ago }", { ago: fmtRelative(ranAt) })
      : tOr("setup-health-never", "Not checked yet");
    const controls =
      `<div class="qj-health__controls" data-key="controls"><span class="qj-muted">${escapeHtml(checked)}</span>` +
      `<button type="button" class="qj-btn qj-btn--secondary qj-btn--small" data-action="health-toggle" ` +
      `aria-pressed="${this.failuresOnly ? "true" : "false"}">${escapeHtml(
        this.failuresOnly ? tOr("setup-health-all", "Show all") : tOr("setup-health-failures-only", "Failures only"),
      )}</button>` +
      `<button type="button" class="qj-btn qj-btn--secondary qj-btn--small" data-action="health-run">${escapeHtml(
        tOr("setup-health-run", "Re-check"),
      )}</button></div>`;
    const body = rows.length
      ? `<table class="qj-health__table" data-key="table"><tbody>${rowsMarkup(rows)}</tbody></table>`
      : `<p class="qj-muted" data-key="empty">${escapeHtml(
          snap?.last_validation
            ? tOr("setup-health-all-passed", "All checks passed.")
            : tOr("setup-health-never", "Not checked yet"),
        )}</p>`;
    return controls + body;
  }

  afterRender() {
    const health = this.snapshot?.health ?? {};
    const code = health.code ?? "not-checked";
    publishSectionState(this, health.tone ?? "unknown", tOr(`setup-health-label-${code}`, code));
  }
}
reactive(QjSetupHealth.prototype, ["snapshot", "failuresOnly"]);

defineElement("qj-setup-health", QjSetupHealth);
