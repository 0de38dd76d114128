// A static server of bin/bridge/web for the page's browser tests: "/" and
// "/index.html" are the index template with its placeholders filled by test
// values, "/assets/..." the files as they are.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const WEB_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../web");

export const DEFAULT_INDEX_VALUES = Object.freeze({
  __VERSION__: "1.2.3",
  __BRIDGE_VERSION__: "0.74.0",
  __GIT_SHA__: "abc1234",
  __BUILD_DATE__: "2026-01-02",
  __ICON_SVG__: '<svg viewBox="0 0 16 16"><circle cx="8" cy="8" r="7"/></svg>',
  __LOGO_SVG__: '<svg class="qj-logo" viewBox="0 0 32 32" data-test-logo><rect width="32" height="32" rx="6"/></svg>',
  __PLATFORM_DISPLAY__: "macOS",
  __PLATFORM__: "macos",
  __APP_NAME__: "Test Bridge",
  __VENDOR__: "Test Vendor",
});

const ORDER = Object.keys(DEFAULT_INDEX_VALUES);

function escapeHtml(text) {
  return String(text).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

// The same placeholder order and head extras as the native renderer.
export function renderIndex(template, { values = {}, brandTheme = "", forceDark = false } = {}) {
  const merged = { ...DEFAULT_INDEX_VALUES, ...values };
  let out = template;
  for (const key of ORDER) {
    const value = key === "__APP_NAME__" || key === "__VENDOR__" ? escapeHtml(merged[key]) : merged[key];
    out = out.split(key).join(value);
  }
  let extras = "";
  if (brandTheme) extras += `<style id="brand-theme">${brandTheme}</style>`;
  if (forceDark) extras += "<script>window.__QJ_FORCE_DARK__ = true;</script>";
  return extras ? out.replace("</head>", `${extras}</head>`) : out;
}

const TYPES = {
  ".css": "text/css; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".ftl": "text/plain; charset=utf-8",
  ".woff2": "font/woff2",
  ".svg": "image/svg+xml",
};

// Starts the server on 127.0.0.1 (port 0); `options` are renderIndex's, plus
// `missing` (asset paths answered 404, to test failures).
export async function startPageServer(options = {}) {
  const missing = new Set(options.missing || []);
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    let pathname = decodeURIComponent(url.pathname);
    try {
      if (pathname === "/" || pathname === "/index.html") {
        const template = await readFile(path.join(WEB_ROOT, "index.html"), "utf8");
        res.writeHead(200, { "content-type": "text/html; charset=utf-8", "cache-control": "no-store" });
        res.end(renderIndex(template, options));
        return;
      }
      if (!pathname.startsWith("/assets/") || missing.has(pathname)) throw new Error("not found");
      const rel = pathname.slice("/assets/".length);
      const file = path.resolve(WEB_ROOT, rel);
      if (!file.startsWith(WEB_ROOT + path.sep)) throw new Error("outside the web folder");
      const body = await readFile(file);
      res.writeHead(200, {
        "content-type": TYPES[path.extname(file)] || "application/octet-stream",
        "cache-control": "no-store",
      });
      res.end(body);
    } catch {
      res.writeHead(404, { "content-type": "text/plain; charset=utf-8" });
      res.end("not found");
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
