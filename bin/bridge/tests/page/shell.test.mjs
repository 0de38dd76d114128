// The page shell: rail and shortcuts, top bar pill and menu, footer, account
// control, update check, window drag and the verdict words.
import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { bridgeError, startHarness } from "../../testing/page/harness.mjs";
import { fleetSummary, snapshot } from "../../testing/page/fixtures.mjs";

const harness = await startHarness();
after(() => harness.close());

// The app proper, past the setup overlay.
async function openApp(options = {}) {
  const p = await harness.open({ handlers: { "state.snapshot": () => snapshot() }, ...options });
  await p.page.waitForFunction(() => !document.body.classList.contains("is-setup-mode"));
  return p;
}

const shownPanel = (p) => p.page.evaluate(() => Array.from(document.querySelectorAll(".qj-tab__panel")).filter((s) => !s.hidden).map((s) => s.dataset.tab));

describe("rail", () => {
  test("starts on Account; shortcuts switch panes except while typing; arrows move the selection", async () => {
    const p = await openApp();
    assert.deepEqual(await shownPanel(p), ["account"]);
    assert.equal(await p.page.getAttribute("#qj-tab-account", "aria-selected"), "true");
    assert.equal(await p.page.getAttribute("#qj-tab-agents", "tabindex"), "-1");

    await p.page.evaluate(() => {
      const input = document.createElement("input");
      input.id = "typing";
      document.body.appendChild(input);
      input.focus();
    });
    await p.page.keyboard.press("Control+3");
    await p.settle();
    assert.deepEqual(await shownPanel(p), ["account"]);

    await p.page.evaluate(() => document.getElementById("typing").remove());
    await p.page.keyboard.press("Control+3");
    await p.settle();
    assert.deepEqual(await shownPanel(p), ["agents"]);
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "qj-panel-agents");
    assert.equal(await p.page.getAttribute("#qj-tab-agents", "aria-selected"), "true");

    await p.page.focus("#qj-tab-agents");
    await p.page.keyboard.press("ArrowDown");
    await p.settle();
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "qj-tab-settings");
    assert.deepEqual(await shownPanel(p), ["settings"]);
    await p.page.keyboard.press("Home");
    await p.settle();
    assert.deepEqual(await shownPanel(p), ["account"]);
    await p.page.keyboard.press("ArrowUp");
    await p.settle();
    assert.deepEqual(await shownPanel(p), ["activity"]);

    await p.page.click("#qj-tab-status");
    await p.settle();
    assert.deepEqual(await shownPanel(p), ["status"]);
    assert.equal(await p.page.getAttribute("qj-rail", "data-active-ready"), "true");
    await p.close();
  });

  test("count chips follow the set-up fleet and the marketplace count", async () => {
    const p = await openApp();
    assert.equal((await p.page.textContent("#qj-tab-agents .qj-rail__count")).trim(), "1");
    await p.push("state.changed", snapshot({ agent_fleet: { all: fleetSummary({ total: 4 }), set_up: fleetSummary({ total: 3 }) } }));
    assert.equal((await p.page.textContent("#qj-tab-agents .qj-rail__count")).trim(), "3");
    await p.page.evaluate(() => window.dispatchEvent(new CustomEvent("mkt:count", { detail: { total: 12 } })));
    await p.settle();
    assert.equal((await p.page.textContent("#qj-tab-marketplace .qj-rail__count")).trim(), "12");
    assert.equal(await p.page.isHidden("#qj-tab-settings .qj-rail__count"), true);
    await p.close();
  });

  test("at 900 px the rail shows glyphs only and every tab keeps its label as its name", async () => {
    const p = await openApp({ viewport: { width: 900, height: 700 } });
    const railWidth = await p.page.evaluate(() => document.querySelector("qj-rail").getBoundingClientRect().width);
    assert.equal(railWidth, 64);
    assert.equal(await p.page.isHidden("#qj-tab-agents .qj-rail__count"), true);
    for (const [pane, name] of [["account", "Account"], ["marketplace", "Marketplace"], ["agents", "Agents"], ["settings", "Settings"], ["status", "Status"], ["activity", "Activity"]]) {
      const tab = p.page.getByRole("tab", { name, exact: true });
      assert.equal(await tab.getAttribute("id"), `qj-tab-${pane}`);
    }
    await p.close();
  });
});

