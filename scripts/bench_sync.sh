#!/usr/bin/env bash
# Sync at scale: a signed manifest of 200 skills, 50 managed MCP servers and 20
# plugins of 15 files each for Claude Code, Codex and OpenCode, served by the
# in-process test gateway. Times the first sync and an unchanged re-sync and
# counts the files the re-sync wrote again; then, side by side, rulesync
# generating the same skills and servers for the same three agents.
#
#   scripts/bench_sync.sh [runs=3]
#
# Needs a build (build/tools/apply_bench) and the agents' CLIs from scripts/setup.sh;
# rulesync is installed under /var/tmp like the agents (QUENVAR_RULESYNC_DIR).
# Everything runs in temporary folders; nothing of this machine's homes is touched.
set -euo pipefail
cd "$(dirname "$0")/.."

RUNS="${1:-3}"
BUILD="${BUILD_DIR:-build}"
AGENTS_BIN="${QUENVAR_AGENTS_DIR:-/var/tmp/quenvar-agents}/node_modules/.bin"
RULESYNC_DIR="${QUENVAR_RULESYNC_DIR:-/var/tmp/quenvar-rulesync}"
RULESYNC_VERSION=17.0.0
PLUGINS=20 FILES=15 SKILLS=200 MCP=50
HOSTS=claude-code,codex-cli,opencode-cli

cmake --build "$BUILD" --target apply_bench -j "${JOBS:-3}" >/dev/null
for cli in claude codex opencode; do
  [[ -x "$AGENTS_BIN/$cli" ]] || { echo "bench_sync: $cli is missing from $AGENTS_BIN; run scripts/setup.sh" >&2; exit 1; }
done
if [[ "$("$RULESYNC_DIR/node_modules/.bin/rulesync" --version 2>/dev/null)" != "$RULESYNC_VERSION" ]]; then
  echo "bench_sync: installing rulesync $RULESYNC_VERSION into $RULESYNC_DIR" >&2
  mkdir -p "$RULESYNC_DIR"
  npm install --prefix "$RULESYNC_DIR" --no-audit --no-fund --ignore-scripts --loglevel=error "rulesync@$RULESYNC_VERSION"
fi
RULESYNC="$RULESYNC_DIR/node_modules/.bin/rulesync"

# rulesync's sources for the same content: the bench's skills ("Skill body N")
# and its servers, addressed at a loopback proxy as the bridge writes them.
rulesync_tree() {
  local root="$1"
  mkdir -p "$root/.rulesync/skills"
  for ((s = 0; s < SKILLS; s++)); do
    mkdir -p "$root/.rulesync/skills/skill-$s"
    printf -- '---\nname: skill-%d\ndescription: d\ntargets: ["*"]\n---\nSkill body %d\n' "$s" "$s" \
      > "$root/.rulesync/skills/skill-$s/SKILL.md"
  done
  {
    printf '{"mcpServers":{'
    for ((m = 0; m < MCP; m++)); do
      ((m)) && printf ','
      printf '"server-%d":{"type":"http","url":"http://127.0.0.1:48217/mcp/server-%d","headers":{"Authorization":"Bearer token"}}' "$m" "$m"
    done
    printf '}}\n'
  } > "$root/.rulesync/mcp.json"
}

now_ms() { date +%s%N | awk '{printf "%.1f", $1 / 1000000}'; }

printf '%-4s %14s %18s %10s %14s\n' run "first sync ms" "re-sync ms" rewritten "rulesync ms"
status=0
for ((run = 1; run <= RUNS; run++)); do
  out="$(PATH="$AGENTS_BIN:$PATH" "$BUILD/tools/apply_bench" "$PLUGINS" "$FILES" "$SKILLS" "$MCP" "$HOSTS")" || status=$?
  first="$(sed -n 's/^first sync: \([0-9.]*\) ms.*/\1/p' <<<"$out")"
  again="$(sed -n 's/^unchanged re-sync: \([0-9.]*\) ms.*/\1/p' <<<"$out")"
  rewritten="$(sed -n 's/.*rewritten by the re-sync: \([0-9]*\).*/\1/p' <<<"$out")"

  work="$(mktemp -d /tmp/vq-bench-rulesync.XXXXXX)"
  rulesync_tree "$work"
  start="$(now_ms)"
  (cd "$work" && HOME="$work" "$RULESYNC" generate -t claudecode,codexcli,opencode -f skills,mcp -s)
  end="$(now_ms)"
  rm -rf "$work"
  printf '%-4s %14s %18s %10s %14s\n' "$run" "$first" "$again" "$rewritten" \
    "$(awk -v a="$start" -v b="$end" 'BEGIN{printf "%.1f", b - a}')"
done
[[ $status -eq 0 ]] || echo "bench_sync: the re-sync rewrote files (apply_bench exit $status); APPLY_BENCH_LIST=1 names them" >&2
exit "$status"
