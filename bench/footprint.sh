#!/usr/bin/env bash
# Footprint of an enrolled agent idling connected, next to prometheus-node-exporter idling on
# the same machine over the same window: peak resident memory (VmHWM), threads and CPU
# seconds of each, and the agent's figures as a ratio of the exporter's.
#
#   bash bench/footprint.sh            # 60 s window; FOOTPRINT_SECONDS=N to change it
#
# The agent is the test build (build/do-vevav-testkeys: the shipped sources, trusting the test
# CA that the development control plane serves from here) with the default intervals of
# packaging/config.example.json, connected to do-vevav-devplane on loopback. The exporter
# listens on 127.0.0.1 and is not scraped. Needs root to install the exporter when missing.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FOOTPRINT_SECONDS:-60}"
build="${BUILD_DIR:-build}"

if ! command -v prometheus-node-exporter >/dev/null; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    prometheus-node-exporter >/dev/null
fi
cmake --build "$build" --target do-vevav-testkeys do-vevav-devplane >/dev/null

work="$(mktemp -d)"
pids=()
trap 'for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT

wait_for() {  # seconds, pattern, file
  local i
  for ((i = 0; i < $1 * 10; i++)); do
    if grep -q -- "$2" "$3" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "timed out waiting for $2 in $3" >&2
  cat "$3" >&2
  return 1
}

# The control plane serves a certificate of the test CA, which the test build trusts.
plane="$work/plane"
mkdir -m 0700 "$plane"
install -m 0600 tests/testdata/test-ca.pem "$plane/ca.pem"
install -m 0600 tests/testdata/test-ca.key "$plane/ca.key"
"$build/do-vevav-devplane" init "$plane" >/dev/null
"$build/do-vevav-devplane" serve "$plane" --listen 127.0.0.1:0 >"$work/plane.log" 2>&1 &
pids+=($!)
wait_for 30 '"control plane listening"' "$work/plane.log"
url="$(grep -o '"url":"[^"]*"' "$work/plane.log" | head -1 | cut -d'"' -f4)"

agent="$work/agent"
mkdir -m 0750 "$agent"
sed -E -e 's#("(signingKeyPath|encryptionKeyPath|stateDir|runtimeDir|dataDir|logPath)": ")/#\1'"$agent"'/#' \
  -e 's#("controlPlaneUrl": ")[^"]*#\1'"$url"'#' \
  packaging/config.example.json >"$agent/config.json"
install -m 0600 "$plane/enrollment.token" "$agent/enrollment.token"
"$build/do-vevav-testkeys" run --config "$agent/config.json" \
  --enrollment-token "$agent/enrollment.token" >"$work/agent.log" 2>&1 &
agent_pid=$!
pids+=("$agent_pid")
wait_for 60 '"agent hello received"' "$work/plane.log"

prometheus-node-exporter --web.listen-address=127.0.0.1:0 >"$work/exporter.log" 2>&1 &
exporter_pid=$!
pids+=("$exporter_pid")
sleep 2
kill -0 "$exporter_pid"

ticks="$(getconf CLK_TCK)"
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # utime + stime
status_field() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }

agent_start="$(cpu_ticks "$agent_pid")"
exporter_start="$(cpu_ticks "$exporter_pid")"
echo "measuring for ${seconds}s (agent pid $agent_pid, exporter pid $exporter_pid)"
sleep "$seconds"
# FOOTPRINT_SMAPS=FILE keeps a copy of the agent's memory map for a closer look.
if [ -n "${FOOTPRINT_SMAPS:-}" ]; then cp "/proc/$agent_pid/smaps" "$FOOTPRINT_SMAPS"; fi
kill -0 "$agent_pid"
agent_cpu=$(($(cpu_ticks "$agent_pid") - agent_start))
exporter_cpu=$(($(cpu_ticks "$exporter_pid") - exporter_start))

# VmHWM counts every touched page of the shared libraries too; RssAnon (heap and stacks,
# what the process itself allocated) and RssFile (mapped files, mostly library code shared
# with other processes) show the split at the end of the window.
report() {  # name pid cpu_ticks
  local hwm threads anon file
  hwm="$(status_field "$2" VmHWM)"
  threads="$(status_field "$2" Threads)"
  anon="$(status_field "$2" RssAnon)"
  file="$(status_field "$2" RssFile)"
  awk -v n="$1" -v h="$hwm" -v t="$threads" -v c="$3" -v hz="$ticks" -v s="$seconds" \
    -v a="$anon" -v f="$file" 'BEGIN {
    printf "%-26s VmHWM %6.2f MiB (RssAnon %5.2f, RssFile %5.2f)  threads %2d  cpu %5.2f s (%.3f%% of a core)\n",
      n, h / 1024, a / 1024, f / 1024, t, c / hz, 100 * c / hz / s }'
}
report "do-vevav (enrolled, idle)" "$agent_pid" "$agent_cpu"
report "prometheus-node-exporter" "$exporter_pid" "$exporter_cpu"
awk -v a="$(status_field "$agent_pid" VmHWM)" -v e="$(status_field "$exporter_pid" VmHWM)" 'BEGIN {
  printf "agent / exporter peak resident memory: %.3f (goal: under 0.333 and under 8 MiB)\n", a / e }'
echo "heartbeats received: $(cat "$plane/heartbeats.jsonl" 2>/dev/null | wc -l)"
