// Times and durations in the page's short and long forms, and the status
// groups' section badges.
import { announce } from "/assets/js/utils/announce.js";

export function fmtRelative(unixSeconds) {
  if (unixSeconds === undefined || unixSeconds === null || unixSeconds === 0) return "never";
  const ago = Math.max(0, Math.floor(Date.now() / 1000 - Number(unixSeconds)));
  if (ago < 5) return "just now";
  if (ago < 60) return `${ago}s ago`;
  if (ago < 3600) return `${Math.floor(ago / 60)}m ago`;
  return `${Math.floor(ago / 3600)}h ago`;
}

export function fmtDuration(seconds) {
  if (seconds === undefined || seconds === null) return "—";
  const s = Math.max(0, Math.floor(Number(seconds)));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${s % 60}s`;
  return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
}

function counted(count, unit) {
  return `${count} ${unit}${count === 1 ? "" : "s"}`;
}

export function fmtDurationLong(seconds) {
  if (seconds === undefined || seconds === null) return "—";
  const s = Math.max(0, Number(seconds));
  if (s < 60) return "less than a minute";
  const minutes = Math.round(s / 60);
  if (minutes < 60) return counted(minutes, "minute");
  const hours = Math.round(s / 3600);
  if (hours < 24) return counted(hours, "hour");
  return counted(Math.round(s / 86400), "day");
}

const SECTION_BADGES = ["qj-badge--ok", "qj-badge--warn", "qj-badge--err", "qj-badge--muted"];

function sectionBadgeClass(state) {
  switch (state) {
    case "ok":
      return "qj-badge--ok";
    case "warn":
    case "probing":
      return "qj-badge--warn";
    case "err":
      return "qj-badge--err";
    default:
      return "qj-badge--muted";
  }
}

// Sets the badge of the status group around `element` and announces a new label.
export function publishSectionState(element, state, label) {
  const group = element && element.closest ? element.closest(".qj-status-group") : null;
  if (!group) return;
  const badge = group.querySelector("[data-section-badge]");
  if (!badge) return;
  badge.classList.remove(...SECTION_BADGES);
  badge.classList.add(sectionBadgeClass(state));
  const text = label === undefined || label === null ? "" : String(label);
  if (badge.textContent !== text) {
    badge.textContent = text;
    const heading = group.querySelector("h2");
    const title = heading ? heading.textContent.trim() : "";
    announce(title ? `${title}: ${text}` : text);
  }
}
