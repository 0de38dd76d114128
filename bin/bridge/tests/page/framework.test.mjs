// The page framework in a real browser: reconciler, element base, bus,
// snapshot store, message runtime, toast, theme and the small helpers.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { bridgeError, deferred, startHarness } from "../../testing/page/harness.mjs";
import { snapshot } from "../../testing/page/fixtures.mjs";

const harness = await startHarness();
after(() => harness.close());

describe("reconciler", () => {
  let p;
  before(async () => {
    p = await harness.open({ handlers: { "state.snapshot": () => snapshot() } });
  });
  after(() => p.close());

  test("a reordered keyed list moves the existing nodes, keeping focus and typed text", async () => {
    const result = await p.page.evaluate(async () => {
      const { patchChildren } = await import("/assets/js/components/reconcile.js");
      const host = document.createElement("div");
      document.body.appendChild(host);
      const row = (k) => `<li data-key="${k}"><input value="${k}"></li>`;
      patchChildren(host, `<ul>${["a", "b", "c"].map(row).join("")}</ul>`);
      const before = Array.from(host.querySelectorAll("li"));
      const input = host.querySelector('[data-key="b"] input');
      input.focus();
      input.value = "half-typed";
      patchChildren(host, `<ul>${["c", "a", "b"].map(row).join("")}</ul>`);
      const afterNodes = Array.from(host.querySelectorAll("li"));
      const out = {
        order: afterNodes.map((li) => li.dataset.key),
        same: ["a", "b", "c"].every((k) => before.find((n) => n.dataset.key === k) === afterNodes.find((n) => n.dataset.key === k)),
        focused: document.activeElement === input,
        typed: input.value,
      };
      patchChildren(host, `<ul>${["a"].map(row).join("")}</ul>`);
      out.remaining = Array.from(host.querySelectorAll("li")).map((li) => li.dataset.key);
      host.remove();
      return out;
    });
    assert.deepEqual(result.order, ["c", "a", "b"]);
    assert.equal(result.same, true);
    assert.equal(result.focused, true);
    assert.equal(result.typed, "half-typed");
    assert.deepEqual(result.remaining, ["a"]);
  });

  test("an opened details stays open; a render that writes open opens and closes it", async () => {
    const result = await p.page.evaluate(async () => {
      const { patchChildren } = await import("/assets/js/components/reconcile.js");
      const host = document.createElement("div");
      document.body.appendChild(host);
      patchChildren(host, `<details><summary>s</summary>x</details><details data-key="k"><summary>t</summary></details>`);
      const [user, owned] = host.querySelectorAll("details");
      user.open = true;
      patchChildren(host, `<details><summary>s</summary>y</details><details data-key="k" open><summary>t</summary></details>`);
      const first = { user: user.open, owned: owned.open, text: user.lastChild.nodeValue };
      patchChildren(host, `<details><summary>s</summary>y</details><details data-key="k"><summary>t</summary></details>`);
      const second = { user: user.open, owned: owned.open };
      host.remove();
      return { first, second };
    });
    assert.deepEqual(result.first, { user: true, owned: true, text: "y" });
    assert.deepEqual(result.second, { user: true, owned: false });
  });

  test("attributes, properties and the children of custom and preserved elements", async () => {
    const result = await p.page.evaluate(async () => {
      const { patchChildren } = await import("/assets/js/components/reconcile.js");
      const host = document.createElement("div");
      document.body.appendChild(host);
      patchChildren(host, `<button class="a" title="x">go</button><input type="checkbox"><x-widget data-n="1"></x-widget><div data-preserve></div><table><tr><td>1</td></tr></table>`);
      host.querySelector("x-widget").innerHTML = "<b>own</b>";
      host.querySelector("[data-preserve]").innerHTML = "<i>virtual</i>";
      const box = host.querySelector("input");
      patchChildren(host, `<button class="b" disabled>go</button><input type="checkbox" checked><x-widget data-n="2"><p>ignored</p></x-widget><div data-preserve><p>ignored</p></div><table><tr><td>2</td></tr></table>`);
      const button = host.querySelector("button");
      const out = {
        cls: button.className,
        title: button.hasAttribute("title"),
        disabled: button.disabled,
        checked: box.checked,
        sameBox: host.querySelector("input") === box,
        widget: host.querySelector("x-widget").innerHTML,
        widgetAttr: host.querySelector("x-widget").dataset.n,
        preserved: host.querySelector("[data-preserve]").innerHTML,
        cell: host.querySelector("td").textContent,
      };
      host.remove();
      return out;
    });
    assert.deepEqual(result, {
      cls: "b", title: false, disabled: true, checked: true, sameBox: true,
      widget: "<b>own</b>", widgetAttr: "2", preserved: "<i>virtual</i>", cell: "2",
    });
  });
});

