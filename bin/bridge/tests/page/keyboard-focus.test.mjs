// Keyboard focus after a control does its work: it never drops to the page
// body while the control or the dialog it belongs to is still there.
import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { deferred, startHarness } from "../../testing/page/harness.mjs";
import { snapshot } from "../../testing/page/fixtures.mjs";

const harness = await startHarness();
after(() => harness.close());

async function openApp(options = {}) {
  const { handlers = {}, ...rest } = options;
  const p = await harness.open({ handlers: { "state.snapshot": () => snapshot(), ...handlers }, ...rest });
  await p.page.waitForFunction(() => !document.body.classList.contains("is-setup-mode"));
  return p;
}

const focused = (p) =>
  p.page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return "body";
    return el.dataset.action || el.id || el.tagName.toLowerCase();
  });

describe("actions", () => {
  test("a button pressed from the keyboard has the focus again once its action ends", async () => {
    const reply = deferred();
    const p = await openApp({ handlers: { validate: () => reply.promise } });
    await p.page.keyboard.press("Control+5");
    await p.settle();
    await p.page.focus('[data-action="health-run"]');
    await p.page.keyboard.press("Enter");
    await p.waitForRequest("validate");
    assert.equal(await p.page.getAttribute('[data-action="health-run"]', "aria-busy"), "true");
    reply.resolve({ report: { any_failed: false } });
    await p.settle();
    assert.equal(await focused(p), "health-run");

    p.handle("validate", () => {
      throw { scope: "internal", code: "internal", message: "validation failed" };
    });
    await p.page.keyboard.press("Enter");
    await p.settle();
    assert.equal(await focused(p), "health-run");
    assert.equal(await p.page.textContent("qj-toast .qj-toast__message"), "Re-check: validation failed");
    await p.close();
  });
});

describe("top bar menu", () => {
  test("an item chosen from the keyboard hands the focus to its pane or back to the trigger", async () => {
    const p = await openApp();
    await p.page.focus('[data-action="topbar-menu-toggle"]');
    await p.page.keyboard.press("Enter");
    await p.settle();
    assert.equal(await focused(p), "topbar-menu-item");
    await p.page.keyboard.press("Enter");
    await p.settle();
    assert.equal(await p.page.isHidden("#qj-panel-settings"), false);
    assert.equal(await focused(p), "qj-panel-settings");

    await p.page.focus('[data-action="topbar-menu-toggle"]');
    await p.page.keyboard.press("Enter");
    await p.settle();
    await p.page.keyboard.press("ArrowDown");
    await p.page.keyboard.press("Enter");
    await p.waitForRequest("openLogFolder");
    await p.settle();
    assert.equal(await p.page.$(".qj-menu"), null);
    assert.equal(await focused(p), "topbar-menu-toggle");
    await p.close();
  });
});

describe("device-action dialog", () => {
  test("a failed confirm keeps the focus inside the dialog, on the button that failed", async () => {
    let snap = snapshot();
    const reply = deferred();
    const p = await openApp({ handlers: { "state.snapshot": () => snap, "system.disconnect": () => reply.promise } });
    snap = snapshot({ pending_device_action: "disconnect" });
    await p.push("state.changed", snap);
    await p.settle();
    assert.equal(await focused(p), "device-confirm");
    await p.page.keyboard.press("Enter");
    await p.waitForRequest("system.disconnect");
    await p.settle();
    assert.equal(await p.page.textContent('[data-action="device-confirm"]'), "Working…");
    reply.reject({ scope: "internal", code: "internal", message: "profiles could not be removed" });
    await p.settle();
    assert.equal(await p.page.textContent(".qj-device-action__error"), "profiles could not be removed");
    assert.equal(await focused(p), "device-confirm");
    await p.close();
  });
});

describe("settings", () => {
  test("Cancel and Save of the gateway field hand the focus to the Change button", async () => {
    const p = await openApp({ handlers: { "settings.get": () => ({ gateway_url: "https://gw.example.test" }) } });
    await p.page.keyboard.press("Control+4");
    await p.settle();
    await p.page.focus('[data-action="settings-gateway-change"]');
    await p.page.keyboard.press("Enter");
    await p.settle();
    assert.equal(await focused(p), "qj-settings-gateway");
    await p.page.keyboard.press("Tab");
    await p.page.keyboard.press("Tab");
    assert.equal(await focused(p), "settings-gateway-cancel");
    await p.page.keyboard.press("Enter");
    await p.settle();
    assert.equal(await focused(p), "settings-gateway-change");

    await p.page.keyboard.press("Enter");
    await p.settle();
    await p.page.fill("#qj-settings-gateway", "https://gw2.example.test");
    await p.page.keyboard.press("Tab");
    assert.equal(await focused(p), "settings-gateway-save");
    await p.page.keyboard.press("Enter");
    await p.waitForRequest("gateway.set");
    await p.settle();
    assert.equal(await focused(p), "settings-gateway-change");
    await p.close();
  });
});
