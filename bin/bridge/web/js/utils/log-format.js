// Activity records as the Activity pane lists them, and its filter.

const LEVELS = new Set(["info", "warn", "error"]);

function clock(tsUnix) {
  if (tsUnix === undefined || tsUnix === null || !Number.isFinite(Number(tsUnix))) return "--:--:--";
  const d = new Date(Number(tsUnix) * 1000);
  return [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, "0")).join(":");
}

// {text, level, meta {line, level}} from an activity record {line, level, ts_unix}.
export function toEntry(record) {
  const line = String(record?.line ?? "");
  const level = LEVELS.has(record?.level) ? record.level : "info";
  return { text: `[${clock(record?.ts_unix)}] ${line}`, level, meta: { line, level }, id: record?.id };
}

// The predicate of a query and a level, or null when nothing is filtered.
export function logFilter(query, level) {
  const needle = String(query ?? "").trim().toLowerCase();
  if (!needle && (level === "all" || !level)) return null;
  return (entry) => {
    if (level === "warn" && entry.level === "info") return false;
    if (level === "error" && entry.level !== "error") return false;
    return !needle || entry.text.toLowerCase().includes(needle);
  };
}