describe("element base", () => {
  let p;
  before(async () => {
    p = await harness.open({ handlers: { "state.snapshot": () => snapshot() } });
  });
  after(() => p.close());

  test("property changes in one task cost one render; actions dispatch by name", async () => {
    const result = await p.page.evaluate(async () => {
      const { QjElement, reactive } = await import("/assets/js/components/qj-element.js");
      class Probe extends QjElement {
        constructor() {
          super();
          this.renders = 0;
          this.calls = [];
          this.registerAction("go", (el) => this.calls.push(`go:${el.dataset.n}`));
          this.registerAction("input:name", (el) => this.calls.push(`input:${el.value}`));
          this.registerAction("change:pick", (el) => this.calls.push(`change:${el.value}`));
        }
        render() {
          this.renders += 1;
          return `<div data-action="go" data-n="${this.a}-${this.b}" tabindex="0"><span>${this.a}</span></div>
<input data-input="name"><select data-change="pick"><option>x</option><option>y</option></select>`;
        }
      }
      reactive(Probe.prototype, ["a", "b"]);
      customElements.define("qj-test-probe", Probe);
      const el = document.createElement("qj-test-probe");
      el.a = 1;
      document.body.appendChild(el);
      const initial = el.renders;
      el.a = 2;
      el.b = 3;
      el.b = 3;
      await new Promise((r) => setTimeout(r, 0));
      const afterTwo = el.renders;
      el.querySelector("span").click();
      el.querySelector("[data-action]").dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
      const input = el.querySelector("input");
      input.value = "ada";
      input.dispatchEvent(new Event("input", { bubbles: true }));
      const select = el.querySelector("select");
      select.value = "y";
      select.dispatchEvent(new Event("change", { bubbles: true }));
      el.remove();
      el.a = 9;
      await new Promise((r) => setTimeout(r, 0));
      return { initial, afterTwo, afterDisconnect: el.renders, calls: el.calls };
    });
    assert.equal(result.initial, 1);
    assert.equal(result.afterTwo, 2);
    assert.equal(result.afterDisconnect, 2);
    assert.deepEqual(result.calls, ["go:2-3", "go:2-3", "input:ada", "change:y"]);
  });

  test("teardown runs every unsubscribe even when one throws", async () => {
    const result = await p.page.evaluate(async () => {
      const { QjElement } = await import("/assets/js/components/qj-element.js");
      const ran = [];
      class Tear extends QjElement {
        onConnect() {
          this.__unsubs.push(() => { throw new Error("boom"); });
          this.bridgeSubscribe("log", () => ran.push("log"));
        }
      }
      customElements.define("qj-test-tear", Tear);
      const el = document.createElement("qj-test-tear");
      document.body.appendChild(el);
      window.__bridge.emit("log", {});
      el.remove();
      window.__bridge.emit("log", {});
      return ran;
    });
    assert.deepEqual(result, ["log"]);
    assert.ok(p.consoleErrors.some((e) => e.includes("QjElement teardown")));
  });
});

