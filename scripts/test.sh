#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/env.sh
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
run_tests=(ctest --test-dir "$BUILD_DIR" -j "$TEST_JOBS" --output-on-failure --timeout 600)
# The tests serve and probe fixed loopback ports (the proxy's 48217 and its
# neighbours); in a network namespace of their own, a bridge or anything else
# running on this machine cannot answer them. Where namespaces are not allowed,
# they run on the machine's own loopback.
if command -v ip >/dev/null && unshare -n true 2>/dev/null; then
  unshare -n bash -c 'ip link set lo up && exec "$@"' tests "${run_tests[@]}"
else
  "${run_tests[@]}"
fi
