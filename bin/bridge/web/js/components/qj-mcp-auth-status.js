// The Status pane's MCP group: one line per managed server; the full
// per-server view is the Marketplace's.
import { QjElement, reactive, defineElement } from "/assets/js/components/qj-element.js";
import { invoke } from "/assets/js/bridge.js";
import { tOr } from "/assets/js/i18n.js";
import { escapeHtml, attr } from "/assets/js/utils/escape.js";
import { runAction } from "/assets/js/utils/action.js";
import { publishSectionState } from "/assets/js/utils/format.js";
import { toneDot, toneSection } from "/assets/js/utils/verdict.js";
import { activateRailTab } from "/assets/js/utils/rail-tabs.js";

const TOOLS_FALLBACK = "{ $count ->\n[one] { $count } tool\n*[other] { $count } tools\n}";

function serverLine(row) {
  const tone = row.verdict?.tone ?? "unknown";
  const code = row.verdict?.code ?? "unknown";
  const tools = Array.isArray(row.tools) ? row.tools.length : 0;
  return (
    `<li class="qj-mcp-line" ${attr("data-key", row.id)} ${attr("data-server-id", row.id)}>` +
    `<span class="qj-dot ${toneDot(tone)}" aria-hidden="true"></span>` +
    `<code class="qj-mcp-line__id">${escapeHtml(row.id)}</code>` +
    `<span class="qj-mcp-line__state">${escapeHtml(tOr(`mcp-auth-${code}`, code))}` +
    (row.shows_tools === true ? ` · ${escapeHtml(tOr("mcp-tools", TOOLS_FALLBACK, { count: tools }))}` : "") +
    `</span>` +
    (row.desktop_tools_unlisted === true
      ? `<span class="qj-badge qj-badge--warn">${escapeHtml(
          tOr("mcp-desktop-unlisted", "{ $slug } is missing from Claude Desktop's tool list", { slug: row.id }),
        )}</span><button type="button" class="qj-btn qj-btn--secondary qj-btn--small" data-action="mcp-fix-unlisted" ${attr(
          "data-server-id",
          row.id,
        )}>${escapeHtml(tOr("mcp-desktop-unlisted-fix", "Check again"))}</button>`
      : "") +
    `</li>`
  );
}

export class QjMcpAuthStatus extends QjElement {
  onConnect() {
    this.useSnapshot((snap) => {
      this.snapshot = snap;
    });
    this.registerAction("mcp-fix-unlisted", (el) =>
      runAction(el, {
        run: () => invoke("mcp.auth.probe", { serverId: el.getAttribute("data-server-id") }),
        context: tOr("mcp-desktop-unlisted-fix", "Check again"),
      }),
    );
    this.registerAction("mcp-open-marketplace", () => {
      activateRailTab("marketplace", { moveFocus: true });
    });
    this.registerAction("mcp-recheck-all", (el) =>
      runAction(el, {
        run: () => invoke("mcp.auth.probe", {}),
        success: tOr("mcp-rechecked", "MCP servers checked again."),
        context: tOr("mcp-recheck", "Re-check"),
      }),
    );
  }

  render() {
    const snap = this.snapshot;
    const rows = Array.isArray(snap?.mcp_auth) ? snap.mcp_auth.filter((r) => r && r.id) : [];
    const probing = snap?.mcp_auth_probe_in_flight === true;
    const list = rows.length
      ? `<ul class="qj-mcp-lines" data-key="lines">${rows.map(serverLine).join("")}</ul>`
      : `<p class="qj-muted" data-key="none">${escapeHtml(
          probing ? tOr("mcp-auth-unknown", "Not checked yet") : tOr("mcp-auth-no-servers", "No MCP servers"),
        )}</p>`;
    return (
      list +
      `<footer class="qj-mcp-foot" data-key="foot"><span class="qj-muted">${escapeHtml(
        tOr("mcp-live-roundtrip", "Each check makes a live round trip through the local proxy."),
      )}</span>` +
      `<button type="button" class="qj-btn qj-btn--secondary qj-btn--small" data-action="mcp-open-marketplace">${escapeHtml(
        tOr("mcp-open-marketplace", "Open in Marketplace"),
      )}</button>` +
      `<button type="button" class="qj-btn qj-btn--secondary qj-btn--small" data-action="mcp-recheck-all" ${attr(
        "disabled",
        probing,
      )}>${escapeHtml(probing ? tOr("mcp-checking", "Checking…") : tOr("mcp-recheck", "Re-check"))}</button></footer>`
    );
  }

  afterRender() {
    const tone = this.snapshot?.mcp_auth_tone ?? "unknown";
    publishSectionState(this, tone, toneSection(tone));
  }
}
reactive(QjMcpAuthStatus.prototype, ["snapshot"]);

defineElement("qj-mcp-auth-status", QjMcpAuthStatus);
