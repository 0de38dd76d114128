// The Status pane's groups (setup health, proxy reset), the Activity log
// (backfill, filter, sticky tail) and the device-action dialog.
import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { startHarness } from "../../testing/page/harness.mjs";
import { hostEntry, snapshot } from "../../testing/page/fixtures.mjs";

const harness = await startHarness();
after(() => harness.close());

async function openPane(pane, options = {}) {
  const { handlers = {}, snap = snapshot(), ...rest } = options;
  const p = await harness.open({ handlers: { "state.snapshot": () => snap, ...handlers }, ...rest });
  await p.page.waitForFunction(() => !document.body.classList.contains("is-setup-mode"));
  if (pane) {
    await p.page.click(`#qj-tab-${pane}`);
    await p.settle();
  }
  return p;
}

describe("status", () => {
  test("setup health sorts err, warn, info stably and offers the right repairs", async () => {
    const snap = snapshot({
      last_validation: {
        lines: [
          { level: "info", tone: "ok", label: "gateway", value: "reachable" },
          { level: "check", tone: "warn", label: "plugins", value: "one skipped" },
          { level: "check", tone: "err", label: "policy allowedModels", value: "drifted" },
          { level: "check", tone: "warn", label: "proxy", value: "slow" },
        ],
      },
      last_validation_at_unix: 1700000000,
      last_sync_report: {
        host_failures: [
          { host_id: "claude-code", error: "permission denied\nmore", needs_elevation: true },
          { host_id: "codex", error: "disk full", needs_elevation: false },
        ],
        host_warnings: [],
        diagnostics: [],
      },
      health: { tone: "err", code: "failing" },
    });
    const p = await openPane("status", {
      snap,
      handlers: {
        "host.profile.generate": () => ({ path: "/p/claude-desktop.json" }),
        "host.profile.install": () => ({ warnings: [] }),
      },
    });
    const rows = await p.page.locator("qj-setup-health tr[data-tone]").evaluateAll((trs) =>
      trs.map((tr) => [tr.dataset.tone, tr.querySelector(".qj-health__label").textContent, tr.querySelector("button")?.textContent ?? ""]),
    );
    assert.deepEqual(rows, [
      ["err", "policy allowedModels", "Repair"],
      ["err", "claude-code", "Update as administrator"],
      ["err", "codex", "Update"],
      ["warn", "plugins", ""],
      ["warn", "proxy", ""],
      ["info", "gateway", ""],
    ]);
    assert.equal(await p.page.textContent("qj-setup-health tr[data-tone=err] .qj-health__value"), "drifted");
    await p.page.click("qj-setup-health button[data-kind=repair][data-host-id=claude-desktop]");
    await p.waitForRequest("host.probe", (a) => a.hostId === "claude-desktop");
    assert.deepEqual(p.requestsOf("host.profile.generate")[0].args, { hostId: "claude-desktop" });

    await p.page.click("qj-setup-health button[data-action=health-toggle]");
    await p.settle();
    assert.equal(await p.page.locator("qj-setup-health tr[data-tone=info]").count(), 0);
    await p.close();
  });

  test("an unreachable gateway says its reason once on the card, in its label, and once in the details", async () => {
    const reason = "tcp connect error: Connection refused";
    const p = await openPane("status", {
      snap: snapshot({
        gateway_status: { tone: "err", code: "unreachable", settled: true, latency_ms: null, reason },
        identity: { tone: "unknown", code: "gateway-unreachable" },
        overall: { tone: "err", code: "offline" },
      }),
    });
    const card = p.page.locator("qj-cloud-status [data-card=reach]");
    assert.equal(await card.locator(".qj-status-card__label").textContent(), `Unreachable: ${reason}`);
    assert.equal(await card.locator(".qj-status-card__error").count(), 0);
    assert.equal(await card.locator(".qj-status-card__detail[data-key=error] dd").textContent(), reason);
    await p.close();
  });

  test("the reset-secret button shows only at err, and a declined confirmation sends nothing", async () => {
    const broken = { url: "http://127.0.0.1:4100", state: "failed", latency_ms: null, error: "bind failed", verdict: { tone: "err", code: "failed" }, governing: false };
    const p = await openPane("status", {
      initScript: () => {
        window.__confirms = [];
        window.confirm = (text) => {
          window.__confirms.push(text);
          return false;
        };
      },
    });
    assert.equal(await p.page.locator("qj-proxy-status button[data-action=proxy-reset-secret]").count(), 0);
    await p.push("state.changed", snapshot({ local_proxy: broken }));
    await p.page.click("qj-proxy-status button[data-action=proxy-reset-secret]");
    await p.settle();
    assert.equal((await p.page.evaluate(() => window.__confirms)).length, 1);
    assert.equal(p.requestsOf("proxy.resetSecret").length, 0);
    await p.close();
  });
});

