// The one wording of a host action's success, shared by row, drawer and banner.
import { tOr } from "/assets/js/i18n.js";

const OFFERED = ["toast-agent-offered-again", "The profile for { $name } was offered again."];
const UPDATED = ["toast-agent-updated", "{ $name } updated ({ $path }). Quit and relaunch it to apply."];
const LINES = {
  repair: OFFERED,
  add: OFFERED,
  "offer-again": OFFERED,
  connect: ["toast-agent-repaired", "{ $name } repaired ({ $path })."],
  update: UPDATED,
  "update-admin": UPDATED,
  enrol: ["toast-agent-enrolled", "{ $name } enrolled."],
  verify: ["toast-agent-verified", "{ $name } verified."],
  "open-device-management": ["toast-agent-approval-opened", "Opened Device Management — approve the profile for { $name }."],
  restart: ["toast-agent-restarted", "{ $name } restarted."],
  "remove-leftover": ["toast-agent-leftover-removed", "Removed the leftover settings of { $name }."],
};

// The success text of a host action, or "" when the refreshed row says enough.
export function hostActionSuccessLine(kind, name, result) {
  const line = LINES[kind];
  if (!line) return "";
  return tOr(line[0], line[1], { name, path: typeof result === "string" ? result : "" });
}

// The name a host is called in messages.
export function hostName(host, fallback = "this agent") {
  return host?.display_name || host?.id || fallback;
}

// The context of a failed host action's toast: the action's label, else its kind.
export function hostActionContext(kind) {
  return tOr(`agent-action-${kind}`, kind);
}
