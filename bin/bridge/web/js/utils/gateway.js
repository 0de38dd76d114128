// The gateway's state as the sign-in form shows it: the status line and the
// probe's error. Whether a token is rejected or merely unverified is decided
// natively.
import { tOr } from "/assets/js/i18n.js";

export function gatewayStatusOf(snapshot) {
  return (snapshot && snapshot.gateway_status) || { tone: "unknown", code: "unknown", settled: false };
}

export function gatewayStatusLine(snapshot) {
  const status = gatewayStatusOf(snapshot);
  if (!status.settled && !(snapshot && snapshot.gateway_url)) {
    return { tone: "unknown", muted: true, text: tOr("setup-gateway-empty", "Enter your gateway URL to begin.") };
  }
  const code = status.code || "unknown";
  const text = tOr(`gateway-state-${code}`, code, {
    latency: status.latency_ms === null || status.latency_ms === undefined ? "?" : status.latency_ms,
    reason: status.reason || "unknown",
  });
  return { tone: status.tone || "unknown", muted: status.tone !== "ok" && status.tone !== "err", text };
}

export function probeError(snapshot) {
  const code = snapshot && snapshot.identity && snapshot.identity.code;
  if (code === "token-rejected") {
    return tOr("setup-token-rejected", "The gateway rejected the stored token. Sign in again or paste a new token.");
  }
  if (code === "gateway-unreachable" && snapshot.pat_present === true) {
    return tOr("setup-gateway-unreachable-reason", "The gateway could not be reached: { $reason }", {
      reason: gatewayStatusOf(snapshot).reason || "unknown error",
    });
  }
  return "";
}
