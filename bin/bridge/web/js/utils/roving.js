// Arrow-key focus in composite widgets: exactly one item is in the tab order.

export function syncRoving(items, active) {
  const list = Array.from(items || []);
  const index = active < 0 ? 0 : active;
  list.forEach((item, i) => {
    item.tabIndex = i === index ? 0 : -1;
  });
}

export function focusItem(items, index) {
  const list = Array.from(items || []);
  syncRoving(list, index);
  if (list[index]) list[index].focus();
}

const KEYS = {
  vertical: { next: "ArrowDown", prev: "ArrowUp" },
  horizontal: { next: "ArrowRight", prev: "ArrowLeft" },
};

export function handleRovingKey(event, items, current, { orientation = "vertical", onMove } = {}) {
  const list = Array.from(items || []);
  if (list.length === 0) return false;
  const keys = KEYS[orientation] || KEYS.vertical;
  const last = list.length - 1;
  const has = typeof current === "number" && current >= 0 && current <= last;
  let index;
  switch (event.key) {
    case keys.next:
      index = has ? (current + 1) % list.length : 0;
      break;
    case keys.prev:
      index = has ? (current - 1 + list.length) % list.length : last;
      break;
    case "Home":
      index = 0;
      break;
    case "End":
      index = last;
      break;
    default:
      return false;
  }
  event.preventDefault();
  focusItem(list, index);
  if (onMove) onMove(list[index], index);
  return true;
}
