// A virtual list for the activity log: up to 20,000 lines, of which only the
// visible window and an overscan are in the document, repainted at most once
// per animation frame.
import { escapeHtml } from "/assets/js/utils/escape.js";

export const ROW_HEIGHT = 18;
export const OVERSCAN = 10;
export const CAPACITY = 20000;

function normalise(entry) {
  if (typeof entry === "string") return { text: entry, level: "info", meta: { line: entry, level: "info" } };
  return entry;
}

// `root` is the scroll container holding the top spacer, the viewport list and
// the bottom spacer ([data-log-top], [data-log-viewport], [data-log-bottom]).
export function createLogVirtual(root, { capacity = CAPACITY, initial = [] } = {}) {
  const top = root?.querySelector("[data-log-top]");
  const viewport = root?.querySelector("[data-log-viewport]");
  const bottom = root?.querySelector("[data-log-bottom]");
  if (!top || !viewport || !bottom) throw new Error("log-virtual: missing required child elements");

  let source = [];
  let buffer = [];
  let predicate = null;
  let sticky = true;
  let frame = 0;
  let wantBottom = false;

  const refilter = () => {
    buffer = predicate ? source.filter(predicate) : source.slice();
  };

  const paint = () => {
    frame = 0;
    const height = Math.max(1, root.clientHeight);
    // Scrolling to the tail paints the window at the tail at once.
    const scrollTop = wantBottom ? Math.max(0, buffer.length * ROW_HEIGHT - root.clientHeight) : root.scrollTop;
    const visible = Math.ceil(height / ROW_HEIGHT) + OVERSCAN;
    const start = Math.max(0, Math.floor(scrollTop / ROW_HEIGHT) - OVERSCAN);
    const end = Math.min(buffer.length, start + visible);
    top.style.height = `${start * ROW_HEIGHT}px`;
    bottom.style.height = `${(buffer.length - end) * ROW_HEIGHT}px`;
    let html = "";
    for (let i = start; i < end; i += 1) {
      const entry = buffer[i];
      html +=
        `<li class="qj-log__line qj-log__line--${escapeHtml(entry.level)}" data-action="expand-line" ` +
        `data-index="${i}" tabindex="0">${escapeHtml(entry.text)}</li>`;
    }
    viewport.innerHTML = html;
    if (wantBottom) {
      wantBottom = false;
      root.scrollTop = root.scrollHeight;
    }
  };

  const schedule = () => {
    if (!frame) frame = requestAnimationFrame(paint);
  };

  const onScroll = () => {
    sticky = root.scrollHeight - root.scrollTop - root.clientHeight < 4;
    schedule();
  };
  root.addEventListener("scroll", onScroll, { passive: true });
  // A log filled while its pane was hidden, or one whose window changed size,
  // is painted again for its new height, at the tail while the tail is followed.
  const resize =
    typeof ResizeObserver === "function"
      ? new ResizeObserver(() => {
          if (root.clientHeight === 0) return;
          if (sticky) wantBottom = true;
          schedule();
        })
      : null;
  resize?.observe(root);

  const api = {
    setAll(entries) {
      const list = Array.from(entries ?? [], normalise);
      source = list.length > capacity ? list.slice(list.length - capacity) : list;
      refilter();
      sticky = true;
      wantBottom = true;
      schedule();
    },
    append(entry) {
      const item = normalise(entry);
      source.push(item);
      while (source.length > capacity) {
        const dropped = source.shift();
        if (buffer[0] === dropped) buffer.shift();
      }
      if (!predicate || predicate(item)) buffer.push(item);
      if (sticky) wantBottom = true;
      schedule();
    },
    setFilter(next) {
      predicate = typeof next === "function" ? next : null;
      refilter();
      if (sticky) wantBottom = true;
      schedule();
    },
    clear() {
      source = [];
      buffer = [];
      schedule();
    },
    entries() {
      return buffer.slice();
    },
    size() {
      return source.length;
    },
    destroy() {
      root.removeEventListener("scroll", onScroll);
      resize?.disconnect();
      if (frame) cancelAnimationFrame(frame);
      frame = 0;
    },
  };
  if (initial && initial.length) api.setAll(initial);
  return api;
}
