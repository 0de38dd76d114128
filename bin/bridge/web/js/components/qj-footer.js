// The footer: host status and configuration path, the build, the docs and
// licensing links, and the pane shortcuts.
import { defineElement, QjElement, reactive } from "/assets/js/components/qj-element.js";
import { invoke } from "/assets/js/bridge.js";
import { tOr } from "/assets/js/i18n.js";
import { escapeHtml } from "/assets/js/utils/escape.js";
import { notifyErr } from "/assets/js/utils/notify.js";
import { shortcut } from "/assets/js/utils/rail-tabs.js";
import { toneDot } from "/assets/js/utils/verdict.js";
import { buildValue, docsUrl } from "/assets/js/components/setup-brand.js";

export class QjFooter extends QjElement {
  constructor() {
    super();
    this.registerAction("footer-link", (el) => {
      const url = el.dataset.url;
      invoke("openExternalUrl", { url }).catch((err) => notifyErr(err, url));
    });
  }

  onConnect() {
    this.setAttribute("role", "contentinfo");
    this.useSnapshot((snapshot) => (this.snapshot = snapshot));
  }

  render() {
    const tone = (this.snapshot && this.snapshot.overall && this.snapshot.overall.tone) || "unknown";
    const config = (this.snapshot && this.snapshot.config_file) || "—";
    const version = this.dataset.version || "";
    const sha = buildValue(this.dataset.gitSha || "");
    const date = buildValue(this.dataset.buildDate || "");
    const build = sha && date
      ? `<span title="${escapeHtml(`Build ${sha} committed ${date}`)}">v${escapeHtml(version)} (${escapeHtml(sha)}, ${escapeHtml(date)})</span>`
      : `<span>v${escapeHtml(version)}</span>`;
    const docs = docsUrl(this.snapshot);
    const hint = ["1", "2", "3", "4"].map((k) => `<kbd>${escapeHtml(shortcut(k))}</kbd>`).join(" ");
    return `<div class="qj-footer__part">
  <span class="qj-dot ${toneDot(tone)}" aria-hidden="true"></span>
  <span title="Host status">${escapeHtml(this.dataset.platformDisplay || "")}</span>
  <span aria-hidden="true">·</span>
  <span class="qj-footer__path" title="Config path">${escapeHtml(config)}</span>
</div>
<div class="qj-footer__part">
  ${build}
  <button type="button" class="qj-footer__link" data-action="footer-link" data-url="${escapeHtml(docs)}">${escapeHtml(tOr("footer-docs", "docs"))}</button>
  <button type="button" class="qj-footer__link" data-action="footer-link" data-url="${escapeHtml(`${docs}/licensing`)}">${escapeHtml(tOr("footer-licensing", "licensing"))}</button>
</div>
<div class="qj-footer__part qj-footer__hint">${hint} ${escapeHtml(tOr("footer-tabs-hint", "tabs"))}</div>`;
  }
}

reactive(QjFooter.prototype, ["snapshot"]);
defineElement("qj-footer", QjFooter);
