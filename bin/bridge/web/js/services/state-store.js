// The one shared copy of the state snapshot. Every pane reads this object; none
// keeps a second copy.
import { invoke, subscribe } from "/assets/js/bridge.js";
import { notifyErr } from "/assets/js/utils/notify.js";

let current;
let inFlight = null;
const listeners = new Set();

export function currentSnapshot() {
  return current;
}

function publish(snapshot) {
  current = snapshot;
  for (const listener of Array.from(listeners)) {
    try {
      listener(snapshot);
    } catch (err) {
      console.error("state-store subscriber", err);
    }
  }
}

export function refreshSnapshot() {
  if (inFlight) return inFlight;
  inFlight = invoke("state.snapshot", {}, { timeoutMs: 30000 })
    .then(
      (snapshot) => {
        publish(snapshot);
        return snapshot;
      },
      (error) => {
        notifyErr(error, "state snapshot");
        return current;
      },
    )
    .finally(() => {
      inFlight = null;
    });
  return inFlight;
}

export function subscribeSnapshot(callback) {
  listeners.add(callback);
  if (current !== undefined) {
    try {
      callback(current);
    } catch (err) {
      console.error("state-store subscriber", err);
    }
  } else {
    refreshSnapshot();
  }
  return () => listeners.delete(callback);
}

subscribe("state.changed", (snapshot) => publish(snapshot));
for (const channel of ["gateway.changed", "proxy.changed", "mcp.changed"]) {
  subscribe(channel, () => {
    refreshSnapshot();
  });
}
