// Toasts raised by anyone: a page event the one toast element listens to, so no
// caller needs a reference to it.

export function notify(message, kind = "info", duration, key) {
  window.dispatchEvent(new CustomEvent("qj:toast", { detail: { message, kind, durationMs: duration, key } }));
}

export function notifyOk(message) {
  notify(message, "success", 4000);
}

export function errorText(error) {
  if (error === undefined || error === null) return "unknown error";
  if (typeof error === "string") return error;
  if (error.message) return String(error.message);
  if (error.code) return String(error.code);
  return String(error);
}

// The bare error text is the de-duplication key, so the same failure arriving
// on the "error" channel and as a rejected request shows once.
export function notifyErr(error, context) {
  const text = errorText(error);
  notify(context ? `${context}: ${text}` : text, "error", 8000, text);
}

export function notifyAction(message, key) {
  notify(message, "info", 0, key);
}
