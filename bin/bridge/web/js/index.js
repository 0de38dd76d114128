// Start-up: the framework first, then every component module in a fixed order
// (each defines its element on loading, so elements already in the page
// upgrade and render at once), then the theme, page events, window drag and
// the message catalogue.
import "/assets/js/components/qj-element.js";
import { initTheme } from "/assets/js/theme.js";
import { init } from "/assets/js/i18n.js";
import { initBridgeEvents } from "/assets/js/events/bridge-events.js";
import { initWindowDrag } from "/assets/js/utils/window-drag.js";

export const COMPONENTS = Object.freeze([
  "qj-cloud-status",
  "qj-proxy-status",
  "qj-mcp-auth-status",
  "qj-drive-status",
  "qj-overall-badge",
  "qj-sync-pill",
  "qj-topbar-menu",
  "qj-rail-profile",
  "qj-footer",
  "qj-rail",
  "qj-setup-health",
  "qj-toast",
  "qj-activity-log",
  "qj-agent-row",
  "qj-agent-drawer",
  "qj-device-action",
  "qj-hosts-list",
  "qj-settings",
  "qj-profile",
  "qj-marketplace",
  "qj-marketplace-list",
  "qj-marketplace-detail",
  "qj-setup",
  "qj-setup-gateway",
  "qj-setup-purge",
  "qj-setup-agents",
]);

// One at a time, so elements are defined in this order; a module that fails to
// load is reported and the others still come up.
for (const name of COMPONENTS) {
  try {
    await import(`/assets/js/components/${name}.js`);
  } catch (err) {
    console.error(`component ${name} failed to load`, err);
  }
}

initTheme();
initBridgeEvents();
initWindowDrag();
init().catch((err) => console.warn("i18n init failed", err));
