// The three status pills above the agent list: cloud sign-in, local proxy and
// gateway token. Each opens the Status pane.
import { QjElement, reactive, defineElement } from "/assets/js/components/qj-element.js";
import { t, tOr } from "/assets/js/i18n.js";
import { escapeHtml, attr } from "/assets/js/utils/escape.js";
import { fmtDurationLong } from "/assets/js/utils/format.js";
import { toneDot } from "/assets/js/utils/verdict.js";

const CLOUD_FALLBACK = {
  "signed-in": (a) => `Signed in as ${a.email}`,
  "signed-out": () => "Signed out",
  "gateway-unreachable": () => "Gateway unreachable",
  verifying: () => "Verifying sign-in…",
  "token-rejected": () => "Token rejected — sign in again",
};
const PROXY_FALLBACK = {
  listening: (a) => `Proxy listening · ${a.latency} ms`,
  refused: () => "Proxy refused the connection",
  timeout: () => "Proxy timed out",
  "http-error": (a) => `Proxy answered HTTP ${a.status}`,
  unconfigured: () => "Proxy not configured",
  unknown: () => "Proxy not checked yet",
};
const TOKEN_FALLBACK = {
  valid: (a) => `Token valid for ${a.ttl}`,
  expiring: (a) => `Token expires in ${a.ttl}`,
  missing: () => "No token",
};

function pillText(prefix, table, code, args) {
  return t(`${prefix}${code}`, args) ?? (table[code] ? table[code](args) : code);
}

// The three pills' tones and texts from a snapshot.
export function agentPills(snap) {
  const identity = snap?.identity ?? {};
  const who = snap?.verified_identity?.email || snap?.verified_identity?.user_id || "";
  const cloudCode = identity.code ?? "signed-out";
  const proxy = snap?.local_proxy ?? {};
  const proxyVerdict = proxy.verdict ?? {};
  const proxyCode = proxyVerdict.code ?? "unknown";
  const proxyArgs = {
    latency: proxy.latency_ms ?? "?",
    status: proxy.http_status ?? "—",
  };
  const token = snap?.token ?? {};
  const tokenCode = token.code ?? "missing";
  const ttl = fmtDurationLong(snap?.cached_token?.ttl_seconds ?? 0);
  return [
    {
      key: "cloud",
      tone: identity.tone ?? "unknown",
      text: pillText("agents-status-cloud-", CLOUD_FALLBACK, cloudCode, { email: who }),
    },
    {
      key: "proxy",
      tone: proxyVerdict.tone ?? "unknown",
      text: pillText("agents-status-proxy-", PROXY_FALLBACK, proxyCode, proxyArgs),
    },
    {
      key: "token",
      tone: token.tone ?? "unknown",
      text: pillText("agents-status-token-", TOKEN_FALLBACK, tokenCode, { ttl }),
    },
  ];
}

export class QjAgentsStatus extends QjElement {
  onConnect() {
    this.useSnapshot((snap) => {
      this.snapshot = snap;
    });
  }

  render() {
    const label = tOr("agents-status-group-aria", "Connection status");
    if (!this.snapshot) {
      return `<div class="qj-agents-status qj-agents-status--loading" role="group" ${attr("aria-label", label)} aria-busy="true"></div>`;
    }
    const pills = agentPills(this.snapshot)
      .map(
        (p) =>
          `<button type="button" class="qj-agents-status__pill qj-agents-status__pill--${escapeHtml(p.tone)}" ` +
          `data-jump-tab="status" ${attr("data-key", p.key)} ${attr("data-pill", p.key)} ${attr("title", p.text)}>` +
          `<span class="qj-dot ${toneDot(p.tone)}" aria-hidden="true"></span>${escapeHtml(p.text)}</button>`,
      )
      .join("");
    return `<div class="qj-agents-status" role="group" ${attr("aria-label", label)}>${pills}</div>`;
  }
}
reactive(QjAgentsStatus.prototype, ["snapshot"]);

defineElement("qj-agents-status", QjAgentsStatus);
