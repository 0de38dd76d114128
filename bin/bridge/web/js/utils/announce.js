// The page's one polite live region. Components announce news when it happens
// instead of marking repainting containers as live regions.

let region = null;
let last = "";

function ensureRegion() {
  if (region && region.isConnected) return region;
  region = document.createElement("div");
  region.className = "qj-visually-hidden";
  region.setAttribute("role", "status");
  region.setAttribute("aria-live", "polite");
  region.setAttribute("aria-atomic", "true");
  document.body.appendChild(region);
  return region;
}

export function announce(text) {
  const value = text === undefined || text === null ? "" : String(text).trim();
  if (!value || value === last) return;
  last = value;
  ensureRegion().textContent = value;
}

export function resetAnnouncer() {
  last = "";
}
