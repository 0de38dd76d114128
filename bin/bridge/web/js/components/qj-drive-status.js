// The Status pane's Drive group: the document drive's state, pending uploads,
// people editing and open conflicts.
import { QjElement, reactive, defineElement } from "/assets/js/components/qj-element.js";
import { invoke } from "/assets/js/bridge.js";
import { tOr } from "/assets/js/i18n.js";
import { escapeHtml, attr } from "/assets/js/utils/escape.js";
import { runAction } from "/assets/js/utils/action.js";
import { toneDot } from "/assets/js/utils/verdict.js";

// What is shown when nothing is known about the drive.
export const DRIVE_OFF = Object.freeze({
  verdict: { tone: "unknown", code: "off" },
  root: null,
  pending_uploads: 0,
  editing_count: 0,
  conflicts: [],
  last_error: null,
});

export function driveOrOff(payload) {
  return payload && typeof payload === "object" && payload.verdict ? payload : DRIVE_OFF;
}

export class QjDriveStatus extends QjElement {
  constructor() {
    super();
    this.drive = DRIVE_OFF;
  }

  onConnect() {
    // A push that arrives before the answer is newer than it.
    let pushed = false;
    this.bridgeSubscribe("drive.changed", (payload) => {
      pushed = true;
      this.drive = driveOrOff(payload);
    });
    invoke("drive.status", {}).then(
      (payload) => {
        if (!pushed) this.drive = driveOrOff(payload);
      },
      (err) => {
        console.warn("drive status failed", err);
        if (!pushed) this.drive = DRIVE_OFF;
      },
    );
    this.registerAction("drive-sync-now", (el) =>
      runAction(el, { run: () => invoke("drive.sync_now", {}), context: tOr("drive-sync-now", "Sync now") }),
    );
  }

  render() {
    const d = this.drive;
    const tone = d.verdict?.tone ?? "unknown";
    const code = d.verdict?.code;
    const pending = Number(d.pending_uploads) || 0;
    const editing = Number(d.editing_count) || 0;
    const conflicts = Array.isArray(d.conflicts) ? d.conflicts.filter((c) => c && c.sibling) : [];
    return (
      `<div class="qj-drive__line" data-key="line"><span class="qj-dot ${toneDot(tone)}" aria-hidden="true"></span>` +
      `<span class="qj-drive__state">${escapeHtml(code ? tOr(`drive-status-${code}`, code) : "")}</span>` +
      (pending ? `<span class="qj-chip">${escapeHtml(tOr("drive-pending", "{ $count } pending", { count: pending }))}</span>` : "") +
      (editing ? `<span class="qj-chip">${escapeHtml(tOr("drive-editing", "{ $count } editing", { count: editing }))}</span>` : "") +
      `<button type="button" class="qj-btn qj-btn--secondary qj-btn--small" data-action="drive-sync-now">${escapeHtml(
        tOr("drive-sync-now", "Sync now"),
      )}</button></div>` +
      (d.root ? `<p class="qj-drive__root" data-key="root"><code>${escapeHtml(d.root)}</code></p>` : "") +
      (d.last_error ? `<p class="qj-drive__error" role="alert" data-key="error">${escapeHtml(d.last_error)}</p>` : "") +
      (conflicts.length
        ? `<ul class="qj-drive__conflicts" data-key="conflicts">${conflicts
            .map(
              (c) =>
                `<li ${attr("data-key", c.sibling)}>${escapeHtml(
                  tOr("drive-conflict-row", "{ $path } — your version is saved as { $sibling }", {
                    path: c.path,
                    sibling: c.sibling,
                  }),
                )}</li>`,
            )
            .join("")}</ul>`
        : "")
    );
  }
}
reactive(QjDriveStatus.prototype, ["drive"]);

defineElement("qj-drive-status", QjDriveStatus);
