// The marketplace's seven kinds in display order, with labels and line glyphs.
import { tOr } from "/assets/js/i18n.js";

const svg = (body) =>
  `<svg class="qj-mkt-glyph" width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor" ` +
  `stroke-width="1.4" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${body}</svg>`;

export const KINDS = Object.freeze([
  {
    kind: "plugins",
    key: "marketplace-cat-plugins",
    label: "Plugins",
    singular: "Plugin",
    glyph: svg('<path d="M2.5 5 8 2l5.5 3v6L8 14l-5.5-3z"/><path d="M2.5 5 8 8l5.5-3M8 8v6"/>'),
  },
  {
    kind: "skills",
    key: "marketplace-cat-skills",
    label: "Skills",
    singular: "Skill",
    glyph: svg('<path d="M8 1.8l1.8 3.9 4.2.4-3.2 2.8 1 4.1L8 10.8 4.2 13l1-4.1L2 6.1l4.2-.4z"/>'),
  },
  {
    kind: "rules",
    key: "marketplace-cat-rules",
    label: "Rules",
    singular: "Rule",
    glyph: svg('<path d="M3 4h10M3 7h7M3 10h10M3 13h7"/>'),
  },
  {
    kind: "hooks",
    key: "marketplace-cat-hooks",
    label: "Hooks",
    singular: "Hook",
    glyph: svg('<path d="M10 2v6.5a3.5 3.5 0 1 1-7 0V7"/><path d="M1.5 8.5 3 7l1.5 1.5"/>'),
  },
  {
    kind: "mcp",
    key: "marketplace-cat-mcp",
    label: "MCP servers",
    singular: "MCP server",
    glyph: svg('<rect x="2.5" y="2.5" width="11" height="4" rx="1"/><rect x="2.5" y="9.5" width="11" height="4" rx="1"/><path d="M5 4.5h.01M5 11.5h.01"/>'),
  },
  {
    kind: "agents",
    key: "marketplace-cat-agents",
    label: "Agents",
    singular: "Agent",
    glyph: svg('<circle cx="8" cy="5.5" r="2.5"/><path d="M3 14c.6-2.8 2.6-4.3 5-4.3s4.4 1.5 5 4.3"/>'),
  },
  {
    kind: "artifacts",
    key: "marketplace-cat-artifacts",
    label: "Artifacts",
    singular: "Artifact",
    glyph: svg('<rect x="2" y="2" width="12" height="12" rx="1.5"/><path d="M5 4.5h6v7H5z"/>'),
  },
]);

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
