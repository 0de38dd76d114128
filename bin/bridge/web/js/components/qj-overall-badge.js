// The fleet badge of the Status and Agents panes; `scope="set-up"` judges only
// the agents the Agents pane lists.
import { defineElement, QjElement, reactive } from "/assets/js/components/qj-element.js";
import { tOr } from "/assets/js/i18n.js";
import { escapeHtml } from "/assets/js/utils/escape.js";
import { badgeSuffix, fleetHeadline } from "/assets/js/utils/verdict.js";

export function overallBadge(snapshot, scope) {
  const gateway = (snapshot && snapshot.gateway_status) || { tone: "unknown", code: "unknown" };
  if (!gateway.settled) {
    const code = gateway.code || "unknown";
    return { text: tOr(`gateway-state-${code}`, code, { latency: gateway.latency_ms ?? "?", reason: gateway.reason || "unknown" }), style: "muted" };
  }
  if (gateway.tone === "err") {
    return { text: tOr("agents-status-cloud-gateway-unreachable", "Gateway unreachable"), style: "err" };
  }
  const fleets = (snapshot && snapshot.agent_fleet) || {};
  const fleet = scope === "set-up" ? fleets.set_up : fleets.all;
  if (!fleet || !fleet.total) {
    return scope === "set-up"
      ? { text: tOr("agents-fleet-none-set-up", "No agents set up"), style: "muted" }
      : { text: tOr("agents-fleet-none-enabled", "No agents enabled"), style: "muted" };
  }
  return { text: fleet.headline ? fleetHeadline(fleet.headline) : "checking…", style: badgeSuffix(fleet.state) };
}

export class QjOverallBadge extends QjElement {
  static get observedAttributes() {
    return ["scope"];
  }

  attributeChangedCallback() {
    this.invalidate();
  }

  onConnect() {
    this.useSnapshot((snapshot) => (this.snapshot = snapshot));
  }

  render() {
    const badge = overallBadge(this.snapshot, this.getAttribute("scope"));
    return `<span class="qj-badge qj-badge--${badge.style}">${escapeHtml(badge.text)}</span>`;
  }
}

reactive(QjOverallBadge.prototype, ["snapshot"]);
defineElement("qj-overall-badge", QjOverallBadge);
