#!/usr/bin/env bash
# Builds the fuzz targets (manifest reader, TOML editor, YAML editor, proxy request head and
# path, proxy usage reader, the gateway's event stream) with clang (libFuzzer, ASan,
# UBSan) in a build folder of its own and runs each for a bounded time on a copy of
# its seed corpus.
#   scripts/fuzz.sh [seconds per target]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh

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
cmake --build "$FUZZ_BUILD_DIR" -j "$JOBS" --target manifest_fuzz toml_edit_fuzz yaml_edit_fuzz request_head_fuzz usage_reader_fuzz \
  event_stream_fuzz

# New inputs go to scratch copies, so the checked-in seeds stay small and reviewed.
run_target() {
  local name=$1 binary=$2 seeds=$3
  local corpus="$FUZZ_BUILD_DIR/${name}_corpus" artifacts="$FUZZ_BUILD_DIR/${name}_artifacts/"
  mkdir -p "$corpus" "$artifacts"
  cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
  echo "fuzz: $name for ${SECONDS_TO_RUN}s"
  "$binary" -max_total_time="$SECONDS_TO_RUN" -max_len=65536 -artifact_prefix="$artifacts" -print_final_stats=1 "$corpus"
}
run_target manifest "$FUZZ_BUILD_DIR/crates/shared/models/manifest_fuzz" crates/shared/models/fuzz/corpus
run_target toml_edit "$FUZZ_BUILD_DIR/bin/bridge/toml_edit_fuzz" bin/bridge/fuzz/toml_corpus
run_target yaml_edit "$FUZZ_BUILD_DIR/crates/shared/models/yaml_edit_fuzz" crates/shared/models/fuzz/yaml_corpus
run_target request_head "$FUZZ_BUILD_DIR/bin/bridge/request_head_fuzz" bin/bridge/fuzz/request_corpus
run_target usage_reader "$FUZZ_BUILD_DIR/bin/bridge/usage_reader_fuzz" bin/bridge/fuzz/usage_corpus
run_target event_stream "$FUZZ_BUILD_DIR/bin/bridge/event_stream_fuzz" bin/bridge/fuzz/event_corpus
