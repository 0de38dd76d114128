// One agent in the Agents pane: who it is, whether it works, and the one
// button that fixes it.
import { QjElement, reactive, defineElement } from "/assets/js/components/qj-element.js";
import { t, tOr } from "/assets/js/i18n.js";
import { escapeHtml, attr } from "/assets/js/utils/escape.js";
import { notifyOk, notifyErr } from "/assets/js/utils/notify.js";
import { statusOf } from "/assets/js/utils/verdict.js";
import { runHostAction } from "/assets/js/utils/host-actions.js";
import { hostActionSuccessLine, hostName, hostActionContext } from "/assets/js/utils/host-action-messages.js";
import { hostLogo, stateBadge, actionButton } from "/assets/js/components/agent-drawer-parts.js";

export class QjAgentRow extends QjElement {
  onConnect() {
    this.registerAction("row-action", async (el) => {
      if (this.running || !this.host) return;
      const kind = el.getAttribute("data-kind");
      if (!kind) return;
      const host = this.host;
      this.running = kind;
      try {
        const result = await runHostAction(kind, host);
        const line = hostActionSuccessLine(kind, hostName(host), result);
        if (line) notifyOk(line);
      } catch (err) {
        notifyErr(err, hostActionContext(kind));
      } finally {
        this.running = null;
      }
    });
  }

  render() {
    const host = this.host;
    if (!host) return "";
    const status = statusOf(host);
    const name = host.display_name || "—";
    const messageName = hostName(host);
    const buttons = [];
    if (status.action) {
      buttons.push(
        actionButton({
          action: "row-action",
          kind: status.action.code,
          label: status.action.label,
          primary: status.tone !== "ok",
          busy: this.running === status.action.code,
          disabled: Boolean(this.running),
        }),
      );
    }
    if (status.secondary) {
      buttons.push(
        actionButton({
          action: "row-action",
          kind: status.secondary.code,
          label: status.secondary.label,
          primary: false,
          busy: this.running === status.secondary.code,
          disabled: Boolean(this.running),
        }),
      );
    }
    return (
      `<div class="qj-agent-row" ${attr("data-tone", status.tone)}>` +
      hostLogo(host, "qj-agent-row__logo") +
      `<button type="button" class="qj-agent-row__main" data-action="select-agent" ${attr("data-host-id", host.id)} ` +
      `${attr("aria-label", t("agent-open-details", { name: messageName }) ?? `Show details for ${messageName}`)}>` +
      `<span class="qj-agent-row__name">${escapeHtml(name)}</span>` +
      `<span class="qj-agent-row__reason">${escapeHtml(status.reason || "")}</span></button>` +
      `<div class="qj-agent-row__state">` +
      (host.probe_in_flight === true ? `<span class="qj-dot qj-dot--probing" aria-hidden="true"></span>` : "") +
      stateBadge(status.state, status.label) +
      `</div><div class="qj-agent-row__actions">${buttons.join("")}</div></div>`
    );
  }
}
reactive(QjAgentRow.prototype, ["host", "snapshot", "running"]);

defineElement("qj-agent-row", QjAgentRow);
