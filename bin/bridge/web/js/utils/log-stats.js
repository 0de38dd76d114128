// The Activity pane's traffic counters.

// "1.2M", "3.4k" or the whole number.
export function fmtCounter(value) {
  const n = Number(value);
  if (!Number.isFinite(n)) return "0";
  if (n >= 1e6) return `${(n / 1e6).toFixed(1)}M`;
  if (n >= 1e3) return `${(n / 1e3).toFixed(1)}k`;
  return String(Math.trunc(n));
}

export function countersOf(stats) {
  return {
    messages: fmtCounter(stats?.messages_total ?? 0),
    tokensIn: fmtCounter(stats?.tokens_in_total ?? 0),
    tokensOut: fmtCounter(stats?.tokens_out_total ?? 0),
  };
}
