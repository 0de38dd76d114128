#!/usr/bin/env bash
# Sets up, builds the bridge and the local test gateway, and shows the bridge doing its job
# for a user whose agents already hold entries of their own: sign-in, the agents enrolled,
# a sync that writes the organisation's signed plugin, skill and MCP server into the real
# Claude Code and OpenCode (listed by the agents themselves next to the user's entries), a
# request from the real `claude -p` through the loopback proxy answered by the gateway,
# status and doctor, then uninstall, after which the agents list only the user's entries.
# Everything lives in one folder under /var/tmp that is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/env.sh
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" --target quenvar-bridge quenvar-test-gateway
BIN="$(pwd)/$BUILD_DIR/brands/quenvar/quenvar-bridge"
GW="$(pwd)/$BUILD_DIR/tools/quenvar-test-gateway"
for agent in claude opencode; do
  [[ -x "$QUENVAR_AGENTS_BIN/$agent" ]] || { echo "demo: $agent is not installed in $QUENVAR_AGENTS_BIN; run scripts/setup.sh"; exit 1; }
done

# Codex and Claude Code refuse some of their helpers under /tmp; /var/tmp suits them all.
WORK="$(mktemp -d /var/tmp/quenvar-demo.XXXXXX)"
GW_PID=""
PROXY_PID=""
cleanup() {
  [[ -n "$PROXY_PID" ]] && kill "$PROXY_PID" 2>/dev/null || true
  [[ -n "$GW_PID" ]] && kill "$GW_PID" 2>/dev/null || true
  [[ -n "${DEMO_KEEP:-}" ]] && echo "demo: kept $WORK" || rm -rf "$WORK"
}
trap cleanup EXIT
step() { printf '\n== %s\n' "$*"; }
fail() { echo "demo: $*"; exit 1; }

# A user of our own: every folder of the bridge and of the agents lives under $WORK, and so
# do the machine-wide files the bridge would write for all users.
export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" XDG_STATE_HOME="$WORK/state" XDG_DATA_HOME="$WORK/data" \
  XDG_CACHE_HOME="$WORK/cache" QUENVAR_BRIDGE_SYSTEM_ROOT="$WORK/sys"
export PATH="$QUENVAR_AGENTS_BIN:$PATH"
# The agents stay offline: no update checks, telemetry or model downloads.
export DISABLE_AUTOUPDATER=1 DISABLE_TELEMETRY=1 DISABLE_ERROR_REPORTING=1 CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 \
  OPENCODE_DISABLE_AUTOUPDATE=1 OPENCODE_DISABLE_MODELS_FETCH=1 OPENCODE_DISABLE_LSP_DOWNLOAD=1
mkdir -p "$HOME" "$XDG_CONFIG_HOME/opencode"

# The gateway: the token exchange, and a model answer as an event stream.
sse() { printf '"event: %s\\ndata: %s\\n\\n"' "$1" "$(printf '%s' "$2" | sed 's/"/\\"/g')"; }
cat > "$WORK/routes.json" <<JSON
[
  {"method": "POST", "path": "/v1/auth/bridge/pat", "status": 200,
   "headers": {"content-type": "application/json"},
   "body": "{\"token\":\"eyJhbGciOiJub25lIn0.eyJzdWIiOiJkZW1vIiwiZW1haWwiOiJkZW1vQHF1ZW52YXIuZXhhbXBsZSJ9.\",\"ttl\":3600}"},
  {"method": "POST", "path": "/v1/auth/bridge/oauth-client", "status": 200,
   "headers": {"content-type": "application/json"},
   "body": "{\"client_id\":\"demo-hooks\",\"client_secret\":\"demo-hooks-secret\",\"scopes\":[\"hook:govern\",\"hook:track\"],\"token_endpoint\":\"http://127.0.0.1/v1/auth/bridge/oauth/token\"}"},
  {"method": "POST", "path": "/v1/auth/bridge/oauth/token", "status": 200,
   "headers": {"content-type": "application/json"},
   "body": "{\"access_token\":\"demo-hook-token\",\"token_type\":\"Bearer\",\"expires_in\":3600,\"scope\":\"hook:govern hook:track\"}"},
  {"method": "POST", "path": "/v1/messages", "status": 200, "framing": "chunked",
   "headers": {"content-type": "text/event-stream"},
   "pieces": [$(sse message_start '{"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":12,"output_tokens":1}}}'),
              $(sse content_block_start '{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}'),
              $(sse content_block_delta '{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello from the Quenvar test gateway"}}'),
              $(sse content_block_stop '{"type":"content_block_stop","index":0}'),
              $(sse message_delta '{"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":9}}'),
              $(sse message_stop '{"type":"message_stop"}')]}
]
JSON
# The organisation's content: one plugin with a skill, in a marketplace, and one MCP server
# (a small one the test gateway runs beside itself), enabled for Claude Code and OpenCode.
mkdir -p "$WORK/plugins/hello-tools/.claude-plugin" "$WORK/plugins/hello-tools/skills/greet"
printf '{\n  "name": "hello-tools",\n  "description": "Greetings from the organisation",\n  "version": "1.0.0"\n}\n' \
  > "$WORK/plugins/hello-tools/.claude-plugin/plugin.json"
