#!/usr/bin/env bash
# A refusal body is read only up to its cap: `device-enroll` against a gateway
# that answers 500 with a 512 MiB body must stay under 64 MB resident and
# report the refusal. Exit 1 when it does not.
#   BUILD_DIR=build scripts/check_error_body_memory.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
BIN="$BUILD_DIR/brands/quenvar/quenvar-bridge"
[[ -x "$BIN" ]] || { echo "missing $BIN: build first" >&2; exit 1; }
LIMIT_KB=$((64 * 1000))

WORK="$(mktemp -d)"
SERVER_PID=""
cleanup() {
  [[ -n "$SERVER_PID" ]] && kill "$SERVER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# Streams a 512 MiB refusal without holding it: 1 MiB pieces of "x".
cat >"$WORK/server.py" <<'PY'
import http.server, sys
class Refuse(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length") or 0))
        size = 512 * 1024 * 1024
        self.send_response(500)
        self.send_header("content-type", "text/plain")
        self.send_header("content-length", str(size))
        self.end_headers()
        piece = b"x" * (1024 * 1024)
        try:
            for _ in range(size // len(piece)):
                self.wfile.write(piece)
        except (BrokenPipeError, ConnectionResetError):
            pass
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Refuse)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
python3 "$WORK/server.py" >"$WORK/port" &
SERVER_PID=$!
for _ in $(seq 50); do [[ -s "$WORK/port" ]] && break; sleep 0.1; done
PORT="$(head -1 "$WORK/port")"

export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" XDG_STATE_HOME="$WORK/state" XDG_DATA_HOME="$WORK/data"
mkdir -p "$HOME" "$XDG_CONFIG_HOME/quenvar"
printf 'gateway_url = "http://127.0.0.1:%s"\n' "$PORT" >"$XDG_CONFIG_HOME/quenvar/quenvar-bridge.toml"
printf 'vqdevcred_memorycheck\n' >"$WORK/token"

set +e
/usr/bin/time -f '%M' -o "$WORK/rss" "$BIN" device-enroll --token-file "$WORK/token" >"$WORK/out" 2>"$WORK/err"
status=$?
set -e
rss_kb="$(tail -1 "$WORK/rss")"
echo "device-enroll exit $status, peak resident ${rss_kb} KB (limit ${LIMIT_KB} KB)"
sed 's/^/  /' "$WORK/err" | head -5
grep -q "500" "$WORK/err" || { echo "the refusal was not reported" >&2; exit 1; }
(( rss_kb < LIMIT_KB )) || { echo "over the limit" >&2; exit 1; }
