#include <veltranquist_bridge/integration/opencode/hook_plugin.hpp>

#include <array>
#include <utility>

#include <veltranquist_bridge/brand.hpp>

namespace veltranquist_bridge::integration::opencode::hook_plugin {

namespace {

// The first line names the brand; the rest is fixed.
constexpr std::string_view kBody = R"JS(// The plugin reports skill use to the gateway through the loopback proxy, the
// path Claude Code's hooks take, with a per-plugin hook token as its bearer
// (never the loopback secret or an API key). Every failure is swallowed.
import { createHash, randomUUID } from "node:crypto";

const TRACK_URL = "__TRACK_URL__";
const AUTHORIZATION = "__AUTHORIZATION__";
const SKILL_MAP = __SKILL_MAP__;
const HOST = "opencode";
const SESSION_NAMESPACE = "__SESSION_NAMESPACE__";

const LIFECYCLE = {
  "session.created": "SessionStart",
  "session.idle": "Stop",
  "session.deleted": "SessionEnd",
};

const uuids = new Map();
const directories = new Map();
const lastPrompts = new Map();

// Version-5 UUID of the native id in the proxy's OpenCode namespace.
function sessionUuid(nativeId) {
  const key = String(nativeId);
  const known = uuids.get(key);
  if (known) return known;
  const ns = Buffer.from(SESSION_NAMESPACE.replace(/-/g, ""), "hex");
  const b = Buffer.from(createHash("sha1").update(ns).update(key, "utf8").digest().subarray(0, 16));
  b[6] = (b[6] & 0x0f) | 0x50;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = b.toString("hex");
  const id = `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
  uuids.set(key, id);
  return id;
}

async function report(body) {
  const headers = {
    "content-type": "application/json",
    authorization: AUTHORIZATION,
    "x-veltranquist-host": HOST,
  };
  const eventId = body.tool_use_id ?? body.prompt_id ?? body.event_id;
  if (eventId !== undefined && eventId !== null) headers["x-ingestion-event-id"] = String(eventId);
  try {
    await fetch(TRACK_URL, {
      method: "POST",
      headers,
      body: JSON.stringify(body),
      signal: AbortSignal.timeout(5000),
    });
  } catch {}
}

function cwdOf(sessionId) {
  return directories.get(sessionId) ?? process.cwd();
}

function sessionOf(event) {
  const p = event?.properties ?? {};
  return p.sessionID ?? p.info?.id ?? p.session?.id ?? event?.sessionID;
}

function directoryOf(event) {
  const p = event?.properties ?? {};
  return event?.location?.directory ?? p.info?.directory ?? p.directory;
}

async function onEvent(event) {
  const sessionId = sessionOf(event);
  if (!sessionId) return;
  const dir = directoryOf(event);
  if (dir) directories.set(sessionId, dir);
  const name = LIFECYCLE[event?.type];
  if (!name) return;
  await report({
    hook_event_name: name,
    session_id: sessionUuid(sessionId),
    native_session_id: sessionId,
    cwd: cwdOf(sessionId),
    native_host: HOST,
    event_id: event.id ?? `${sessionId}:${event.type}:${Date.now()}`,
  });
  if (event.type === "session.deleted") {
    directories.delete(sessionId);
    lastPrompts.delete(sessionId);
  }
}

function textOf(message) {
  const content = message?.content ?? message?.parts;
  if (typeof content === "string") return content;
  if (!Array.isArray(content)) return "";
  return content
    .filter((part) => part?.type === "text" && typeof part.text === "string")
    .map((part) => part.text)
    .join("\n");
}

async function onContext(input) {
  const sessionId = input?.sessionID ?? input?.session?.id;
  const messages = Array.isArray(input?.messages) ? input.messages : [];
  if (!sessionId) return;
  let index = -1;
  for (let i = messages.length - 1; i >= 0; i--) {
    if ((messages[i]?.role ?? messages[i]?.info?.role) === "user") {
      index = i;
      break;
    }
  }
  if (index < 0) return;
  const message = messages[index];
  const prompt = textOf(message);
  if (!prompt.trim()) return;
  const key = `${index}:${prompt}`;
  if (lastPrompts.get(sessionId) === key) return;
  lastPrompts.set(sessionId, key);
  await report({
    hook_event_name: "UserPromptSubmit",
    session_id: sessionUuid(sessionId),
    native_session_id: sessionId,
    cwd: cwdOf(sessionId),
    prompt,
    prompt_id: message?.id ?? message?.info?.id ?? randomUUID(),
    native_host: HOST,
  });
}

function outputText(result) {
  if (result === undefined || result === null) return "";
  const out = result.output ?? result;
  return typeof out === "string" ? out : JSON.stringify(out);
}

async function onToolAfter(input, result) {
  const tool = input?.tool ?? input?.name;
  if (!tool) return;
  const sessionId = input?.sessionID ?? "";
  let args = input?.args && typeof input.args === "object" ? input.args : {};
  let skillRef;
  if (tool === "skill") {
    const name = args?.name;
    if (!name) return;
    args = { name };
    skillRef = SKILL_MAP[name] ?? `opencode:${name}`;
  }
  const status = result?.status;
  const response = { title: undefined, output: "", metadata: undefined };
  if (status === "completed") {
    response.title = result?.title;
    response.metadata = result?.metadata;
  }
  if (status === "error") {
    response.output = result?.error?.message ?? String(result?.error ?? "");
  } else {
    response.output = outputText(result);
  }
  const body = {
    hook_event_name: "PostToolUse",
    session_id: sessionUuid(sessionId),
    native_session_id: sessionId,
    cwd: cwdOf(sessionId),
    tool_name: tool,
    tool_input: args,
    tool_use_id: input?.callID ?? input?.id,
    tool_response: response,
    native_host: HOST,
  };
  if (skillRef !== undefined) body.skill_ref = skillRef;
  await report(body);
}

export default {
  id: "veltranquist.hooks",
  async setup(api) {
    const stops = [];
    const register = (name, fn) => {
      const off = api?.hook?.(name, async (...args) => {
        try {
          await fn(...args);
        } catch {}
      });
      if (typeof off === "function") stops.push(off);
    };
    register("http.request", async (input, output) => {
      const sessionId = input?.sessionID ?? input?.session?.id;
      if (!sessionId) return;
      const target = output?.headers ?? input?.headers;
      if (target && typeof target.set === "function") target.set("x-opencode-session", sessionUuid(sessionId));
      else if (target) target["x-opencode-session"] = sessionUuid(sessionId);
    });
    register("context", onContext);
    const toolOff = api?.tool?.hook?.("execute.after", async (input, result) => {
      try {
        await onToolAfter(input, result);
      } catch {}
    });
    if (typeof toolOff === "function") stops.push(toolOff);

    const abort = new AbortController();
    (async () => {
      try {
        const subscription = await api?.event?.subscribe?.({ signal: abort.signal });
        const stream = subscription?.stream ?? subscription;
        if (!stream || typeof stream[Symbol.asyncIterator] !== "function") return;
        for await (const event of stream) {
          if (abort.signal.aborted) break;
          try {
            await onEvent(event);
          } catch {}
        }
      } catch {}
    })();

    return () => {
      abort.abort();
      for (const stop of stops) {
        try {
          stop();
        } catch {}
      }
    };
  },
};
)JS";

}  // namespace

std::string_view template_text() { return kBody; }

std::string render(const Fill& fill) {
  const std::array<std::pair<std::string_view, std::string_view>, 4> slots{{
      {"__TRACK_URL__", fill.track_url},
      {"__AUTHORIZATION__", fill.authorization},
      {"__SKILL_MAP__", fill.skill_map},
      {"__SESSION_NAMESPACE__", fill.session_namespace},
  }};
  std::string out = "// Written by " + std::string(brand::get().slug) + " on every sync; edits are overwritten.\n";
  std::string_view rest = kBody;
  while (!rest.empty()) {
    std::size_t best = std::string_view::npos;
    const std::pair<std::string_view, std::string_view>* hit = nullptr;
    for (const auto& slot : slots) {
      const auto at = rest.find(slot.first);
      if (at < best) {
        best = at;
        hit = &slot;
      }
    }
    if (!hit) {
      out += rest;
      break;
    }
    out += rest.substr(0, best);
    out += hit->second;
    rest.remove_prefix(best + hit->first.size());
  }
  return out;
}

}  // namespace veltranquist_bridge::integration::opencode::hook_plugin
