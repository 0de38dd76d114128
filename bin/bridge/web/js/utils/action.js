// One user action: the trigger is busy while it runs, and exactly one outcome
// message follows (a success text when one is named, always an error toast).
import { notifyErr, notifyOk } from "/assets/js/utils/notify.js";

function attached(el) {
  return !!(el && el.isConnected);
}

export async function runAction(trigger, { run, success, context } = {}) {
  // The reconciler may replace the trigger while the action runs.
  const wasDisabled = attached(trigger) ? !!trigger.disabled : false;
  // Disabling the focused trigger drops the focus to the page body, which a
  // screen reader announces as leaving the control; it comes back afterwards.
  const hadFocus = attached(trigger) && document.activeElement === trigger;
  if (attached(trigger)) {
    trigger.setAttribute("aria-busy", "true");
    trigger.disabled = true;
  }
  try {
    const value = await run();
    const text = typeof success === "function" ? success(value) : success;
    if (text) notifyOk(text);
    return { ok: true, value };
  } catch (error) {
    notifyErr(error, context);
    return { ok: false, error };
  } finally {
    if (attached(trigger)) {
      trigger.removeAttribute("aria-busy");
      trigger.disabled = wasDisabled;
      const lost = !document.activeElement || document.activeElement === document.body;
      if (hadFocus && lost && !trigger.disabled) trigger.focus();
    }
  }
}
