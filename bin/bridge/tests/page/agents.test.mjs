// The Agents pane: the list and its problem banner, the host actions, the
// approval watch, and the agent drawer (detail, model filter, removal).
import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { startHarness } from "../../testing/page/harness.mjs";
import { health, hostEntry, snapshot, verdict } from "../../testing/page/fixtures.mjs";

const harness = await startHarness();
after(() => harness.close());

async function openAgents(snap, options = {}) {
  const { handlers = {}, ...rest } = options;
  const p = await harness.open({ handlers: { "state.snapshot": () => snap, ...handlers }, ...rest });
  await p.page.waitForFunction(() => !document.body.classList.contains("is-setup-mode"));
  await p.page.click("#qj-tab-agents");
  await p.settle();
  return p;
}

const toastText = (p) => p.page.textContent("qj-toast .qj-toast__message");

const reapply = (id, extra = {}) =>
  hostEntry(id, { verdict: verdict({ state: "needs-reapply", tone: "warn", action: { code: "repair" } }), ...extra });

describe("agents list", () => {
  test("banner names the first waiting agent and counts the other; its button runs generate, install and probe", async () => {
    const snap = snapshot({ host_apps: [hostEntry("claude-code"), reapply("codex"), reapply("gemini-cli")] });
    const p = await openAgents(snap, {
      handlers: {
        "host.profile.generate": () => ({ path: "/tmp/codex.json" }),
        "host.profile.install": () => ({ warnings: [] }),
      },
    });
    assert.equal(await p.page.locator("qj-agent-row").count(), 3);
    const title = await p.page.textContent(".qj-agents-banner__title");
    assert.equal(title, "Codex needs its profile applied again");
    assert.match(await p.page.textContent(".qj-agents-banner__detail"), /and one more agent needs attention$/);

    await p.page.click(".qj-agents-banner button[data-action=banner-fix]");
    await p.waitForRequest("host.probe", (a) => a.hostId === "codex");
    await p.settle();
    const gen = p.requestsOf("host.profile.generate");
    assert.deepEqual(gen.map((r) => r.args), [{ hostId: "codex" }]);
    assert.deepEqual(p.requestsOf("host.profile.install")[0].args, { hostId: "codex", path: "/tmp/codex.json" });
    const errors = p.consoleErrors.filter((e) => !e.startsWith("Failed to load resource"));
    assert.deepEqual(errors, []);
    await p.close();
  });

  test("a host.changed push differing only in probe times repaints nothing; a real change repaints its row", async () => {
    const row = hostEntry("claude-code");
    const p = await openAgents(snapshot({ host_apps: [row] }));
    await p.page.evaluate(() => {
      window.__mutations = 0;
      new MutationObserver((list) => {
        window.__mutations += list.length;
      }).observe(document.querySelector("qj-hosts-list"), { subtree: true, childList: true, attributes: true, characterData: true });
    });
    await p.push("host.changed", { ...row, health: health({ probed_at_unix: 1700009999 }) });
    assert.equal(await p.page.evaluate(() => window.__mutations), 0);
    await p.push("host.changed", { ...row, display_name: "Claude Code Nightly" });
    assert.equal(await p.page.textContent("qj-agent-row .qj-agent-row__name"), "Claude Code Nightly");
    assert.ok((await p.page.evaluate(() => window.__mutations)) > 0);
    await p.close();
  });

  test("Re-verify probes the proxy and every verifiable host, skipping can_verify false", async () => {
    const snap = snapshot({ host_apps: [hostEntry("claude-code"), hostEntry("cursor", { can_verify: false })] });
    const p = await openAgents(snap);
    await p.page.click("button[data-action=reverify-all]");
    await p.waitForRequest("host.proxy.probe");
    await p.settle();
    assert.deepEqual(p.requestsOf("host.probe").map((r) => r.args.hostId), ["claude-code"]);
    await p.close();
  });

  test("opening device management probes every 3 s until the host reads as set up", async () => {
    const waiting = hostEntry("claude-desktop", {
      verdict: verdict({ state: "needs-approval", tone: "warn", action: { code: "open-device-management" }, is_set_up: false }),
    });
    let setUp = false;
    const p = await openAgents(snapshot({ host_apps: [waiting] }), {
      manualTimers: true,
      handlers: { "host.probe": () => ({ snapshot: { verdict: verdict({ is_set_up: setUp }) } }) },
    });
    await p.page.click("qj-agent-row button[data-kind=open-device-management]");
    await p.waitForRequest("agent.openDeviceManagement");
    await p.settle();
    assert.ok((await p.timerDelays()).includes(3000));
    await p.runTimers(3000);
    await p.waitForRequest("host.probe");
    await p.settle();
    assert.equal(p.requestsOf("host.probe").length, 1);
    assert.ok((await p.timerDelays()).includes(3000), "a probe that is not yet set up waits again");
    setUp = true;
    await p.runTimers(3000);
    await p.settle();
    assert.equal(p.requestsOf("host.probe").length, 2);
    assert.ok(!(await p.timerDelays()).includes(3000), "the watch stops at the first set-up probe");
    await p.close();
  });
});