describe("bus and requests", () => {
  test("replies settle by mount and id; time-outs name the command", async () => {
    const hold = deferred();
    const p = await harness.open({
      handlers: { "state.snapshot": () => snapshot(), "sync": () => hold.promise, "settings.get": () => new Promise(() => {}), "validate": () => { throw bridgeError("gateway", "unreachable", "no route"); } },
    });
    const result = await p.page.evaluate(async () => {
      const { invoke } = await import("/assets/js/bridge.js");
      const bus = window.__bridge;
      const out = {};
      // A second load of the bootstrap keeps the bus and its pending calls.
      const mount = bus.mount;
      const script = document.createElement("script");
      script.src = "/assets/js/ipc-bootstrap.js";
      await new Promise((r) => { script.onload = r; document.head.appendChild(script); });
      out.sameBus = window.__bridge === bus && bus.mount === mount;
      out.mountOk = Number.isSafeInteger(mount) && mount > 0;
      out.validate = await invoke("validate").then(() => "resolved", (e) => e);
      const slow = invoke("settings.get", {}, { timeoutMs: 1400 }).catch((e) => e);
      out.timeout = await slow;
      return out;
    });
    assert.equal(result.sameBus, true);
    assert.equal(result.mountOk, true);
    assert.deepEqual(result.validate, { scope: "gateway", code: "unreachable", message: "no route" });
    assert.deepEqual(result.timeout, { scope: "internal", code: "timeout", message: "settings.get did not reply within 1s" });
    const pendingSync = await p.page.evaluate(async () => {
      const { invoke } = await import("/assets/js/bridge.js");
      const call = invoke("sync");
      const id = Math.max(...window.__bridge.pending.keys());
      window.__bridge.reply(window.__bridge.mount + 1, id, { ok: true, value: "wrong page" });
      const stillPending = window.__bridge.pending.has(id);
      window.__bridge.reply(window.__bridge.mount, id, { ok: false });
      return { stillPending, outcome: await call.catch((e) => e) };
    });
    assert.equal(pendingSync.stillPending, true);
    assert.deepEqual(pendingSync.outcome, { scope: "internal", code: "internal", message: "no payload" });
    const sent = p.requestsOf("validate")[0];
    assert.deepEqual(sent.args, {});
    assert.equal(typeof sent.id, "number");
    hold.resolve({});
    await p.close();
  });
});

describe("snapshot store", () => {
  test("concurrent refreshes share one request; pushes publish; a failure keeps the old snapshot", async () => {
    let answer = snapshot();
    const p = await harness.open({ handlers: { "state.snapshot": () => answer } });
    const before = p.requestsOf("state.snapshot").length;
    const result = await p.page.evaluate(async () => {
      const store = await import("/assets/js/services/state-store.js");
      const seen = [];
      store.subscribeSnapshot((s) => seen.push(s.gateway_url));
      const [a, b] = await Promise.all([store.refreshSnapshot(), store.refreshSnapshot()]);
      return { same: a === b, seen };
    });
    assert.equal(result.same, true);
    assert.equal(p.requestsOf("state.snapshot").length, before + 1);
    await p.push("state.changed", snapshot({ gateway_url: "https://pushed.test" }));
    assert.equal(await p.page.evaluate(async () => (await import("/assets/js/services/state-store.js")).currentSnapshot().gateway_url), "https://pushed.test");
    answer = snapshot({ gateway_url: "https://refetched.test" });
    await p.push("gateway.changed", { state: "reachable" });
    await p.settle();
    assert.equal(await p.page.evaluate(async () => (await import("/assets/js/services/state-store.js")).currentSnapshot().gateway_url), "https://refetched.test");
    p.handle("state.snapshot", () => { throw bridgeError("internal", "internal", "state encode failed"); });
    const kept = await p.page.evaluate(async () => (await (await import("/assets/js/services/state-store.js")).refreshSnapshot()).gateway_url);
    await p.settle();
    assert.equal(kept, "https://refetched.test");
    assert.equal(await p.page.textContent("qj-toast .qj-toast__message"), "state snapshot: state encode failed");
    await p.close();
  });
});

