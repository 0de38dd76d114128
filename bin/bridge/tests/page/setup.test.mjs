// The setup overlay: the step model, the sign-in form, the agent list, the
// purge disclosure and the ways out of setup.
import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { bridgeError, deferred, startHarness } from "../../testing/page/harness.mjs";
import { firstRun, health, hostEntry, signedOutSnapshot, snapshot, verdict } from "../../testing/page/fixtures.mjs";

const harness = await startHarness();
after(() => harness.close());

const REACHABLE = { tone: "ok", code: "reachable", settled: true, latency_ms: 9, reason: null };
const inSetup = (p) => p.page.evaluate(() => document.body.classList.contains("is-setup-mode"));
const notInstalled = (id, extra = {}) =>
  hostEntry(id, { verdict: verdict({ state: "not-set-up", tone: "warn", is_set_up: false, is_installed: false, is_listed: false }), ...extra });

// Signed in, gateway reachable, hosts probed, nothing installed, not onboarded.
const freshSignIn = (overrides = {}) =>
  snapshot({ host_apps: [notInstalled("claude-code"), notInstalled("codex")], agents_onboarded: false, first_run: firstRun(), ...overrides });

describe("step model", () => {
  test("decisions over snapshots", async () => {
    const p = await harness.open({ handlers: { "state.snapshot": () => signedOutSnapshot() } });
    const rows = await p.page.evaluate(async ({ fresh, done, probing, signedOut, active, governedOnly, noAgents }) => {
      const { stepsFromSnapshot } = await import("/assets/js/utils/setup-steps.js");
      const pick = (m) => ({ step: m.step, setupMode: m.setupMode, leftSetup: m.leftSetup, finalizing: m.finalizing, settled: m.settled });
      return {
        fresh: pick(stepsFromSnapshot(fresh)),
        freshFinished: pick(stepsFromSnapshot(fresh, { finished: true })),
        done: pick(stepsFromSnapshot(done)),
        probing: pick(stepsFromSnapshot(probing, { leftSetup: true })),
        latched: pick(stepsFromSnapshot(fresh, { leftSetup: true })),
        signedOutLatch: pick(stepsFromSnapshot(signedOut, { leftSetup: true })),
        active: pick(stepsFromSnapshot(active, { leftSetup: true })),
        governedOnly: pick(stepsFromSnapshot(governedOnly)),
        noAgents: pick(stepsFromSnapshot(noAgents)),
      };
    }, {
      fresh: freshSignIn(),
      done: freshSignIn({ first_run: firstRun({ done: true }) }),
      probing: freshSignIn({ gateway_status: { tone: "probing", code: "probing", settled: false, latency_ms: null, reason: null } }),
      signedOut: signedOutSnapshot({ gateway_status: REACHABLE, host_apps: [notInstalled("codex")] }),
      active: freshSignIn({ first_run: firstRun({ active: true, phase: "syncing" }) }),
      governedOnly: freshSignIn({ host_apps: [hostEntry("claude-code", { can_verify: false, health: null })] }),
      // Both first-use records present, no agent to probe.
      noAgents: freshSignIn({ host_apps: [], agents_onboarded: true, first_run: firstRun({ done: true }) }),
    });
    assert.deepEqual(rows.fresh, { step: "agents", setupMode: true, leftSetup: false, finalizing: false, settled: true });
    assert.deepEqual(rows.freshFinished, { step: "agents", setupMode: false, leftSetup: true, finalizing: false, settled: true });
    assert.deepEqual(rows.done, { step: "connect", setupMode: false, leftSetup: true, finalizing: false, settled: true });
    assert.deepEqual(rows.probing, { step: "agents", setupMode: null, leftSetup: true, finalizing: false, settled: true });
    assert.deepEqual(rows.latched, { step: "agents", setupMode: null, leftSetup: true, finalizing: false, settled: true });
    assert.deepEqual(rows.signedOutLatch, { step: "connect", setupMode: true, leftSetup: false, finalizing: false, settled: true });
    assert.deepEqual(rows.active, { step: "agents", setupMode: true, leftSetup: false, finalizing: true, settled: true });
    // Nothing to wait for: the overlay decides instead of "Finishing setup…" for ever.
    assert.equal(rows.governedOnly.finalizing, false);
    assert.equal(rows.governedOnly.settled, true);
    assert.notEqual(rows.governedOnly.setupMode, null);
    assert.deepEqual(rows.noAgents, { step: "connect", setupMode: false, leftSetup: true, finalizing: false, settled: true });
    await p.close();
  });

  test("a probing gateway never toggles the overlay; a machine already onboarded goes straight to the app", async () => {
    const p = await harness.open({ handlers: { "state.snapshot": () => signedOutSnapshot() } });
    assert.equal(await inSetup(p), true);
    await p.page.evaluate(() => document.body.classList.remove("is-setup-mode"));
    await p.push("state.changed", signedOutSnapshot({ host_apps: [notInstalled("codex")] }));
    assert.equal(await inSetup(p), false);
    await p.page.evaluate(() => document.body.classList.add("is-setup-mode"));
    await p.push("state.changed", freshSignIn({ first_run: firstRun({ done: true }) }));
    assert.equal(await inSetup(p), false);
    await p.close();
  });
});

