// The agent drawer's action handlers: host actions, adding and turning off,
// the model filter and removal. One drawer action runs at a time.
import { invoke } from "/assets/js/bridge.js";
import { t, tOr } from "/assets/js/i18n.js";
import { runAction } from "/assets/js/utils/action.js";
import { notifyOk, notifyErr, notifyAction } from "/assets/js/utils/notify.js";
import { runHostAction, repairHost, hostInstallMessage } from "/assets/js/utils/host-actions.js";
import { hostActionSuccessLine, hostName, hostActionContext } from "/assets/js/utils/host-action-messages.js";
import { captureDraft, protocolsToSave } from "/assets/js/utils/agent-drawer-actions.js";

function hostIdOf(drawer, el) {
  return el?.getAttribute("data-host-id") || drawer.hostId;
}

// Runs `work` as the drawer's one action, marking host and kind busy meanwhile.
async function exclusive(drawer, hostId, kind, work) {
  if (drawer.busyKind) return;
  drawer.busyHost = hostId;
  drawer.busyKind = kind;
  try {
    await work();
  } finally {
    drawer.busyHost = null;
    drawer.busyKind = null;
  }
}

export function bindDrawerActions(drawer) {
  drawer.registerAction("drawer-close", () => drawer.close());

  drawer.registerAction("drawer-act", (el) => {
    const kind = el.getAttribute("data-kind");
    const hostId = hostIdOf(drawer, el);
    const host = drawer.hostById(hostId);
    if (!kind || !host) return undefined;
    return exclusive(drawer, hostId, kind, async () => {
      try {
        const result = await runHostAction(kind, host);
        let line = hostActionSuccessLine(kind, hostName(host), result);
        if (kind !== "verify") line = hostInstallMessage(host.id, line);
        if (line) notifyOk(line);
      } catch (err) {
        notifyErr(err, hostActionContext(kind));
      }
    });
  });

  drawer.registerAction("drawer-open-config", (el) => {
    const hostId = hostIdOf(drawer, el);
    return exclusive(drawer, hostId, "open-config", async () => {
      try {
        await invoke("agent.openConfig", { hostId });
      } catch (err) {
        notifyErr(err, tOr("agent-action-open-config", "Show config file"));
      }
    });
  });

  drawer.registerAction("drawer-add", (el) => {
    const host = drawer.hostById(el.getAttribute("data-host-id"));
    if (!host) return undefined;
    return exclusive(drawer, host.id, "add", async () => {
      try {
        const path = await repairHost(host.id);
        const name = hostName(host);
        notifyOk(hostInstallMessage(host.id, t("toast-agent-added", { name, path }) ?? `${name} added (${path}).`));
      } catch (err) {
        notifyErr(err, tOr("agent-action-add", "Add"));
      }
    });
  });

  drawer.registerAction("drawer-turn-off", (el) => {
    const host = drawer.hostById(el.getAttribute("data-host-id"));
    if (!host) return undefined;
    return exclusive(drawer, host.id, "turn-off", async () => {
      try {
        await invoke("host.enabled.set", { hostId: host.id, enabled: false });
        const name = hostName(host);
        notifyOk(t("toast-agent-turned-off", { name }) ?? `${name} turned off for your account.`);
      } catch (err) {
        notifyErr(err, tOr("agent-action-turn-off", "Turn off"));
      }
    });
  });

  drawer.registerAction("drawer-download", (el) => {
    const host = drawer.hostById(el.getAttribute("data-host-id"));
    if (!host) return undefined;
    return exclusive(drawer, host.id, "download", async () => {
      try {
        await runHostAction("download", host);
      } catch (err) {
        notifyErr(err, tOr("host-action-download", "Download"));
      }
    });
  });

  drawer.registerAction("change:filter", () => {
    const host = drawer.currentHost();
    if (!host) return;
    const boxes = [...drawer.querySelectorAll('input[data-change="filter"]')];
    const all = boxes.find((b) => b.getAttribute("data-filter") === "all")?.checked === true;
    const tags = boxes
      .filter((b) => b.getAttribute("data-filter") !== "all" && b.checked)
      .map((b) => b.getAttribute("data-filter"));
    drawer.draft = captureDraft(host, all, tags);
  });

  const saveFilter = (el, protocols, successKey, successFallback) => {
    const host = drawer.currentHost();
    if (!host || drawer.savingFilter) return undefined;
    drawer.savingFilter = true;
    return runAction(el, {
      context: el.textContent.trim(),
      success: t(successKey) ?? successFallback,
      run: async () => {
        const value = await invoke("host.model-filter.set", { hostId: host.id, protocols });
        drawer.draft = null;
        return value;
      },
    }).finally(() => {
      drawer.savingFilter = false;
    });
  };
  drawer.registerAction("filter-save", (el) => {
    if (!drawer.draft) return undefined;
    return saveFilter(el, protocolsToSave(drawer.draft), "toast-model-filter-saved", "Model filter saved.");
  });
  drawer.registerAction("filter-reset", (el) =>
    saveFilter(el, null, "toast-model-filter-reset", "Model filter reset to the default."),
  );

  drawer.registerAction("drawer-remove", () => {
    if (!drawer.busyKind) drawer.confirmRemove = true;
  });
  drawer.registerAction("drawer-remove-cancel", () => {
    if (drawer.busyKind !== "remove") drawer.confirmRemove = false;
  });
  drawer.registerAction("drawer-remove-confirm", () => {
    const host = drawer.currentHost();
    if (!host) return undefined;
    return exclusive(drawer, host.id, "remove", async () => {
      const name = hostName(host);
      try {
        const reply = await invoke("agent.uninstall", { hostId: host.id });
        drawer.confirmRemove = false;
        if (reply?.removed === true) {
          notifyOk(t("toast-agent-removed", { name }) ?? `${name} removed.`);
          drawer.close();
        } else if (reply?.instruction) {
          const instruction = String(reply.instruction);
          notifyAction(
            t("toast-agent-remove-manual", { name, instruction }) ?? `${name} needs one more step: ${instruction}`,
          );
        } else {
          notifyAction(tOr("toast-agent-remove-nothing", "There was nothing to remove."));
        }
      } catch (err) {
        notifyErr(err, tOr("agent-action-remove", "Remove agent"));
      }
    });
  });
}
