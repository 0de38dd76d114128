// Page-wide keys and links, and the page events forwarded to registered
// handlers.
import { activateRailTab, isPaneShown, TAB_KEYS } from "/assets/js/utils/rail-tabs.js";

const FORWARDED = ["mkt:count", "setup-open", "qj:toast"];
const handlers = new Map(FORWARDED.map((name) => [name, new Set()]));
let forwarding = false;
let initialised = false;

// The Marketplace pane's search field.
export const MARKETPLACE_SEARCH = '#qj-panel-marketplace input[type="search"]';

export function onBridgeEvent(name, handler) {
  const set = handlers.get(name);
  if (!set) throw new Error(`unknown bridge event: ${name}`);
  set.add(handler);
  return () => set.delete(handler);
}

function forward(event) {
  for (const handler of Array.from(handlers.get(event.type) || [])) {
    try {
      handler(event.detail, event);
    } catch (err) {
      console.error(`bridge event handler for ${event.type} threw`, err);
    }
  }
}

// Forwarding starts with the module so an early toast is not lost.
function startForwarding() {
  if (forwarding) return;
  forwarding = true;
  for (const name of FORWARDED) window.addEventListener(name, forward);
}
startForwarding();

const NON_TEXT_INPUTS = new Set(["checkbox", "radio", "button", "submit", "reset", "range", "color", "file", "image"]);

function typingTarget(el) {
  if (!el) return false;
  if (el.isContentEditable) return true;
  if (el.tagName === "TEXTAREA") return true;
  return el.tagName === "INPUT" && !NON_TEXT_INPUTS.has((el.type || "text").toLowerCase());
}

function focusSearch() {
  const field = document.querySelector(MARKETPLACE_SEARCH);
  if (!field) return false;
  field.focus();
  if (field.select) field.select();
  return true;
}

function onKeydown(event) {
  if (!(event.metaKey || event.ctrlKey) || event.altKey) return;
  if (typingTarget(document.activeElement)) return;
  const key = event.key.length === 1 ? event.key.toLowerCase() : event.key;
  if (key === "f") {
    if (isPaneShown("marketplace")) {
      if (focusSearch()) event.preventDefault();
      return;
    }
    if (activateRailTab("marketplace")) {
      event.preventDefault();
      requestAnimationFrame(() => focusSearch());
    }
    return;
  }
  const pane = TAB_KEYS[key];
  if (pane && activateRailTab(pane, { moveFocus: true })) event.preventDefault();
}

function onClick(event) {
  const start = event.target instanceof Element ? event.target : null;
  const link = start && start.closest("[data-jump-tab]");
  if (!link) return;
  activateRailTab(link.getAttribute("data-jump-tab"), { moveFocus: true });
}

export function initBridgeEvents() {
  startForwarding();
  if (initialised) return;
  initialised = true;
  document.addEventListener("keydown", onKeydown);
  document.addEventListener("click", onClick);
}
