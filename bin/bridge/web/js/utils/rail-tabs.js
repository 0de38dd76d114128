// The six panes: the single list the rail, the shortcuts and the panels are
// derived from.

export const PANES = Object.freeze([
  { id: "account", labelKey: "nav-account", fallback: "Account", shortcut: "1", count: null },
  { id: "marketplace", labelKey: "nav-marketplace", fallback: "Marketplace", shortcut: "2", count: "marketplace" },
  { id: "agents", labelKey: "nav-agents", fallback: "Agents", shortcut: "3", count: "agents" },
  { id: "settings", labelKey: "nav-settings", fallback: "Settings", shortcut: "4", count: null },
  { id: "status", labelKey: "nav-status", fallback: "Status", shortcut: "5", count: null },
  { id: "activity", labelKey: "nav-activity", fallback: "Activity", shortcut: "6", count: null },
]);

export const TAB_KEYS = Object.freeze(Object.fromEntries(PANES.map((p) => [p.shortcut, p.id])));

export function isMacPlatform() {
  return document.body.classList.contains("is-platform-macos");
}

export function shortcut(key) {
  return isMacPlatform() ? `⌘${key}` : `Ctrl+${key}`;
}

// Switches panes through the rail; false when the page has no rail.
export function activateRailTab(pane, { moveFocus = false } = {}) {
  const rail = document.querySelector("qj-rail");
  if (!rail || typeof rail.activateTab !== "function") return false;
  rail.activateTab(pane, { moveFocus });
  return true;
}

// Whether a pane's panel is the one shown.
export function isPaneShown(pane) {
  const panel = document.getElementById(`qj-panel-${pane}`);
  return !!panel && !panel.hidden;
}

// Where the overall pill's code sends the user.
export function overallTarget(code) {
  switch (code) {
    case "needs-approval":
    case "degraded":
      return "agents";
    case "needs-sign-in":
      return "account";
    default:
      return null;
  }
}