describe("message runtime", () => {
  let p;
  before(async () => {
    p = await harness.open({ handlers: { "state.snapshot": () => snapshot() } });
  });
  after(() => p.close());

  test("selects, plurals, brand arguments and unknown identifiers", async () => {
    const r = await p.page.evaluate(async () => {
      const { t, tOr, brandArgs, isReady } = await import("/assets/js/i18n.js");
      return {
        ready: isReady(),
        one: t("mcp-tools", { count: 1 }),
        three: t("mcp-tools", { count: 3 }),
        port: t("agent-reason-stale", { cause: "proxy_port", keys: "port" }),
        other: t("agent-reason-stale", { cause: "mystery", keys: "k" }),
        more: t("agents-banner-more", { count: 1 }),
        brand: brandArgs(),
        appInText: t("setup-heading"),
        unknown: t("no-such-key"),
        fallback: tOr("no-such-key", "Syncing plugins ({ $done }/{ $total })", { done: 2, total: 5 }),
      };
    });
    assert.equal(r.ready, true);
    assert.equal(r.one, "1 tool");
    assert.equal(r.three, "3 tools");
    assert.equal(r.port, "It points at the wrong proxy port (port) — repair, then restart the app");
    assert.equal(r.other, "Its settings are behind this release (k) — update, then quit and relaunch the app");
    assert.equal(r.more, "and one more agent needs attention");
    assert.deepEqual(r.brand, { app: "Test Bridge", vendor: "Test Vendor" });
    assert.equal(r.appInText, "Connect Test Bridge to your gateway");
    assert.equal(r.unknown, undefined);
    assert.equal(r.fallback, "Syncing plugins (2/5)");
  });

  test("the parser's rules and hydration of marked nodes", async () => {
    const r = await p.page.evaluate(async () => {
      const { parseFtl, resolveSelects } = await import("/assets/js/i18n-ftl.js");
      const table = parseFtl("# c\r\na = one\nb =\n  { $n ->\n    [x] ex { $v }\n   *[other] def\n  }\n=skip\nnoeq\na = again\n  # not a continuation: a is closed by the comment above? no\n");
      const { hydrate } = await import("/assets/js/i18n.js");
      const box = document.createElement("div");
      box.innerHTML = '<span data-l10n-id="nav-agents">x</span><input data-l10n-placeholder="setup-pat-placeholder"><b data-l10n-aria="toast-dismiss"></b><i data-l10n-id="missing-key">keep</i>';
      document.body.appendChild(box);
      hydrate(box);
      const out = {
        table: Object.fromEntries(table),
        sel: resolveSelects(table.get("b"), { n: "x" }),
        selDefault: resolveSelects(table.get("b"), { n: "y" }),
        unclosed: resolveSelects("a { $n -> [x] b", { n: "x" }),
        text: box.querySelector("span").textContent,
        placeholder: box.querySelector("input").placeholder,
        aria: box.querySelector("b").getAttribute("aria-label"),
        kept: box.querySelector("i").textContent,
      };
      box.remove();
      return out;
    });
    assert.equal(r.table.a, "again\n# not a continuation: a is closed by the comment above? no");
    assert.equal(r.table.b, "{ $n ->\n[x] ex { $v }\n*[other] def\n}");
    assert.ok(!("noeq" in r.table) && !("" in r.table));
    assert.equal(r.sel, "ex { $v }");
    assert.equal(r.selDefault, "def");
    assert.equal(r.unclosed, "a { $n -> [x] b");
    assert.equal(r.text, "Agents");
    assert.equal(r.placeholder, "Paste your personal access token");
    assert.equal(r.aria, "Dismiss");
    assert.equal(r.kept, "keep");
    assert.ok(p.consoleMessages.some((m) => m.type === "warning" && m.text === 'i18n: no message "missing-key" for data-l10n-id'));
  });

  test("a missing catalogue leaves every fallback", async () => {
    const q = await harness.open({ handlers: { "state.snapshot": () => snapshot() }, server: { missing: ["/assets/i18n/en-US/bridge.ftl"] } });
    const r = await q.page.evaluate(async () => {
      const { t, tOr, isReady } = await import("/assets/js/i18n.js");
      return { ready: isReady(), t: t("nav-agents"), fb: tOr("nav-agents", "Agents") };
    });
    assert.deepEqual(r, { ready: true, t: undefined, fb: "Agents" });
    await q.close();
  });
});

