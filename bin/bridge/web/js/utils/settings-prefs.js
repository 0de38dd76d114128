// The Settings pane's rules: the gateway draft's validation and the origin of
// the pinned signing key.

// The catalogue key of what is wrong with a gateway draft, or null when it is fine.
export function gatewayDraftError(text) {
  const value = String(text ?? "").trim();
  if (!value) return "settings-gateway-empty";
  let url;
  try {
    url = new URL(value);
  } catch {
    return "settings-gateway-invalid";
  }
  const loopback = url.hostname === "localhost" || url.hostname === "127.0.0.1";
  if (url.protocol !== "https:" && !loopback) return "settings-gateway-https";
  return null;
}

export const GATEWAY_ERROR_FALLBACK = Object.freeze({
  "settings-gateway-empty": "Enter a gateway URL.",
  "settings-gateway-invalid": "This is not a valid URL.",
  "settings-gateway-https": "Use https:// unless the gateway runs on this computer.",
});

// A pin set through device management. The settings record names that origin
// "managed policy".
export function pinFromPolicy(pin) {
  const source = pin?.source;
  return source === "policy" || source === "managed policy";
}

// The pinned key's value, or "" for no pin (or a pin that names another gateway).
export function pinValue(pin) {
  return pin && typeof pin === "object" && typeof pin.value === "string" ? pin.value : "";
}
