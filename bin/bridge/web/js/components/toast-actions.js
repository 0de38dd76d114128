// The button an error toast offers, chosen by the error's scope and code.
import { invoke } from "/assets/js/bridge.js";
import { tOr } from "/assets/js/i18n.js";
import { notifyErr, notifyOk } from "/assets/js/utils/notify.js";
import { activateRailTab } from "/assets/js/utils/rail-tabs.js";

// Loaded when pressed: the host actions belong to the Agents pane's modules.
function hostActions() {
  return import("/assets/js/utils/host-actions.js");
}

function elevatedHostFailure(error) {
  const failures = error && error.detail && Array.isArray(error.detail.host_failures) ? error.detail.host_failures : [];
  return failures.find((f) => f && f.needs_elevation === true && f.host_id) || null;
}

export function actionFor(error) {
  if (!error || typeof error !== "object") return null;
  if (error.code === "unauthorized") {
    return {
      label: tOr("sync-reauthenticate", "Sign in again"),
      clearsOnSignIn: true,
      run: () => document.body.classList.add("is-setup-mode"),
    };
  }
  if (error.code === "elevation_required" && error.scope === "identity") {
    const label = tOr("toast-action-repair-admin", "Repair as administrator");
    return {
      label,
      run: async () => {
        try {
          await invoke("config.repairDir");
          notifyOk(tOr("toast-config-dir-repaired", "Configuration folder repaired. Sign in again."));
        } catch (err) {
          notifyErr(err, label);
        }
      },
    };
  }
  if (error.code === "elevation_required") {
    const failure = elevatedHostFailure(error);
    if (!failure) return null;
    const host = failure.host_id;
    return {
      label: tOr("toast-action-update-admin", "Update as administrator"),
      run: async () => {
        try {
          const { repairHost, hostInstallMessage } = await hostActions();
          await repairHost(host);
          notifyOk(hostInstallMessage(host, tOr("toast-agent-repaired-short", "{ $name } repaired.", { name: host })));
        } catch (err) {
          notifyErr(err, tOr("toast-action-repair-admin", "Repair as administrator"));
        }
      },
    };
  }
  if (error.code === "partial") {
    return {
      label: tOr("toast-action-details", "Details"),
      run: () => activateRailTab("status", { moveFocus: true }),
    };
  }
  return null;
}
