// The page's browser-test harness: Debian's chromium driven by playwright-core,
// the static page server, and a fake native side that answers the page's
// requests from a handler table, records them and pushes on channels.
import { accessSync, constants, mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { startPageServer } from "./server.mjs";

export const IN_CI = !!process.env.CI;
// Exit status CTest reads as "skipped" (SKIP_RETURN_CODE).
export const SKIP_EXIT = 77;

const CHROMIUM_FLAGS = [
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

function findOnPath(names) {
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of names) {
      const candidate = path.join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // next
      }
    }
  }
  return null;
}

function loadPlaywright() {
  const dir = process.env.QUENVAR_PAGE_TOOLS_DIR || "/var/tmp/quenvar-page-tools";
  try {
    return createRequire(path.join(dir, "package.json"))("playwright-core");
  } catch {
    return null;
  }
}

// Missing tools skip the file locally and fail it under CI.
function unavailable(reason) {
  if (IN_CI) throw new Error(`page tests need ${reason} (scripts/setup.sh installs it)`);
  console.log(`# skipped: ${reason} not found`);
  process.exit(SKIP_EXIT);
}

export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// A BridgeError the page sees.
export function bridgeError(scope, code, message, detail) {
  const error = { scope, code, message };
  if (detail !== undefined) error.detail = detail;
  return error;
}

class FakePage {
  constructor(page, handlers) {
    this.page = page;
    this.handlers = new Map(Object.entries(handlers));
    this.requests = [];
    this.consoleErrors = [];
    this.consoleMessages = [];
    this.pending = new Set();
    this.waiters = [];
  }

  handle(cmd, fn) {
    this.handlers.set(cmd, fn);
  }

  requestsOf(cmd) {
    return this.requests.filter((r) => r.cmd === cmd);
  }

  // Resolves with the first request of `cmd` (already made or still to come)
  // that matches the predicate.
  waitForRequest(cmd, predicate = () => true, timeoutMs = 5000) {
    const found = this.requests.find((r) => r.cmd === cmd && predicate(r.args));
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const waiter = { cmd, predicate, resolve };
      this.waiters.push(waiter);
      setTimeout(() => {
        const i = this.waiters.indexOf(waiter);
        if (i >= 0) {
          this.waiters.splice(i, 1);
          reject(new Error(`no "${cmd}" request within ${timeoutMs} ms; got: ${this.requests.map((r) => r.cmd).join(", ")}`));
        }
      }, timeoutMs);
    });
  }

  onPost(text) {
    const request = JSON.parse(text);
    this.requests.push(request);
    for (const waiter of [...this.waiters]) {
      if (waiter.cmd === request.cmd && waiter.predicate(request.args)) {
        this.waiters.splice(this.waiters.indexOf(waiter), 1);
        waiter.resolve(request);
      }
    }
    const handler = this.handlers.has(request.cmd) ? this.handlers.get(request.cmd) : () => ({});
    const work = (async () => {
      let payload;
      try {
        const value = await handler(request.args, request);
        payload = { ok: true, value: value === undefined ? {} : value };
      } catch (error) {
        payload = {
          ok: false,
          error: error instanceof Error ? bridgeError("internal", "internal", error.message) : error,
        };
      }
      await this.page
        .evaluate(([m, i, p]) => window.__bridge && window.__bridge.reply(m, i, p), [request.mount, request.id, payload])
        .catch(() => {});
    })();
    this.pending.add(work);
    work.finally(() => this.pending.delete(work));
  }

  async push(channel, payload) {
    await this.page.evaluate(([c, p]) => window.__bridge.emit(c, p), [channel, payload]);
    await this.settle();
  }

  // Waits for the answered requests to reach the page (a reply the test holds
  // back is not waited for), then for queued renders and one animation frame.
  async settle() {
    for (let i = 0; i < 5 && this.pending.size > 0; i += 1) {
      const all = Promise.all([...this.pending]).then(() => true);
      const held = new Promise((resolve) => setTimeout(() => resolve(false), 60));
      if (!(await Promise.race([all, held]))) break;
    }
    await this.page.evaluate(
      () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))),
    );
  }

  // With `manualTimers`: the delays of the long timers still waiting.
  timerDelays() {
    return this.page.evaluate(() => window.__qjTimers.filter((t) => !t.cleared).map((t) => t.ms));
  }

  // With `manualTimers`: fires every waiting long timer of at most `maxMs`.
  async runTimers(maxMs) {
    await this.page.evaluate((max) => {
      for (const timer of window.__qjTimers.filter((t) => !t.cleared && t.ms <= max)) {
        timer.cleared = true;
        timer.fn();
      }
    }, maxMs);
    await this.settle();
  }

  close() {
    return this.page.context().close();
  }
}

