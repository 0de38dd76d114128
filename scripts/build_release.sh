#!/usr/bin/env bash
# The bridge as it ships, built with profile feedback in two passes. The first
# build is instrumented and trained: the proxy benchmark (small POSTs under load,
# one connection, a paced rate and a 10 MB streamed answer) and the main job
# against the test gateway (sign-in, doctor, sync, a request through the proxy).
# The second build is optimised by what the training counted: the request path
# laid out together and code the training never reached kept small, which makes
# the proxy's requests cheaper and the idle process smaller.
#
#   bash scripts/build_release.sh        # -> build-release/brands/quenvar/quenvar-bridge
#   BUILD_DIR=build-release bash scripts/bench_proxy.sh   # its figures
#
# Two full builds: about 20 minutes on 8 cores, so not part of CI.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/env.sh
RELEASE_DIR="${RELEASE_DIR:-build-release}"
TARGETS=(quenvar-bridge quenvar-test-gateway quenvar-bench-upstream)
# A cached object carries the counter layout of whatever build stored it, and a
# mismatch costs the function its profile: compile every object afresh.
export CCACHE_DISABLE=1

configure() {
  cmake -S . -B "$RELEASE_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVQ_BUILD_TESTS=OFF \
    -DVQ_BUILD_BENCHMARKS=OFF -DVQ_PROFILE="$1" >/dev/null
}

echo "== instrumented build"
configure generate
# Counts of an earlier training would add to this one's.
find "$RELEASE_DIR" -name '*.gcda' -delete
cmake --build "$RELEASE_DIR" -j "$JOBS" --target "${TARGETS[@]}"

echo "== training (logs in $RELEASE_DIR/training-*.log)"
BUILD_DIR="$RELEASE_DIR" ROUNDS=1 DURATION=5s bash scripts/bench_proxy.sh > "$RELEASE_DIR/training-proxy.log" 2>&1
BUILD_DIR="$RELEASE_DIR" bash scripts/demo.sh > "$RELEASE_DIR/training-demo.log" 2>&1
COUNTED=$(find "$RELEASE_DIR" -name '*.gcda' | wc -l)
if (( COUNTED == 0 )); then
  echo "the training left no profile counts" >&2
  exit 1
fi
echo "$COUNTED objects counted"

echo "== optimised build"
configure use
cmake --build "$RELEASE_DIR" -j "$JOBS" --target "${TARGETS[@]}"
echo "release build: $RELEASE_DIR/brands/quenvar/quenvar-bridge"
