// The message catalogue: each key once, every key the page's code and index
// template name exists, the code families the native side emits, and the
// select messages as quoted.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const WEB = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../web");
const { parseFtl, formatPattern } = await import(pathToFileURL(path.join(WEB, "js/i18n-ftl.js")).href);
const text = readFileSync(path.join(WEB, "i18n/en-US/bridge.ftl"), "utf8");
const table = parseFtl(text);

function sources(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) return sources(full);
    return entry.name.endsWith(".js") ? [full] : [];
  });
}

test("every key is defined once", () => {
  const seen = new Map();
  for (const line of text.split("\n")) {
    const m = /^([a-z0-9-]+) =/.exec(line);
    if (m) seen.set(m[1], (seen.get(m[1]) || 0) + 1);
  }
  const repeated = [...seen].filter(([, n]) => n > 1).map(([k]) => k);
  assert.deepEqual(repeated, []);
  assert.equal(seen.size, table.size);
});

// Keys a call site names although the catalogue's fixed key list has none: the
// English fallback shows.
const FALLBACK_ONLY = new Set(["profile-section-connections"]);

test("every literal key the page looks up exists", () => {
  const missing = [];
  const call = /\bt(?:Or)?\(\s*"([a-z0-9-]+)"/g;
  for (const file of sources(path.join(WEB, "js"))) {
    const body = readFileSync(file, "utf8");
    for (const m of body.matchAll(call)) {
      if (!table.has(m[1]) && !FALLBACK_ONLY.has(m[1])) missing.push(`${path.relative(WEB, file)}: ${m[1]}`);
    }
  }
  const index = readFileSync(path.join(WEB, "index.html"), "utf8");
  for (const m of index.matchAll(/data-l10n-(?:id|placeholder|aria)="([^"]+)"/g)) {
    if (!table.has(m[1])) missing.push(`index.html: ${m[1]}`);
  }
  assert.deepEqual(missing, []);
});

test("the code families the shell shows have a word for every code", () => {
  const families = {
    "overall-": ["syncing", "offline", "synced", "needs-approval", "degraded", "ready", "needs-sign-in"],
    "gateway-state-": ["unknown", "probing", "reachable", "unreachable"],
    "identity-": ["gateway-unreachable", "verifying", "signed-in", "token-rejected", "signed-out"],
    "tone-section-": ["ok", "warn", "err", "probing", "unknown"],
    "agent-state-": ["working", "ready", "attention", "needs-approval", "approval-expired", "needs-admin-approval", "needs-reapply", "restart-needed", "not-set-up", "not-installed", "down", "checking"],
    "agents-fleet-": ["all-working", "needs-attention", "not-working", "checking", "none-installed", "none-enabled", "none-set-up"],
    "agent-kind-": ["cli-tool", "desktop-app"],
    "update-phase-": ["downloading", "installing", "failed"],
    "setup-install-stage-": ["generate", "install", "probe"],
  };
  const missing = Object.entries(families).flatMap(([prefix, codes]) => codes.map((c) => prefix + c).filter((k) => !table.has(k)));
  assert.deepEqual(missing, []);
});

test("the select messages choose as quoted, with the brand arguments available", () => {
  const fmt = (id, args) => formatPattern(table.get(id), { app: "Acme Bridge", vendor: "Acme", ...args });
  const stale = {
    loopback_secret: "Its credential is out of date (k) — repair, then restart the app",
    proxy_port: "It points at the wrong proxy port (k) — repair, then restart the app",
    managed_servers: "Its connector list is behind the gateway (k) — update, then quit and relaunch the app",
    model_list: "Its model list is behind the gateway (k) — update, then quit and relaunch the app",
    settings: "Its settings are behind this release (k) — update, then quit and relaunch the app",
  };
  for (const [cause, expected] of Object.entries(stale)) assert.equal(fmt("agent-reason-stale", { cause, keys: "k" }), expected, cause);
  assert.equal(fmt("agents-banner-more", { count: 1 }), "and one more agent needs attention");
  assert.equal(fmt("agents-banner-more", { count: 4 }), "and 4 more agents need attention");
  assert.equal(fmt("mcp-tools", { count: 1 }), "1 tool");
  assert.equal(fmt("mcp-tools", { count: 0 }), "0 tools");
  assert.equal(fmt("setup-heading"), "Connect Acme Bridge to your gateway");
  assert.match(fmt("setup-gateway-target-default", { host: "gw" }), /Acme/);
});
