// Number, money and time formats of the Account pane.

function present(value) {
  return value !== undefined && value !== null && value !== "";
}

// Dollars from millionths: no decimals from 100, two from 1, three from 0.01,
// five below; "—" when absent.
export function fmtCost(microdollars) {
  if (!present(microdollars) || !Number.isFinite(Number(microdollars))) return "—";
  const dollars = Number(microdollars) / 1e6;
  const abs = Math.abs(dollars);
  const digits = abs >= 100 ? 0 : abs >= 1 ? 2 : abs >= 0.01 ? 3 : 5;
  return `$${dollars.toFixed(digits)}`;
}

// "1.23M", "4.5k", or the number as it is; "—" when absent.
export function fmtCompact(value) {
  if (!present(value) || !Number.isFinite(Number(value))) return "—";
  const n = Number(value);
  if (Math.abs(n) >= 1e6) return `${(n / 1e6).toFixed(2)}M`;
  if (Math.abs(n) >= 1e3) return `${(n / 1e3).toFixed(1)}k`;
  return String(n);
}

// "+12% vs prev", or "" when there is no previous cost to compare with.
export function fmtCostChange(cost, previous) {
  if (!present(cost) || !present(previous)) return "";
  const prev = Number(previous);
  if (!Number.isFinite(prev) || prev === 0) return "";
  const pct = Math.round(((Number(cost) - prev) / prev) * 100);
  return `${pct > 0 ? "+" : ""}${pct}% vs prev`;
}

// "2025-01-31 12:00:00 UTC", or "—".
export function fmtUtc(unixSeconds) {
  if (!present(unixSeconds) || !Number.isFinite(Number(unixSeconds))) return "—";
  const iso = new Date(Number(unixSeconds) * 1000).toISOString();
  return `${iso.slice(0, 10)} ${iso.slice(11, 19)} UTC`;
}

export function fmtLocalDateTime(unixSeconds) {
  return new Date(Number(unixSeconds) * 1000).toLocaleString();
}

// "30s ago", "5m ago", "2h ago", "3d ago" from an ISO time; "—" when unparsable.
export function fmtAgoIso(iso, now = Date.now()) {
  const at = typeof iso === "string" ? Date.parse(iso) : NaN;
  if (!Number.isFinite(at)) return "—";
  const s = Math.max(0, Math.floor((now - at) / 1000));
  if (s < 60) return `${s}s ago`;
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ago`;
  return `${Math.floor(s / 86400)}d ago`;
}

function base64UrlJson(part) {
  const b64 = part.replace(/-/g, "+").replace(/_/g, "/");
  const padded = b64 + "=".repeat((4 - (b64.length % 4)) % 4);
  const bytes = Uint8Array.from(atob(padded), (c) => c.charCodeAt(0));
  return JSON.parse(new TextDecoder().decode(bytes));
}

// The "iss" claim of a three-part token preview; "" for anything else.
export function tokenIssuer(preview) {
  if (typeof preview !== "string") return "";
  const parts = preview.split(".");
  if (parts.length !== 3) return "";
  try {
    const claims = base64UrlJson(parts[1]);
    return claims && typeof claims.iss === "string" ? claims.iss : "";
  } catch {
    return "";
  }
}

// "last_seen_unix" → "Last seen".
export function extraLabel(key) {
  const text = String(key).replace(/_unix$/, "").replace(/_/g, " ");
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// The shown value of a further identity field, or "" when it is left out.
export function extraValue(key, value) {
  if (value === undefined || value === null || value === "") return "";
  if (Array.isArray(value)) {
    return value
      .filter((v) => v !== null && v !== undefined && typeof v !== "object")
      .map(String)
      .join(", ");
  }
  if (typeof value === "boolean") return value ? "Yes" : "No";
  if (typeof value === "object") return "";
  if (/_unix$/.test(key) && typeof value === "number") return fmtLocalDateTime(value);
  return String(value);
}

// Hours and minutes of a time given as Unix seconds or ISO text; "" when unreadable.
export function fmtClock(value) {
  let ms = NaN;
  if (typeof value === "number") ms = value * 1000;
  else if (typeof value === "string") ms = /^\d+$/.test(value) ? Number(value) * 1000 : Date.parse(value);
  if (!Number.isFinite(ms)) return "";
  return new Date(ms).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
}
