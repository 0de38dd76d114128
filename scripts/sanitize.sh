#!/usr/bin/env bash
# Builds the bridge's test program with a sanitizer, in a build folder of its
# own, and runs its tests in parallel; every report goes to the folder's
# sanitizer-logs/. Not part of the test command: a build takes about a quarter
# of an hour on 8 cores.
#   scripts/sanitize.sh thread|address [jobs]   (default: half the CPUs)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh

KIND="${1:-}"
case "$KIND" in
  # ThreadSanitizer cannot start threads in a child forked from a process that
  # has them; the test of a bus that never answers asks libsecret in one.
  thread) FLAGS="-fsanitize=thread" DIR=build-tsan
    SKIP='|SecretStoreChoice[.]ABusThatNeverAnswersCountsAsNone' ;;
  # The standard library's own checks come too: a read of an empty optional or
  # expected, or an index past a vector's end, is undefined without them.
  # The slow-client test runs the process out of descriptors on purpose, and
  # UBSan's check of a dynamic type needs one (a pipe, to test that the vtable
  # is readable): without it every such check reports a live object as having
  # an "invalid vptr". So that test stays out of the address run.
  address) FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -D_GLIBCXX_ASSERTIONS" DIR=build-asan
    SKIP='|ServedProxyTest[.]SlowClientsHoldingMoreThanTheDescriptorLimit' ;;
  *) echo "usage: scripts/sanitize.sh thread|address [jobs]" >&2; exit 2 ;;
esac
RUN_JOBS="${2:-$(( $(nproc) > 3 ? $(nproc) / 2 : 2 ))}"
cmake -S . -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS="$FLAGS" -DCMAKE_EXE_LINKER_FLAGS="$FLAGS" -DVQ_BUILD_BENCHMARKS=OFF >/dev/null
# Instrumented compiles take more memory than plain ones.
cmake --build "$DIR" -j "${SAN_JOBS:-$(( JOBS > 8 ? 8 : JOBS ))}" --target veltranquist_bridge_tests

LOGS="$DIR/sanitizer-logs"
rm -rf "$LOGS" && mkdir -p "$LOGS"
export TSAN_OPTIONS="halt_on_error=0 log_path=$PWD/$LOGS/report suppressions=$PWD/scripts/tsan.supp"
export ASAN_OPTIONS="log_path=$PWD/$LOGS/report"
# GTK's start loads the accessibility bridge, which keeps its bus connection
# and names until the process ends; the tests have no accessibility bus anyway.
export NO_AT_BRIDGE=1
export UBSAN_OPTIONS="print_stacktrace=1 log_path=$PWD/$LOGS/report"
# One process per test, as the test command runs them: some tests change the
# process for good (a private network namespace, say).
failed=0
ctest --test-dir "$DIR/bin/bridge" -j "$RUN_JOBS" -E "^page[.]${SKIP:-}" --timeout 600 --output-on-failure > "$LOGS/ctest.log" 2>&1 || {
  failed=1
  echo "sanitize: tests failed ($LOGS/ctest.log)"
  sed -n '/tests failed out of/,$p' "$LOGS/ctest.log"
}
if compgen -G "$LOGS/report.*" > /dev/null; then
  echo "sanitize: reports in $LOGS:"
  grep -h "^SUMMARY" "$LOGS"/report.* | sort | uniq -c
  failed=1
fi
[[ $failed == 0 ]] && echo "sanitize: $KIND: clean"
exit $failed
