// Modal focus: Tab cycles inside a panel and the page behind it is inert.

const TABBABLE = [
  "a[href]",
  "button:not([disabled])",
  "input",
  "select",
  "textarea",
  "summary",
  "[tabindex]:not([tabindex='-1'])",
].join(",");

function shown(el) {
  return el === document.activeElement || el.getClientRects().length > 0;
}

export function trapTab(event, panel) {
  if (event.key !== "Tab" || !panel) return false;
  const items = Array.from(panel.querySelectorAll(TABBABLE)).filter(shown);
  if (items.length === 0) return false;
  const first = items[0];
  const last = items[items.length - 1];
  const active = document.activeElement;
  const outside = !panel.contains(active);
  if (event.shiftKey) {
    if (active === first || outside) {
      event.preventDefault();
      last.focus();
      return true;
    }
  } else if (active === last || outside) {
    event.preventDefault();
    first.focus();
    return true;
  }
  return false;
}

const BACKGROUND_SELECTOR = ["qj-topbar", "qj-rail", "main.qj-shell", "qj-activity-log"].join(",");

export function setBackgroundInert(on, excluded) {
  for (const el of document.querySelectorAll(BACKGROUND_SELECTOR)) {
    if (excluded && (el === excluded || el.contains(excluded))) continue;
    el.inert = !!on;
  }
}

// For a dialog that may open over another one (the agent drawer): makes the
// background inert and returns the function that gives it back as it was.
export function holdBackgroundInert(excluded) {
  const before = Array.from(document.querySelectorAll(BACKGROUND_SELECTOR), (el) => [el, el.inert]);
  setBackgroundInert(true, excluded);
  return () => {
    for (const [el, inert] of before) el.inert = inert;
  };
}
