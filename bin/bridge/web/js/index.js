// Start-up: the framework first, then every component module in a fixed order
// (each defines its element on loading, so elements already in the page
// upgrade and render at once, before the catalogue has arrived), then the
// theme, page events, window drag and the message catalogue. Static imports
// are fetched in parallel and evaluated in this order.
import "/assets/js/components/qj-element.js";
import { initTheme } from "/assets/js/theme.js";
import { init } from "/assets/js/i18n.js";
import { initBridgeEvents } from "/assets/js/events/bridge-events.js";
import { initWindowDrag } from "/assets/js/utils/window-drag.js";
import "/assets/js/components/qj-cloud-status.js";
import "/assets/js/components/qj-proxy-status.js";
import "/assets/js/components/qj-mcp-auth-status.js";
import "/assets/js/components/qj-drive-status.js";
import "/assets/js/components/qj-overall-badge.js";
import "/assets/js/components/qj-sync-pill.js";
import "/assets/js/components/qj-topbar-menu.js";
import "/assets/js/components/qj-rail-profile.js";
import "/assets/js/components/qj-footer.js";
import "/assets/js/components/qj-rail.js";
import "/assets/js/components/qj-setup-health.js";
import "/assets/js/components/qj-toast.js";
import "/assets/js/components/qj-activity-log.js";
import "/assets/js/components/qj-agent-row.js";
import "/assets/js/components/qj-agent-drawer.js";
import "/assets/js/components/qj-device-action.js";
import "/assets/js/components/qj-hosts-list.js";
import "/assets/js/components/qj-settings.js";
import "/assets/js/components/qj-profile.js";
import "/assets/js/components/qj-marketplace.js";
import "/assets/js/components/qj-marketplace-list.js";
import "/assets/js/components/qj-marketplace-detail.js";
import "/assets/js/components/qj-setup.js";
import "/assets/js/components/qj-setup-gateway.js";
import "/assets/js/components/qj-setup-purge.js";
import "/assets/js/components/qj-setup-agents.js";

initTheme();
initBridgeEvents();
initWindowDrag();
init().catch((err) => console.warn("i18n init failed", err));