describe("top bar", () => {
  test("the pill: a button to the pane its code names, plain text otherwise", async () => {
    const p = await openApp();
    assert.equal(await p.page.locator("qj-sync-pill button.qj-pill").count(), 0);
    assert.equal((await p.page.textContent("qj-sync-pill .qj-pill")).trim(), "Synced");
    assert.equal(await p.page.getAttribute("qj-sync-pill .qj-pill", "title"), "Last sync: 3 plugins, 2 skills");
    assert.equal(await p.page.getAttribute("qj-sync-pill", "data-state"), "ok");
    await p.push("state.changed", snapshot({ overall: { tone: "warn", code: "degraded" }, last_sync_summary: null }));
    assert.equal(await p.page.getAttribute("qj-sync-pill .qj-pill", "title"), "No syncs yet");
    await p.page.click("qj-sync-pill button.qj-pill");
    await p.settle();
    assert.deepEqual(await shownPanel(p), ["agents"]);
    await p.push("state.changed", snapshot({ overall: { tone: "warn", code: "needs-sign-in" } }));
    await p.page.click("qj-sync-pill button.qj-pill");
    await p.settle();
    assert.deepEqual(await shownPanel(p), ["account"]);
    await p.close();
  });

  test("a sync in flight shows its step and Cancel; a terminal push removes the step at once", async () => {
    const p = await openApp();
    await p.push("state.changed", snapshot({ sync_in_flight: true, overall: { tone: "probing", code: "syncing" } }));
    await p.push("sync.progress", { phase: "fetching", detail: "Fetching acme-tools (2/5)", terminal: false });
    assert.equal(await p.page.textContent("qj-sync-pill .qj-pill__detail"), "Fetching acme-tools (2/5)");
    await p.page.getByRole("button", { name: "Cancel sync" }).click();
    const cancel = await p.waitForRequest("cancel");
    assert.deepEqual(cancel.args, { scope: "sync" });
    await p.push("sync.progress", { phase: "completed", summary: "done", failed: false, terminal: true, plugins: null });
    assert.equal(await p.page.locator("qj-sync-pill .qj-pill__detail").count(), 0);
    await p.push("state.changed", snapshot());
    assert.equal(await p.page.getByRole("button", { name: "Cancel sync" }).count(), 0);
    await p.close();
  });

  test("the overflow menu: four items in order, requests with success toasts, Escape closes", async () => {
    const p = await openApp({ handlers: { "state.snapshot": () => snapshot(), "diagnostics.exportBundle": () => { throw bridgeError("internal", "internal", "disk full"); } } });
    await p.page.click("qj-topbar-menu .qj-menu-trigger");
    await p.settle();
    const items = await p.page.locator("qj-topbar-menu [role=menuitem]").allTextContents();
    assert.deepEqual(items, ["Settings", "Open log folder", "Export diagnostic bundle", "Open config folder"]);
    assert.equal(await p.page.evaluate(() => document.activeElement.textContent), "Settings");
    await p.page.keyboard.press("ArrowDown");
    assert.equal(await p.page.evaluate(() => document.activeElement.textContent), "Open log folder");
    await p.page.keyboard.press("Enter");
    await p.waitForRequest("openLogFolder");
    await p.settle();
    assert.equal(await p.page.locator("qj-topbar-menu [role=menu]").count(), 0);
    assert.equal(await p.page.textContent("qj-toast .qj-toast__message"), "Opened the log folder.");
    await p.page.click("qj-topbar-menu .qj-menu-trigger");
    await p.page.getByRole("menuitem", { name: "Export diagnostic bundle" }).click();
    await p.settle();
    assert.equal(await p.page.textContent("qj-toast .qj-toast__message"), "Export diagnostic bundle: disk full");
    await p.page.click("qj-topbar-menu .qj-menu-trigger");
    await p.page.keyboard.press("Escape");
    await p.settle();
    assert.equal(await p.page.locator("qj-topbar-menu [role=menu]").count(), 0);
    assert.equal(await p.page.evaluate(() => document.activeElement.classList.contains("qj-menu-trigger")), true);
    await p.page.click("qj-topbar-menu .qj-menu-trigger");
    await p.page.getByRole("menuitem", { name: "Settings" }).click();
    await p.settle();
    assert.deepEqual(await shownPanel(p), ["settings"]);
    await p.close();
  });

  test("window drag: a press on the top bar drags, a double press maximises, the menu trigger never drags", async () => {
    const p = await openApp();
    const bar = await p.page.locator(".qj-topbar__workspace").boundingBox();
    await p.page.mouse.move(bar.x + bar.width + 40, bar.y + 10);
    await p.page.mouse.down();
    await p.page.mouse.up();
    await p.waitForRequest("window.drag");
    await p.page.mouse.dblclick(bar.x + bar.width + 40, bar.y + 10);
    await p.waitForRequest("window.toggleMaximize");
    const before = p.requests.length;
    await p.page.click("qj-topbar-menu .qj-menu-trigger");
    await p.settle();
    assert.equal(p.requests.slice(before).filter((r) => r.cmd.startsWith("window.")).length, 0);
    await p.close();
  });
});