describe("overlay", () => {
  test("signed in with nothing installed: the agents step; Finish asks once, then records setup", async () => {
    const complete = deferred();
    const p = await harness.open({ handlers: { "state.snapshot": () => freshSignIn(), "setup.complete": () => complete.promise } });
    assert.equal(await inSetup(p), true);
    assert.equal(await p.page.evaluate(() => document.body.dataset.setupStep), "agents");
    assert.match(await p.page.textContent(".qj-setup__eyebrow"), /v1\.2\.3 · Step 2 of 2/);
    const cards = await p.page.locator("qj-setup-agents .qj-setup-agents__title").allTextContents();
    assert.deepEqual(cards, ["Claude Code · Command-line tool", "Codex · Command-line tool"]);
    await p.page.click("[data-action=setup-finish]");
    await p.settle();
    assert.equal(p.requestsOf("setup.complete").length, 0);
    assert.match(await p.page.textContent(".qj-setup__warning"), /No agent is set up yet/);
    await p.page.click("[data-action=setup-finish-anyway]");
    await p.waitForRequest("setup.complete");
    assert.equal(await inSetup(p), true);
    complete.resolve({});
    await p.settle();
    assert.equal(await inSetup(p), false);
    // The finished latch: a later snapshot does not bring the overlay back.
    await p.push("state.changed", freshSignIn({ last_sync_summary: "later" }));
    assert.equal(await inSetup(p), false);
    await p.close();
  });

  test("a failed setup.complete keeps the overlay and says so", async () => {
    const p = await harness.open({
      handlers: {
        "state.snapshot": () => freshSignIn(),
        "setup.complete": () => { throw bridgeError("internal", "internal", "disk full"); },
      },
    });
    await p.page.click("[data-action=setup-finish]");
    await p.page.click("[data-action=setup-finish-anyway]");
    await p.settle();
    assert.equal(await inSetup(p), true);
    assert.equal(await p.page.textContent("qj-toast .qj-toast__message"), "Could not record that setup finished.: disk full");
    await p.close();
  });

  test("a first-use run pins the overlay, shows its progress and disables Finish", async () => {
    const running = freshSignIn({
      first_run: firstRun({
        active: true, phase: "installing", sync: "installing",
        hosts: [
          { host_id: "claude-code", display_name: "Claude Code", status: "done", error: null },
          { host_id: "codex", display_name: "Codex", status: "failed", error: "profile write denied" },
          { host_id: "hermes", display_name: "Hermes", status: "skipped", error: "not enabled on this instance" },
        ],
      }),
    });
    const p = await harness.open({ handlers: { "state.snapshot": () => freshSignIn() } });
    await p.page.evaluate(() => document.body.classList.remove("is-setup-mode"));
    await p.push("state.changed", running);
    assert.equal(await inSetup(p), true);
    assert.equal(await p.page.locator(".qj-setup-finalizing").count(), 1);
    await p.push("sync.progress", { phase: "fetching", plugins: { done: 2, total: 5 } });
    assert.equal(await p.page.textContent(".qj-setup__progress"), "Syncing plugins (2/5)");
    await p.push("sync.progress", { phase: "fetching", detail: "x" });
    assert.equal(await p.page.textContent(".qj-setup__progress"), "Syncing plugins (2/5)");
    await p.push("sync.progress", { phase: "completed", plugins: null });
    assert.equal(await p.page.locator(".qj-setup__progress").count(), 0);
    await p.close();

    // The run's rows, as the agent list shows them outside the loader.
    const q = await harness.open({ handlers: { "state.snapshot": () => freshSignIn() } });
    await q.push("setup.progress", running.first_run);
    const rows = await q.page.locator("qj-setup-agents .qj-setup-agents__run-row").evaluateAll((els) =>
      els.map((el) => [el.querySelector(".qj-setup-agents__glyph").textContent, el.querySelector(".qj-setup-agents__name").textContent, el.querySelector(".qj-setup-agents__detail").textContent]),
    );
    assert.deepEqual(rows, [
      ["✓", "Claude Code", "done"],
      ["✗", "Codex", "profile write denied"],
      ["–", "Hermes", "not detected on this device"],
      ["…", "Plugins & skills", "Syncing…"],
    ]);
    assert.equal(await q.page.locator("qj-setup-agents [data-action=install-host]").textContent(), "Retry");
    assert.equal(await q.page.evaluate(() => document.querySelector(".qj-visually-hidden[role=status]").textContent), "1 of 3 agents set up");
    await q.close();
  });

  test("a host that never reports: the settle notice after 12 s; Check again probes only verifiable hosts", async () => {
    const waiting = freshSignIn({
      host_apps: [notInstalled("claude-code", { health: null }), hostEntry("hermes", { can_verify: false, health: null, surface: "sync-only" })],
    });
    const p = await harness.open({ manualTimers: true, handlers: { "state.snapshot": () => waiting } });
    assert.equal(await p.page.locator(".qj-setup-finalizing").count(), 1);
    assert.equal(await p.page.locator(".qj-setup__settle").count(), 0);
    assert.ok((await p.timerDelays()).includes(12000));
    await p.runTimers(12000);
    assert.equal(await p.page.textContent(".qj-setup__settle p"), "This is taking longer than usual.");
    const before = p.requests.length;
    await p.page.click("[data-action=setup-retry]");
    await p.settle();
    const sent = p.requests.slice(before).map((r) => [r.cmd, r.args.hostId]);
    assert.deepEqual(sent, [["gateway.probe", undefined], ["host.probe", "claude-code"]]);
    assert.equal(await p.page.locator(".qj-setup__settle").count(), 0);
    await p.runTimers(12000);
    await p.page.click("[data-action=setup-continue]");
    await p.settle();
    assert.equal(await inSetup(p), false);
    await p.close();
  });

  test("the update notice offers the restart or the install", async () => {
    const p = await harness.open({ handlers: { "state.snapshot": () => signedOutSnapshot({ update: { phase: "ready", version: "3.1.0", tone: "warn", can_install: false, can_restart: true, in_progress: false } }) } });
    assert.equal(await p.page.textContent(".qj-setup__update p"), "Version 3.1.0 is installed — restart to use it.");
    await p.page.click("[data-action=setup-update-restart]");
    await p.waitForRequest("update.restart");
    await p.close();
  });
});

