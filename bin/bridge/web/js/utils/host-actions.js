// The host actions shared by the agent row, the drawer, the problem banner,
// the setup agent list and the toast.
import { invoke } from "/assets/js/bridge.js";
import { errorText } from "/assets/js/utils/notify.js";
import { activateRailTab } from "/assets/js/utils/rail-tabs.js";
import { pickCoworkSession } from "/assets/js/utils/cowork-session-picker.js";

// A failed stage of the repair sequence ("generate" or "install").
export class HostActionError extends Error {
  constructor(stage, message, cause) {
    super(message);
    this.name = "HostActionError";
    this.stage = stage;
    if (cause !== undefined) this.cause = cause;
  }
}

// macOS gives no event when the user approves a profile in System Settings, so
// the page asks again until the host reads as set up.
export const APPROVAL_WATCH = Object.freeze({ attempts: 60, intervalMs: 3000 });

const installMessages = new Map();
const watches = new Map();

// Generate the profile, install it, probe again; resolves to the profile path.
export async function repairHost(hostId) {
  let generated;
  try {
    generated = await invoke("host.profile.generate", { hostId });
  } catch (err) {
    throw new HostActionError("generate", `generate failed: ${errorText(err)}`, err);
  }
  const path = generated?.path ?? generated?.profile_path;
  if (typeof path !== "string" || path === "") {
    throw new HostActionError("generate", "generate did not return a path");
  }
  let installed;
  try {
    installed = await invoke("host.profile.install", { hostId, path });
  } catch (err) {
    throw new HostActionError("install", `install failed: ${errorText(err)}`, err);
  }
  const warnings = Array.isArray(installed?.warnings) ? installed.warnings : [];
  installMessages.set(hostId, warnings.filter((w) => typeof w === "string" && w !== "").join(" "));
  try {
    await invoke("host.probe", { hostId });
  } catch (err) {
    // The profile is installed; only the display is stale.
    console.warn("host probe after install failed", hostId, err);
  }
  return path;
}

// The warnings the host's last install reported, else the completed text.
export function hostInstallMessage(hostId, completed) {
  const remembered = installMessages.get(hostId);
  return remembered ? remembered : completed;
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function watchApproval(hostId, token) {
  for (let i = 0; i < APPROVAL_WATCH.attempts; i += 1) {
    await sleep(APPROVAL_WATCH.intervalMs);
    if (watches.get(hostId) !== token) return;
    try {
      const reply = await invoke("host.probe", { hostId });
      if (reply?.snapshot?.verdict?.is_set_up === true) break;
    } catch (err) {
      console.warn("approval watch probe failed", hostId, err);
    }
  }
  if (watches.get(hostId) === token) watches.delete(hostId);
}

// Starts (or restarts) the background watch for one host; returns its promise.
export function startApprovalWatch(hostId) {
  const token = {};
  watches.set(hostId, token);
  return watchApproval(hostId, token);
}

function openPersonalKeys() {
  activateRailTab("settings", { moveFocus: true });
  requestAnimationFrame(() => {
    document.querySelector("qj-personal-keys")?.scrollIntoView({ behavior: "smooth", block: "start" });
  });
}

const REPAIR_KINDS = new Set(["repair", "update", "update-admin", "add", "connect", "offer-again"]);

// Runs the action a verdict recommends for a host entry.
export async function runHostAction(kind, host) {
  const hostId = host?.id;
  if (REPAIR_KINDS.has(kind)) return repairHost(hostId);
  switch (kind) {
    case "show-profile-file":
      return invoke("agent.revealProfile", { hostId });
    case "open-device-management": {
      const result = await invoke("agent.openDeviceManagement", {});
      startApprovalWatch(hostId);
      return result;
    }
    case "restart":
      return invoke("agent.restart", { hostId });
    case "remove-leftover":
      return invoke("agent.uninstall", { hostId });
    case "verify":
      return invoke("host.probe", { hostId });
    case "open":
      return invoke("agent.open", { hostId });
    case "download":
      if (!host?.download_url) return undefined;
      return invoke("openExternalUrl", { url: host.download_url });
    case "enrol":
      return invoke("agent.enrol", { hostId });
    case "add-personal-key":
      openPersonalKeys();
      return undefined;
    case "pick-cowork-session":
      return pickCoworkSession();
    default:
      return undefined;
  }
}