describe("toast", () => {
  test("an error on the channel and the rejected request show once, keeping the channel's button", async () => {
    const error = bridgeError("internal", "partial", "2 agents did not update");
    const p = await harness.open({ manualTimers: true, handlers: { "state.snapshot": () => snapshot(), "sync": () => { throw error; } } });
    await p.page.evaluate(async () => {
      const { invoke } = await import("/assets/js/bridge.js");
      const { notifyErr } = await import("/assets/js/utils/notify.js");
      window.__bridge.emit("error", { scope: "internal", code: "partial", message: "2 agents did not update" });
      await invoke("sync").catch((e) => notifyErr(e, "Sync"));
    });
    await p.settle();
    assert.equal(await p.page.textContent("qj-toast .qj-toast__message"), "2 agents did not update");
    assert.equal(await p.page.textContent("qj-toast .qj-toast__action"), "Details");
    assert.equal(await p.page.getAttribute("qj-toast", "role"), "alert");
    assert.deepEqual(await p.timerDelays(), []);
    await p.page.click("qj-toast .qj-toast__action");
    await p.settle();
    assert.equal(await p.page.getAttribute("qj-toast", "data-empty"), "true");
    assert.equal(await p.page.isVisible("#qj-panel-status"), true);
    await p.close();
  });

  test("durations: errors of actions 8 s, successes 4 s, zero stays", async () => {
    const p = await harness.open({ manualTimers: true, handlers: { "state.snapshot": () => snapshot() } });
    const raise = (fn) => p.page.evaluate(async (name) => {
      const n = await import("/assets/js/utils/notify.js");
      if (name === "err") n.notifyErr({ message: "boom" }, "Sync");
      if (name === "ok") n.notifyOk("Done.");
      if (name === "stay") n.notifyAction("Read me.");
    }, fn);
    await raise("err");
    await p.settle();
    assert.equal(await p.page.textContent("qj-toast .qj-toast__message"), "Sync: boom");
    assert.deepEqual(await p.timerDelays(), [8000]);
    await p.runTimers(8000);
    assert.equal(await p.page.getAttribute("qj-toast", "data-empty"), "true");
    await raise("ok");
    await p.settle();
    assert.equal(await p.page.getAttribute("qj-toast", "data-kind"), "success");
    assert.deepEqual(await p.timerDelays(), [4000]);
    await raise("stay");
    await p.settle();
    assert.deepEqual(await p.timerDelays(), []);
    assert.equal(await p.page.getAttribute("qj-toast", "role"), "status");
    await p.close();
  });

  test("an unauthorized error returns to setup and clears on the next signed-in snapshot", async () => {
    const p = await harness.open({ handlers: { "state.snapshot": () => snapshot() } });
    await p.page.evaluate(() => document.body.classList.remove("is-setup-mode"));
    await p.push("error", bridgeError("identity", "unauthorized", "token rejected"));
    assert.equal(await p.page.textContent("qj-toast .qj-toast__action"), "Sign in again");
    await p.page.click("qj-toast .qj-toast__action");
    assert.equal(await p.page.evaluate(() => document.body.classList.contains("is-setup-mode")), true);
    await p.push("error", bridgeError("identity", "unauthorized", "token rejected again"));
    await p.push("state.changed", snapshot());
    assert.equal(await p.page.getAttribute("qj-toast", "data-empty"), "true");
    await p.push("error", bridgeError("gateway", "unreachable", "gateway down"));
    await p.push("state.changed", snapshot({ gateway_status: { tone: "err", code: "unreachable", settled: true, latency_ms: null, reason: "x" } }));
    assert.equal(await p.page.getAttribute("qj-toast", "data-empty"), "false");
    await p.push("state.changed", snapshot());
    assert.equal(await p.page.getAttribute("qj-toast", "data-empty"), "true");
    await p.close();
  });
});

