// The Marketplace pane: when the listing is fetched and dropped, the kind
// list, search and grouping, and the detail's contents.
import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { deferred, startHarness } from "../../testing/page/harness.mjs";
import { snapshot } from "../../testing/page/fixtures.mjs";

const harness = await startHarness();
after(() => harness.close());

function item(id, name, extra = {}) {
  return { id, name, source: "tenant", path: `/x/${id}`, summary: null, readme: null, extra: null, ...extra };
}

function listing(overrides = {}) {
  return {
    plugins: [
      item("p1", "Plugin One", {
        children: [
          { kind: "rules", id: "r-missing", name: "Gone rule", shared: false },
          { kind: "skills", id: "s1", name: "Shared skill", shared: true },
        ],
      }),
      item("p2", "Another Plugin"),
    ],
    skills: [
      item("s1", "Shared skill", { summary: "Writes ABC reports", plugins: ["p1", "p2"] }),
      item("s2", "Loose skill", { summary: "nothing special", readme: "<b>not markup</b>" }),
    ],
    rules: [], hooks: [], mcp: [], agents: [], artifacts: [],
    plugins_dir: "/x",
    last_sync_diff: { installed: ["p1"], updated: [], removed: [] },
    ...overrides,
  };
}

const synced = (extra = {}) => snapshot({ last_sync_report: { manifest_version: "m-1" }, ...extra });

async function openMarketplace(options = {}) {
  const { handlers = {}, snap = synced(), ...rest } = options;
  const p = await harness.open({
    handlers: { "state.snapshot": () => snap, "marketplace.list": () => listing(), ...handlers },
    initScript: () => {
      window.__mktCounts = [];
      window.addEventListener("mkt:count", (ev) => window.__mktCounts.push(ev.detail.total));
    },
    ...rest,
  });
  await p.page.waitForFunction(() => !document.body.classList.contains("is-setup-mode"));
  await p.page.click("#qj-tab-marketplace");
  await p.settle();
  return p;
}

const countOf = (p, kind) => p.page.textContent(`#qj-mkt-kind-${kind} .qj-mkt__count`);

describe("fetching", () => {
  test("counts read — until the listing arrives; one fetch per manifest; the end of a sync fetches again", async () => {
    const first = deferred();
    const p = await openMarketplace({ handlers: { "marketplace.list": () => first.promise } });
    assert.equal(await countOf(p, "plugins"), "—");
    first.resolve(listing());
    await p.settle();
    assert.equal(await countOf(p, "plugins"), "2");
    assert.equal(await countOf(p, "rules"), "0");
    assert.equal(await p.page.locator("#qj-mkt-kind-rules .qj-mkt__count--zero").count(), 1);
    assert.match(await p.page.textContent(".qj-mkt__summary-text"), /2 Plugins, 2 Skills · 1 added$/);

    p.handle("marketplace.list", () => listing());
    await p.push("state.changed", synced({ last_probe_at_unix: 1700000099 }));
    assert.equal(p.requestsOf("marketplace.list").length, 1);
    await p.push("state.changed", synced({ sync_in_flight: true }));
    assert.equal(p.requestsOf("marketplace.list").length, 1);
    await p.push("state.changed", synced());
    assert.equal(p.requestsOf("marketplace.list").length, 2);
    assert.deepEqual(await p.page.evaluate(() => window.__mktCounts), [4, 4]);
    await p.close();
  });

  test("another user on the same gateway drops the old listing first and zeroes the count", async () => {
    const p = await openMarketplace();
    assert.equal(await countOf(p, "skills"), "2");
    const second = deferred();
    p.handle("marketplace.list", () => second.promise);
    const other = synced({ verified_identity: { email: "bo@example.test", user_id: "u-2", tenant_id: "acme", exp_unix: null, verified_at_unix: 1700000000 } });
    await p.push("state.changed", other);
    assert.deepEqual(await p.page.evaluate(() => window.__mktCounts), [4, 0]);
    assert.equal(await countOf(p, "skills"), "—");
    second.resolve(listing({ skills: [] }));
    await p.settle();
    assert.equal(await countOf(p, "skills"), "0");
    assert.deepEqual(await p.page.evaluate(() => window.__mktCounts), [4, 0, 2]);
    await p.close();
  });

  test("a failed first fetch offers Try again, which fetches once more", async () => {
    let fail = true;
    const p = await openMarketplace({
      handlers: {
        "marketplace.list": () => {
          if (fail) throw { scope: "internal", code: "internal", message: "listing broke" };
          return listing();
        },
      },
    });
    assert.match(await p.page.textContent("qj-marketplace-list"), /listing broke/);
    await p.push("state.changed", synced({ last_probe_at_unix: 1700000099 }));
    assert.equal(p.requestsOf("marketplace.list").length, 1);
    fail = false;
    await p.page.getByRole("button", { name: "Try again" }).click();
    await p.settle();
    assert.equal(p.requestsOf("marketplace.list").length, 2);
    assert.equal(await p.page.locator("#qj-mkt-items [role=option]").count(), 2);
    await p.close();
  });
});

