// The setup overlay's brand column, and the build's fallbacks for the links
// the snapshot normally names.
import { brandArgs } from "/assets/js/i18n.js";
import { escapeHtml } from "/assets/js/utils/escape.js";

// Build settings: the product's documentation root and licensing contact.
export const DOCS_ROOT = "https://docs.veltranquist.io/bridge";
export const LICENSING_CONTACT = "support@veltranquist.io";

export function docsUrl(snapshot) {
  return (snapshot && snapshot.docs_url) || DOCS_ROOT;
}

// A build value the template left empty, unknown or unfilled.
export function buildValue(value) {
  return value && value !== "unknown" && !String(value).startsWith("__") ? String(value) : "";
}

export function renderBrandColumn(snapshot, { version, bridgeVersion, gitSha }) {
  const s = snapshot || {};
  const app = s.app_name || brandArgs().app;
  const library = buildValue(bridgeVersion);
  const sha = buildValue(gitSha);
  const tip = [library ? `bridge ${library}` : "", sha ? `build ${sha}` : ""].filter(Boolean).join(" · ");
  const contact = s.contact_email || LICENSING_CONTACT;
  const mail = `mailto:${contact}?subject=${encodeURIComponent(`${app} licensing`)}`;
  const demo = s.demo_notice ? `<p class="qj-setup__demo" role="note">${escapeHtml(s.demo_notice)}</p>` : "";
  return `<aside class="qj-setup__brand">
  <div class="qj-setup__logo" data-setup-logo-slot data-preserve></div>
  <div class="qj-setup__pitch">
    <h2 class="qj-setup__pitch-head">${escapeHtml(s.pitch_head || "Govern every coding agent.")}</h2>
    <p class="qj-setup__pitch-body">${escapeHtml(s.pitch_body || "One gateway. Every agent. Every tool call audited.")}</p>
  </div>
  <footer class="qj-setup__brand-foot">
    ${demo}
    <p class="qj-setup__build" ${tip ? `title="${escapeHtml(tip)}"` : ""}>${escapeHtml(app)} v${escapeHtml(version || "")}${library ? ` · bridge ${escapeHtml(library)}` : ""}</p>
    <p><a href="${escapeHtml(docsUrl(s))}" target="_blank" rel="noopener">Documentation →</a></p>
    <p>Licensing — <a href="${escapeHtml(mail)}">${escapeHtml(contact)}</a></p>
  </footer>
</aside>`;
}