describe("sign-in form", () => {
  const reachableSignedOut = (overrides = {}) => signedOutSnapshot({ gateway_status: REACHABLE, gateway_url: "https://gw.example.test", ...overrides });

  test("probes on connection; status and target lines; browser sign-in sends the address and the box", async () => {
    const login = deferred();
    const p = await harness.open({ handlers: { "state.snapshot": () => reachableSignedOut(), "session.login": () => login.promise } });
    assert.ok(p.requestsOf("gateway.probe").length >= 1);
    assert.equal(await p.page.inputValue('input[name="gateway"]'), "https://gw.example.test");
    assert.equal((await p.page.textContent(".qj-setup-gateway__status")).trim(), "Reachable · 9 ms");
    assert.equal(await p.page.textContent(".qj-setup-gateway__target"), "Connecting to gw.example.test (the default gateway of Test Vendor)");
    await p.page.uncheck('input[name="keep"]');
    await p.page.click("[data-action=sign-in]");
    const sent = await p.waitForRequest("session.login");
    assert.deepEqual(sent.args, { gateway: "https://gw.example.test", keep_signed_in: false });
    await p.settle();
    assert.match(await p.page.textContent("[data-action=sign-in]"), /Waiting for your browser…/);
    assert.equal(await p.page.isDisabled("[data-action=sign-in]"), true);
    login.reject(bridgeError("identity", "unauthorized", "denied in the browser"));
    await p.settle();
    assert.equal(await p.page.textContent(".qj-setup-gateway__error"), "Sign-in failed: denied in the browser");
    assert.equal(await p.page.isDisabled("[data-action=sign-in]"), false);
    // The native side answers with its own "Sign-in failed: …" text, which is shown once.
    const again = deferred();
    p.handle("session.login", () => again.promise);
    await p.page.click("[data-action=sign-in]");
    await p.settle();
    assert.equal(p.requestsOf("session.login").length, 2);
    again.reject(bridgeError("identity", "unauthorized", "Sign-in failed: the gateway refused the code"));
    await p.settle();
    assert.equal(await p.page.textContent(".qj-setup-gateway__error"), "Sign-in failed: the gateway refused the code");
    await p.close();
  });

  test("a gateway re-probe keeps the open token disclosure, its focused field and the purge question", async () => {
    const p = await harness.open({ handlers: { "state.snapshot": () => reachableSignedOut() } });
    await p.page.click(".qj-setup-gateway__pat summary");
    await p.page.click('input[name="token"]');
    await p.page.keyboard.type("vqb_pat_half");
    await p.page.click(".qj-setup-purge summary");
    await p.page.click("[data-action=purge-ask]");
    await p.settle();
    await p.page.focus('input[name="token"]');
    const marked = await p.page.evaluate(() => {
      window.__tokenField = document.querySelector('input[name="token"]');
      return document.activeElement === window.__tokenField;
    });
    assert.ok(marked);
    // The housekeeping re-probe: probing (sign-in waits for the gateway), then reachable again.
    const probing = { tone: "probing", code: "probing", settled: false, latency_ms: null, reason: null };
    await p.push("state.changed", reachableSignedOut({ gateway_status: probing }));
    await p.settle();
    await p.push("state.changed", reachableSignedOut());
    await p.settle();
    const after = await p.page.evaluate(() => ({
      same: document.querySelector('input[name="token"]') === window.__tokenField,
      focused: document.activeElement === window.__tokenField,
      value: window.__tokenField.value,
      patOpen: document.querySelector(".qj-setup-gateway__pat").open,
      purgeOpen: document.querySelector("details.qj-setup-purge").open,
      asking: !!document.querySelector("[data-action=purge-confirm]"),
    }));
    assert.deepEqual(after, { same: true, focused: true, value: "vqb_pat_half", patOpen: true, purgeOpen: true, asking: true });
    await p.close();
  });

  test("address checks: loopback https and a missing scheme send nothing", async () => {
    const p = await harness.open({ handlers: { "state.snapshot": () => reachableSignedOut({ gateway_url: "" }) } });
    for (const [typed, error] of [
      ["https://localhost:8443", "A gateway on this computer uses http://, not https://."],
      ["https://127.0.0.1/", "A gateway on this computer uses http://, not https://."],
      ["https://[::1]", "A gateway on this computer uses http://, not https://."],
      ["gw.example.test", "The gateway URL must start with http:// or https://."],
      ["   ", "Enter the gateway URL first."],
    ]) {
      await p.page.fill('input[name="gateway"]', typed);
      await p.page.click("[data-action=sign-in]", { force: true });
      await p.settle();
      assert.equal(await p.page.textContent(".qj-setup-gateway__error"), error, typed);
    }
    assert.equal(p.requestsOf("session.login").length, 0);
    assert.equal(p.requestsOf("gateway.set").length, 0);
    // Leaving the field saves a good address, trimmed.
    await p.page.fill('input[name="gateway"]', "  http://localhost:8080  ");
    await p.page.locator('input[name="gateway"]').blur();
    const saved = await p.waitForRequest("gateway.set");
    assert.deepEqual(saved.args, { url: "http://localhost:8080" });
    await p.close();
  });

  test("with a stored token Connect saves the address before probing; no answer in 15 s times out", async () => {
    const p = await harness.open({ manualTimers: true, handlers: { "state.snapshot": () => reachableSignedOut({ pat_present: true }) } });
    await p.page.click(".qj-setup-gateway__pat summary");
    assert.equal(await p.page.inputValue('input[name="token"]'), "•".repeat(24));
    const before = p.requests.length;
    await p.page.click("[data-action=connect]");
    await p.settle();
    assert.deepEqual(p.requests.slice(before).map((r) => r.cmd), ["gateway.set", "gateway.probe"]);
    assert.equal(await p.page.isDisabled("[data-action=connect]"), true);
    await p.runTimers(15000);
    assert.equal(await p.page.textContent(".qj-setup-gateway__error"), "Connection attempt timed out.");
    assert.equal(await p.page.isDisabled("[data-action=connect]"), false);
    await p.close();
  });

  test("a typed token is sent with the address; an empty one is refused; focusing the mask clears it", async () => {
    const p = await harness.open({ handlers: { "state.snapshot": () => reachableSignedOut({ pat_present: true }), "login": () => { throw bridgeError("identity", "unauthorized", "bad token"); } } });
    await p.page.click(".qj-setup-gateway__pat summary");
    await p.page.click('input[name="token"]');
    assert.equal(await p.page.inputValue('input[name="token"]'), "");
    await p.page.locator('input[name="token"]').blur();
    await p.page.click("[data-action=connect]");
    await p.settle();
    assert.equal(await p.page.textContent(".qj-setup-gateway__error"), "Paste your personal access token.");
    await p.page.fill('input[name="token"]', "  qj_pat_123  ");
    await p.page.click("[data-action=connect]");
    const sent = await p.waitForRequest("login");
    assert.deepEqual(sent.args, { token: "qj_pat_123", gateway: "https://gw.example.test" });
    await p.settle();
    assert.equal(await p.page.textContent(".qj-setup-gateway__error"), "Login failed: bad token");
    // The half-typed token survives a snapshot while the field has focus.
    await p.page.fill('input[name="token"]', "qj_pat_4");
    await p.push("state.changed", reachableSignedOut({ pat_present: true, last_sync_summary: "tick" }));
    assert.equal(await p.page.inputValue('input[name="token"]'), "qj_pat_4");
    await p.close();
  });

  test("a rejected stored token is explained from the snapshot", async () => {
    const p = await harness.open({ handlers: { "state.snapshot": () => reachableSignedOut({ pat_present: true, identity: { tone: "err", code: "token-rejected" } }) } });
    assert.equal(await p.page.textContent(".qj-setup-gateway__error"), "The gateway rejected the stored token. Sign in again or paste a new token.");
    await p.close();
  });
});

