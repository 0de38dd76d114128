// State payloads shaped as the native side sends them, for the page's tests.
// Each builder returns a fresh object; tests override fields with spreads.

export function fleetSummary(overrides = {}) {
  return {
    total: 0, working: 0, ready: 0, attention: 0, not_set_up: 0, not_installed: 0,
    down: 0, checking: 0, running: 0, state: "unknown", headline: "none-enabled",
    ...overrides,
  };
}

export function verdict(overrides = {}) {
  return {
    state: "working", tone: "ok", reason: { code: "governed" }, action: null, secondary_action: null,
    is_set_up: true, is_listed: true, is_installed: true, is_running: true,
    ...overrides,
  };
}

export function health(overrides = {}) {
  return {
    profile: { tone: "ok", code: "installed" }, missing_required: [],
    app: { tone: "ok", code: "installed" }, host_running: true, probe_error: null,
    host_processes: [], inference_models: [], inference_models_error: null, probed_at_unix: 1700000000,
    ...overrides,
  };
}

export function hostEntry(id, overrides = {}) {
  return {
    id, display_name: id.replace(/(^|-)([a-z])/g, (_, s, c) => `${s ? " " : ""}${c.toUpperCase()}`),
    kind: "cli-tool", description: `The ${id} agent`, icon: id, config_format: "json",
    download_url: "", install_action_label: "", can_open: false, can_verify: true, can_repair: true,
    can_open_config: true, can_remove: true, probe_in_flight: false, enabled: true,
    last_generated_profile: null, health: health(), compatible_models: [], models_checked: false,
    compatible_models_available: false, unconfigured_providers: [], model_protocols: [],
    model_protocols_overridden: false, cowork_session: null, surface: "local-profile", verdict: verdict(),
    ...overrides,
  };
}

export function firstRun(overrides = {}) {
  return { active: false, done: false, phase: "idle", sync: "pending", error: null, hosts: [], ...overrides };
}

// Signed in, gateway reachable, one agent working, onboarded.
export function snapshot(overrides = {}) {
  return {
    gateway_url: "https://gw.example.test",
    gateway_configured: true,
    config_file: "/home/u/.config/bridge/config.toml",
    pat_file: "/home/u/.config/bridge/pat",
    config_present: true,
    pat_present: true,
    plugins_dir: "/home/u/.bridge/plugins",
    last_sync_summary: "3 plugins, 2 skills",
    last_sync_report: null,
    skill_count: 2, agent_count: 1, plugin_count: 3, malformed_plugin_count: 0,
    last_validation: null, last_validation_at_unix: null,
    health: { tone: "ok", code: "healthy" },
    inference_catalog: null,
    startup_faults: [],
    elevated: false,
    sync_in_flight: false,
    cached_token: { ttl_seconds: 3600, length: 40 },
    token: { tone: "ok", code: "valid" },
    gateway_status: { tone: "ok", code: "reachable", settled: true, latency_ms: 12, reason: null },
    verified_identity: { email: "ada@example.test", user_id: "u-1", tenant_id: "acme", exp_unix: null, verified_at_unix: 1700000000 },
    identity: { tone: "ok", code: "signed-in" },
    cloud_tone: "ok",
    overall: { tone: "ok", code: "synced" },
    signed_in: true,
    last_probe_at_unix: 1700000000,
    proxy_stats: { forwarded_total: 0, messages_total: 0, tokens_in_total: 0, tokens_out_total: 0, last_status: 0, last_latency_ms: 0, last_forwarded_at_unix: 0 },
    mcp_auth: [],
    mcp_auth_probe_in_flight: false,
    mcp_auth_tone: "ok",
    update: { phase: "current", tone: "ok", can_install: false, can_restart: false, in_progress: false },
    pending_device_action: null,
    app_name: "Test Bridge",
    sign_in_label: "Sign in with SSO",
    sign_in_hint: "Your browser opens the gateway's sign-in page.",
    docs_url: "https://docs.example.test",
    contact_email: "licensing@example.test",
    pitch_head: "Govern every coding agent.",
    pitch_body: "One gateway. Every agent. Every tool call audited.",
    demo_notice: null,
    host_apps: [hostEntry("claude-code")],
    local_proxy: { url: "http://127.0.0.1:4100", state: "listening", http_status: 200, latency_ms: 2, error: null, probed_at_unix: 1700000000, verdict: { tone: "ok", code: "listening" }, governing: true },
    hosts_gated: true,
    agent_fleet: {
      all: fleetSummary({ total: 1, working: 1, running: 1, state: "ok", headline: "all-working" }),
      set_up: fleetSummary({ total: 1, working: 1, running: 1, state: "ok", headline: "all-working" }),
    },
    agents_onboarded: true,
    first_run: firstRun({ done: true, phase: "complete" }),
    ...overrides,
  };
}

// A fresh machine: nothing configured, gateway not yet probed.
export function signedOutSnapshot(overrides = {}) {
  return snapshot({
    gateway_url: "",
    gateway_configured: false,
    pat_present: false,
    cached_token: null,
    token: { tone: "err", code: "missing" },
    gateway_status: { tone: "unknown", code: "unknown", settled: false, latency_ms: null, reason: null },
    verified_identity: null,
    identity: { tone: "unknown", code: "signed-out" },
    overall: { tone: "warn", code: "needs-sign-in" },
    signed_in: false,
    host_apps: [],
    hosts_gated: false,
    agent_fleet: { all: fleetSummary(), set_up: fleetSummary() },
    agents_onboarded: false,
    first_run: firstRun(),
    last_sync_summary: null,
    ...overrides,
  });
}