describe("agent drawer", () => {
  test("detail: no Verify without can_verify; the filter keeps foreign tags, All saves [] and Reset sends null; Escape closes", async () => {
    const host = hostEntry("claude-code", {
      can_verify: false,
      models_checked: true,
      compatible_models: ["claude-sonnet"],
      model_protocols: ["claude", "acme-internal"],
      model_protocols_overridden: true,
    });
    // A second, verifiable host lets the setup overlay settle.
    const p = await openAgents(snapshot({ host_apps: [host, hostEntry("codex")] }), {
      handlers: { "host.model-filter.set": () => ({}) },
    });
    await p.page.click('qj-agent-row[data-host-id="claude-code"] .qj-agent-row__main');
    await p.settle();
    assert.equal(await p.page.evaluate(() => document.body.classList.contains("is-drawer-open")), true);
    assert.equal(await p.page.evaluate(() => document.activeElement.className), "qj-agent-drawer__close");
    assert.equal(await p.page.locator("qj-agent-drawer button[data-kind=verify]").count(), 0);

    const box = (tag) => `qj-agent-drawer input[data-filter="${tag}"]`;
    assert.equal(await p.page.isChecked(box("claude")), true);
    assert.equal(await p.page.isChecked(box("all")), false);
    assert.equal(await p.page.isDisabled("qj-agent-drawer button[data-action=filter-save]"), true);
    await p.page.click(box("openai"));
    await p.settle();
    assert.equal(await p.page.locator(".qj-agent-drawer__unsaved").count(), 1);
    await p.page.click("qj-agent-drawer button[data-action=filter-save]");
    await p.waitForRequest("host.model-filter.set");
    await p.settle();
    assert.deepEqual(p.requestsOf("host.model-filter.set")[0].args, {
      hostId: "claude-code",
      protocols: ["claude", "openai", "acme-internal"],
    });
    assert.equal(await toastText(p), "Model filter saved.");

    await p.page.click(box("all"));
    await p.settle();
    await p.page.click("qj-agent-drawer button[data-action=filter-save]");
    await p.settle();
    assert.deepEqual(p.requestsOf("host.model-filter.set")[1].args.protocols, []);

    await p.page.click("qj-agent-drawer button[data-action=filter-reset]");
    await p.settle();
    assert.equal(p.requestsOf("host.model-filter.set")[2].args.protocols, null);
    assert.equal(await toastText(p), "Model filter reset to the default.");

    await p.page.keyboard.press("Escape");
    await p.settle();
    assert.equal(await p.page.evaluate(() => document.body.classList.contains("is-drawer-open")), false);
    assert.equal(await p.page.evaluate(() => document.activeElement.classList.contains("qj-agent-row__main")), true);
    await p.close();
  });

  test("a removal answered with an instruction keeps the drawer open under a toast that stays", async () => {
    const host = hostEntry("claude-desktop", { health: health({ profile_source: "/Library/Profiles/x" }) });
    const p = await openAgents(snapshot({ host_apps: [host] }), {
      manualTimers: true,
      handlers: { "agent.uninstall": () => ({ removed: false, instruction: "Remove it in System Settings." }) },
    });
    await p.page.click("qj-agent-row .qj-agent-row__main");
    await p.settle();
    await p.page.click("qj-agent-drawer button[data-action=drawer-remove]");
    await p.settle();
    assert.match(await p.page.textContent("qj-agent-drawer [role=alert]"), /\/Library\/Profiles\/x/);
    await p.page.click("qj-agent-drawer button[data-action=drawer-remove-confirm]");
    await p.waitForRequest("agent.uninstall", (a) => a.hostId === "claude-desktop");
    await p.settle();
    assert.equal(await toastText(p), "Claude Desktop needs one more step: Remove it in System Settings.");
    assert.equal(await p.page.evaluate(() => document.body.classList.contains("is-drawer-open")), true);
    await p.runTimers(3_600_000);
    assert.equal(await toastText(p), "Claude Desktop needs one more step: Remove it in System Settings.");
    await p.close();
  });

  test("the organisation picker over the drawer keeps Tab and Escape to itself and leaves the drawer as it was", async () => {
    const host = hostEntry("claude-desktop", {
      models_checked: true,
      cowork_session: { org: "acme", path: "/p/acme", source: "gateway" },
    });
    const p = await openAgents(snapshot({ host_apps: [host] }), {
      handlers: { "cowork.sessions": () => ({ sessions: [{ org: "acme", path: "/p/acme" }, { org: "beta", path: "/p/beta" }] }) },
    });
    await p.page.click("qj-agent-row .qj-agent-row__main");
    await p.settle();
    await p.page.click('qj-agent-drawer button[data-kind="pick-cowork-session"]');
    await p.waitForRequest("cowork.sessions");
    await p.settle();
    const focused = () => p.page.evaluate(() => document.activeElement.getAttribute("data-index") ?? document.activeElement.textContent);
    assert.equal(await focused(), "0");
    await p.page.keyboard.press("Tab");
    assert.equal(await focused(), "1");
    await p.page.keyboard.press("Tab");
    assert.equal(await focused(), "Cancel");
    await p.page.keyboard.press("Tab");
    assert.equal(await focused(), "0");

    await p.page.keyboard.press("Escape");
    await p.settle();
    assert.equal(await p.page.locator(".qj-cowork-picker").count(), 0);
    assert.equal(await p.page.evaluate(() => document.body.classList.contains("is-drawer-open")), true);
    assert.equal(await p.page.evaluate(() => document.querySelector("main.qj-shell").inert), true);
    assert.equal(p.requestsOf("cowork.chooseSession").length, 0);
    await p.close();
  });

  test("add mode lists every host; an app that is missing offers Download and Turn off", async () => {
    const missing = hostEntry("cursor", {
      download_url: "https://cursor.example/download",
      health: health({ app: { tone: "err", code: "not-installed" } }),
      verdict: verdict({ state: "not-installed", tone: "unknown", is_set_up: false, is_listed: false, is_installed: false }),
    });
    const p = await openAgents(snapshot({ host_apps: [hostEntry("claude-code"), missing] }), {
      handlers: { "host.enabled.set": () => ({}) },
    });
    assert.equal(await p.page.locator("qj-agent-row").count(), 1);
    await p.page.click("qj-hosts-list .qj-agents__actions button[data-action=add-agent]");
    await p.settle();
    assert.equal(await p.page.getAttribute('qj-agent-drawer li[data-host-id="claude-code"]', "data-added"), "true");
    await p.page.click('qj-agent-drawer li[data-host-id="cursor"] button[data-action=drawer-turn-off]');
    await p.waitForRequest("host.enabled.set");
    assert.deepEqual(p.requestsOf("host.enabled.set")[0].args, { hostId: "cursor", enabled: false });
    assert.equal(await p.page.locator('qj-agent-drawer li[data-host-id="cursor"] button[data-action=drawer-download]').count(), 1);
    await p.page.click("qj-agent-drawer .qj-drawer-scrim", { position: { x: 10, y: 10 } });
    await p.settle();
    assert.equal(await p.page.evaluate(() => document.body.classList.contains("is-drawer-open")), false);
    await p.close();
  });
});
