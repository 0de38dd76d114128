// Places the account menu against the viewport, so the rail's scrolling never
// clips it: above the trigger, at the trigger's left edge.
const GAP = 4;

export function placeMenu(menu, trigger) {
  if (!menu || !trigger) return;
  const box = trigger.getBoundingClientRect();
  const left = Math.max(GAP, box.left);
  const bottom = Math.max(GAP, window.innerHeight - box.top + GAP);
  menu.style.left = `${left}px`;
  menu.style.bottom = `${bottom}px`;
  menu.style.top = "auto";
  menu.style.minWidth = `${Math.max(140, box.width)}px`;
  menu.style.maxHeight = `${Math.max(120, box.top - 12)}px`;
}
