#!/usr/bin/env bash
# Side-by-side figures of the loopback proxy against nginx as a keep-alive reverse
# proxy, both in front of the same upstream, with wrk: throughput of small POSTs,
# latency (p50/p99) at one connection (with small and with long request bodies)
# and at a fixed moderate rate, and the proxy's memory while a 10 MB answer
# streams through it, with that answer's time. Not a test: it prints figures for
# the README's development notes.
#
# The upstream is the bundled fast upstream (tools/bench_upstream, one thread per
# UPSTREAM_THREADS), so that it never caps the figures; UPSTREAM=gateway uses the
# test gateway instead, which serves on one thread. nginx runs as many worker
# processes as the proxy has serving threads.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
cmake --build "$BUILD_DIR" -j "${JOBS:-3}" --target quenvar-bridge quenvar-test-gateway quenvar-bench-upstream >/dev/null
BIN="$BUILD_DIR/brands/quenvar/quenvar-bridge"
GW="$BUILD_DIR/tools/quenvar-test-gateway"
FAST="$BUILD_DIR/tools/quenvar-bench-upstream"
DURATION="${DURATION:-10s}"
CONNS="${CONNS:-32}"
WRK_THREADS="${WRK_THREADS:-2}"
# The proxy's serving threads: one per runtime worker, half the usable CPUs when
# more than 5, else 2 (runtime::worker_count_for).
CPUS=$(nproc)
SERVING=$(( CPUS > 5 ? CPUS / 2 : 2 ))
UPSTREAM="${UPSTREAM:-fast}"
UPSTREAM_THREADS="${UPSTREAM_THREADS:-$SERVING}"
WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  # A process under callgrind writes its last dump as it exits.
  wait "${PIDS[@]}" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' TERM
export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" XDG_STATE_HOME="$WORK/state" XDG_DATA_HOME="$WORK/data"
export BRIDGE_LOG=warn
mkdir -p "$HOME"

python3 - "$WORK/routes.json" <<'PY'
import json, sys
big = ["x" * 65536] * 160  # 10 MiB in 64 KiB pieces
json.dump([
  {"method": "POST", "path": "/v1/auth/bridge/pat", "status": 200, "headers": {"content-type": "application/json"},
   "body": json.dumps({"token": "bench-bearer", "ttl": 3600, "headers": {}})},
  {"method": "POST", "path": "/v1/messages", "status": 200, "headers": {"content-type": "application/json"},
   "body": json.dumps({"id": "msg", "content": [], "usage": {"input_tokens": 1, "output_tokens": 1}})},
  {"method": "GET", "path": "/v1/big", "status": 200, "framing": "chunked",
   "headers": {"content-type": "application/octet-stream"}, "pieces": big},
], open(sys.argv[1], "w"))
PY
if [[ "$UPSTREAM" == gateway ]]; then
  "$GW" --quiet --routes "$WORK/routes.json" > "$WORK/gateway.log" 2>&1 &
  UPSTREAM_THREADS=1
else
  "$FAST" --threads "$UPSTREAM_THREADS" > "$WORK/gateway.log" 2>&1 &
fi
PIDS+=($!)
for _ in $(seq 1 50); do ORIGIN=$(sed -n 's/^listening //p' "$WORK/gateway.log" | head -1); [[ -n "$ORIGIN" ]] && break; sleep 0.1; done
UP_PORT="${ORIGIN##*:}"

mkdir -p "$XDG_CONFIG_HOME/quenvar"
printf 'gateway_url = "%s"\n[pat]\nfile = "~/token.pat"\n' "$ORIGIN" > "$XDG_CONFIG_HOME/quenvar/quenvar-bridge.toml"
printf 'vqb_pat_bench\n' > "$HOME/token.pat"
"$BIN" proxy > "$WORK/proxy.out" 2> "$WORK/proxy.err" &
PROXY_PID=$!
PIDS+=($PROXY_PID)
RECORD="$XDG_CONFIG_HOME/quenvar/bridge-proxy.json"
for _ in $(seq 1 100); do [[ -s "$RECORD" ]] && grep -q "listening on" "$WORK/proxy.out" && break; sleep 0.1; done
PORT=$(sed -n 's/.*"port": \([0-9]*\).*/\1/p' "$RECORD")
TOKEN=$(sed -n 's/^  export ANTHROPIC_AUTH_TOKEN=//p' "$WORK/proxy.out")

