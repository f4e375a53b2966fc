#!/usr/bin/env bash
# Builds and runs every benchmark (build/bench/*_bench, then bench/footprint.sh) and prints one
# table: benchmark | our figure | baseline | ratio | goal. The baselines (grep -F, GNU tar,
# write+fsync, cat, a raw socket, prometheus-node-exporter, ...) are measured in the same run.
#
#   bash scripts/bench.sh            full settings (about 5 minutes on 2 cores, warm build)
#   bash scripts/bench.sh --short    (or BENCH_SHORT=1) for CI: each benchmark runs briefly on
#                                    small fixtures and the footprint window is 5 s; the figures
#                                    are rough, the point is that everything still runs
#                                    (under a minute)
#
# BENCH_BUILD_DIR=DIR builds in DIR (default build). The benchmarks' JSON and logs go to
# DIR/bench-out/, the table also to DIR/bench-out/table.md. Goals are printed, never checked:
# the run fails only when a benchmark crashes or cannot run. A benchmark whose peer is missing
# here (Caddy for the deploy benchmark) is reported as skipped.
set -euo pipefail
cd "$(dirname "$0")/.."

short="${BENCH_SHORT:-0}"
for arg in "$@"; do
  case "$arg" in
    --short) short=1 ;;
    -h | --help)
      sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "bench.sh: unknown argument $arg (try --help)" >&2
      exit 2
      ;;
  esac
done
if [ "$short" = 0 ] || [ -z "$short" ]; then short=0; else short=1; fi
export BENCH_SHORT="$short"

build="${BENCH_BUILD_DIR:-build}"
out="$build/bench-out"

source scripts/ccache-env.sh
cmake -S . -B "$build" -G Ninja -DDOVEVAV_BUILD_BENCH=ON >/dev/null
# The benchmarks and what bench/footprint.sh runs; the engine and deploy benchmarks exist only
# when the test helpers are built (the default).
wanted=(do-vevav-testkeys do-vevav-devplane)
for src in bench/*_bench.cc; do wanted+=("$(basename "$src" .cc)"); done
known="$(ninja -C "$build" -t targets all | cut -d: -f1)"
targets=()
for t in "${wanted[@]}"; do
  if grep -qx -- "$t" <<<"$known"; then targets+=("$t"); fi
done
cmake --build "$build" -j2 --target "${targets[@]}"

rm -rf "$out"
mkdir -p "$out"
echo "bench: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), short=$short"

args=()
if [ "$short" = 1 ]; then args=(--benchmark_min_time=0.01); fi
failed=0
for src in bench/*_bench.cc; do
  name="$(basename "$src" .cc)"
  exe="$build/bench/$name"
  if [ ! -x "$exe" ]; then  # the engine and deploy benchmarks need the test helpers
    echo "skipped (not built: DOVEVAV_BUILD_TESTS is off in $build)" >"$out/$name.skip"
    continue
  fi
  if [ "$name" = deploy_bench ] && ! command -v caddy >/dev/null; then
    echo "skipped (no caddy)" >"$out/$name.skip"
    continue
  fi
  t0=$SECONDS
  printf '%-22s' "$name"
  rc=0
  "$exe" --benchmark_format=json --benchmark_out="$out/$name.json" --benchmark_out_format=json \
    "${args[@]}" >"$out/$name.log" 2>&1 || rc=$?
  echo " $((SECONDS - t0)) s"
  if [ "$rc" -ne 0 ]; then
    echo "exit status $rc; see $out/$name.log" >"$out/$name.failed"
    tail -n 20 "$out/$name.log" >&2
    failed=1
  fi
done

t0=$SECONDS
printf '%-22s' footprint.sh
window=60
if [ "$short" = 1 ]; then window=5; fi
rc=0
FOOTPRINT_SECONDS="$window" BUILD_DIR="$build" FOOTPRINT_JSON="$out/footprint.json" \
  bash bench/footprint.sh >"$out/footprint.log" 2>&1 || rc=$?
echo " $((SECONDS - t0)) s"
if [ "$rc" -ne 0 ]; then
  echo "exit status $rc; see $out/footprint.log" >"$out/footprint.failed"
  tail -n 20 "$out/footprint.log" >&2
  failed=1
fi

echo
rc=0
python3 scripts/bench_table.py "$out" | tee "$out/table.md" || rc=$?
if [ "$rc" -ne 0 ] || [ "$failed" -ne 0 ]; then
  echo "bench: some benchmarks could not run (see above)" >&2
  exit 1
fi
