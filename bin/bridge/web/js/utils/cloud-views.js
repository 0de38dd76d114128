// What the Status pane's gateway cards show, from a snapshot.
import { tOr } from "/assets/js/i18n.js";
import { fmtRelative } from "/assets/js/utils/format.js";

export function reachabilityView(snap) {
  const status = snap?.gateway_status ?? {};
  const tone = status.tone ?? "unknown";
  const code = status.code ?? "unknown";
  const latency = status.latency_ms;
  const reason = status.reason || "unknown error";
  const value = tone === "ok" && latency !== null && latency !== undefined ? `${latency} ms` : tone === "probing" ? "…" : "—";
  const details = [["gateway", snap?.gateway_url || "—"]];
  if (status.reason) details.push(["error", status.reason]);
  details.push(["last probe", fmtRelative(snap?.last_probe_at_unix)]);
  return {
    tone,
    value,
    // The label already carries the reason; the details list it once more.
    label: tOr(`gateway-state-${code}`, code, { latency: latency ?? "?", reason }),
    details,
    foot: `probed ${fmtRelative(snap?.last_probe_at_unix)}`,
  };
}

export function tokenDetail(snap) {
  const token = snap?.cached_token;
  if (token) return `JWT · ${token.length} bytes · ttl ${token.ttl_seconds}s`;
  if (snap?.pat_present === true) return "PAT stored — JWT will refresh on next probe";
  return "none";
}

export function tokenFoot(snap) {
  const token = snap?.cached_token;
  if (token) return `JWT · ${token.ttl_seconds}s`;
  if (snap?.pat_present === true) return "PAT stored";
  return "no token";
}

export function identityView(snap) {
  const identity = snap?.identity ?? {};
  const tone = identity.tone ?? "unknown";
  const code = identity.code ?? "signed-out";
  const who = snap?.verified_identity?.email || snap?.verified_identity?.user_id || "";
  const value = tone === "ok" && who ? who : tone === "probing" ? "…" : "—";
  return {
    tone,
    value,
    muted: tone !== "ok",
    label: tOr(`identity-${code}`, code),
    details: [
      ["user_id", snap?.verified_identity?.user_id || "—"],
      ["tenant_id", snap?.verified_identity?.tenant_id || "—"],
      ["token", tokenDetail(snap)],
    ],
    foot: tokenFoot(snap),
    canLogOut: Boolean(snap?.verified_identity?.email || snap?.verified_identity?.user_id || snap?.pat_present === true),
  };
}
