#!/usr/bin/env bash
# Sets up, builds the bridge and the local test gateway, and runs the bridge's main
# job against it: the default command exchanges a personal access token at the
# gateway and prints the gateway bearer as a token envelope; a second run is
# answered from the bound bearer cache; doctor reports the set-up.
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
cleanup() {
  [[ -n "$GW_PID" ]] && kill "$GW_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# A user of our own: every folder of the bridge lives under $WORK.
export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" XDG_STATE_HOME="$WORK/state" XDG_DATA_HOME="$WORK/data"
mkdir -p "$HOME"

# The gateway answers the token exchange with a short-lived bearer.
cat > "$WORK/routes.json" <<'JSON'
[
  {"method": "POST", "path": "/v1/auth/bridge/pat", "status": 200,
   "headers": {"content-type": "application/json"},
   "body": "{\"token\":\"eyJhbGciOiJub25lIn0.eyJzdWIiOiJkZW1vIiwiZW1haWwiOiJkZW1vQHF1ZW52YXIuZXhhbXBsZSJ9.\",\"ttl\":3600,\"headers\":{\"x-veltranquist-tenant\":\"demo\"}}"}
]
JSON
"$GW" --routes "$WORK/routes.json" > "$WORK/gateway.log" 2>&1 &
GW_PID=$!
for _ in $(seq 1 50); do
  ORIGIN=$(sed -n 's/^listening //p' "$WORK/gateway.log" | head -1)
  [[ -n "$ORIGIN" ]] && break
  sleep 0.1
done
[[ -n "${ORIGIN:-}" ]] || { echo "demo: the test gateway did not start"; cat "$WORK/gateway.log"; exit 1; }

mkdir -p "$XDG_CONFIG_HOME/quenvar"
printf 'gateway_url = "%s" # the local test gateway\n[pat]\nfile = "~/token.pat"\n' "$ORIGIN" \
  > "$XDG_CONFIG_HOME/quenvar/quenvar-bridge.toml"
printf 'vqb_pat_demo_token\n' > "$HOME/token.pat"

echo "== quenvar-bridge --version"
"$BIN" --version
echo "== quenvar-bridge run (token exchange at $ORIGIN)"
"$BIN" run
echo "== quenvar-bridge run (again: from the bearer cache)"
"$BIN" run
echo "== gateway requests"
grep -c "POST /v1/auth/bridge/pat" "$WORK/gateway.log" | sed 's/^/token exchanges: /'
echo "== quenvar-bridge doctor"
"$BIN" doctor || true
