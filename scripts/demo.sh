#!/usr/bin/env bash
# Sets up, builds the bridge and the local test gateway, and runs the bridge's main
# job against it: `login` stores a personal access token and the configuration
# (keeping the signing key pinned beforehand), `whoami` shows who is signed in;
# the default command prints the gateway bearer as a token envelope, answered
# from the bound bearer cache that login filled; doctor reports the set-up; sync
# fetches the gateway's signed manifest, verifies it against the pinned key,
# installs its plugin (a tar.gz archive, every file checked against its digest)
# into the org-plugins folder and shows the files it wrote, and a second sync
# reuses the unchanged manifest without downloading anything; then the local
# proxy serves on 127.0.0.1, refuses a request without a credential and accepts
# one with the token its connection guide prints, forwarding it to the gateway,
# which shows what it received (the bearer by fingerprint only).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/env.sh
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" --target quenvar-bridge quenvar-test-gateway
BIN="$BUILD_DIR/brands/quenvar/quenvar-bridge"
GW="$BUILD_DIR/tools/quenvar-test-gateway"

WORK="$(mktemp -d)"
GW_PID=""
PROXY_PID=""
cleanup() {
  [[ -n "$PROXY_PID" ]] && kill "$PROXY_PID" 2>/dev/null || true
  [[ -n "$GW_PID" ]] && kill "$GW_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# A user of our own: every folder of the bridge lives under $WORK.
export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" XDG_STATE_HOME="$WORK/state" XDG_DATA_HOME="$WORK/data"
mkdir -p "$HOME"

# The gateway answers the token exchange with a short-lived bearer and its
# identity endpoint with the demo user.
cat > "$WORK/routes.json" <<'JSON'
[
  {"method": "POST", "path": "/v1/auth/bridge/pat", "status": 200,
   "headers": {"content-type": "application/json"},
   "body": "{\"token\":\"eyJhbGciOiJub25lIn0.eyJzdWIiOiJkZW1vIiwiZW1haWwiOiJkZW1vQHF1ZW52YXIuZXhhbXBsZSJ9.\",\"ttl\":3600,\"headers\":{\"x-veltranquist-tenant\":\"demo\"}}"},
  {"method": "POST", "path": "/v1/messages", "status": 200, "framing": "chunked",
   "headers": {"content-type": "text/event-stream"},
   "pieces": ["event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":12,\"output_tokens\":1}}}\n\n",
              "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":345}}\n\n",
              "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"]}
]
JSON
# One plugin for the signed manifest: each folder under plugins/ is a plugin.
mkdir -p "$WORK/plugins/hello-tools/.claude-plugin" "$WORK/plugins/hello-tools/skills/greet"
printf '{\n  "name": "hello-tools",\n  "version": "1.0.0"\n}\n' > "$WORK/plugins/hello-tools/.claude-plugin/plugin.json"
printf -- '---\nname: greet\n---\n\nGreet the user by name.\n' > "$WORK/plugins/hello-tools/skills/greet/SKILL.md"
printf 'Hello tools for the demo.\n' > "$WORK/plugins/hello-tools/README.md"

"$GW" --headers --routes "$WORK/routes.json" --bridge-plugins "$WORK/plugins" --pubkey-out "$WORK/signing.pub" \
  --email demo@quenvar.example > "$WORK/gateway.log" 2>&1 &
GW_PID=$!
for _ in $(seq 1 50); do
  ORIGIN=$(sed -n 's/^listening //p' "$WORK/gateway.log" | head -1)
  [[ -n "$ORIGIN" ]] && break
  sleep 0.1
done
[[ -n "${ORIGIN:-}" ]] || { echo "demo: the test gateway did not start"; cat "$WORK/gateway.log"; exit 1; }

mkdir -p "$XDG_CONFIG_HOME/quenvar"
# The manifest-signing key is pinned out of band, as an administrator would;
# login adds the credential to this file.
printf 'gateway_url = "%s" # the local test gateway\n[sync.trust]\ngateway = "%s"\nkey = "%s"\nsource = "operator"\n' \
  "$ORIGIN" "$ORIGIN" "$(cat "$WORK/signing.pub")" > "$XDG_CONFIG_HOME/quenvar/quenvar-bridge.toml"
# Claude Desktop's organisation plugins folder, redirected into $WORK.
export QUENVAR_BRIDGE_ORG_PLUGINS_SYSTEM="$WORK/org-plugins"
mkdir -p "$QUENVAR_BRIDGE_ORG_PLUGINS_SYSTEM"