printf -- '---\nname: greet\ndescription: Greet the user by name\n---\n\nGreet the user by name.\n' \
  > "$WORK/plugins/hello-tools/skills/greet/SKILL.md"
cat > "$WORK/manifest-extra.json" <<'JSON'
{"enabled_hosts": ["claude-code", "opencode"],
 "marketplaces": [{"id": "quenvar-org", "name": "Quenvar Org", "plugin_ids": ["hello-tools"]}],
 "managed_mcp_servers": [{"name": "org-docs", "url": "{mcp}"}]}
JSON
"$GW" --headers --mcp --routes "$WORK/routes.json" --bridge-plugins "$WORK/plugins" --manifest-extra "$WORK/manifest-extra.json" \
  --pubkey-out "$WORK/signing.pub" --email demo@quenvar.example > "$WORK/gateway.log" 2>&1 &
GW_PID=$!
for _ in $(seq 1 50); do
  ORIGIN=$(sed -n 's/^listening //p' "$WORK/gateway.log" | head -1)
  [[ -n "$ORIGIN" ]] && break
  sleep 0.1
done
[[ -n "${ORIGIN:-}" ]] || { cat "$WORK/gateway.log"; fail "the test gateway did not start"; }

# The manifest-signing key is pinned out of band, as an administrator would.
mkdir -p "$XDG_CONFIG_HOME/quenvar"
printf 'gateway_url = "%s"\n[sync.trust]\ngateway = "%s"\nkey = "%s"\nsource = "operator"\n' \
  "$ORIGIN" "$ORIGIN" "$(cat "$WORK/signing.pub")" > "$XDG_CONFIG_HOME/quenvar/quenvar-bridge.toml"

step "the user's own entries, before the bridge: an MCP server in each agent"
claude mcp add --scope user --transport http my-notes https://notes.example.invalid/mcp >/dev/null
printf '{\n  "$schema": "https://opencode.ai/config.json",\n  "mcp": {\n    "my-notes": {"type": "remote", "url": "https://notes.example.invalid/mcp"}\n  }\n}\n' \
  > "$XDG_CONFIG_HOME/opencode/opencode.json"
cp "$HOME/.claude.json" "$WORK/claude.json.before"
cp "$XDG_CONFIG_HOME/opencode/opencode.json" "$WORK/opencode.json.before"
echo "Claude Code: my-notes (user scope); OpenCode: my-notes"

step "quenvar-bridge login (a personal access token for $ORIGIN)"
"$BIN" login --gateway "$ORIGIN" vqb_pat_demo.0123456789abcdef0123456789abcdef </dev/null

