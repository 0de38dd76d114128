// Checks of the gateway address typed into the sign-in form.
import { tOr } from "/assets/js/i18n.js";

const SCHEME = /^https?:\/\//i;
// A gateway on this computer speaks plain HTTP.
const LOOPBACK_HTTPS = /^https:\/\/(localhost|127\.0\.0\.1|\[::1\])(:|\/|$)/i;

export function hasWebScheme(url) {
  return SCHEME.test(url);
}

// The error text that stops a sign-in or connection, or "".
export function gatewayAddressError(raw) {
  const url = String(raw || "").trim();
  if (!url) return tOr("setup-gateway-required-url", "Enter the gateway URL first.");
  if (!hasWebScheme(url)) return tOr("setup-gateway-scheme", "The gateway URL must start with http:// or https://.");
  if (LOOPBACK_HTTPS.test(url)) {
    return tOr("setup-gateway-loopback-https", "A gateway on this computer uses http://, not https://.");
  }
  return "";
}

// The host part of a typed address, or "" when it does not parse.
export function gatewayHost(raw) {
  try {
    return new URL(String(raw || "").trim()).host;
  } catch {
    return "";
  }
}

// Where a personal access token is made: the address without trailing
// slashes, then "/admin/login".
export function tokenLoginUrl(raw) {
  const url = String(raw || "").trim().replace(/\/+$/, "");
  return url ? `${url}/admin/login` : "";
}
