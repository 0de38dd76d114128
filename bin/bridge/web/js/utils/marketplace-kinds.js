// The marketplace's seven kinds in display order, with labels and line glyphs.
import { tOr } from "/assets/js/i18n.js";

// Drawings for the kinds the page has no glyph template for (and a fallback
// for the others when a template is missing).
const svg = (body) => `<svg class="qj-glyph" viewBox="0 0 24 24" aria-hidden="true">${body}</svg>`;

export const KINDS = Object.freeze([
  { kind: "plugins", key: "marketplace-cat-plugins", label: "Plugins", singular: "Plugin",
    drawing: svg('<path d="M9 3v4M15 3v4M6 7h12v4a6 6 0 0 1-12 0zM12 17v4"/>') },
  { kind: "skills", key: "marketplace-cat-skills", label: "Skills", singular: "Skill",
    drawing: svg('<path d="M12 3l2.6 5.6 6 .7-4.5 4.1 1.2 6L12 16.4 6.7 19.4l1.2-6L3.4 9.3l6-.7z"/>') },
  { kind: "rules", key: "marketplace-cat-rules", label: "Rules", singular: "Rule",
    drawing: svg('<path d="M4 6h16M4 10h10M4 14h16M4 18h10"/>') },
  { kind: "hooks", key: "marketplace-cat-hooks", label: "Hooks", singular: "Hook",
    drawing: svg('<path d="M8 3v9a4 4 0 0 0 8 0v-2M16 10l-2 2M16 10l2 2"/>') },
  { kind: "mcp", key: "marketplace-cat-mcp", label: "MCP servers", singular: "MCP server",
    drawing: svg('<rect x="3" y="4" width="18" height="6" rx="1.5"/><rect x="3" y="14" width="18" height="6" rx="1.5"/><path d="M7 7h.01M7 17h.01"/>') },
  { kind: "agents", key: "marketplace-cat-agents", label: "Agents", singular: "Agent",
    drawing: svg('<rect x="5" y="8" width="14" height="11" rx="2"/><path d="M12 4v4M9 13h.01M15 13h.01"/>') },
  { kind: "artifacts", key: "marketplace-cat-artifacts", label: "Artifacts", singular: "Artifact",
    drawing: svg('<rect x="3" y="3" width="18" height="18" rx="2"/><path d="M8 7h8v10H8z"/>') },
]);

// A kind's line glyph: the page's template when there is one, else the drawing above.
export function kindGlyph(kind) {
  const tpl = document.getElementById(`tpl-mkt-glyph-${kind}`);
  const node = tpl?.content?.firstElementChild;
  return node ? node.outerHTML : BY_KIND.get(kind)?.drawing ?? "";
}

const BY_KIND = new Map(KINDS.map((k) => [k.kind, k]));

// The order in which a plugin's contents are listed.
export const CHILD_ORDER = Object.freeze(["skills", "rules", "agents", "mcp", "hooks"]);

export function kindInfo(kind) {
  return BY_KIND.get(kind) ?? null;
}

export function kindLabel(kind) {
  const info = BY_KIND.get(kind);
  return info ? tOr(info.key, info.label) : String(kind);
}

// An unknown kind's singular is the kind itself.
export function kindSingular(kind) {
  return BY_KIND.get(kind)?.singular ?? String(kind);
}

export function listingItems(listing, kind) {
  const list = listing && Array.isArray(listing[kind]) ? listing[kind] : [];
  return list.filter((item) => item && typeof item === "object");
}

// The sum of the seven lists' lengths.
export function listingTotal(listing) {
  return KINDS.reduce((sum, k) => sum + listingItems(listing, k.kind).length, 0);
}
