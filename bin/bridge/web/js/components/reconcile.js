// Keyed reconciler: patches a rendered markup string into the live tree, so
// focus, scroll position, half-typed input and open disclosures survive.

// Whether the last render of a <details> wrote `open` itself; only then may a
// later render close it (otherwise the user's choice stands).
const RENDERED_OPEN = Symbol("qjRenderedOpen");

function keyOf(node) {
  return node.nodeType === Node.ELEMENT_NODE ? node.getAttribute("data-key") : null;
}

function noteRenderedOpen(root) {
  if (root.nodeType !== Node.ELEMENT_NODE && root.nodeType !== Node.DOCUMENT_FRAGMENT_NODE) return;
  if (root.nodeType === Node.ELEMENT_NODE && root.tagName === "DETAILS") root[RENDERED_OPEN] = root.hasAttribute("open");
  for (const d of root.querySelectorAll("details")) d[RENDERED_OPEN] = d.hasAttribute("open");
}

// After a whole-markup first render.
export function markRendered(root) {
  noteRenderedOpen(root);
}

function ownsChildren(el) {
  return el.tagName.includes("-") || el.hasAttribute("data-preserve");
}

function patchAttributes(el, next) {
  const isDetails = el.tagName === "DETAILS";
  const checkedBefore = el.hasAttribute("checked");
  const disabledBefore = el.hasAttribute("disabled");
  const valueBefore = el.getAttribute("value");
  for (const { name, value } of Array.from(next.attributes)) {
    if (el.getAttribute(name) !== value) el.setAttribute(name, value);
  }
  for (const { name } of Array.from(el.attributes)) {
    if (next.hasAttribute(name)) continue;
    if (isDetails && name === "open") {
      if (el[RENDERED_OPEN]) el.removeAttribute("open");
      continue;
    }
    el.removeAttribute(name);
  }
  if (isDetails) el[RENDERED_OPEN] = next.hasAttribute("open");
  const checkedAfter = next.hasAttribute("checked");
  if (checkedAfter !== checkedBefore && "checked" in el) el.checked = checkedAfter;
  const disabledAfter = next.hasAttribute("disabled");
  if (disabledAfter !== disabledBefore && "disabled" in el) el.disabled = disabledAfter;
  const valueAfter = next.getAttribute("value");
  if (valueAfter !== valueBefore && valueAfter !== null && "value" in el && el.value !== valueAfter) {
    el.value = valueAfter;
  }
}

function patchNode(old, next) {
  if (old.nodeType === Node.TEXT_NODE || old.nodeType === Node.COMMENT_NODE) {
    if (old.nodeValue !== next.nodeValue) old.nodeValue = next.nodeValue;
    return;
  }
  patchAttributes(old, next);
  if (ownsChildren(old)) return;
  reconcile(old, next.tagName === "TEMPLATE" ? next.content : next);
}

function compatible(candidate, node, key) {
  if (!candidate || candidate.nodeType !== node.nodeType) return false;
  if (node.nodeType !== Node.ELEMENT_NODE) return true;
  return candidate.tagName === node.tagName && keyOf(candidate) === key;
}

function reconcile(parent, source) {
  const keyed = new Map();
  for (const child of Array.from(parent.childNodes)) {
    const key = keyOf(child);
    if (key !== null) keyed.set(key, child);
  }
  let cursor = parent.firstChild;
  for (const node of Array.from(source.childNodes)) {
    const key = keyOf(node);
    const candidate = key !== null ? keyed.get(key) : cursor;
    if (compatible(candidate, node, key)) {
      if (candidate !== cursor) parent.insertBefore(candidate, cursor);
      else cursor = cursor.nextSibling;
      patchNode(candidate, node);
      if (key !== null) keyed.delete(key);
    } else {
      parent.insertBefore(node, cursor);
      noteRenderedOpen(node);
    }
  }
  while (cursor) {
    const next = cursor.nextSibling;
    const key = keyOf(cursor);
    if (key !== null) keyed.delete(key);
    cursor.remove();
    cursor = next;
  }
  for (const stale of keyed.values()) {
    if (stale.parentNode === parent) stale.remove();
  }
}

export function patchChildren(parent, markup) {
  const template = document.createElement("template");
  template.innerHTML = markup;
  reconcile(parent, template.content);
}
