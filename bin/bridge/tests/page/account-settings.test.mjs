// The Account pane (profile cards, connected accounts and their watcher) and
// the Settings pane (gateway draft, appearance, security, personal keys).
import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { bridgeError, startHarness } from "../../testing/page/harness.mjs";
import { signedOutSnapshot, snapshot } from "../../testing/page/fixtures.mjs";

const harness = await startHarness();
after(() => harness.close());

function connections(revision, rows, userId = "u-1") {
  return { version: 1, user_id: userId, revision, connections: rows };
}

function conn(provider, status, verifiedAt, extra = {}) {
  return { provider, display_name: null, status, configured: true, entitled: true, requires_auth: true, verified_at: verifiedAt, resource_name: null, account_name: null, ...extra };
}

function profile(conns, overrides = {}) {
  return {
    gateway: "https://gw.example.test",
    identity: { email: "ada@example.test", user_id: "u-1", tenant_id: "acme", display_name: "Ada", roles: ["admin", "dev"], exp_unix: 1700003600, extra: { team: "core", connections: conns } },
    bridge_profile: null,
    usage: {
      d1: { requests: 10, tokens: 1500, cost_microdollars: 2_500_000, previous_cost_microdollars: 0 },
      d7: { requests: 100, tokens: 2_000_000, cost_microdollars: 150_000_000, previous_cost_microdollars: 100_000_000 },
    },
    ...overrides,
  };
}

async function openPane(pane, options = {}) {
  const { handlers = {}, snap = snapshot(), ...rest } = options;
  const p = await harness.open({ handlers: { "state.snapshot": () => snap, ...handlers }, ...rest });
  await p.page.waitForFunction(() => !document.body.classList.contains("is-setup-mode"));
  await p.page.click(`#qj-tab-${pane}`);
  await p.settle();
  return p;
}

const card = (p, name) => p.page.locator(`qj-profile [data-card="${name}"]`);
const focusWindow = async (p) => {
  await p.page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await p.settle();
};

describe("account", () => {
  test("cards: identity without the connections field, usage without a percentage against 0, connected accounts", async () => {
    const data = connections(1, [
      conn("atlassian", "connected", "2024-05-01T09:07:00Z", { resource_name: "https://jira.example.test/x" }),
      conn("salesforce", "not_connected", null),
      conn("github", "no_auth_required", null, { requires_auth: false }),
    ]);
    const p = await openPane("account", { handlers: { "profile.fetch": () => profile(data) } });
    const identity = await card(p, "identity").textContent();
    assert.match(identity, /admin, dev/);
    assert.match(identity, /Team\s*core/);
    assert.doesNotMatch(identity, /Connections/);

    const usage = await card(p, "usage").textContent();
    assert.match(usage, /\$2\.50/);
    assert.match(usage, /\$150/);
    assert.match(usage, /\+50% vs prev/);
    assert.equal((usage.match(/vs prev/g) ?? []).length, 1);

    const accounts = card(p, "connections");
    assert.equal(await accounts.locator(".qj-connections__count").textContent(), "1 / 2 connected");
    assert.match(await accounts.locator('li[data-provider="atlassian"] .qj-connection__detail').textContent(), /^jira\.example\.test · verified \d?\d:\d\d/);
    assert.equal(await accounts.locator('li[data-provider="salesforce"] .qj-connection__name').textContent(), "Salesforce");
    assert.equal(await accounts.locator('li[data-provider="github"] button').count(), 0);
    await accounts.locator('li[data-provider="salesforce"] button').click();
    const opened = await p.waitForRequest("openExternalUrl");
    assert.equal(opened.args.url, "https://gw.example.test/admin/connectors?expected_user=u-1");
    await p.close();
  });

  test("connections watcher: an older revision is ignored, a moved verification time does not sync, a new connection does; another user drops them", async () => {
    let current = connections(2, [conn("atlassian", "connected", "2024-05-01T09:00:00Z"), conn("salesforce", "not_connected", null)]);
    const p = await openPane("account", { handlers: { "profile.fetch": () => profile(current) } });
    const count = () => card(p, "connections").locator(".qj-connections__count").textContent();
    assert.equal(await count(), "1 / 2 connected");

    current = connections(1, [conn("atlassian", "connected", "2024-05-01T09:00:00Z"), conn("salesforce", "connected", "2024-05-01T09:30:00Z")]);
    await focusWindow(p);
    assert.equal(await count(), "1 / 2 connected");

    current = connections(3, [conn("atlassian", "connected", "2024-05-01T10:00:00Z"), conn("salesforce", "not_connected", null)]);
    await focusWindow(p);
    assert.equal(p.requestsOf("sync").length, 0);

    current = connections(4, [conn("atlassian", "connected", "2024-05-01T10:00:00Z"), conn("salesforce", "connected", "2024-05-01T10:05:00Z")]);
    await focusWindow(p);
    assert.equal(await count(), "2 / 2 connected");
    assert.equal(p.requestsOf("sync").length, 1);

    const fetches = p.requestsOf("profile.fetch").length;
    p.handle("profile.fetch", () => new Promise(() => {}));
    await p.push("state.changed", snapshot({ verified_identity: { email: "bo@example.test", user_id: "u-2", tenant_id: "acme", exp_unix: null, verified_at_unix: 1700000000 } }));
    assert.match(await card(p, "connections").textContent(), /Update the server and bridge/);
    assert.ok(p.requestsOf("profile.fetch").length > fetches);
    await p.close();
  });
});