describe("theme", () => {
  test("stored choice, system scheme and the forced dark palette", async () => {
    const p = await harness.open({ colorScheme: "light", handlers: { "state.snapshot": () => snapshot() } });
    const read = () => p.page.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.dataset.contrast]);
    assert.deepEqual(await read(), ["light", "default"]);
    await p.page.evaluate(async () => (await import("/assets/js/theme.js")).setTheme("dark"));
    assert.deepEqual(await read(), ["dark", "default"]);
    assert.equal(await p.page.evaluate(() => localStorage.getItem("bridge.theme")), "dark");
    await p.page.evaluate(async () => (await import("/assets/js/theme.js")).setTheme("system"));
    assert.equal(await p.page.evaluate(() => localStorage.getItem("bridge.theme")), null);
    assert.deepEqual(await read(), ["light", "default"]);
    await p.close();
    const forced = await harness.open({
      colorScheme: "light",
      server: { forceDark: true },
      initScript: () => localStorage.setItem("bridge.theme", "light"),
      handlers: { "state.snapshot": () => snapshot() },
    });
    const r = await forced.page.evaluate(async () => {
      const theme = await import("/assets/js/theme.js");
      return { pref: theme.themePreference(), forced: theme.forcedDark(), attr: document.documentElement.dataset.theme };
    });
    assert.deepEqual(r, { pref: "dark", forced: true, attr: "dark" });
    await forced.close();
  });
});