describe("on Linux", () => {
  test("shortcuts read Ctrl, the footer names Linux, and no macOS text or window drag appears", async () => {
    const p = await openApp({ server: { values: { __PLATFORM_DISPLAY__: "Linux", __PLATFORM__: "linux" } } });
    const chips = await p.page.locator("qj-rail .qj-chip--shortcut").allTextContents();
    assert.ok(chips.length > 0);
    for (const chip of chips) assert.match(chip, /^Ctrl\+/);
    assert.match(await p.page.locator("qj-footer").textContent(), /Linux/);
    assert.doesNotMatch(await p.page.locator("body").textContent(), /macOS|⌘/);
    const bar = await p.page.locator(".qj-topbar__workspace").boundingBox();
    await p.page.mouse.dblclick(bar.x + bar.width + 40, bar.y + 10);
    await p.settle();
    assert.equal(p.requests.filter((r) => r.cmd.startsWith("window.")).length, 0);
    await p.close();
  });
});

describe("footer", () => {
  test("build line, links and the unfilled-placeholder case", async () => {
    const p = await openApp();
    const middle = (await p.page.locator("qj-footer .qj-footer__part").nth(1).textContent()).replace(/\s+/g, " ").trim();
    assert.equal(middle, "v1.2.3 (abc1234, 2026-01-02) docs licensing");
    assert.equal((await p.page.locator("qj-footer .qj-footer__path").textContent()), "/home/u/.config/bridge/config.toml");
    await p.page.click("qj-footer >> text=licensing");
    const open = await p.waitForRequest("openExternalUrl");
    assert.deepEqual(open.args, { url: "https://docs.example.test/licensing" });
    await p.close();

    const bare = await openApp({ server: { values: { __GIT_SHA__: "__GIT_SHA__", __BUILD_DATE__: "unknown" } } });
    const text = (await bare.page.locator("qj-footer .qj-footer__part").nth(1).textContent()).replace(/\s+/g, " ").trim();
    assert.equal(text, "v1.2.3 docs licensing");
    await bare.close();
  });
});

describe("account control and update check", () => {
  test("identity, update prompt, and sign-out errors shown inline", async () => {
    const p = await openApp({ handlers: { "state.snapshot": () => snapshot(), "logout": () => { throw bridgeError("identity", "internal", "keychain locked"); } } });
    assert.equal((await p.page.textContent(".qj-rail-profile__avatar")).trim(), "AD");
    assert.equal(await p.page.getAttribute(".qj-rail-profile__trigger", "aria-label"), "Account and workspace — ada@example.test");
    assert.equal((await p.page.textContent(".qj-rail-profile__sub")).trim(), "acme · v1.2.3");
    await p.push("state.changed", snapshot({ update: { phase: "available", version: "2.0.0", notes_url: "https://notes.test", tone: "warn", can_install: true, can_restart: false, in_progress: false } }));
    assert.match(await p.page.textContent(".qj-rail-profile__cta"), /Click here to update\s*v2\.0\.0/);
    await p.page.click(".qj-rail-profile__trigger");
    await p.settle();
    const items = await p.page.locator(".qj-rail-profile__menu [role=menuitem]").allTextContents();
    assert.deepEqual(items, ["Update to v2.0.0", "Release notes", "Log out"]);
    await p.page.getByRole("menuitem", { name: "Log out" }).click();
    await p.settle();
    assert.equal(await p.page.textContent(".qj-rail-profile__menu .qj-menu__error"), "keychain locked");
    await p.page.getByRole("menuitem", { name: "Update to v2.0.0" }).click();
    await p.waitForRequest("update.install");
    await p.push("state.changed", snapshot({ update: { phase: "downloading", version: "2.0.0", percent: 40, tone: "probing", can_install: false, can_restart: false, in_progress: true } }));
    assert.equal((await p.page.textContent(".qj-rail-profile__sub")).trim(), "Downloading v2.0.0… 40%");
    assert.equal(await p.page.locator(".qj-rail-profile__trigger.is-busy").count(), 1);
    await p.close();
  });

  test("no check while signed out, and at most one per 6 hours", async () => {
    const p = await harness.open({ manualTimers: true, handlers: { "state.snapshot": () => snapshot({ signed_in: false }) } });
    assert.equal(p.requestsOf("update.check").length, 0);
    await p.push("state.changed", snapshot());
    await p.push("state.changed", snapshot({ last_sync_summary: "again" }));
    await p.push("state.changed", snapshot({ last_sync_summary: "and again" }));
    assert.equal(p.requestsOf("update.check").length, 1);
    await p.close();
  });
});