echo "== quenvar-bridge --version"
"$BIN" --version
echo "== quenvar-bridge login (a personal access token, for the gateway at $ORIGIN)"
"$BIN" login --gateway "$ORIGIN" vqb_pat_demo.0123456789abcdef0123456789abcdef
echo "-- the configuration it wrote"
cat "$XDG_CONFIG_HOME/quenvar/quenvar-bridge.toml"
echo "== quenvar-bridge whoami"
"$BIN" whoami
echo "== quenvar-bridge run (from the bearer cache that login filled)"
"$BIN" run
echo "== gateway requests"
grep -c "POST /v1/auth/bridge/pat" "$WORK/gateway.log" | sed 's/^/token exchanges: /'
echo "== quenvar-bridge doctor"
"$BIN" doctor || true

echo "== quenvar-bridge sync (signed manifest, one plugin as a tar.gz archive)"
"$BIN" sync 2> "$WORK/sync.err" || { echo "demo: sync failed"; cat "$WORK/sync.err"; exit 1; }
echo "-- files written"
(cd "$QUENVAR_BRIDGE_ORG_PLUGINS_SYSTEM" && find . -type f | sort | while read -r f; do printf '%s %s\n' "$(stat -c %a "$f")" "$f"; done)
META="$XDG_STATE_HOME/quenvar-bridge/metadata"
(cd "$META" && for f in manifest-envelope.json mcp-servers.json user.json last-sync.json plugin-stamps/*.json; do printf '%s %s\n' "$(stat -c %a "$f")" "metadata/$f"; done)
echo "== quenvar-bridge sync (again: 304, nothing downloaded)"
"$BIN" sync 2>> "$WORK/sync.err"
grep -c "GET /v1/bridge/plugins/" "$WORK/gateway.log" | sed 's/^/plugin downloads: /'

echo "== quenvar-bridge proxy"
"$BIN" proxy > "$WORK/proxy.out" 2> "$WORK/proxy.err" &
PROXY_PID=$!
RECORD="$XDG_CONFIG_HOME/quenvar/bridge-proxy.json"
for _ in $(seq 1 100); do
  [[ -s "$RECORD" ]] && grep -q "listening on" "$WORK/proxy.out" && break
  sleep 0.1
done
[[ -s "$RECORD" ]] || { echo "demo: the proxy did not start"; cat "$WORK/proxy.err"; exit 1; }
sed -n 's/.*\(proxy: .*\)/\1/p' "$WORK/proxy.err"
PORT=$(sed -n 's/.*"port": \([0-9]*\).*/\1/p' "$RECORD")
TOKEN=$(sed -n 's/^  export ANTHROPIC_AUTH_TOKEN=//p' "$WORK/proxy.out")
echo "port record: $(tr -d '\n ' < "$RECORD")"
echo "-- GET /healthz (no credential needed)"
curl -s "http://127.0.0.1:$PORT/healthz"
echo "-- POST /v1/messages without a credential: refused"
curl -s -o "$WORK/refused.txt" -D - "http://127.0.0.1:$PORT/v1/messages" -d '{}' | grep -iE "^HTTP|^x-veltranquist-bridge-reason" | tr -d '\r'
head -1 "$WORK/refused.txt"
echo "-- POST /v1/messages with the guide's token and an agent's own key: forwarded, streamed back"
curl -s -N "http://127.0.0.1:$PORT/v1/messages?beta=true" -H "Authorization: Bearer $TOKEN" -H "x-api-key: sk-agent-own" \
  -H "content-type: application/json" -d '{"messages":[{"role":"user","content":"hello"}]}'
grep -c "POST /v1/auth/bridge/pat" "$WORK/gateway.log" | sed 's/^/token exchanges: /'
echo "-- what the gateway received (the bearer shown by fingerprint; the agent's key and token never arrive)"
sed -n '/^POST \/v1\/messages/,/^[A-Z]/p' "$WORK/gateway.log" | grep -v "^[A-Z]" | grep -ivE "user-agent|^  accept:" || true
kill -INT "$PROXY_PID"
wait "$PROXY_PID" || true
PROXY_PID=""
tail -1 "$WORK/proxy.out"
[[ -e "$RECORD" ]] && echo "demo: the port record was left behind" || echo "port record removed"
