# Shared build settings for the scripts (sourced).
BUILD_DIR="${BUILD_DIR:-build}"
# Compile jobs: one per CPU, but no more than memory holds. A test file's compile
# takes up to about 2.2 GB, and on a cold cache a job per CPU of a 15-CPU,
# 24 GB machine ran out of memory and killed the compiler.
if [[ -z "${JOBS:-}" ]]; then
  mem_kb=$(awk '$1 == "MemTotal:" {print $2}' /proc/meminfo 2>/dev/null || echo 0)
  cpus=$(nproc)
  JOBS=$(( mem_kb / (2500 * 1024) ))
  JOBS=$(( JOBS > cpus ? cpus : JOBS < 1 ? 1 : JOBS ))
fi
# Test processes are small: one per CPU.
TEST_JOBS="${TEST_JOBS:-$(nproc)}"
# ccache keeps its cache outside the clone so repeated CI runs on one machine are fast;
# a build of the whole tree with its debug information fills most of 5 GB, so 12 GB keeps
# two versions of the tree.
export CCACHE_DIR="${CCACHE_DIR:-/var/tmp/quenvar-ccache}"
export CCACHE_BASEDIR="$(pwd)"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-12G}"
# The checkout's folder stays out of the cache key, so another clone of the same tree (a
# worktree, CI's fresh clone) reuses the objects.
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
# The agents' CLIs installed by setup.sh; end-to-end tests find them here.
export QUENVAR_AGENTS_BIN="${QUENVAR_AGENTS_BIN:-${QUENVAR_AGENTS_DIR:-/var/tmp/quenvar-agents}/node_modules/.bin}"
# playwright-core for the settings page's browser tests, installed by setup.sh.
export QUENVAR_PAGE_TOOLS_DIR="${QUENVAR_PAGE_TOOLS_DIR:-/var/tmp/quenvar-page-tools}"
