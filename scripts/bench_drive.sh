#!/usr/bin/env bash
# Drive figures, measured side by side in one run against the local test
# gateway's document store:
#   - download: `drive sync` pulling one large document into an empty Drive
#     folder (sign-in, manifest, the blob streamed to disk, hashed, flushed and
#     put in place, the state saved) against curl fetching the same blob to a
#     file; rounds alternate which of the two goes first, medians are reported
#     and the figure is curl's time over the bridge's (1.0 = as fast as curl);
#   - hashing: `drive status` over a folder holding the document and no state
#     (every byte hashed) against sha256sum of the same file.
#   SIZE_MB=200 ROUNDS=5 BUILD_DIR=build scripts/bench_drive.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
SIZE_MB="${SIZE_MB:-200}"
ROUNDS="${ROUNDS:-5}"
BIN="$BUILD_DIR/brands/quenvar/quenvar-bridge"
GW="$BUILD_DIR/tools/quenvar-test-gateway"
for tool in "$BIN" "$GW"; do
  [[ -x "$tool" ]] || { echo "missing $tool: build first" >&2; exit 1; }
done
command -v curl >/dev/null || { echo "curl is missing (scripts/setup.sh installs it)" >&2; exit 1; }

# On disk, not in memory: /var/tmp rather than a tmpfs /tmp.
WORK="$(mktemp -d /var/tmp/vq-bench-drive.XXXXXX)"
GW_PID=""
cleanup() {
  [[ -n "$GW_PID" ]] && kill "$GW_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" XDG_STATE_HOME="$WORK/state" XDG_DATA_HOME="$WORK/data"
unset USERPROFILE
mkdir -p "$HOME"

head -c "$((SIZE_MB * 1000 * 1000))" /dev/urandom >"$WORK/doc.bin"
SHA="$(sha256sum "$WORK/doc.bin" | cut -d' ' -f1)"

cat >"$WORK/routes.json" <<'JSON'
[
  {"method": "POST", "path": "/v1/auth/bridge/pat", "status": 200,
   "headers": {"content-type": "application/json"},
   "body": "{\"token\":\"eyJhbGciOiJub25lIn0.eyJzdWIiOiJiZW5jaCJ9.\",\"ttl\":3600}"},
  {"method": "GET", "path": "/api/public/bridge/whoami", "status": 200,
   "headers": {"content-type": "application/json"},
   "body": "{\"user_id\":\"bench\",\"tenant_id\":\"bench\",\"email\":\"bench@quenvar.example\",\"roles\":[\"member\"]}"}
]
JSON
"$GW" --quiet --routes "$WORK/routes.json" --drive --drive-document "big/doc.bin=$WORK/doc.bin" \
  >"$WORK/gw.out" 2>&1 </dev/null &
GW_PID=$!
ORIGIN=""
for _ in $(seq 100); do
  if grep -q '^listening ' "$WORK/gw.out"; then ORIGIN=$(sed -n 's/^listening //p' "$WORK/gw.out"); break; fi
  sleep 0.1
done
[[ -n "$ORIGIN" ]] || { echo "gateway did not start" >&2; cat "$WORK/gw.out" >&2; exit 1; }

"$BIN" login --gateway "$ORIGIN" vqb_pat_demo.0123456789abcdef0123456789abcdef >/dev/null 2>&1
DRIVE="$(find "$HOME" -maxdepth 2 -type d -name Drive 2>/dev/null | head -1)"
[[ -z "$DRIVE" ]] && DRIVE="$HOME/Quenvar/Drive"

ms_since() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }

bridge_pull() {  # prints milliseconds
  rm -rf "$DRIVE"
  local start
  start=$(date +%s%N)
  "$BIN" drive sync >"$WORK/sync.out" 2>"$WORK/sync.err" || { cat "$WORK/sync.err" >&2; exit 1; }
  ms_since "$start"
  [[ "$(sha256sum "$DRIVE/big/doc.bin" | cut -d' ' -f1)" == "$SHA" ]] || { echo "bridge pulled other bytes" >&2; exit 1; }
}

curl_pull() {
  rm -f "$WORK/curl.bin"
  local start
  start=$(date +%s%N)
  curl -s --fail -H "authorization: Bearer bench" -o "$WORK/curl.bin" "$ORIGIN/v1/bridge/drive/blob/$SHA"
  ms_since "$start"
}

bridge_hash() {
  rm -f "$DRIVE/.drive-state.json"
  local start
  start=$(date +%s%N)
  "$BIN" drive status >/dev/null
  ms_since "$start"
}

sha256sum_hash() {
  local start
  start=$(date +%s%N)
  sha256sum "$DRIVE/big/doc.bin" >/dev/null
  ms_since "$start"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

bridge=() curl=() bhash=() shash=()
for r in $(seq "$ROUNDS"); do
  if (( r % 2 )); then bridge+=("$(bridge_pull)"); curl+=("$(curl_pull)")
  else curl+=("$(curl_pull)"); bridge+=("$(bridge_pull)"); fi
  if (( r % 2 )); then bhash+=("$(bridge_hash)"); shash+=("$(sha256sum_hash)")
  else shash+=("$(sha256sum_hash)"); bhash+=("$(bridge_hash)"); fi
  echo "round $r: bridge ${bridge[-1]} ms, curl ${curl[-1]} ms; hashing: bridge ${bhash[-1]} ms, sha256sum ${shash[-1]} ms"
done

b=$(printf '%s\n' "${bridge[@]}" | median)
c=$(printf '%s\n' "${curl[@]}" | median)
bh=$(printf '%s\n' "${bhash[@]}" | median)
sh=$(printf '%s\n' "${shash[@]}" | median)
awk -v size="$SIZE_MB" -v b="$b" -v c="$c" -v bh="$bh" -v sh="$sh" 'BEGIN {
  printf "download of %d MB: bridge %.0f ms (%.0f MB/s), curl %.0f ms (%.0f MB/s): bridge at %.2fx curl\n",
         size, b, size * 1000 / b, c, size * 1000 / c, c / b
  printf "hashing %d MB: bridge %.0f ms, sha256sum %.0f ms: bridge at %.2fx sha256sum\n", size, bh, sh, sh / bh
}'
