// The browser half of the desktop launch test: opens the settings window's
// address (argv[2]) in headless chromium, asks the running application for its
// state through the page bus, then runs a second launch (argv[3] "gui") and
// waits until the running instance brings its window forward.
// Prints one JSON line with what it saw.
import { spawnSync } from "node:child_process";
import { startHarness } from "../../../bin/bridge/testing/page/harness.mjs";

const [url, program] = process.argv.slice(2);
const harness = await startHarness();
try {
  const context = await harness.browser.newContext({ viewport: { width: 1100, height: 760 } });
  const page = await context.newPage();
  await page.goto(url, { waitUntil: "domcontentloaded" });
  await page.waitForFunction(() => window.__bridge && window.ipc, null, { timeout: 30000 });

  // The bus's own reply path: a pending call answered by the native side.
  const state = await page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const bus = window.__bridge;
        const id = 1_000_000;
        bus.pending.set(id, { resolve, reject });
        window.ipc.postMessage(JSON.stringify({ id, mount: bus.mount, cmd: "state.snapshot", args: {} }));
      }),
  );

  // Bringing the window forward reaches the page as window.focus().
  await page.evaluate(() => {
    window.__focusCalls = 0;
    window.focus = () => {
      window.__focusCalls += 1;
    };
  });

  const second = spawnSync(program, ["gui"], { env: process.env, encoding: "utf8", timeout: 60000 });
  let focused = true;
  try {
    await page.waitForFunction(() => window.__focusCalls > 0, null, { timeout: 30000 });
  } catch {
    focused = false;
  }
  console.log(
    JSON.stringify({
      gateway_url: state && state.gateway_url,
      second_status: second.status,
      second_stderr: second.stderr,
      focused,
    }),
  );
} finally {
  await harness.close();
}
