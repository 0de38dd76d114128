// The page's message runtime over the embedded catalogue. Every text comes
// from here through `t`; each call site carries its own English fallback.
import { formatPattern, parseFtl } from "/assets/js/i18n-ftl.js";

const table = new Map();
let activeLocale = "en-US";
let ready = false;

function meta(name, fallback) {
  const el = document.querySelector(`meta[name="${name}"]`);
  const value = el ? el.getAttribute("content") : "";
  return value ? value : fallback;
}

const brand = Object.freeze({
  app: meta("qj-brand-app", "veltranquist bridge"),
  vendor: meta("qj-brand-vendor", "veltranquist"),
});

export function brandArgs() {
  return brand;
}

export function isReady() {
  return ready;
}

export function locale() {
  return activeLocale;
}

// The formatted message, or undefined for an unknown identifier (never the
// identifier itself), so the caller's fallback shows.
export function t(id, args) {
  const template = table.get(id);
  if (template === undefined) return undefined;
  return formatPattern(template, { ...brand, ...(args || {}) });
}

// `t`, else the call site's English fallback formatted with the same arguments.
export function tOr(id, fallback, args) {
  const text = t(id, args);
  return text !== undefined ? text : formatPattern(fallback, { ...brand, ...(args || {}) });
}

const HYDRATED = [
  ["data-l10n-id", (el, text) => (el.textContent = text)],
  ["data-l10n-placeholder", (el, text) => el.setAttribute("placeholder", text)],
  ["data-l10n-aria", (el, text) => el.setAttribute("aria-label", text)],
];

export function hydrate(root = document) {
  for (const [attribute, apply] of HYDRATED) {
    const nodes = [];
    if (root.nodeType === Node.ELEMENT_NODE && root.hasAttribute(attribute)) nodes.push(root);
    nodes.push(...root.querySelectorAll(`[${attribute}]`));
    for (const el of nodes) {
      const id = el.getAttribute(attribute);
      const text = t(id);
      if (text === undefined) {
        if (ready) console.warn(`i18n: no message "${id}" for ${attribute}`);
        continue;
      }
      apply(el, text);
    }
  }
}

async function load(localeName) {
  try {
    const response = await fetch(`/assets/i18n/${localeName}/bridge.ftl`);
    if (!response.ok) return null;
    return parseFtl(await response.text());
  } catch {
    return null;
  }
}

export async function init() {
  const requested = (navigator.language || "en-US").replace(/_/g, "-");
  const base = await load("en-US");
  if (base) for (const [id, text] of base) table.set(id, text);
  if (requested !== "en-US") {
    const extra = await load(requested);
    if (extra) {
      for (const [id, text] of extra) table.set(id, text);
      activeLocale = requested;
    }
  }
  ready = true;
  hydrate(document);
  window.dispatchEvent(new CustomEvent("qj-i18n-ready"));
}
