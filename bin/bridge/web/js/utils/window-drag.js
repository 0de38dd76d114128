// Window dragging on macOS: the transparent title bar lies under the page, so
// the page asks the native side to move or maximise the window.
import { invoke } from "/assets/js/bridge.js";
import { isMacPlatform } from "/assets/js/utils/rail-tabs.js";

const INTERACTIVE_TAGS = new Set(["A", "BUTTON", "INPUT", "SELECT", "TEXTAREA", "LABEL", "SUMMARY"]);
const INTERACTIVE_ROLES = new Set(["button", "menu", "menuitem", "tab"]);
const DRAG_STRIP_PX = 28;
let initialised = false;

function interactive(el) {
  if (INTERACTIVE_TAGS.has(el.tagName)) return true;
  if (INTERACTIVE_ROLES.has(el.getAttribute("role"))) return true;
  if (el.isContentEditable) return true;
  if (el.hasAttribute("data-no-window-drag")) return true;
  return el.tagName === "QJ-TOPBAR-MENU";
}

function onSurface(event, path) {
  if (event.clientY <= DRAG_STRIP_PX) return true;
  return path.some((el) => el.tagName === "QJ-TOPBAR" || el.hasAttribute("data-window-drag"));
}

function onMouseDown(event) {
  if (event.button !== 0) return;
  const path = event.composedPath().filter((n) => n instanceof Element);
  if (path.some(interactive)) return;
  if (!onSurface(event, path)) return;
  event.preventDefault();
  const cmd = event.detail >= 2 ? "window.toggleMaximize" : "window.drag";
  invoke(cmd).catch((err) => console.warn(`${cmd} failed`, err));
}

export function initWindowDrag() {
  if (initialised || !isMacPlatform()) return;
  initialised = true;
  document.addEventListener("mousedown", onMouseDown);
}