describe("activity", () => {
  const entries = Array.from({ length: 300 }, (_, i) => ({
    id: i + 1,
    ts_unix: 1700000000 + i,
    level: i % 10 === 0 ? "error" : i % 5 === 0 ? "warn" : "info",
    line: `line ${i + 1}`,
  }));

  test("backfill renders a window; Warnings and Errors filter; new lines follow the tail only when it is in view", async () => {
    const p = await openPane("activity", { handlers: { "activity.recent": () => ({ entries }) } });
    assert.equal(p.requestsOf("activity.recent")[0].args.limit, 20000);
    const shown = () => p.page.locator("qj-activity-log .qj-log__viewport li").count();
    assert.ok((await shown()) < 100, "only the visible window and the overscan are rendered");
    const log = p.page.locator("qj-activity-log .qj-log");
    const atBottom = () => log.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 4);
    assert.equal(await atBottom(), true);

    await p.push("log", { line: "fresh one", level: "info", ts_unix: 1700001000 });
    await p.settle();
    assert.equal(await atBottom(), true);
    assert.match(await p.page.textContent("qj-activity-log .qj-log__viewport li:last-child"), /fresh one$/);

    await log.evaluate((el) => {
      el.scrollTop = 100;
      el.dispatchEvent(new Event("scroll"));
    });
    await p.settle();
    await p.push("log", { line: "another", level: "info", ts_unix: 1700001001 });
    await p.settle();
    assert.equal(await log.evaluate((el) => el.scrollTop), 100);

    await p.page.click('qj-activity-log button[data-level="warn"]');
    await p.settle();
    assert.equal(await p.page.getAttribute('qj-activity-log button[data-level="warn"]', "aria-pressed"), "true");
    const levels = () => p.page.locator("qj-activity-log .qj-log__viewport li").evaluateAll((lis) => [...new Set(lis.map((li) => li.className))].sort());
    assert.deepEqual((await levels()).map((c) => c.replace(/.*qj-log__line--/, "")), ["error", "warn"]);
    await p.page.click('qj-activity-log button[data-level="error"]');
    await p.settle();
    assert.deepEqual((await levels()).map((c) => c.replace(/.*qj-log__line--/, "")), ["error"]);
    await p.page.fill("qj-activity-log .qj-activity__search", "LINE 291");
    await p.settle();
    assert.deepEqual(await p.page.locator("qj-activity-log .qj-log__viewport li").allTextContents().then((t) => t.map((s) => s.replace(/^\[[^\]]*\] /, ""))), ["line 291"]);
    await p.close();
  });
});

describe("device action", () => {
  test("removing the application shows the guidance and keeps the dialog until Done", async () => {
    const order = [];
    const p = await openPane(null, {
      handlers: {
        "application.removalGuidance": () => {
          order.push("guidance");
          return { method: "macos", path: "/Applications/Test Bridge.app" };
        },
        "system.purge": () => {
          order.push("purge");
          return {};
        },
      },
    });
    await p.push("state.changed", snapshot({ pending_device_action: "remove-application" }));
    assert.equal(await p.page.evaluate(() => document.body.classList.contains("is-device-action-open")), true);
    assert.equal(await p.page.evaluate(() => document.activeElement.dataset.action), "device-confirm");
    await p.page.click("qj-device-action button[data-action=device-confirm]");
    await p.waitForRequest("system.purge");
    await p.settle();
    assert.deepEqual(order, ["guidance", "purge"]);
    await p.push("state.changed", snapshot({ pending_device_action: null }));
    assert.equal(await p.page.getAttribute("qj-device-action .qj-device-action", "data-action-kind"), "guidance");
    assert.match(await p.page.textContent("qj-device-action"), /\/Applications\/Test Bridge\.app/);
    await p.page.keyboard.press("Tab");
    await p.page.keyboard.press("Tab");
    await p.page.keyboard.press("Tab");
    assert.ok(await p.page.evaluate(() => document.querySelector("qj-device-action").contains(document.activeElement)));
    await p.page.getByRole("button", { name: "Done" }).click();
    await p.waitForRequest("device.action.dismiss");
    await p.settle();
    assert.equal(await p.page.evaluate(() => document.body.classList.contains("is-device-action-open")), false);
    await p.close();
  });

  test("over an open agent drawer the dialog keeps Tab and Escape to itself and leaves the drawer as it was", async () => {
    const p = await openPane("agents", { snap: snapshot({ host_apps: [hostEntry("claude-code")] }) });
    await p.page.click("qj-agent-row .qj-agent-row__main");
    await p.settle();
    await p.push("state.changed", snapshot({ pending_device_action: "disconnect" }));
    const focused = () => p.page.evaluate(() => document.activeElement.dataset.action);
    assert.equal(await focused(), "device-confirm");
    await p.page.keyboard.press("Tab");
    assert.equal(await focused(), "device-dismiss");
    await p.page.keyboard.press("Tab");
    assert.equal(await focused(), "device-confirm");

    await p.page.keyboard.press("Escape");
    await p.waitForRequest("device.action.dismiss");
    await p.settle();
    assert.equal(await p.page.evaluate(() => document.body.classList.contains("is-device-action-open")), false);
    assert.equal(await p.page.evaluate(() => document.body.classList.contains("is-drawer-open")), true);
    assert.equal(await p.page.evaluate(() => document.querySelector("main.qj-shell").inert), true);
    await p.close();
  });
});
