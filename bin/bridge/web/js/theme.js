// Colour scheme: the stored choice (or the system's), and the system's
// contrast wish, as two attributes on the root element.
import { subscribe } from "/assets/js/bridge.js";

const KEY = "bridge.theme";
let initialised = false;

export function forcedDark() {
  return window.__QJ_FORCE_DARK__ === true;
}

function stored() {
  try {
    return window.localStorage.getItem(KEY);
  } catch {
    return null;
  }
}

export function themePreference() {
  if (forcedDark()) return "dark";
  const value = stored();
  return value === "dark" || value === "light" ? value : "system";
}

function query(text) {
  return window.matchMedia ? window.matchMedia(text) : null;
}

function apply() {
  const pref = themePreference();
  const dark = query("(prefers-color-scheme: dark)");
  const more = query("(prefers-contrast: more)");
  const theme = pref === "system" ? (dark && dark.matches ? "dark" : "light") : pref;
  const root = document.documentElement;
  root.setAttribute("data-theme", theme);
  root.setAttribute("data-contrast", more && more.matches ? "elevated" : "default");
}

export function setTheme(value) {
  try {
    if (value === "system") window.localStorage.removeItem(KEY);
    else window.localStorage.setItem(KEY, value);
  } catch {
    // Not remembered; the choice still applies to this page.
  }
  apply();
}

export function initTheme() {
  apply();
  if (initialised) return;
  initialised = true;
  for (const text of ["(prefers-color-scheme: dark)", "(prefers-contrast: more)"]) {
    const mq = query(text);
    if (mq && mq.addEventListener) mq.addEventListener("change", apply);
  }
  subscribe("os.theme-changed", apply);
}
