// Markup escaping: every value interpolated into rendered markup passes here.

const ENTITIES = [
  [/&/g, "&amp;"],
  [/</g, "&lt;"],
  [/>/g, "&gt;"],
  [/"/g, "&quot;"],
  [/'/g, "&#39;"],
];

export function escapeHtml(value) {
  if (value === undefined || value === null) return "";
  let text = String(value);
  for (const [pattern, entity] of ENTITIES) text = text.replace(pattern, entity);
  return text;
}

// One attribute: nothing for absent or false, the bare name for true.
export function attr(name, value) {
  if (value === undefined || value === null || value === false) return "";
  if (value === true) return name;
  return `${name}="${escapeHtml(value)}"`;
}
