// The periodic update check and the install and restart actions, shared by the
// account control and the setup overlay.
import { invoke } from "/assets/js/bridge.js";
import { tOr } from "/assets/js/i18n.js";
import { notifyErr, notifyOk } from "/assets/js/utils/notify.js";

export const RECHECK_MS = 21600000;

let lastCheckAt = 0;
let installing = false;

export function updateOf(snapshot) {
  return (snapshot && snapshot.update) || { phase: "unknown" };
}

// The check endpoint needs a signed-in session; one check per 6 hours.
export function maybeCheckForUpdate(snapshot, now = Date.now()) {
  if (!snapshot || snapshot.signed_in !== true) return false;
  const update = updateOf(snapshot);
  if (update.in_progress === true || update.can_restart === true) return false;
  if (lastCheckAt !== 0 && now - lastCheckAt < RECHECK_MS) return false;
  lastCheckAt = now;
  invoke("update.check").catch((err) => console.warn("update check failed", err));
  return true;
}

// The 6-hourly timer: forget the last check and test again with the newest
// snapshot. Returns the function that stops it.
export function startUpdateTimer(getSnapshot) {
  const id = setInterval(() => {
    lastCheckAt = 0;
    maybeCheckForUpdate(getSnapshot());
  }, RECHECK_MS);
  return () => clearInterval(id);
}

export async function installUpdate() {
  if (installing) return;
  installing = true;
  try {
    await invoke("update.install");
  } catch (err) {
    notifyErr(err, tOr("rail-profile-update-cta", "Click here to update"));
  } finally {
    installing = false;
  }
}

export async function restartUpdate() {
  notifyOk(tOr("toast-update-restarting", "Restarting to finish the update…"));
  try {
    await invoke("update.restart");
  } catch (err) {
    notifyErr(err, tOr("rail-profile-restart-cta", "Restart to finish updating"));
  }
}
