#!/usr/bin/env bash
# Builds the manifest fuzz target with clang (libFuzzer, ASan, UBSan) in a build folder
# of its own and runs it for a bounded time on a copy of the seed corpus.
#   scripts/fuzz.sh [seconds]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_TO_RUN="${1:-60}"
FUZZ_BUILD_DIR="${FUZZ_BUILD_DIR:-build-fuzz}"
JOBS="${JOBS:-3}"
# libstdc++'s std::expected needs a clang that implements C++20 concepts fully.
CXX_FUZZ="${CXX_FUZZ:-$(command -v clang++-19 || command -v clang++ || true)}"
if [[ -z "$CXX_FUZZ" ]]; then
  echo "fuzz: no clang++ found (scripts/setup.sh installs clang-19)" >&2
  exit 2
fi

cmake -S . -B "$FUZZ_BUILD_DIR" -G Ninja -DCMAKE_CXX_COMPILER="$CXX_FUZZ" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVQ_FUZZ=ON -DVQ_BUILD_TESTS=OFF -DVQ_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$FUZZ_BUILD_DIR" -j "$JOBS" --target manifest_fuzz

# New inputs go to a scratch copy, so the checked-in seeds stay small and reviewed.
CORPUS="$FUZZ_BUILD_DIR/manifest_corpus"
mkdir -p "$CORPUS"
cp -n crates/shared/models/fuzz/corpus/* "$CORPUS"/ 2>/dev/null || true
ARTIFACTS="$FUZZ_BUILD_DIR/manifest_artifacts/"
mkdir -p "$ARTIFACTS"

"$FUZZ_BUILD_DIR/crates/shared/models/manifest_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=65536 \
  -artifact_prefix="$ARTIFACTS" -print_final_stats=1 "$CORPUS"