describe("verdict words", () => {
  test("presentation rules over codes", async () => {
    const p = await openApp();
    const r = await p.page.evaluate(async () => {
      const v = await import("/assets/js/utils/verdict.js");
      const { overallBadge } = await import("/assets/js/components/qj-overall-badge.js");
      const { overallTarget, shortcut } = await import("/assets/js/utils/rail-tabs.js");
      const fleet = (o) => ({ total: 2, state: "warn", headline: "needs-attention", ...o });
      const reachable = { tone: "ok", code: "reachable", settled: true };
      return {
        worst: [v.worstTone("ok", "warn"), v.worstTone("err", "warn"), v.worstTone("bogus", "ok"), v.worstTone("unknown", "bogus")],
        dots: [v.toneDot("probing"), v.toneDot("bogus"), v.dotClass("ready"), v.dotClass("weird"), v.dotClass("down")],
        badges: ["working", "needs-reapply", "down", "approval-expired", "checking"].map(v.badgeSuffix),
        toneBadge: ["ok", "probing"].map(v.toneBadge),
        section: [v.toneSection("warn"), v.toneSection("bogus")],
        never: v.statusOf({}),
        reason: [v.reasonLabel({ code: "governed", when_unix: Date.now() / 1000 - 120 }), v.reasonLabel({}), v.reasonLabel({ code: "proxy-down", probe: "refused" })],
        flags: [v.isInstalled({ verdict: { is_installed: "yes" } }), v.isListed({ verdict: { is_listed: true } })],
        app: [v.appInstallState({ health: { app: { code: "not-installed" } } }), v.appInstallState({})],
        targets: ["needs-approval", "degraded", "needs-sign-in", "synced"].map(overallTarget),
        shortcut: shortcut("3"),
        badge: [
          overallBadge({ gateway_status: { tone: "probing", code: "probing", settled: false } }, "all"),
          overallBadge({ gateway_status: { tone: "err", code: "unreachable", settled: true } }, "all"),
          overallBadge({ gateway_status: reachable, agent_fleet: { all: fleet(), set_up: fleet({ total: 0 }) } }, "set-up"),
          overallBadge({ gateway_status: reachable, agent_fleet: { all: fleet() } }, "all"),
        ],
      };
    });
    assert.deepEqual(r.worst, ["warn", "err", "bogus", "unknown"]);
    assert.deepEqual(r.dots, ["qj-dot--probing", "qj-dot--unknown", "qj-dot--ok", "qj-dot--unknown", "qj-dot--err"]);
    assert.deepEqual(r.badges, ["ok", "warn", "err", "muted", "muted"]);
    assert.deepEqual(r.toneBadge, ["ok", "muted"]);
    assert.equal(r.never.state, "checking");
    assert.equal(r.never.action, null);
    assert.equal(r.flags[0], false);
    assert.equal(r.flags[1], true);
    assert.deepEqual(r.app, ["not_installed", "unknown"]);
    assert.deepEqual(r.targets, ["agents", "agents", "account", null]);
    assert.equal(r.shortcut, "⌘3");
    assert.equal(r.reason[1], "");
    assert.match(r.reason[0], /2m ago/);
    assert.deepEqual(r.badge.map((b) => b.style), ["muted", "err", "muted", "warn"]);
    assert.equal(r.badge[0].text, "Checking gateway…");
    assert.equal(r.badge[1].text, "Gateway unreachable");
    assert.equal(r.badge[2].text, "No agents set up");
    assert.equal(r.badge[3].text, "Agents need attention");
    await p.close();
  });
});

