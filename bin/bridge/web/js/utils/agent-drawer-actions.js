// Pure rules of the agent drawer: which buttons detail mode offers and how the
// model-filter boxes turn into a draft.
import { t, tOr } from "/assets/js/i18n.js";
import { appInstallState, APP_NOT_INSTALLED } from "/assets/js/utils/verdict.js";

// The model families a filter stores; any other tag is not the drawer's to change.
export const MODEL_FAMILIES = Object.freeze([
  { tag: "claude", key: "proto-anthropic", fallback: "Claude models" },
  { tag: "openai", key: "proto-openai", fallback: "OpenAI models" },
  { tag: "gemini", key: "proto-gemini", fallback: "Gemini models" },
]);
const FAMILY_TAGS = new Set(MODEL_FAMILIES.map((f) => f.tag));

export function familyLabel(family) {
  return t(family.key) ?? family.fallback;
}

// Recommended actions that already rewrite the profile, so no separate Repair.
const REWRITES_PROFILE = new Set(["repair", "add", "connect", "offer-again", "update", "update-admin"]);

export function isAppMissing(host) {
  return appInstallState(host) === APP_NOT_INSTALLED;
}

// The extra buttons of detail mode after the recommended and secondary actions.
export function detailExtras(host, recommended) {
  const extras = [];
  if (recommended !== "open" && host.can_open !== false && !isAppMissing(host)) {
    extras.push({ kind: "open", key: "host-action-open", fallback: "Open" });
  }
  if (!REWRITES_PROFILE.has(recommended) && host.can_repair !== false) {
    extras.push({ kind: "repair", key: "agent-action-repair", fallback: "Repair" });
  }
  if (recommended !== "verify" && host.can_verify !== false) {
    extras.push({ kind: "verify", key: "agent-action-verify", fallback: "Verify" });
  }
  if (host.can_open_config !== false) {
    extras.push({ kind: "open-config", key: "agent-action-open-config", fallback: "Show config file" });
  }
  return extras;
}

export function savedProtocols(host) {
  return Array.isArray(host?.model_protocols) ? host.model_protocols.filter((p) => typeof p === "string") : [];
}

// What the boxes show: the draft when there is one, else the saved filter.
export function filterView(host, draft) {
  const saved = savedProtocols(host);
  const all = draft ? draft.all : saved.length === 0;
  const chosen = new Set(draft ? draft.protocols : saved);
  return { all, families: MODEL_FAMILIES.map((f) => ({ ...f, checked: chosen.has(f.tag) })) };
}

// The draft from the boxes as they are now; saved tags without a box survive.
export function captureDraft(host, allChecked, checkedTags) {
  const checked = MODEL_FAMILIES.map((f) => f.tag).filter((tag) => checkedTags.includes(tag));
  const kept = savedProtocols(host).filter((tag) => !FAMILY_TAGS.has(tag));
  return { all: allChecked, protocols: [...checked, ...kept.filter((tag) => !checked.includes(tag))] };
}

// The list a save sends: empty for "All models", else the draft's protocols.
export function protocolsToSave(draft) {
  return draft.all ? [] : [...draft.protocols];
}

export function sizeKb(bytes) {
  const n = Number(bytes);
  if (!Number.isFinite(n)) return "—";
  return `${(n / 1024).toFixed(1)} KB`;
}
