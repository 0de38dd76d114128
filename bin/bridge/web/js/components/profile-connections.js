// The accounts the user connected at the gateway: one watcher per page that
// re-checks when the user comes back to the window (there is no timer), and
// the card that shows them.
import { invoke } from "/assets/js/bridge.js";
import { tOr } from "/assets/js/i18n.js";
import { escapeHtml, attr } from "/assets/js/utils/escape.js";
import { subscribeSnapshot } from "/assets/js/services/state-store.js";
import { fmtClock } from "/assets/js/utils/profile-format.js";

const STATUS_WORDS = {
  verification_required: "Verification required",
  no_auth_required: "No authorization required",
  not_configured: "Not configured",
  not_connected: "Not connected",
  connected: "Connected",
  reconnect_required: "Reconnect required",
  temporarily_unavailable: "Temporarily unavailable",
};
const WARN_STATUSES = new Set(["reconnect_required", "verification_required", "temporarily_unavailable"]);
const PROVIDER_NAMES = { atlassian: "Atlassian", salesforce: "Salesforce" };

const watcher = {
  userId: null,
  gateway: null,
  data: null,
  unavailable: false,
  checkedAt: null,
  epoch: 0,
  fetchEpoch: null,
  fns: new Set(),
  unsubSnapshot: null,
};

// Connection data the page understands (version 1), else null.
export function understood(conn) {
  return conn && typeof conn === "object" && conn.version === 1 && Array.isArray(conn.connections) ? conn : null;
}

function usable(c) {
  return (
    c.configured === true &&
    c.entitled === true &&
    (c.status === "connected" || c.status === "temporarily_unavailable") &&
    Boolean(c.verified_at)
  );
}

function usableSet(data) {
  return [...new Set(data.connections.filter((c) => c && usable(c)).map((c) => c.provider))].sort().join("\n");
}

function notifyWatchers() {
  for (const fn of Array.from(watcher.fns)) {
    try {
      fn();
    } catch (err) {
      console.error("connections watcher", err);
    }
  }
}

async function refresh() {
  if (!watcher.userId || watcher.fns.size === 0 || watcher.fetchEpoch !== null) return;
  if (document.visibilityState === "hidden") return;
  const epoch = watcher.epoch;
  watcher.fetchEpoch = epoch;
  try {
    const profile = await invoke("profile.fetch", {});
    if (epoch !== watcher.epoch || watcher.fns.size === 0) return;
    const data = understood(profile?.identity?.extra?.connections);
    if (!data || data.user_id !== watcher.userId) {
      watcher.unavailable = true;
    } else if (watcher.data && Number(data.revision) < Number(watcher.data.revision)) {
      return;
    } else {
      const previous = watcher.data;
      watcher.data = data;
      watcher.unavailable = false;
      watcher.checkedAt = new Date().toLocaleTimeString();
      // The agents get a change of usable providers at the next sync.
      if (previous && usableSet(previous) !== usableSet(data)) {
        invoke("sync", {}).catch((err) => console.warn("sync after connections change failed", err));
      }
    }
  } catch {
    if (epoch !== watcher.epoch) return;
    watcher.unavailable = true;
  } finally {
    if (watcher.fetchEpoch === epoch) watcher.fetchEpoch = null;
  }
  notifyWatchers();
}

function onSnapshot(snap) {
  const userId = snap?.verified_identity?.user_id ?? null;
  const gateway = snap?.gateway_url ?? null;
  if (userId === watcher.userId && gateway === watcher.gateway) return;
  watcher.userId = userId;
  watcher.gateway = gateway;
  watcher.data = null;
  watcher.checkedAt = null;
  watcher.unavailable = false;
  watcher.epoch += 1;
  watcher.fetchEpoch = null;
  notifyWatchers();
  refresh();
}

const onFocus = () => refresh();
const onVisible = () => {
  if (document.visibilityState === "visible") refresh();
};