// Timers of a second or more wait for runTimers, so tests of time-outs and
// toast durations need no waiting; shorter ones run as usual.
function installManualTimers() {
  const realSet = window.setTimeout.bind(window);
  const realClear = window.clearTimeout.bind(window);
  window.__qjTimers = [];
  let next = 1e9;
  window.setTimeout = (fn, ms = 0, ...args) => {
    if (ms < 1000) return realSet(fn, ms, ...args);
    const id = next++;
    window.__qjTimers.push({ id, ms, fn: () => fn(...args), cleared: false });
    return id;
  };
  window.clearTimeout = (id) => {
    const timer = window.__qjTimers.find((t) => t.id === id);
    if (timer) timer.cleared = true;
    else realClear(id);
  };
}

export async function startHarness() {
  const chromiumPath = process.env.QUENVAR_CHROMIUM || findOnPath(["chromium", "chromium-browser"]);
  if (!chromiumPath) unavailable("chromium");
  const playwright = loadPlaywright();
  if (!playwright) unavailable("playwright-core");
  // Chromium keeps its crash-report settings under the home folder: a scratch
  // one, never the machine's (CI runs as root).
  const home = mkdtempSync(path.join(os.tmpdir(), "vq-chromium-home-"));
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, ".config"), XDG_CACHE_HOME: path.join(home, ".cache") };
  const browser = await playwright.chromium.launch({ executablePath: chromiumPath, headless: true, args: CHROMIUM_FLAGS, env });
  browser.on("disconnected", () => rmSync(home, { recursive: true, force: true }));
  const servers = new Set();

  return {
    browser,
    // Opens the page with a fake native side. `handlers`: command name to
    // function (args, request) returning the reply's value (or throwing the
    // BridgeError); unlisted commands answer {}. `server`: the page server's
    // options (index values, brand theme, forced dark, missing assets).
    // `manualTimers`: long timers wait for runTimers. `initScript`: a function
    // run in the page before its own scripts.
    async open({ handlers = {}, server = {}, viewport = { width: 1100, height: 760 }, initScript, manualTimers = false, waitReady = true, colorScheme = "dark" } = {}) {
      const pageServer = await startPageServer(server);
      servers.add(pageServer);
      const context = await browser.newContext({ viewport, colorScheme });
      const page = await context.newPage();
      const fake = new FakePage(page, handlers);
      page.on("console", (msg) => {
        fake.consoleMessages.push({ type: msg.type(), text: msg.text() });
        if (msg.type() === "error") fake.consoleErrors.push(msg.text());
      });
      page.on("pageerror", (err) => fake.consoleErrors.push(String(err)));
      context.on("close", () => {
        servers.delete(pageServer);
        pageServer.close();
      });
      await page.exposeBinding("__qjFakeIpc", (_source, text) => fake.onPost(text));
      await page.addInitScript(() => {
        window.ipc = { postMessage: (text) => window.__qjFakeIpc(text) };
        window.addEventListener("qj-i18n-ready", () => {
          window.__qjTestReady = true;
        });
      });
      if (manualTimers) await page.addInitScript(installManualTimers);
      if (initScript) await page.addInitScript(initScript);
      await page.goto(pageServer.url, { waitUntil: "domcontentloaded" });
      if (waitReady) {
        await page.waitForFunction(() => window.__qjTestReady === true);
        await fake.settle();
      }
      return fake;
    },
    async close() {
      await browser.close();
      for (const s of servers) await s.close();
    },
  };
}
