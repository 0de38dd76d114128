#!/usr/bin/env bash
# Requests per second of sequential small calls over one kept-alive connection:
# the bridge's HTTPS client (http_client_bench) against curl fetching the same
# URL N times in one process, both against quenvar-test-gateway.
#   tools/test_gateway/bench/compare_curl.sh [build-dir] [N]
set -euo pipefail
BUILD="${1:-build}"
N="${2:-2000}"
GW="$BUILD/tools/quenvar-test-gateway"
BENCH="$BUILD/tools/http_client_bench"
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

echo '[{"method": "GET", "path": "/ping", "body": "pong"}]' >"$work/routes.json"

origin=""
start_gateway() {  # $1: extra flags; sets $origin
  local out="$work/gw.$RANDOM"
  "$GW" --quiet --routes "$work/routes.json" --ca-out "$work/ca.pem" $1 >"$out" 2>&1 </dev/null &
  pids+=($!)
  for _ in $(seq 50); do
    if grep -q '^listening ' "$out"; then origin=$(sed -n 's/^listening //p' "$out"); return; fi
    sleep 0.1
  done
  echo "gateway did not start" >&2
  exit 1
}

curl_rps() {  # $1: origin, $2: extra curl flags
  local cfg="$work/curl.cfg"
  : >"$cfg"
  for _ in $(seq "$N"); do printf 'url = "%s/ping"\noutput = "/dev/null"\n' "$1" >>"$cfg"; done
  local start end
  start=$(date +%s%N)
  # shellcheck disable=SC2086
  curl -s --fail $2 -K "$cfg" -w '%{num_connects}\n' >"$work/connects"
  end=$(date +%s%N)
  local connects
  connects=$(paste -sd+ "$work/connects" | bc)
  awk -v n="$N" -v ns="$((end - start))" -v c="$connects" \
    'BEGIN { printf "%.0f requests/s (%d requests, %d connections)\n", n / (ns / 1e9), n, c }'
}

start_gateway ""
echo "curl, plain HTTP: $(curl_rps "$origin" "")"
start_gateway "--tls"
echo "curl, HTTPS:      $(curl_rps "$origin" "--cacert $work/ca.pem")"
echo
"$BENCH" --benchmark_min_time=2
