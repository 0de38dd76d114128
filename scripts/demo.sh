#!/usr/bin/env bash
# Sets up, builds the bridge and runs its main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/env.sh
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVQ_BUILD_TESTS=OFF -DVQ_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" --target quenvar-bridge
BIN="$BUILD_DIR/brands/quenvar/quenvar-bridge"
"$BIN" --version
"$BIN" help
