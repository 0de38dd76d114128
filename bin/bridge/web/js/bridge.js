// Requests to the native side and subscriptions to its pushes, over the page
// bus installed by ipc-bootstrap.js.

// Commands answered from state or by a short probe get 30 s; everything that
// may run for minutes (sync, installs, sign-in) waits as long as it takes.
export const COMMAND_TIMEOUTS = Object.freeze({
  "state.snapshot": 30000,
  "gateway.probe": 30000,
  "activity.recent": 30000,
  "marketplace.list": 30000,
  "profile.fetch": 30000,
  "host.probe": 30000,
  "host.profile.generate": 30000,
  "host.proxy.probe": 30000,
  "personalKeys.list": 30000,
  "personalKeys.set": 30000,
  "cowork.sessions": 30000,
  "setup.complete": 30000,
  "diagnostics.info": 30000,
  "settings.get": 30000,
});

let nextId = 1;

function bus() {
  const b = window.__bridge;
  return b && b.__installed ? b : null;
}

// Sends one request; resolves with the reply's value, rejects with its
// BridgeError ({scope, code, message, detail?}). `opts.timeoutMs` overrides the
// command's own time-out (0 or null: none).
export function invoke(cmd, args, opts = {}) {
  const b = bus();
  if (!b) {
    return Promise.reject({ scope: "internal", code: "internal", message: "ipc bootstrap missing" });
  }
  const timeoutMs = opts.timeoutMs !== undefined ? opts.timeoutMs : COMMAND_TIMEOUTS[cmd];
  const id = nextId++;
  return new Promise((resolve, reject) => {
    let timer = null;
    const settle = (fn) => (value) => {
      if (timer !== null) clearTimeout(timer);
      fn(value);
    };
    b.pending.set(id, { resolve: settle(resolve), reject: settle(reject) });
    if (timeoutMs > 0) {
      timer = setTimeout(() => {
        if (!b.pending.has(id)) return;
        b.pending.delete(id);
        reject({
          scope: "internal",
          code: "timeout",
          message: `${cmd} did not reply within ${Math.round(timeoutMs / 1000)}s`,
        });
      }, timeoutMs);
    }
    try {
      window.ipc.postMessage(JSON.stringify({ id, mount: b.mount, cmd, args: args === undefined ? {} : args }));
    } catch (err) {
      b.pending.delete(id);
      if (timer !== null) clearTimeout(timer);
      reject({ scope: "internal", code: "internal", message: `ipc post failed: ${err && err.message ? err.message : err}` });
    }
  });
}

// Adds a subscriber to a push channel; returns the function that removes it.
export function subscribe(channel, callback) {
  const b = bus();
  if (!b) return () => {};
  let set = b.subs.get(channel);
  if (!set) {
    set = new Set();
    b.subs.set(channel, set);
  }
  set.add(callback);
  return () => {
    const current = b.subs.get(channel);
    if (current) current.delete(callback);
  };
}

// One wrapper per command of the native command table, so call sites name the
// command once and its argument keys are written in one place.
export const bridge = Object.freeze({
  stateSnapshot: () => invoke("state.snapshot"),
  marketplaceList: () => invoke("marketplace.list"),
  activityRecent: (limit) => invoke("activity.recent", limit === undefined ? {} : { limit }),
  setupComplete: () => invoke("setup.complete"),
  openConfigFolder: () => invoke("openConfigFolder"),
  openExternalUrl: (url) => invoke("openExternalUrl", { url }),
  removalGuidance: () => invoke("application.removalGuidance"),
  revealApplication: () => invoke("application.reveal"),
  quit: () => invoke("quit"),
  gatewaySet: (url) => invoke("gateway.set", { url }),
  gatewayProbe: () => invoke("gateway.probe"),
  mcpAuthProbe: (serverId) => invoke("mcp.auth.probe", serverId ? { serverId } : {}),
  login: (token, gateway) => invoke("login", gateway ? { token, gateway } : { token }),
  sessionLogin: (gateway, keepSignedIn) =>
    invoke("session.login", { gateway, keep_signed_in: keepSignedIn === true }),
  logout: () => invoke("logout"),
  systemPurge: () => invoke("system.purge"),
  systemDisconnect: () => invoke("system.disconnect"),
  deviceActionDismiss: () => invoke("device.action.dismiss"),
  profileFetch: () => invoke("profile.fetch"),
  sync: () => invoke("sync"),
  validate: () => invoke("validate"),
  updateCheck: () => invoke("update.check"),
  updateInstall: () => invoke("update.install"),
  updateRestart: () => invoke("update.restart"),
  settingsGet: () => invoke("settings.get"),
  cancel: (scope) => invoke("cancel", scope ? { scope } : {}),
  hostProbe: (hostId) => invoke("host.probe", { hostId }),
  hostProfileGenerate: (hostId) => invoke("host.profile.generate", { hostId }),
  hostProfileInstall: (hostId, path) => invoke("host.profile.install", { hostId, path }),
  hostModelFilterSet: (hostId, protocols) => invoke("host.model-filter.set", { hostId, protocols }),
  hostEnabledSet: (hostId, enabled) => invoke("host.enabled.set", { hostId, enabled }),
  personalKeysList: () => invoke("personalKeys.list"),
  personalKeysSet: (credential, apiKey, label) =>
    invoke("personalKeys.set", label ? { credential, apiKey, label } : { credential, apiKey }),
  personalKeysRemove: (credential) => invoke("personalKeys.remove", { credential }),
  coworkSessions: () => invoke("cowork.sessions"),
  coworkChooseSession: (path) => invoke("cowork.chooseSession", { path }),
  hostProxyProbe: () => invoke("host.proxy.probe"),
  agentUninstall: (hostId) => invoke("agent.uninstall", { hostId }),
  agentOpenConfig: (hostId) => invoke("agent.openConfig", { hostId }),
  agentEnrol: (hostId) => invoke("agent.enrol", { hostId }),
  agentRestart: (hostId) => invoke("agent.restart", { hostId }),
  agentOpenDeviceManagement: () => invoke("agent.openDeviceManagement"),
  agentRevealProfile: (hostId) => invoke("agent.revealProfile", { hostId }),
  agentOpen: (hostId) => invoke("agent.open", { hostId }),
  openLogFolder: () => invoke("openLogFolder"),
  exportDiagnosticBundle: () => invoke("diagnostics.exportBundle"),
  proxyResetSecret: () => invoke("proxy.resetSecret"),
  configRepairDir: () => invoke("config.repairDir"),
  diagnosticsInfo: () => invoke("diagnostics.info"),
  driveStatus: () => invoke("drive.status"),
  driveSyncNow: () => invoke("drive.sync_now"),
  windowDrag: () => invoke("window.drag"),
  windowToggleMaximize: () => invoke("window.toggleMaximize"),
});