describe("settings", () => {
  test("gateway draft: https required off this computer, localhost accepted; a save sends the address and reloads", async () => {
    const p = await openPane("settings", {
      handlers: {
        "settings.get": () => ({ gateway_url: "https://gw.example.test", config_malformed: "line 3: expected '='", schedule: { label: "com.x.sync", verdict: { tone: "ok", code: "installed" } }, pinned_pubkey: { value: "abc=", source: "managed policy" }, cert_keystore_ref: null }),
        "gateway.set": () => ({}),
      },
    });
    assert.match(await p.page.textContent("qj-settings .qj-settings__alert"), /line 3: expected '='/);
    assert.equal(await p.page.locator("qj-settings .qj-badge--warn", { hasText: /./ }).count(), 1);
    await p.page.click("qj-settings button[data-action=settings-gateway-change]");
    await p.settle();
    const field = "#qj-settings-gateway";
    const save = "qj-settings button[data-action=settings-gateway-save]";
    const error = () => p.page.locator("qj-settings .qj-settings__error").allTextContents();
    assert.equal(await p.page.inputValue(field), "https://gw.example.test");

    await p.page.fill(field, "http://gw.remote.test");
    await p.settle();
    assert.deepEqual(await error(), ["Use https:// unless the gateway runs on this computer."]);
    assert.equal(await p.page.isDisabled(save), true);
    for (const ok of ["http://localhost:8080", "http://127.0.0.1:9000"]) {
      await p.page.fill(field, ok);
      await p.settle();
      assert.deepEqual(await error(), []);
      assert.equal(await p.page.isDisabled(save), false);
    }
    await p.page.fill(field, "");
    await p.settle();
    assert.deepEqual(await error(), ["Enter a gateway URL."]);
    await p.page.fill(field, "not a url");
    await p.settle();
    assert.deepEqual(await error(), ["This is not a valid URL."]);

    await p.page.fill(field, "  https://gw2.example.test  ");
    await p.settle();
    await p.page.click(save);
    await p.waitForRequest("gateway.set");
    await p.settle();
    assert.deepEqual(p.requestsOf("gateway.set")[0].args, { url: "https://gw2.example.test" });
    assert.equal(p.requestsOf("settings.get").length, 2);
    assert.equal(await p.page.textContent("qj-toast .qj-toast__message"), "Gateway saved.");
    assert.equal(await p.page.locator(field).count(), 0);
    assert.equal(await p.page.locator("#qj-settings-theme").count(), 1);
    await p.close();
  });

  test("personal keys are not asked for while signed out, so no error toast appears", async () => {
    const list = () => {
      throw bridgeError("gateway", "unauthorized", "Sign in to manage personal keys", { reason: "signed_out" });
    };
    const p = await harness.open({ handlers: { "state.snapshot": () => signedOutSnapshot(), "personalKeys.list": list } });
    await p.settle();
    assert.equal(p.requestsOf("personalKeys.list").length, 0);
    assert.equal(await p.page.locator("qj-toast .qj-toast__message").count(), 0);
    await p.push("state.changed", snapshot());
    await p.waitForRequest("personalKeys.list");
    await p.close();
  });

  test("personal keys survive the routine gateway probe: no second list, the key being typed keeps its focus", async () => {
    const rows = [{ credential: "anthropic", display_name: "Anthropic", configured: false, endpoints: [] }];
    const p = await openPane("settings", { handlers: { "personalKeys.list": () => rows } });
    await p.waitForRequest("personalKeys.list");
    await p.settle();
    await p.page.click("#pk-anthropic");
    await p.page.keyboard.type("sk-half");
    await p.settle();
    // While a probe runs the snapshot reads as not signed in, the identity kept.
    await p.push(
      "state.changed",
      snapshot({
        signed_in: false,
        gateway_status: { tone: "probing", code: "probing", settled: false, latency_ms: null, reason: null },
        identity: { tone: "probing", code: "verifying" },
        overall: { tone: "warn", code: "needs-sign-in" },
      }),
    );
    await p.push("state.changed", snapshot());
    assert.equal(p.requestsOf("personalKeys.list").length, 1);
    assert.doesNotMatch(await p.page.locator("qj-personal-keys").textContent(), /Sign in to manage personal keys/);
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "pk-anthropic");
    assert.equal(await p.page.inputValue("#pk-anthropic"), "sk-half");
    // Another account's keys are its own.
    await p.push("state.changed", snapshot({ verified_identity: { email: "bob@example.test", user_id: "u-2", tenant_id: "acme", exp_unix: null, verified_at_unix: 1700000000 } }));
    assert.equal(p.requestsOf("personalKeys.list").length, 2);
    await p.close();
  });

  test("with dark forced the Appearance setting is absent", async () => {
    const p = await openPane("settings", { server: { forceDark: true } });
    assert.equal(await p.page.locator("#qj-settings-theme").count(), 0);
    await p.close();
  });

  test("personal keys: a rejected key shows its fix, the secret never enters the markup; removal reloads", async () => {
    const rows = [
      { credential: "openai", display_name: "OpenAI", configured: true, endpoints: ["chat", "embeddings"] },
      { credential: "anthropic", display_name: null, configured: false, endpoints: [] },
    ];
    const p = await openPane("settings", {
      handlers: {
        "personalKeys.list": () => rows,
        "personalKeys.set": () => {
          throw bridgeError("gateway", "rejected", "The provider refused this key.", { reason: "key_rejected" });
        },
        "personalKeys.remove": () => ({}),
      },
    });
    const keys = p.page.locator("qj-personal-keys");
    assert.match(await keys.textContent(), /Used for chat, embeddings/);
    assert.equal(await p.page.inputValue("#pk-openai"), "•".repeat(24));
    assert.equal(await p.page.inputValue("#pk-anthropic"), "");
    await p.page.click("#pk-anthropic");
    await p.settle();
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "pk-anthropic");
    await p.page.keyboard.type("sk-secret-123");
    await p.settle();
    assert.doesNotMatch(await keys.evaluate((el) => el.innerHTML), /sk-secret-123/);
    await keys.locator("button[data-action=pk-save]").nth(1).click();
    await p.waitForRequest("personalKeys.set");
    await p.settle();
    assert.deepEqual(p.requestsOf("personalKeys.set")[0].args, { credential: "anthropic", apiKey: "sk-secret-123", label: null });
    assert.match(await keys.textContent(), /Failed\s*The provider refused this key\./);
    await keys.getByRole("button", { name: "Enter the key again" }).click();
    await p.settle();
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "pk-anthropic");
    assert.equal(await p.page.inputValue("#pk-anthropic"), "");

    const lists = p.requestsOf("personalKeys.list").length;
    await keys.locator("button[data-action=pk-remove]").click();
    await p.waitForRequest("personalKeys.remove");
    await p.settle();
    assert.deepEqual(p.requestsOf("personalKeys.remove")[0].args, { credential: "openai" });
    assert.equal(p.requestsOf("personalKeys.list").length, lists + 1);
    assert.equal(await p.page.textContent("qj-toast .qj-toast__message"), "Personal key removed.");
    await p.close();
  });
});