// Registers a function called on every change; returns its unregistration.
export function watchConnections(fn) {
  watcher.fns.add(fn);
  if (watcher.fns.size === 1) {
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onVisible);
    watcher.unsubSnapshot = subscribeSnapshot(onSnapshot);
  }
  refresh();
  return () => {
    if (!watcher.fns.delete(fn) || watcher.fns.size > 0) return;
    window.removeEventListener("focus", onFocus);
    document.removeEventListener("visibilitychange", onVisible);
    if (watcher.unsubSnapshot) watcher.unsubSnapshot();
    watcher.unsubSnapshot = null;
    watcher.epoch += 1;
    watcher.fetchEpoch = null;
  };
}

export function connectionsState() {
  return { data: watcher.data, unavailable: watcher.unavailable, checkedAt: watcher.checkedAt, userId: watcher.userId };
}

function hostOf(text) {
  try {
    return new URL(text).host || text;
  } catch {
    return text;
  }
}

export function connectorsUrl(gateway, userId) {
  const base = String(gateway ?? "").replace(/\/+$/, "");
  const query = new URLSearchParams({ expected_user: userId ?? "" });
  return `${base}/admin/connectors?${query}`;
}

function dotTone(status) {
  if (status === "connected") return "ok";
  if (WARN_STATUSES.has(status)) return "warn";
  return "unknown";
}

function connectionRow(c, profile) {
  const name = c.display_name || PROVIDER_NAMES[c.provider] || c.provider;
  let detail;
  if (c.entitled !== true) {
    detail = "An active account is required to connect providers";
  } else {
    const where = c.resource_name ? hostOf(String(c.resource_name)) : c.account_name || "";
    const clock = c.verified_at ? fmtClock(c.verified_at) : "";
    detail = [where, clock ? `verified ${clock}` : ""].filter(Boolean).join(" · ");
  }
  const manageable = c.entitled === true && c.configured === true && c.requires_auth !== false;
  const button = manageable
    ? `<button type="button" class="qj-btn qj-btn--secondary qj-btn--small" data-action="profile-connector" ${attr(
        "data-url",
        connectorsUrl(profile?.gateway, profile?.identity?.user_id),
      )}>${c.status === "connected" ? "Manage" : "Connect"}</button>`
    : "";
  return (
    `<li class="qj-connection qj-connected-accounts__row" ${attr("data-key", c.provider)} ${attr("data-provider", c.provider)}>` +
    `<span class="qj-dot qj-dot--${dotTone(c.status)}" aria-hidden="true"></span>` +
    `<span class="qj-connection__name">${escapeHtml(name)}</span>` +
    `<span class="qj-connection__detail" ${attr("title", c.resource_name || c.account_name || false)}>${escapeHtml(
      detail,
    )}</span>` +
    `<span class="qj-connection__status">${escapeHtml(STATUS_WORDS[c.status] ?? "Unavailable")}</span>${button}</li>`
  );
}

// The connected-accounts card: the watcher's data, else the profile's.
export function renderConnections(profile) {
  const state = connectionsState();
  // The profile's own data only while it belongs to the user signed in now:
  // after a switch of user the old accounts are gone at once.
  const fromProfile = understood(profile?.identity?.extra?.connections);
  const data =
    understood(state.data) ?? (fromProfile && (!state.userId || fromProfile.user_id === state.userId) ? fromProfile : null);
  let inner;
  if (!data) {
    inner = `<p class="qj-muted">Update the server and bridge to manage connected accounts.</p>`;
  } else {
    const counted = data.connections.filter((c) => c && c.configured === true && c.requires_auth !== false);
    const connected = counted.filter((c) => c.status === "connected").length;
    inner =
      `<p class="qj-connections__count">${connected} / ${counted.length} connected</p>` +
      `<ul class="qj-connections__list">${data.connections
        .filter((c) => c && c.provider)
        .map((c) => connectionRow(c, profile))
        .join("")}</ul>`;
  }
  if (state.unavailable) {
    inner += `<p class="qj-connections__stale" role="status">Last known state (${escapeHtml(
      state.checkedAt ?? "—",
    )}). Server unavailable.</p>`;
  }
  return (
    `<section class="qj-profile-card qj-connections qj-connected-accounts" data-key="connections" data-card="connections">` +
    `<h3 class="qj-profile-card__title">${escapeHtml(tOr("profile-section-connections", "Connected accounts"))}</h3>${inner}</section>`
  );
}
