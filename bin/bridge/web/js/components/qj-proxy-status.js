// The Status pane's local-proxy group: the proxy's health and the inference
// endpoints the gateway serves through it.
import { QjElement, reactive, defineElement } from "/assets/js/components/qj-element.js";
import { invoke } from "/assets/js/bridge.js";
import { tOr } from "/assets/js/i18n.js";
import { escapeHtml, attr } from "/assets/js/utils/escape.js";
import { runAction } from "/assets/js/utils/action.js";
import { publishSectionState } from "/assets/js/utils/format.js";
import { toneDot, toneSection, worstTone } from "/assets/js/utils/verdict.js";
import { HOST_ID } from "/assets/js/utils/host-ids.js";
import { catalogOf, modelCount, staleLine, providerRows } from "/assets/js/utils/catalog-view.js";
import { statusCard, skeletonCards } from "/assets/js/components/cloud-status-sections.js";

function healthCard(proxy) {
  const verdict = proxy.verdict ?? {};
  const tone = verdict.tone ?? "unknown";
  const code = verdict.code ?? "unknown";
  const latency = proxy.latency_ms;
  const hasLatency = latency !== null && latency !== undefined;
  const details = [
    ["url", proxy.url || "(none)"],
    ["error", proxy.error || "—"],
    ["latency", hasLatency ? `${latency} ms` : "—"],
    ["state", code],
  ];
  const reset =
    tone === "err"
      ? `<button type="button" class="qj-btn qj-btn--danger qj-btn--small" data-action="proxy-reset-secret">${escapeHtml(
          tOr("status-proxy-reset-secret", "Reset proxy secret"),
        )}</button>`
      : "";
  return statusCard({
    key: "health",
    title: tOr("status-proxy-health", "Health"),
    tone,
    value: proxy.governing === true && hasLatency ? `${latency} ms` : "—",
    label: tOr(`proxy-state-${code}`, code),
    error: tone === "err" ? proxy.error || "" : "",
    details,
    foot: proxy.url || "no URL configured",
    footButtons: reset,
  });
}

function endpointsCard(catalog) {
  const tone = catalog.verdict?.tone ?? "unknown";
  const providers = providerRows(catalog);
  const stale = staleLine(catalog);
  let body;
  if (!providers.length) {
    body =
      catalog.verdict?.code === "waiting"
        ? tOr("status-proxy-endpoints-unknown", "Waiting for the model catalog…")
        : tOr("status-proxy-endpoints-empty", "The gateway serves no models yet.");
    body = `<p class="qj-muted">${escapeHtml(body)}</p>`;
  } else {
    body = `<ul class="qj-endpoints">${providers
      .map(
        (p) =>
          `<li class="qj-endpoints__provider${p.configured ? "" : " qj-muted"}" ${attr("data-key", p.name)}>` +
          `<div class="qj-endpoints__head"><strong>${escapeHtml(p.name)}</strong>` +
          `<span>${escapeHtml(p.clients)}</span><span>${escapeHtml(modelCount(p.models.length))}</span></div>` +
          (p.issue ? `<p class="qj-endpoints__issue">${escapeHtml(p.issue)}</p>` : "") +
          `<div class="qj-endpoints__models">${p.models
            .map((m) => `<span class="qj-chip">${escapeHtml(m)}</span>`)
            .join("")}</div></li>`,
      )
      .join("")}</ul>`;
  }
  const desktopCount = Array.isArray(catalog.desktop_models) ? catalog.desktop_models.length : 0;
  const desktop = providers.length
    ? `<button type="button" class="qj-btn qj-btn--secondary qj-btn--small" data-action="proxy-open-desktop">${escapeHtml(
        tOr("status-proxy-endpoints-desktop", "{ $count } models in Claude Desktop", { count: desktopCount }),
      )}</button>`
    : "";
  return (
    `<article class="qj-status-card qj-status-card--wide" data-key="endpoints" data-card="endpoints" ${attr("data-tone", tone)}>` +
    `<header class="qj-status-card__head"><span class="qj-dot ${toneDot(tone)}" aria-hidden="true"></span>` +
    `<h3>${escapeHtml(tOr("status-proxy-endpoints", "Inference endpoints"))}</h3></header>` +
    `<p class="qj-status-card__value">${escapeHtml(modelCount(catalog.total))}</p>` +
    (stale ? `<p class="qj-status-card__warn" ${attr("title", catalog.freshness?.error ?? "")}>${escapeHtml(stale)}</p>` : "") +
    body +
    `<footer class="qj-status-card__foot"><span class="qj-muted">${escapeHtml(
      tOr("status-proxy-endpoints-detail", "Models the gateway serves to your agents, by provider."),
    )}</span>${desktop}</footer></article>`
  );
}

export class QjProxyStatus extends QjElement {
  onConnect() {
    this.useSnapshot((snap) => {
      this.snapshot = snap;
    });
    this.registerAction("proxy-reset-secret", (el) => {
      if (!window.confirm(tOr("status-proxy-reset-secret-confirm", "Reset the proxy secret?"))) return undefined;
      return runAction(el, {
        run: () => invoke("proxy.resetSecret", {}),
        success: tOr("status-proxy-reset-secret-done", "Proxy secret reset. Restarting…"),
        context: tOr("status-proxy-reset-secret", "Reset proxy secret"),
      });
    });
    this.registerAction("proxy-open-desktop", (el) =>
      document.querySelector("qj-agent-drawer")?.open("detail", HOST_ID.CLAUDE_DESKTOP, el),
    );
  }

  render() {
    const snap = this.snapshot;
    if (!snap) return `<div class="qj-status-cards">${skeletonCards(2)}</div>`;
    return (
      `<div class="qj-status-cards">${healthCard(snap.local_proxy ?? {})}${endpointsCard(catalogOf(snap))}</div>`
    );
  }

  afterRender() {
    if (!this.snapshot) {
      publishSectionState(this, "probing", tOr("status-badge-checking", "checking…"));
      return;
    }
    const tone = worstTone(
      this.snapshot.local_proxy?.verdict?.tone ?? "unknown",
      catalogOf(this.snapshot).verdict?.tone ?? "unknown",
    );
    publishSectionState(this, tone, toneSection(tone));
  }
}
reactive(QjProxyStatus.prototype, ["snapshot"]);

defineElement("qj-proxy-status", QjProxyStatus);
