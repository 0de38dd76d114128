// The detail view of a managed MCP server: its live authentication row from
// the snapshot (never the listing's) and the tools it offers.
import { tOr } from "/assets/js/i18n.js";
import { escapeHtml, attr } from "/assets/js/utils/escape.js";
import { fmtRelative } from "/assets/js/utils/format.js";
import { toneDot } from "/assets/js/utils/verdict.js";

export function liveAuthRow(snap, id) {
  const rows = Array.isArray(snap?.mcp_auth) ? snap.mcp_auth : [];
  return rows.find((row) => row && row.id === id) ?? null;
}

function dot(tone) {
  return `<span class="qj-dot ${toneDot(tone)}" aria-hidden="true"></span>`;
}

function fact(label, valueMarkup, key) {
  return `<div class="qj-mkt-detail__fact" ${attr("data-key", key)}><dt>${escapeHtml(label)}</dt><dd>${valueMarkup}</dd></div>`;
}

function present(value) {
  return value !== undefined && value !== null && value !== "";
}

export function renderMcpAuth(item, snap) {
  const row = liveAuthRow(snap, item.id);
  const verdict = row?.verdict ?? {};
  const tone = verdict.tone ?? "unknown";
  const code = verdict.code ?? "unknown";
  const probing = snap?.mcp_auth_probe_in_flight === true;
  const facts = [];
  const identity = snap?.identity ?? {};
  const email = snap?.verified_identity?.email || snap?.verified_identity?.user_id || "";
  const identityText =
    identity.tone === "ok"
      ? tOr("mcp-signed-in-as", "Signed in as { $email }", { email })
      : tOr(`identity-${identity.code ?? "signed-out"}`, identity.code ?? "signed-out");
  facts.push(fact(tOr("status-cloud-identity-label", "Identity"), dot(identity.tone) + escapeHtml(identityText), "identity"));
  if (present(row?.http_status)) facts.push(fact("http", escapeHtml(row.http_status), "http"));
  if (present(row?.latency_ms)) facts.push(fact("latency", `${escapeHtml(row.latency_ms)} ms`, "latency"));
  if (present(row?.probed_at_unix)) {
    facts.push(fact(tOr("mcp-checked", "Checked"), escapeHtml(fmtRelative(row.probed_at_unix)), "checked"));
  }
  if (present(row?.session_id)) facts.push(fact("session", `<code>${escapeHtml(row.session_id)}</code>`, "session"));
  const extra = item.extra && typeof item.extra === "object" ? item.extra : {};
  if (present(extra.proxy_url)) {
    facts.push(fact(tOr("mcp-proxy-url", "Proxy URL"), `<code>${escapeHtml(extra.proxy_url)}</code>`, "proxy-url"));
  }
  if (present(extra.upstream_url)) {
    facts.push(fact(tOr("mcp-upstream-url", "Upstream URL"), `<code>${escapeHtml(extra.upstream_url)}</code>`, "upstream-url"));
  }
  return (
    `<section class="qj-mkt-detail__section" data-key="auth"><h3>${escapeHtml(
      tOr("marketplace-detail-auth", "Authentication"),
    )}</h3>` +
    `<p class="qj-mkt-detail__auth">${dot(tone)}<span>${escapeHtml(tOr(`mcp-auth-${code}`, code))}</span>` +
    `<button type="button" class="qj-btn qj-btn--secondary qj-btn--small" data-action="mkt-mcp-recheck" ${attr(
      "data-server-id",
      item.id,
    )} ${attr("disabled", probing)}>${escapeHtml(
      probing ? tOr("mcp-checking", "Checking…") : tOr("mcp-recheck", "Re-check"),
    )}</button></p>` +
    (row?.error ? `<p class="qj-mkt-detail__error">${escapeHtml(row.error)}</p>` : "") +
    `<dl class="qj-mkt-detail__facts">${facts.join("")}</dl></section>`
  );
}

export function renderMcpTools(item, snap) {
  const row = liveAuthRow(snap, item.id);
  const shows = row?.shows_tools === true;
  const tools = shows && Array.isArray(row.tools) ? row.tools.filter((tool) => tool && tool.name) : [];
  const title = tOr("marketplace-detail-tools", "Tools") + (shows ? ` (${tools.length})` : "");
  let body;
  if (shows && tools.length) {
    body = `<ul class="qj-mkt-detail__tools">${tools
      .map(
        (tool) =>
          `<li ${attr("data-key", tool.name)}><code>${escapeHtml(tool.name)}</code>` +
          (tool.description ? `<span>${escapeHtml(tool.description)}</span>` : "") +
          `</li>`,
      )
      .join("")}</ul>`;
  } else if (shows) {
    body = `<p class="qj-muted">${escapeHtml(tOr("mcp-no-tools", "No tools"))}</p>`;
  } else {
    body = `<p class="qj-muted">${escapeHtml(tOr("mcp-tools-unavailable", "Tools are not available"))}</p>`;
  }
  return `<section class="qj-mkt-detail__section" data-key="tools"><h3>${escapeHtml(title)}</h3>${body}</section>`;
}
