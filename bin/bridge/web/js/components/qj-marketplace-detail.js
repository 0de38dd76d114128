// The Marketplace's right column: the selected item in full.
import { QjElement, reactive, defineElement } from "/assets/js/components/qj-element.js";
import { invoke } from "/assets/js/bridge.js";
import { tOr } from "/assets/js/i18n.js";
import { attr } from "/assets/js/utils/escape.js";
import { runAction } from "/assets/js/utils/action.js";
import { notifyOk, notifyErr } from "/assets/js/utils/notify.js";
import {
  renderEmptyDetail,
  renderHead,
  renderContents,
  renderReadme,
  renderPath,
} from "/assets/js/components/marketplace-detail-sections.js";
import { renderMcpAuth, renderMcpTools } from "/assets/js/components/marketplace-detail-mcp.js";

const COPIED_MS = 1200;

export class QjMarketplaceDetail extends QjElement {
  onConnect() {
    this.registerAction("mkt-child", (el) => {
      if (el.disabled) return;
      this.dispatchEvent(
        new CustomEvent("mkt-navigate", {
          bubbles: true,
          detail: { kind: el.getAttribute("data-kind"), id: el.getAttribute("data-id") },
        }),
      );
    });
    this.registerAction("mkt-copy-path", () => this.copyPath());
    this.registerAction("mkt-mcp-recheck", (el) =>
      runAction(el, {
        run: () => invoke("mcp.auth.probe", { serverId: el.getAttribute("data-server-id") }),
        success: tOr("mcp-rechecked", "MCP servers checked again."),
        context: tOr("mcp-recheck", "Re-check"),
      }),
    );
  }

  onDisconnect() {
    clearTimeout(this._copiedTimer);
  }

  async copyPath() {
    const path = this.view?.item?.path;
    if (!path) return;
    try {
      await navigator.clipboard.writeText(path);
      this.copied = path;
      clearTimeout(this._copiedTimer);
      this._copiedTimer = setTimeout(() => {
        this.copied = null;
      }, COPIED_MS);
      notifyOk(tOr("toast-copied", "Copied to the clipboard."));
    } catch (err) {
      notifyErr(err, tOr("marketplace-detail-copy", "Copy"));
    }
  }

  render() {
    const view = this.view;
    const item = view?.item;
    if (!item) return renderEmptyDetail();
    const mcp = view.kind === "mcp";
    return (
      `<article class="qj-mkt-detail" ${attr("data-item-id", item.id)}>` +
      renderHead(item, view.kind) +
      renderContents(item, view.held) +
      renderReadme(item) +
      (mcp ? renderMcpAuth(item, view.snapshot) + renderMcpTools(item, view.snapshot) : "") +
      renderPath(item, this.copied === item.path) +
      `</article>`
    );
  }
}
reactive(QjMarketplaceDetail.prototype, ["view", "copied"]);

defineElement("qj-marketplace-detail", QjMarketplaceDetail);
