// Fetches the marketplace listing only when it can have changed: a new
// manifest or sync result, the end of a sync, or a retry.
import { invoke } from "/assets/js/bridge.js";
import { errorText } from "/assets/js/utils/notify.js";
import { listingTotal } from "/assets/js/utils/marketplace-kinds.js";

export function fingerprintOf(snap) {
  const version = snap?.last_sync_report?.manifest_version;
  if (version !== undefined && version !== null && version !== "") return `manifest:${version}`;
  return [snap?.last_sync_summary, snap?.skill_count, snap?.plugin_count, snap?.agent_count]
    .map((v) => (v === undefined || v === null ? "" : String(v)))
    .join(" ");
}

export function sessionKeyOf(snap) {
  const identity = snap?.verified_identity ?? {};
  return JSON.stringify([
    snap?.gateway_url ?? null,
    identity.tenant_id ?? null,
    identity.user_id ?? identity.email ?? null,
  ]);
}

function isTransient(snap) {
  const code = snap?.identity?.code;
  return Boolean(snap?.verified_identity) && (code === "verifying" || code === "gateway-unreachable");
}

function dispatchCount(total) {
  window.dispatchEvent(new CustomEvent("mkt:count", { detail: { total } }));
}

export class MarketplaceFetcher {
  constructor() {
    this.listeners = new Set();
    this.state = "idle";
    this.listing = null;
    this.error = null;
    this.reason = "signed-out";
    this.lastFingerprint = null;
    // A failed fetch is not repeated for the same fingerprint until a sync ends
    // or the user retries.
    this.failedFingerprint = null;
    this.lastSnapshot = null;
    this.sessionKey = null;
    this.syncing = false;
    this.refreshAfterSync = false;
    this.active = null;
  }

  subscribe(listener) {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  notify() {
    for (const listener of Array.from(this.listeners)) {
      try {
        listener(this);
      } catch (err) {
        console.error("marketplace listener", err);
      }
    }
  }

  reset() {
    const held = this.listing !== null;
    this.active = null;
    this.sessionKey = null;
    this.lastFingerprint = null;
    this.failedFingerprint = null;
    this.lastSnapshot = null;
    this.syncing = false;
    this.refreshAfterSync = false;
    this.state = "idle";
    this.listing = null;
    this.error = null;
    this.reason = "signed-out";
    if (held) dispatchCount(0);
    this.notify();
  }

  maybeFetch(snap) {
    if (!snap) return undefined;
    const key = sessionKeyOf(snap);
    if (this.sessionKey !== null && key !== this.sessionKey) this.reset();
    const signedIn = snap.signed_in === true;
    if (!signedIn && !isTransient(snap)) {
      if (this.state !== "idle" || this.listing !== null || this.reason !== "signed-out" || this.sessionKey !== null) {
        this.reset();
      }
      return undefined;
    }
    this.sessionKey = key;
    this.lastSnapshot = snap;
    const syncing = snap.sync_in_flight === true;
    if (this.syncing && !syncing) this.refreshAfterSync = true;
    this.syncing = syncing;
    if (!signedIn) {
      if (this.listing === null && this.active === null) {
        const reason = snap.identity?.code ?? "verifying";
        if (this.state !== "idle" || this.reason !== reason) {
          this.state = "idle";
          this.reason = reason;
          this.notify();
        }
      }
      return undefined;
    }
    const fp = fingerprintOf(snap);
    if (!this.refreshAfterSync && this.active === null) {
      if (this.listing !== null && fp === this.lastFingerprint) return undefined;
      if (this.listing === null && this.state === "error" && fp === this.failedFingerprint) return undefined;
    }
    const supersede = this.refreshAfterSync;
    this.refreshAfterSync = false;
    return this.run(fp, supersede);
  }

  // The list's "Try again": fetch again with the last snapshot.
  refresh() {
    if (this.lastSnapshot?.signed_in !== true) return undefined;
    return this.run(fingerprintOf(this.lastSnapshot), true);
  }

  run(fp, supersede) {
    if (this.active && this.active.fingerprint === fp && !supersede) return this.active.promise;
    const request = { fingerprint: fp, promise: null };
    this.active = request;
    if (this.listing !== null) {
      this.state = "ok";
      this.error = null;
    } else {
      this.state = "loading";
      this.error = null;
      this.reason = null;
    }
    this.notify();
    request.promise = invoke("marketplace.list", {})
      .then(
        (listing) => {
          if (this.active !== request) return;
          this.lastFingerprint = fp;
          this.failedFingerprint = null;
          this.state = "ok";
          this.listing = listing && typeof listing === "object" ? listing : {};
          this.error = null;
          this.reason = this.lastSnapshot?.last_sync_summary ? "empty" : "never-synced";
          dispatchCount(listingTotal(this.listing));
        },
        (err) => {
          if (this.active !== request) return;
          this.error = errorText(err);
          this.failedFingerprint = fp;
          this.state = this.listing !== null ? "ok" : "error";
        },
      )
      .finally(() => {
        if (this.active !== request) return;
        this.active = null;
        this.notify();
      });
    return request.promise;
  }
}

export const marketplace = new MarketplaceFetcher();
