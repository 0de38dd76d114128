// Probes push unchanged rows continually; these keys move on every probe and
// must not count as a change.
export const VOLATILE_KEYS = Object.freeze(["probed_at_unix", "last_probe_at_unix", "ttl_seconds", "expires_at_unix"]);

const VOLATILE = new Set(VOLATILE_KEYS);

function stripVolatile(value) {
  if (Array.isArray(value)) return value.map(stripVolatile);
  if (value && typeof value === "object") {
    const out = {};
    for (const [k, v] of Object.entries(value)) {
      if (!VOLATILE.has(k)) out[k] = stripVolatile(v);
    }
    return out;
  }
  return value;
}

// The JSON text of a value without the volatile keys, at any depth.
export function stableText(value) {
  return JSON.stringify(stripVolatile(value === undefined ? null : value));
}

// Two host entries are the same when they differ only in volatile keys.
export function sameHost(a, b) {
  if (a === b) return true;
  if (!a || !b) return false;
  return stableText(a) === stableText(b);
}