describe("browsing", () => {
  test("search ignores case; an item of two plugins stands under both with distinct ids; the ungrouped come last", async () => {
    const p = await openMarketplace();
    await p.page.click("#qj-mkt-kind-skills");
    await p.settle();
    const groups = await p.page.locator("#qj-mkt-items .qj-mkt-group__name").allTextContents();
    assert.equal(groups.length, 3);
    assert.deepEqual(groups.slice(0, 2), ["Another Plugin", "Plugin One"]);
    const ids = await p.page.locator('#qj-mkt-items [role=option][data-item-id="s1"]').evaluateAll((els) => els.map((e) => e.id));
    assert.equal(ids.length, 2);
    assert.notEqual(ids[0], ids[1]);

    await p.page.keyboard.press("Control+f");
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "mkt-search");
    await p.page.keyboard.type("abc");
    await p.settle();
    const names = await p.page.locator("#qj-mkt-items .qj-mkt-item__name").allTextContents();
    assert.deepEqual([...new Set(names)], ["Shared skill"]);
    await p.page.fill("#mkt-search", "zzz");
    await p.settle();
    assert.equal(await p.page.locator("#qj-mkt-items [role=option]").count(), 0);
    await p.close();
  });

  test("a plugin's contents: a held child opens it, one the listing lacks is disabled; the readme is text", async () => {
    const p = await openMarketplace();
    await p.page.click('#qj-mkt-items [role=option][data-item-id="p1"]');
    await p.settle();
    assert.equal(await p.page.textContent("qj-marketplace-detail h2"), "Plugin One");
    const children = p.page.locator("qj-marketplace-detail button[data-action=mkt-child]");
    assert.deepEqual(await children.evaluateAll((els) => els.map((e) => [e.dataset.kind, e.disabled])), [
      ["skills", false],
      ["rules", true],
    ]);
    await children.first().click();
    await p.settle();
    assert.equal(await p.page.getAttribute("#qj-mkt-kind-skills", "aria-selected"), "true");
    assert.equal(await p.page.textContent("qj-marketplace-detail h2"), "Shared skill");

    await p.page.click('#qj-mkt-items [role=option][data-item-id="s2"]');
    await p.settle();
    assert.equal(await p.page.textContent(".qj-mkt-detail__readme"), "<b>not markup</b>");
    assert.equal(await p.page.locator(".qj-mkt-detail__readme b").count(), 0);
    await p.close();
  });

  test("never synced: the empty kind's Sync now starts one sync per press", async () => {
    const sync = deferred();
    const p = await openMarketplace({
      snap: snapshot({ last_sync_summary: null }),
      handlers: { "marketplace.list": () => listing({ plugins: [], skills: [] }), sync: () => sync.promise },
    });
    const button = p.page.locator("qj-marketplace-list button", { hasText: "Sync now" });
    await button.click();
    await button.click({ force: true }).catch(() => {});
    await p.settle();
    assert.equal(p.requestsOf("sync").length, 1);
    sync.resolve({});
    await p.settle();
    await p.close();
  });
});