# nginx keeps request bodies up to 1 MB in memory, as the proxy does (its default
# spills any above 16 KB to a file); its workers run as the caller, since under
# root they would run as nobody, who cannot reach the temp paths in $WORK (mode
# 700), and would answer every long request with a 500.
NGINX_USER=""
(( EUID == 0 )) && NGINX_USER="user $(id -un) $(id -gn);"
NGINX_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$WORK/nginx"
cat > "$WORK/nginx/nginx.conf" <<NGINX
$NGINX_USER
worker_processes $SERVING;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_buffer_size 1m;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  upstream gw { server 127.0.0.1:$UP_PORT; keepalive 16; }
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / { proxy_pass http://gw; proxy_http_version 1.1; proxy_set_header Connection ""; proxy_buffering off; }
  }
}
NGINX
nginx -c "$WORK/nginx/nginx.conf" -g "daemon off;" &
PIDS+=($!)
sleep 0.5

cat > "$WORK/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"messages":[{"role":"user","content":"hi"}]}'
wrk.headers["Content-Type"] = "application/json"
LUA
# The same POSTs, each connection pausing 2 ms after every answer: a moderate,
# steady rate (about RATE_CONNS / 2 ms) that none of the three is near its limit at.
{ cat "$WORK/post.lua"; echo 'function delay() return 2 end'; } > "$WORK/paced.lua"
RATE_CONNS="${RATE_CONNS:-4}"
curl -s -o /dev/null "http://127.0.0.1:$PORT/v1/messages" -H "Authorization: Bearer $TOKEN" -d '{}'
# A wrk run (its output $1, its arguments after) that drew any answer but a 2xx
# compares nothing, so it stops the script.
stop_unless_2xx() {
  local out=$1
  shift
  grep -q 'Non-2xx or 3xx responses' <<<"$out" || return 0
  echo "bench_proxy: $(grep -o 'Non-2xx or 3xx responses: *[0-9]*' <<<"$out") from: wrk $*" >&2
  kill -TERM $$
  exit 1
}
# wrk with the given arguments, stopped unless every answer was a 2xx.
wrk_ok() {
  local out
  out=$(wrk "$@")
  stop_unless_2xx "$out" "$@"
  printf '%s\n' "$out"
}
rps() { wrk_ok -t "$WRK_THREADS" -c "$CONNS" -d "$DURATION" -s "$WORK/post.lua" "$@" | sed -n 's/^Requests\/sec: *//p'; }
# p50 p99 and the rate reached.
lat() { wrk_ok -t 1 -c 1 -d "$DURATION" --latency -s "${SCRIPT:-$WORK/post.lua}" "$@" | awk '/^ *50%/{p50=$2} /^ *99%/{p99=$2} /^Requests\/sec/{r=$2} END{print p50, p99, "(" int(r) " req/s)"}'; }
paced() { wrk_ok -t 1 -c "$RATE_CONNS" -d "$DURATION" --latency -s "$WORK/paced.lua" "$@" | awk '/^ *50%/{p50=$2} /^ *99%/{p99=$2} /^Requests\/sec/{r=$2} END{print p50, p99, "(" int(r) " req/s)"}'; }

