#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs the whole test suite.
#   scripts/test.sh                 the normal build (build/)
#   DOVEVAV_SANITIZE=address,undefined scripts/test.sh   under sanitizers (build-asan/)
#   DOVEVAV_SANITIZE=thread scripts/test.sh              (build-tsan/)
#   DOVEVAV_FUZZ=ON with a clang build also builds the fuzz targets in the same tree (the
#   libraries instrumented for coverage), so that one build serves the sanitized suite and
#   scripts/fuzz.sh (FUZZ_BUILD_DIR=build-asan).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

source scripts/ccache-env.sh

sanitize="${DOVEVAV_SANITIZE:-}"
case "$sanitize" in
  "") dir=build ;;
  thread) dir=build-tsan ;;
  *) dir=build-asan ;;
esac
# Sanitized builds use clang, which has the full sanitizer runtimes.
extra=()
if [ -n "$sanitize" ]; then extra=(-DCMAKE_CXX_COMPILER=clang++ -DDOVEVAV_BUILD_BENCH=OFF); fi

cmake -S . -B "$dir" -G Ninja -DDOVEVAV_WERROR=ON -DDOVEVAV_SANITIZE="$sanitize" \
  -DDOVEVAV_FUZZ="${DOVEVAV_FUZZ:-OFF}" "${extra[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp}"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 300
