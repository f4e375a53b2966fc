#!/usr/bin/env bash
# Runs libFuzzer targets (fuzz/<name>_fuzz.cc) on their corpus.
#
#   scripts/fuzz.sh TARGET SECONDS   one target ("stream" or "stream_fuzz") for SECONDS
#   scripts/fuzz.sh all SECONDS      every target in turn, SECONDS each
#
# Builds build-fuzz (clang, address+undefined sanitizers) first when needed, and only the
# targets it runs. Each target's corpus grows in $FUZZ_CORPUS_DIR/<name> (default
# .cache/fuzz-corpus, git-ignored and kept when build-fuzz is removed), starting from the
# checked-in seeds in fuzz/<name>_seeds, so every run goes on from where the last one
# stopped; the log of the last run is build-fuzz/fuzz-out/<name>/log. A crash, a failed
# property, a leak or a time-out leaves its reproducer in build-fuzz/fuzz-out/<name>/
# (crash-*, leak-*, timeout-*, oom-*); the script prints its path and its bytes in base64
# and exits 1. Replay one with
#   build-fuzz/fuzz/<name>_fuzz <reproducer>
#
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_JOBS (build parallelism, default 2),
# FUZZ_CORPUS_DIR (where the corpora are kept; a path outside the checkout is fine),
# FUZZ_MAX_LEN (largest input, default 4096), FUZZ_RUNS (stop a target after this many
# executions even if SECONDS have not passed), FUZZ_TMPFS (a tmpfs for the unpack target's
# scratch trees, default /dev/shm; when it is not one and we are root, a tmpfs is mounted
# under the build directory for the run), ASAN_OPTIONS (added to the run's defaults).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

usage() {
  echo "usage: $0 TARGET|all SECONDS" >&2
  exit 2
}
[ $# -eq 2 ] || usage
WHAT=$1
SECONDS_EACH=$2
[[ $SECONDS_EACH =~ ^[0-9]+$ ]] && [ "$SECONDS_EACH" -gt 0 ] || usage

BUILD=${FUZZ_BUILD_DIR:-build-fuzz}
CORPORA=${FUZZ_CORPUS_DIR:-.cache/fuzz-corpus}
JOBS=${FUZZ_JOBS:-2}
MAX_LEN=${FUZZ_MAX_LEN:-4096}
RUNS=()
if [ -n "${FUZZ_RUNS:-}" ]; then RUNS=(-runs="$FUZZ_RUNS"); fi

all_targets() {
  for f in fuzz/*_fuzz.cc; do basename "$f" .cc; done
}

if [ "$WHAT" = all ]; then
  mapfile -t TARGETS < <(all_targets)
else
  name=${WHAT%_fuzz}_fuzz
  [ -f "fuzz/$name.cc" ] || { echo "no fuzz target fuzz/$name.cc; targets: $(all_targets | tr '\n' ' ')" >&2; exit 2; }
  TARGETS=("$name")
fi

# shellcheck disable=SC1091
source scripts/ccache-env.sh
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DDOVEVAV_FUZZ=ON -DDOVEVAV_SANITIZE=address,undefined -DDOVEVAV_WERROR=ON \
    -DDOVEVAV_BUILD_TESTS=OFF -DDOVEVAV_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$BUILD" -j "$JOBS" --target "${TARGETS[@]}"

# The unpack target creates and removes a tree per input: on a disk that dominates its run.
mounted=""
scratch_tmpfs() {
  local want=${FUZZ_TMPFS:-/dev/shm}
  if [ "$(stat -f -c %T "$want" 2>/dev/null)" = tmpfs ] && [ -w "$want" ]; then
    UNPACK_FUZZ_DIR=$want
    return
  fi
  local own="$ROOT/$BUILD/fuzz-tmpfs"
  if [ "$(id -u)" -eq 0 ] && mkdir -p "$own" &&
    mount -t tmpfs -o size=512m,mode=0700 tmpfs "$own" 2>/dev/null; then
    mounted=$own
    UNPACK_FUZZ_DIR=$own
    return
  fi
  UNPACK_FUZZ_DIR=${TMPDIR:-/tmp}
  echo "fuzz: $want is not a writable tmpfs and none could be mounted; unpack_fuzz works in" \
    "$UNPACK_FUZZ_DIR, slowly if that is on disk" >&2
}
cleanup() { if [ -n "$mounted" ]; then umount "$mounted" || true; fi; }
trap cleanup EXIT
if printf '%s\n' "${TARGETS[@]}" | grep -qx unpack_fuzz; then
  scratch_tmpfs
  export UNPACK_FUZZ_DIR
fi

# The targets record two frames of each allocation's stack (fuzz/asan_defaults.cc); replaying
# a reproducer as printed below shows the allocation's whole stack too.

failed=()
summary=()
for name in "${TARGETS[@]}"; do
  short=${name%_fuzz}
  corpus="$CORPORA/$short"
  out="$BUILD/fuzz-out/$short"
  mkdir -p "$corpus" "$out"
  rm -f "$out"/crash-* "$out"/leak-* "$out"/timeout-* "$out"/oom-* "$out/log"
  dirs=("$corpus")
  [ -d "fuzz/${short}_seeds" ] && dirs+=("fuzz/${short}_seeds")
  echo "== $name: ${SECONDS_EACH}s on ${dirs[*]}"
  rc=0
  # -timeout: one input running this long is a hang; -rss_limit_mb: shared machine.
  "$BUILD/fuzz/$name" -max_total_time="$SECONDS_EACH" -max_len="$MAX_LEN" -timeout=25 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/" "${RUNS[@]}" "${dirs[@]}" \
    >"$out/log" 2>&1 || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$out/log" | tail -1 | cut -d' ' -f2)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$out/log" | tail -1)
  if [ "$rc" -ne 0 ]; then
    failed+=("$name")
    summary+=("$(printf '%-22s FAILED (exit %s)' "$name" "$rc")")
    echo "!! $name failed (exit $rc); log: $ROOT/$out/log"
    grep -E 'fuzz property violated|ERROR: (AddressSanitizer|libFuzzer|LeakSanitizer)|runtime error' "$out/log" | head -5 || true
    tail -n 40 "$out/log"
    for repro in "$out"/crash-* "$out"/leak-* "$out"/timeout-* "$out"/oom-*; do
      [ -e "$repro" ] || continue
      echo "reproducer: $ROOT/$repro ($(stat -c %s "$repro") bytes); replay: ASAN_OPTIONS=malloc_context_size=30 $BUILD/fuzz/$name $repro"
      echo "base64: $(base64 -w0 "$repro")"
    done
  else
    summary+=("$(printf '%-22s ok  %10s execs  %7s/s  cov %s' "$name" "${execs:-?}" "${rate:-?}" "${cov:-?}")")
  fi
done

echo "== summary (${SECONDS_EACH}s each)"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}"
  exit 1
fi