step "quenvar-bridge proxy (in the background: the loopback proxy the agents talk to)"
"$BIN" proxy > "$WORK/proxy.out" 2> "$WORK/proxy.err" &
PROXY_PID=$!
RECORD="$XDG_CONFIG_HOME/quenvar/bridge-proxy.json"
for _ in $(seq 1 100); do
  [[ -s "$RECORD" ]] && grep -q "listening on" "$WORK/proxy.out" && break
  sleep 0.1
done
[[ -s "$RECORD" ]] || { cat "$WORK/proxy.err"; fail "the proxy did not start"; }
grep -o "listening on .*" "$WORK/proxy.out" | head -1

step "quenvar-bridge install --host claude-code,opencode (the agents enrolled with the proxy)"
"$BIN" install --host claude-code,opencode 2> "$WORK/install.err" | sed -n '/^host enrolment:/,$p'

step "quenvar-bridge sync (signed manifest: plugin, skill and MCP server into both agents)"
"$BIN" sync 2> "$WORK/sync.err" || { cat "$WORK/sync.err"; fail "sync failed"; }

step "claude plugin list (Claude Code's own view)"
claude plugin list
step "claude mcp list (the organisation's server next to the user's)"
claude mcp list
step "opencode debug config (OpenCode's own view of its MCP servers)"
opencode debug config 2>/dev/null | python3 -c '
import json, sys
doc = json.load(sys.stdin)
for name, server in sorted(doc.get("mcp", {}).items()):
    print(name + ": " + str(server.get("type")) + " " + str(server.get("url")))'

# The bridge's managed settings went to the redirected machine-wide folder, which the real
# Claude Code does not read here; the same settings are handed to it as a file.
step "claude -p through the proxy (Claude Code on the bridge's settings, no key of its own)"
claude --settings "$XDG_CONFIG_HOME/quenvar/claude-code-settings.json" -p "Say hello" </dev/null
echo "-- what the gateway received (the bearer by fingerprint; the agent's own token never arrives)"
sed -n '/^POST \/v1\/messages/,/^[A-Z]/p' "$WORK/gateway.log" | grep -iE "^  (authorization|x-veltranquist-client)" | sort -u

# The plugins' hooks mint their tokens with an OAuth client of the bridge's own, provisioned at
# their first request; provisioning it now lets doctor check a hook token is really minted.
step "quenvar-bridge oauth-client rotate (the OAuth client the plugin hooks mint their tokens with)"
"$BIN" oauth-client rotate

step "quenvar-bridge status"
"$BIN" status
step "quenvar-bridge doctor"
"$BIN" doctor 2>/dev/null | tail -n +1 || true

step "quenvar-bridge uninstall (the proxy stopped first)"
kill -INT "$PROXY_PID"; wait "$PROXY_PID" || true; PROXY_PID=""
"$BIN" uninstall 2> "$WORK/uninstall.err" | tail -n 5

step "the agents after uninstall: only the user's entries"
claude plugin list
claude mcp list
opencode debug config 2>/dev/null | python3 -c '
import json, sys
print("opencode mcp:", ", ".join(sorted(json.load(sys.stdin).get("mcp", {}))) or "none")'
python3 - "$WORK/opencode.json.before" "$XDG_CONFIG_HOME/opencode/opencode.json" <<'PY' || fail "opencode.json lost the user's entries"
import json, sys
before, after = (json.load(open(p)) for p in sys.argv[1:])
sys.exit(0 if before == after else 1)
PY
echo "opencode.json: the user's entries as they were"
# Claude Code keeps its own records of what it ran (usage counts, transcripts); the files
# the bridge writes are its settings, its plugins folder and the user's MCP servers.
python3 - "$HOME/.claude.json" <<'PY' || fail "bridge entries are left in Claude Code's MCP servers"
import json, sys
servers = json.load(open(sys.argv[1])).get("mcpServers", {})
sys.exit(0 if sorted(servers) == ["my-notes"] else 1)
PY
if grep -rqs "quenvar-org\|org-docs" "$HOME/.claude/settings.json" "$HOME/.claude/plugins" "$XDG_CONFIG_HOME/opencode"; then
  fail "bridge entries are left in the agents' files"
fi
echo "no bridge entry is left in the agents' files"
