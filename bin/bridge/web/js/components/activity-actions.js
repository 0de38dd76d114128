// The Activity pane's tools: copying the shown lines, the log folder and the
// diagnostic bundle.
import { invoke } from "/assets/js/bridge.js";
import { tOr } from "/assets/js/i18n.js";
import { runAction } from "/assets/js/utils/action.js";

export function copyShown(trigger, entries) {
  return runAction(trigger, {
    run: () => navigator.clipboard.writeText(entries.map((e) => e.text).join("\n")),
    success: tOr("activity-copied", "Copied the shown lines."),
    context: tOr("activity-copy", "Copy"),
  });
}

export function openLogFolder(trigger) {
  return runAction(trigger, {
    run: () => invoke("openLogFolder", {}),
    context: tOr("activity-open-log-folder", "Open log folder"),
  });
}

export function exportBundle(trigger) {
  return runAction(trigger, {
    run: () => invoke("diagnostics.exportBundle", {}),
    success: (reply) =>
      reply && typeof reply.path === "string" && reply.path
        ? tOr("activity-bundle-written", "Diagnostic bundle written to { $path }.", { path: reply.path })
        : tOr("activity-bundle-done", "Diagnostic bundle exported."),
    context: tOr("activity-export-bundle", "Export diagnostic bundle"),
  });
}
