// The message catalogue's subset of the Fluent syntax: messages, continuation
// lines, placeholders and select expressions.

export function parseFtl(text) {
  const table = new Map();
  let id = null;
  let parts = [];
  const close = () => {
    if (id !== null) table.set(id, parts.join("\n").trim());
    id = null;
    parts = [];
  };
  for (const raw of String(text).split(/\r?\n/)) {
    if (id !== null && /^\s+\S/.test(raw)) {
      parts.push(raw.trim());
      continue;
    }
    const line = raw.trim();
    if (line === "" || line.startsWith("#")) {
      close();
      continue;
    }
    const eq = line.indexOf("=");
    close();
    if (eq <= 0) continue;
    id = line.slice(0, eq).trim();
    const first = line.slice(eq + 1).trim();
    if (first !== "") parts.push(first);
  }
  close();
  return table;
}

const SELECT_OPEN = /\{\s*\$([A-Za-z0-9_-]+)\s*->/g;
const VARIANT = /(^|\s)(\*?)\[([^\]\s]*)\]/g;
const PLACEHOLDER = /\{\s*\$([A-Za-z0-9_-]+)\s*\}/g;

function closingBrace(text, open) {
  let depth = 0;
  for (let i = open; i < text.length; i += 1) {
    if (text[i] === "{") depth += 1;
    else if (text[i] === "}") {
      depth -= 1;
      if (depth === 0) return i;
    }
  }
  return -1;
}

function variantsOf(body) {
  const marks = [];
  VARIANT.lastIndex = 0;
  let m;
  while ((m = VARIANT.exec(body)) !== null) {
    marks.push({ start: m.index + m[1].length, end: VARIANT.lastIndex, isDefault: m[2] === "*", key: m[3] });
  }
  return marks.map((mark, i) => ({
    key: mark.key,
    isDefault: mark.isDefault,
    text: body.slice(mark.end, i + 1 < marks.length ? marks[i + 1].start : body.length).trim(),
  }));
}

function choose(variants, value) {
  if (variants.length === 0) return "";
  if (value !== undefined && value !== null) {
    const exact = variants.find((v) => v.key === String(value));
    if (exact) return exact.text;
  }
  const category = value !== undefined && value !== null && value !== "" && Number(value) === 1 ? "one" : "other";
  const plural = variants.find((v) => v.key === category);
  if (plural) return plural.text;
  const fallback = variants.find((v) => v.isDefault);
  return (fallback || variants[0]).text;
}

export function resolveSelects(template, args = {}) {
  let text = String(template);
  let from = 0;
  for (;;) {
    SELECT_OPEN.lastIndex = from;
    const m = SELECT_OPEN.exec(text);
    if (!m) return text;
    const end = closingBrace(text, m.index);
    if (end < 0) return text;
    const chosen = choose(variantsOf(text.slice(SELECT_OPEN.lastIndex, end)), args[m[1]]);
    text = text.slice(0, m.index) + chosen + text.slice(end + 1);
    from = m.index;
  }
}

export function substitute(template, args = {}) {
  return String(template).replace(PLACEHOLDER, (_, name) => {
    const value = args[name];
    return value === undefined || value === null ? "" : String(value);
  });
}

export function formatPattern(template, args = {}) {
  return substitute(resolveSelects(template, args), args);
}