SERVING_SEEN=$(grep -l '^bridge-rt$' /proc/"$PROXY_PID"/task/*/comm 2>/dev/null | wc -l)
echo "== setup: $CPUS CPUs; proxy $SERVING serving threads ($SERVING_SEEN bridge-rt threads running, workers included);"
echo "   nginx worker_processes $SERVING; upstream $UPSTREAM with $UPSTREAM_THREADS threads; wrk $WRK_THREADS threads"

echo "== memory of the proxy process"
rss() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$PROXY_PID/status"; }
echo "idle RSS $(rss VmRSS) kB, peak so far $(rss VmHWM) kB"
BEFORE=$(rss VmRSS)
PEAK_BEFORE=$(rss VmHWM)
curl -s -o /dev/null -w "streamed %{size_download} bytes\n" "http://127.0.0.1:$PORT/v1/big" -H "Authorization: Bearer $TOKEN"
echo "after 10 MB: RSS $(rss VmRSS) kB (was $BEFORE kB), peak $(rss VmHWM) kB (grew by $(( $(rss VmHWM) - PEAK_BEFORE )) kB)"
# The time of the same streamed answer, the best of three for each.
big_ms() { for _ in 1 2 3; do curl -s -o /dev/null -w '%{time_total}\n' "$@"; done | sort -n | head -1 | awk '{printf "%.1f", $1 * 1000}'; }
echo "10 MB answer: direct $(big_ms "$ORIGIN/v1/big") ms, nginx $(big_ms "http://127.0.0.1:$NGINX_PORT/v1/big") ms, proxy $(big_ms -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$PORT/v1/big") ms"
# Rounds alternate which of the two goes first, and the median ratio is the
# figure: a neighbour's burst on this kind of machine spoils one round, not it.
ROUNDS="${ROUNDS:-3}"
rate_of() { sed 's/.*(\([0-9]*\) req\/s).*/\1/' <<<"$1"; }  # of an rps figure or a lat line
median() { printf '%s\n' "$@" | sort -n | awk '{r[NR] = $1} END {print r[int((NR + 1) / 2)]}'; }
# On a virtual machine, other guests on the host take some of its CPU time (steal);
# each measure is printed with the share they took during it, as a round where one
# side lost a third of the machine and the other none compares nothing.
steal_mark() { awk '/^cpu /{print $9, $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9}' /proc/stat; }
steal_since() {  # "N%" since the mark $1
  local stolen total
  read -r stolen total <<<"$1"
  steal_mark | awk -v s="$stolen" -v t="$total" '{d = $2 - t; printf "%.0f%%", (d > 0 ? 100 * ($1 - s) / d : 0)}'
}
# Runs "$@" and prints its output followed by the steal during it.
with_steal() {
  local mark out
  mark=$(steal_mark)
  out=$("$@")
  echo "$out, steal $(steal_since "$mark")"
}
# ROUNDS rounds of the measure $1 (rps or lat) against nginx and the proxy,
# alternating which goes first; each round is printed (figures followed by $2),
# and the ratios of their rates are left in ROUND_RATIOS.
rounds() {
  local measure=$1 unit=$2 nginx proxy round
  ROUND_RATIOS=()
  for round in $(seq 1 "$ROUNDS"); do
    if (( round % 2 )); then
      nginx=$(with_steal $measure "http://127.0.0.1:$NGINX_PORT/v1/messages")
      proxy=$(with_steal $measure -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$PORT/v1/messages")
    else
      proxy=$(with_steal $measure -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$PORT/v1/messages")
      nginx=$(with_steal $measure "http://127.0.0.1:$NGINX_PORT/v1/messages")
    fi
    ROUND_RATIOS+=("$(python3 -c "print(f'{$(rate_of "${proxy%%,*}") / max($(rate_of "${nginx%%,*}"), 1):.2f}')")")
    echo "round $round: nginx ${nginx%%,*}$unit (${nginx#*, }), proxy ${proxy%%,*}$unit (${proxy#*, }), proxy/nginx ${ROUND_RATIOS[-1]}"
  done
}
echo "== throughput, small POSTs ($WRK_THREADS wrk threads, $CONNS connections, $DURATION, $ROUNDS rounds)"
echo "direct $(rps "$ORIGIN/v1/messages") req/s"
rounds rps " req/s"
echo "median proxy/nginx $(median "${ROUND_RATIOS[@]}")"
# nginx's workers, for the side-by-side CPU figures.
NGINX_WORKERS=$(pgrep -f "nginx: worker" | paste -sd, -)
if command -v perf >/dev/null && perf stat -e task-clock true >/dev/null 2>&1; then
  # What the proxy spends per request, which the machine's load disturbs far less
  # than the rates: its CPU time and its threads' hand-offs (context switches).
  echo "== CPU per request under the same load ($ROUNDS rounds)"
  # CPU time per request of the process(es) $1 over one wrk run at $CONNS
  # connections against the rest of the arguments, then its context switches
  # per request.
  cpu_per_request() {
    local procs=$1 reqs mark
    shift
    mark=$(steal_mark)
    perf stat -x, -e task-clock,context-switches -p "$procs" -o "$WORK/stat" -- \
      wrk -t "$WRK_THREADS" -c "$CONNS" -d "$DURATION" -s "${SCRIPT:-$WORK/post.lua}" "$@" > "$WORK/stat.wrk"
    stop_unless_2xx "$(cat "$WORK/stat.wrk")" "$@"
    reqs=$(sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' "$WORK/stat.wrk")
    awk -F, -v r="$reqs" -v st="$(steal_since "$mark")" \
      '$3 == "task-clock" {c = $1 * 1000 / r} $3 == "context-switches" {s = $1 / r}
      END {printf "%.1f %.2f %s\n", c, s, st}' "$WORK/stat"
  }
  # Rounds alternate as above; the median of the rounds' ratios is the figure,
  # and the medians of each side's own figures go beside it.
  CPU_RATIOS=() PROXY_CPUS=() NGINX_CPUS=()
  for round in $(seq 1 "$ROUNDS"); do
    if [[ -z "$NGINX_WORKERS" ]]; then
      read -r proxy proxy_csw proxy_steal < <(cpu_per_request "$PROXY_PID" -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$PORT/v1/messages")
      echo "round $round: proxy CPU $proxy us/request, $proxy_csw context switches/request (steal $proxy_steal)"
      PROXY_CPUS+=("$proxy")
      continue
    fi
    if (( round % 2 )); then
      read -r nginx _ nginx_steal < <(cpu_per_request "$NGINX_WORKERS" "http://127.0.0.1:$NGINX_PORT/v1/messages")
      read -r proxy proxy_csw proxy_steal < <(cpu_per_request "$PROXY_PID" -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$PORT/v1/messages")
    else
      read -r proxy proxy_csw proxy_steal < <(cpu_per_request "$PROXY_PID" -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$PORT/v1/messages")
      read -r nginx _ nginx_steal < <(cpu_per_request "$NGINX_WORKERS" "http://127.0.0.1:$NGINX_PORT/v1/messages")
    fi
    PROXY_CPUS+=("$proxy")
    NGINX_CPUS+=("$nginx")
    CPU_RATIOS+=("$(python3 -c "print(f'{$proxy / $nginx:.2f}')")")
    echo "round $round: proxy CPU $proxy us/request ($proxy_csw context switches/request, steal $proxy_steal), nginx $nginx us/request (all workers, steal $nginx_steal), proxy/nginx ${CPU_RATIOS[-1]}"
  done
  PROXY_CPU=$(median "${PROXY_CPUS[@]}")
  [[ ${#NGINX_CPUS[@]} -gt 0 ]] && NGINX_CPU=$(median "${NGINX_CPUS[@]}") && CPU_MEDIAN=$(median "${CPU_RATIOS[@]}")
fi
# The same CPU time split into user and kernel parts from /proc (no perf needed),
# and how busy the proxy's busiest threads were: serving threads near 100% mean
# the proxy, not the load generator or the upstream, sets its rate.
TICK=$(getconf CLK_TCK)
thread_ticks() {  # each thread of the given processes: id, user ticks, kernel ticks so far
  for p in ${1//,/ }; do
    for t in /proc/"$p"/task/*; do echo "$(basename "$t") $(sed 's/.*) //' "$t/stat" | awk '{print $12, $13}')"; done
  done | sort
}
split() {  # label, processes, wrk arguments...
  local label=$1 procs=$2 reqs
  shift 2
  thread_ticks "$procs" > "$WORK/ticks.a"
  reqs=$(wrk_ok -t "$WRK_THREADS" -c "$CONNS" -d "$DURATION" -s "$WORK/post.lua" "$@" | sed -n 's/^ *\([0-9]*\) requests in.*/\1/p')
  thread_ticks "$procs" > "$WORK/ticks.b"
  join "$WORK/ticks.a" "$WORK/ticks.b" | awk -v l="$label" -v t="$TICK" -v r="$reqs" \
    '{u += $4 - $2; s += $5 - $3} END {printf "%s user %d ns, kernel %d ns per request\n", l, u * 1e9 / t / r, s * 1e9 / t / r}'
}
echo "== CPU per request, user and kernel"
split proxy "$PROXY_PID" -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$PORT/v1/messages"
# The same window, thread by thread.
echo "proxy threads busiest first: $(join "$WORK/ticks.a" "$WORK/ticks.b" | awk -v t="$TICK" -v d="${DURATION%s}" \
  '{printf "%d\n", ($4 + $5 - $2 - $3) * 100 / t / d}' | sort -rn | head -"$SERVING" | sed 's/$/%/' | paste -sd' ' -)"
[[ -n "$NGINX_WORKERS" ]] && split nginx "$NGINX_WORKERS" "http://127.0.0.1:$NGINX_PORT/v1/messages"
# One connection, one request after another, as an agent talks to the proxy:
# the rate there is the inverse of a request's latency. Rounds alternate which
# of the two goes first, as above.
echo "== latency at one connection (p50 p99, $ROUNDS rounds)"
echo "direct $(lat "$ORIGIN/v1/messages")"
rounds lat ""
ONE_RATIOS=("${ROUND_RATIOS[@]}")
ONE_MEDIAN=$(median "${ONE_RATIOS[@]}")
# Late in a long conversation an agent's every request carries the whole of it:
# the same rounds with a body of about 190 KB (60 messages of 550 words).
python3 - "$WORK/big.json" <<'PY'
import json, sys
words = "the quick brown fox jumps over lazy dog code function return value error file path test build".split()
messages = [{"role": "user" if i % 2 == 0 else "assistant",
             "content": [{"type": "text", "text": " ".join(words[(i * 7 + k) % len(words)] for k in range(550))}]}
            for i in range(60)]
json.dump({"model": "claude-sonnet-4-5", "max_tokens": 4096, "system": [{"type": "text", "text": "You are a coding agent. " * 40}],
           "messages": messages, "stream": False}, open(sys.argv[1], "w"))
PY
printf 'wrk.method = "POST"\nlocal f = io.open("%s"); wrk.body = f:read("*a"); f:close()\nwrk.headers["Content-Type"] = "application/json"\n' \
  "$WORK/big.json" > "$WORK/big.lua"
echo "== latency at one connection, $(( $(stat -c %s "$WORK/big.json") / 1024 )) KB requests (p50 p99, $ROUNDS rounds)"
SCRIPT="$WORK/big.lua" rounds lat ""
BIG_RATIOS=("${ROUND_RATIOS[@]}")
BIG_MEDIAN=$(median "${BIG_RATIOS[@]}")
if [[ -n "${NGINX_WORKERS:-}" ]] && declare -F cpu_per_request >/dev/null; then
  read -r big_proxy _ big_proxy_steal < <(SCRIPT="$WORK/big.lua" cpu_per_request "$PROXY_PID" -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$PORT/v1/messages")
  read -r big_nginx _ big_nginx_steal < <(SCRIPT="$WORK/big.lua" cpu_per_request "$NGINX_WORKERS" "http://127.0.0.1:$NGINX_PORT/v1/messages")
  echo "CPU per request at $CONNS connections: proxy $big_proxy us (steal $big_proxy_steal), nginx $big_nginx us (steal $big_nginx_steal)"
fi
echo "== latency at a moderate rate ($RATE_CONNS connections, 2 ms pause after each answer; p50 p99)"
echo "direct $(paced "$ORIGIN/v1/messages")"
echo "nginx  $(paced "http://127.0.0.1:$NGINX_PORT/v1/messages")"
echo "proxy  $(paced -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$PORT/v1/messages")"
echo "== memory after the runs: RSS $(rss VmRSS) kB, peak $(rss VmHWM) kB"
# The two figures an agent's user feels, side by side: the one-connection rate
# against nginx's, and what each costs per request at 32 connections.
echo "== against nginx"
printf 'one connection proxy/nginx %s (rounds %s), with large requests %s (rounds %s); ' "$ONE_MEDIAN" \
  "$(printf '%s\n' "${ONE_RATIOS[@]}" | sort -n | paste -sd' ' -)" "$BIG_MEDIAN" "$(printf '%s\n' "${BIG_RATIOS[@]}" | sort -n | paste -sd' ' -)"
if [[ -n "${PROXY_CPU:-}" && -n "${NGINX_CPU:-}" ]]; then
  echo "CPU per request at $CONNS connections: proxy $PROXY_CPU us, nginx $NGINX_CPU us, proxy/nginx $CPU_MEDIAN (rounds $(printf '%s\n' "${CPU_RATIOS[@]}" | sort -n | paste -sd' ' -))"
else
  echo "CPU per request: perf is not available"
fi
if [[ "${CALLGRIND:-0}" == 1 ]] && command -v valgrind >/dev/null; then
  # Instructions executed per small POST, which the machine's load does not
  # disturb: the proxy and then nginx under callgrind, each counted over the
  # same run of keep-alive requests after a warm-up.
  COUNT="${CG_REQUESTS:-2000}"
  { cat "$WORK/post.lua"; printf 'local n = 0\nfunction response() n = n + 1; if n >= %d then wrk.thread:stop() end end\n' "$((COUNT / 4))"; } > "$WORK/count.lua"
  # The process $1 under callgrind, writing its dumps to $2.*, counted over the
  # requests to the wrk arguments after them: leaves CG_REQS, CG_DUMP and
  # CG_PER_REQUEST.
  cg_count() {
    local pid=$1 out=$2 ir
    shift 2
    wrk -t 1 -c 4 -d 3s -s "$WORK/post.lua" "$@" >/dev/null
    callgrind_control -z "$pid" >/dev/null 2>&1
    wrk -t 4 -c 4 -d 120s -s "$WORK/count.lua" "$@" > "$out.wrk"
    callgrind_control -d "$pid" >/dev/null 2>&1
    sleep 1
    CG_REQS=$(sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' "$out.wrk")
    CG_DUMP=$(ls -t "$out".[0-9]* | head -1)
    ir=$(callgrind_annotate "$CG_DUMP" 2>/dev/null | sed -n 's/^\([0-9,]*\) .*PROGRAM TOTALS.*/\1/p' | tr -d ,)
    CG_PER_REQUEST=$(( ir / CG_REQS ))
  }
  kill "$PROXY_PID"; wait "$PROXY_PID" 2>/dev/null || true
  valgrind --tool=callgrind --callgrind-out-file="$WORK/cg.out" "$BIN" proxy > "$WORK/cg-proxy.out" 2> "$WORK/cg-proxy.err" &
  CG_PID=$!
  PIDS+=($CG_PID)
  for _ in $(seq 1 600); do grep -q "listening on" "$WORK/cg-proxy.out" 2>/dev/null && break; sleep 0.1; done
  PORT=$(sed -n 's/.*"port": \([0-9]*\).*/\1/p' "$RECORD")
  TOKEN=$(sed -n 's/^  export ANTHROPIC_AUTH_TOKEN=//p' "$WORK/cg-proxy.out")
  cg_count "$CG_PID" "$WORK/cg.out" -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$PORT/v1/messages"
  PROXY_IR=$CG_PER_REQUEST
  echo "== instructions per request (callgrind, $CG_REQS keep-alive POSTs over 4 connections)"
  echo "proxy $PROXY_IR instructions/request; profile: $CG_DUMP"
  [[ -n "${CG_KEEP:-}" ]] && cp "$CG_DUMP" "$CG_KEEP"
  # nginx as one process that serves itself (no master), so that callgrind
  # sees every instruction of its requests.
  CG_NGINX_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  sed -e "s/^worker_processes .*/worker_processes 1; master_process off; daemon off;/" \
    -e "s|^pid .*|pid $WORK/nginx/cg.pid;|" -e "s/listen 127.0.0.1:$NGINX_PORT;/listen 127.0.0.1:$CG_NGINX_PORT;/" \
    "$WORK/nginx/nginx.conf" > "$WORK/nginx/cg.conf"
  valgrind --tool=callgrind --callgrind-out-file="$WORK/cg-nginx.out" nginx -c "$WORK/nginx/cg.conf" \
    > "$WORK/cg-nginx.log" 2>&1 &
  CG_NGINX=$!
  PIDS+=($CG_NGINX)
  for _ in $(seq 1 600); do curl -s -o /dev/null "http://127.0.0.1:$CG_NGINX_PORT/" && break; sleep 0.1; done
  cg_count "$CG_NGINX" "$WORK/cg-nginx.out" "http://127.0.0.1:$CG_NGINX_PORT/v1/messages"
  echo "nginx $CG_PER_REQUEST instructions/request; proxy/nginx $(python3 -c "print(f'{$PROXY_IR / $CG_PER_REQUEST:.2f}')")"
fi