describe("helpers", () => {
  let p;
  before(async () => {
    p = await harness.open({ handlers: { "state.snapshot": () => snapshot() } });
  });
  after(() => p.close());

  test("formatting, escaping and the announcer", async () => {
    const r = await p.page.evaluate(async () => {
      const f = await import("/assets/js/utils/format.js");
      const { escapeHtml, attr } = await import("/assets/js/utils/escape.js");
      const { announce, resetAnnouncer } = await import("/assets/js/utils/announce.js");
      const now = Date.now() / 1000;
      announce("  Synced  ");
      const region = document.querySelector(".qj-visually-hidden[role=status]");
      region.textContent = "";
      announce("Synced");
      const repeated = region.textContent;
      resetAnnouncer();
      announce("Synced");
      return {
        rel: [f.fmtRelative(0), f.fmtRelative(now - 2), f.fmtRelative(now - 42), f.fmtRelative(now - 125), f.fmtRelative(now - 7300), f.fmtRelative(now + 100)],
        dur: [f.fmtDuration(null), f.fmtDuration(59), f.fmtDuration(61), f.fmtDuration(3725), f.fmtDuration(-3)],
        long: [f.fmtDurationLong(undefined), f.fmtDurationLong(30), f.fmtDurationLong(60), f.fmtDurationLong(150), f.fmtDurationLong(3570), f.fmtDurationLong(7200), f.fmtDurationLong(86400 * 3)],
        esc: escapeHtml(`<a href="x">Tom & Jerry's</a>`),
        escNull: escapeHtml(null),
        attrs: [attr("hidden", true), attr("hidden", false), attr("title", 'a"b'), attr("x", undefined)],
        repeated,
        live: [region.getAttribute("aria-live"), region.getAttribute("aria-atomic"), region.textContent],
      };
    });
    assert.deepEqual(r.rel, ["never", "just now", "42s ago", "2m ago", "2h ago", "just now"]);
    assert.deepEqual(r.dur, ["—", "59s", "1m 1s", "1h 2m", "0s"]);
    assert.deepEqual(r.long, ["—", "less than a minute", "1 minute", "3 minutes", "1 hour", "2 hours", "3 days"]);
    assert.equal(r.esc, "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
    assert.equal(r.escNull, "");
    assert.deepEqual(r.attrs, ["hidden", "", 'title="a&quot;b"', ""]);
    assert.equal(r.repeated, "");
    assert.deepEqual(r.live, ["polite", "true", "Synced"]);
  });

  test("runAction marks the trigger busy and ends with one outcome message", async () => {
    p.handle("validate", () => ({ ok: true }));
    p.handle("sync", () => { throw bridgeError("internal", "internal", "sync lock held"); });
    const r = await p.page.evaluate(async () => {
      const { runAction } = await import("/assets/js/utils/action.js");
      const { invoke } = await import("/assets/js/bridge.js");
      const button = document.createElement("button");
      document.body.appendChild(button);
      const seen = [];
      window.addEventListener("qj:toast", (e) => seen.push(e.detail));
      let busy;
      const ok = await runAction(button, {
        run: () => { busy = [button.getAttribute("aria-busy"), button.disabled]; return invoke("validate"); },
        success: (v) => (v.ok ? "Validated." : ""),
      });
      const bad = await runAction(button, { run: () => invoke("sync"), success: "never", context: "Sync" });
      const after = [button.getAttribute("aria-busy"), button.disabled];
      const detached = await runAction(button, { run: () => { button.remove(); return 1; } });
      return { busy, ok, bad, after, seen, detached };
    });
    assert.deepEqual(r.busy, ["true", true]);
    assert.deepEqual(r.ok, { ok: true, value: { ok: true } });
    assert.deepEqual(r.bad, { ok: false, error: { scope: "internal", code: "internal", message: "sync lock held" } });
    assert.deepEqual(r.after, [null, false]);
    assert.deepEqual(r.detached, { ok: true, value: 1 });
    assert.deepEqual(r.seen.map((d) => [d.message, d.kind, d.durationMs]), [["Validated.", "success", 4000], ["Sync: sync lock held", "error", 8000]]);
  });

  test("roving keys, the focus trap and forwarded page events", async () => {
    const r = await p.page.evaluate(async () => {
      const { handleRovingKey, syncRoving } = await import("/assets/js/utils/roving.js");
      const { trapTab } = await import("/assets/js/utils/focus-trap.js");
      const { onBridgeEvent } = await import("/assets/js/events/bridge-events.js");
      const box = document.createElement("div");
      box.innerHTML = "<button>a</button><button>b</button><button>c</button>";
      document.body.appendChild(box);
      const items = box.querySelectorAll("button");
      syncRoving(items, -1);
      const tabIndexes = Array.from(items, (b) => b.tabIndex);
      const key = (k, cur, o) => handleRovingKey(new KeyboardEvent("keydown", { key: k, cancelable: true }), items, cur, o);
      const moves = [];
      key("ArrowUp", 0, { onMove: (_, i) => moves.push(i) });
      key("ArrowDown", 2, { onMove: (_, i) => moves.push(i) });
      key("End", 0, { onMove: (_, i) => moves.push(i) });
      key("ArrowDown", -1, { onMove: (_, i) => moves.push(i) });
      const ignored = [key("ArrowRight", 0), key("a", 0), handleRovingKey(new KeyboardEvent("keydown", { key: "Home" }), [], 0)];
      items[2].focus();
      const wrapped = trapTab(new KeyboardEvent("keydown", { key: "Tab", cancelable: true }), box);
      const wrapFocus = document.activeElement === items[0];
      const back = trapTab(new KeyboardEvent("keydown", { key: "Tab", shiftKey: true, cancelable: true }), box);
      const backFocus = document.activeElement === items[2];
      const mid = trapTab(new KeyboardEvent("keydown", { key: "Tab", shiftKey: true, cancelable: true }), box);
      box.remove();
      const got = [];
      const off = onBridgeEvent("mkt:count", (d) => got.push(d.total));
      onBridgeEvent("mkt:count", () => { throw new Error("bad handler"); });
      window.dispatchEvent(new CustomEvent("mkt:count", { detail: { total: 4 } }));
      off();
      window.dispatchEvent(new CustomEvent("mkt:count", { detail: { total: 5 } }));
      let unknown = "";
      try { onBridgeEvent("nope", () => {}); } catch (e) { unknown = e.message; }
      return { tabIndexes, moves, ignored, wrapped, wrapFocus, back, backFocus, mid, got, unknown };
    });
    assert.deepEqual(r.tabIndexes, [0, -1, -1]);
    assert.deepEqual(r.moves, [2, 0, 2, 0]);
    assert.deepEqual(r.ignored, [false, false, false]);
    assert.deepEqual([r.wrapped, r.wrapFocus, r.back, r.backFocus, r.mid], [true, true, true, true, false]);
    assert.deepEqual(r.got, [4]);
    assert.equal(r.unknown, "unknown bridge event: nope");
  });
});