describe("agent list and purge", () => {
  test("cards by state; an install runs generate, install and probe, a failure names its stage", async () => {
    const hosts = [
      notInstalled("claude-desktop", { kind: "desktop-app" }),
      hostEntry("codex", { verdict: verdict({ state: "needs-reapply", is_installed: false, is_set_up: true }) }),
      notInstalled("opencode", { enabled: false }),
    ];
    const p = await harness.open({
      handlers: {
        "state.snapshot": () => freshSignIn({ host_apps: hosts }),
        "host.profile.generate": ({ hostId }) => {
          if (hostId === "codex") throw bridgeError("host", "internal", "no template");
          return { path: `/tmp/${hostId}.mobileconfig` };
        },
        "host.profile.install": () => ({ warnings: [] }),
      },
    });
    // Rows merged from host.changed: one installed, one whose first probe is still out.
    await p.push("host.changed", hostEntry("claude-code"));
    await p.push("host.changed", notInstalled("hermes", { health: null }));
    const cards = await p.page.locator("qj-setup-agents .qj-setup-agents__card").evaluateAll((els) =>
      els.map((el) => [el.dataset.key, el.dataset.state, el.querySelector(".qj-setup-agents__control").textContent.trim()]),
    );
    assert.deepEqual(cards.map((c) => c.slice(0, 2)), [["claude-desktop", "absent"], ["codex", "repair"], ["claude-code", "installed"], ["hermes", "checking"]]);
    assert.match(cards[0][2], /approve the downloaded profile in System Settings → General → Device Management, then quit and relaunch Claude Desktop\.\s*Install$/);
    assert.equal(cards[1][2], "Repair");
    assert.equal(cards[2][2], "Installed");
    assert.equal(cards[3][2], "Checking…");
    await p.page.click('qj-setup-agents [data-host-id="claude-desktop"]');
    await p.waitForRequest("host.probe", (a) => a.hostId === "claude-desktop");
    await p.settle();
    assert.deepEqual(p.requests.filter((r) => r.args && r.args.hostId === "claude-desktop").map((r) => r.cmd), ["host.profile.generate", "host.profile.install", "host.probe"]);
    assert.equal(p.requestsOf("host.profile.install")[0].args.path, "/tmp/claude-desktop.mobileconfig");
    assert.equal(await p.page.textContent("qj-toast .qj-toast__message"), "Claude Desktop added (/tmp/claude-desktop.mobileconfig).");
    await p.page.click('qj-setup-agents [data-host-id="codex"]');
    await p.settle();
    // The toast of the first install may still be showing until the failure replaces it.
    await p.page.locator("qj-toast .qj-toast__message", { hasText: /^Generating the profile failed: / }).waitFor();
    assert.equal(await p.page.getAttribute('qj-setup-agents [data-host-id="codex"]', "data-failed-stage"), "generate");
    assert.equal(await p.page.isDisabled('qj-setup-agents [data-host-id="codex"]'), false);
    await p.close();
  });

  test("host.changed updates one card; purge asks, then purges", async () => {
    const p = await harness.open({ handlers: { "state.snapshot": () => signedOutSnapshot({ gateway_status: REACHABLE, host_apps: [notInstalled("codex")] }) } });
    await p.push("host.changed", hostEntry("codex", { health: health() }));
    assert.equal(await p.page.getAttribute('qj-setup-agents [data-key="codex"]', "data-state"), "installed");
    await p.page.click(".qj-setup-purge summary");
    await p.page.click("[data-action=purge-ask]");
    assert.match(await p.page.textContent(".qj-setup-purge__confirm"), /Remove everything Test Bridge installed/);
    await p.page.click("[data-action=purge-cancel]");
    assert.equal(await p.page.locator("[data-action=purge-ask]").count(), 1);
    const purge = deferred();
    p.handle("system.purge", () => purge.promise);
    await p.page.click("[data-action=purge-ask]");
    await p.page.click("[data-action=purge-confirm]");
    await p.waitForRequest("system.purge");
    await p.settle();
    assert.equal(await p.page.textContent("[data-action=purge-confirm]"), "Removing…");
    assert.equal(await p.page.isDisabled("[data-action=purge-cancel]"), true);
    purge.reject(bridgeError("internal", "internal", "busy"));
    await p.settle();
    assert.equal(await p.page.textContent("qj-toast .qj-toast__message"), "Remove everything failed: busy");
    assert.equal(await p.page.isDisabled("[data-action=purge-confirm]"), false);
    await p.close();
  });
});
