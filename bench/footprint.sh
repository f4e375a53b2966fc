#!/usr/bin/env bash
# Footprint of an enrolled agent idling connected, next to prometheus-node-exporter idling on
# the same machine over the same window: peak resident memory (VmHWM), proportional and unique
# set size (Pss, and Private_Clean + Private_Dirty as USS, from /proc/PID/smaps_rollup, the
# highest of samples taken every second while both run), threads and CPU seconds of each, and
# the agent's figures as a ratio of the exporter's. VmHWM counts every page of the shared
# libraries a process touched; Pss shares those pages out among the processes mapping them,
# and USS leaves them out.
#
#   bash bench/footprint.sh            # 60 s window; FOOTPRINT_SECONDS=N to change it
#   FOOTPRINT_JSON=FILE                also writes the figures to FILE as one JSON object
#
# Without the exporter (not installed, and it cannot be installed here) the agent is measured
# alone and the exporter's figures are left out.
#
# The agent is the release build as scripts/package.sh ships it (configured with
# scripts/release-settings.sh in FOOTPRINT_RELEASE_DIR, default build-pkg), trusting the
# system's store as shipped: it runs in a mount namespace of its own where /etc/ssl/certs is
# a copy of the host's with the test CA of the development control plane added and
# rehashed. It runs with the default intervals of packaging/config.example.json, connected
# to do-vevav-devplane (from BUILD_DIR) on loopback. Without root (no mount namespace) the
# test build, which trusts only the test CA, stands in, and the report says so. The
# exporter listens on 127.0.0.1 and is not scraped. Needs root to install the exporter when
# missing.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FOOTPRINT_SECONDS:-60}"
build="${BUILD_DIR:-build}"

if ! command -v prometheus-node-exporter >/dev/null; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    prometheus-node-exporter >/dev/null || true
fi
have_exporter=0
if command -v prometheus-node-exporter >/dev/null; then
  have_exporter=1
else
  echo "prometheus-node-exporter is missing and could not be installed: measuring the agent alone" >&2
fi
cmake --build "$build" --target do-vevav-testkeys do-vevav-devplane >/dev/null
# The test CA joins a copy of the host's store (its hash links point into
# /usr/share/ca-certificates, which stays in view), in the bundle and as a hash link.
certs="$(mktemp -d)"
trap 'rm -rf "$certs"' EXIT
in_namespace() {  # command...: becomes it, where /etc/ssl/certs is that copy (call in a subshell)
  exec unshare -m sh -c 'mount --make-rprivate / && mount --bind "$0" /etc/ssl/certs && exec "$@"' \
    "$certs/certs" "$@"
}
as_shipped=0
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null && command -v openssl >/dev/null &&
  cp -a /etc/ssl/certs "$certs/certs" &&
  install -m 0644 tests/testdata/test-ca.pem "$certs/certs/do-vevav-test-ca.pem" &&
  cat tests/testdata/test-ca.pem >>"$certs/certs/ca-certificates.crt" &&
  openssl rehash "$certs/certs" 2>/dev/null && (in_namespace true) 2>/dev/null; then
  as_shipped=1
  release="${FOOTPRINT_RELEASE_DIR:-build-pkg}"
  (
    source scripts/ccache-env.sh
    source scripts/release-settings.sh
    cmake -S . -B "$release" -G Ninja "${settings[@]}" >/dev/null
    cmake --build "$release" --target do-vevav >/dev/null
  )
  agent_bin="$release/do-vevav"
else
  echo "no private mount namespace (not root?): measuring the test build (its trust store is one CA, not the system's)" >&2
  agent_bin="$build/do-vevav-testkeys"
fi

work="$(mktemp -d)"
pids=()
trap 'for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$work" "$certs"' EXIT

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
agent_cmd=("$agent_bin" run --config "$agent/config.json" --enrollment-token "$agent/enrollment.token")
if [ "$as_shipped" = 1 ]; then
  # exec all the way down keeps the agent's pid the one measured.
  (in_namespace "${agent_cmd[@]}") >"$work/agent.log" 2>&1 &
else
  "${agent_cmd[@]}" >"$work/agent.log" 2>&1 &
fi
agent_pid=$!
pids+=("$agent_pid")
wait_for 60 '"agent hello received"' "$work/plane.log"

exporter_pid=""
if [ "$have_exporter" = 1 ]; then
  prometheus-node-exporter --web.listen-address=127.0.0.1:0 >"$work/exporter.log" 2>&1 &
  exporter_pid=$!
  pids+=("$exporter_pid")
  sleep 2
  kill -0 "$exporter_pid"
fi

ticks="$(getconf CLK_TCK)"
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # utime + stime
status_field() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }

# Pss and USS (KiB) of a live process; smaps_rollup exists only while it runs.
pss_uss() {
  awk '$1 == "Pss:" {p = $2} $1 == "Private_Clean:" || $1 == "Private_Dirty:" {u += $2}
       END {print p + 0, u + 0}' "/proc/$1/smaps_rollup"
}
declare -A peak_pss=() peak_uss=()
sample() {  # pid...
  local p pss uss
  for p in "$@"; do
    read -r pss uss < <(pss_uss "$p")
    if [ "$pss" -gt "${peak_pss[$p]:-0}" ]; then peak_pss[$p]=$pss; fi
    if [ "$uss" -gt "${peak_uss[$p]:-0}" ]; then peak_uss[$p]=$uss; fi
  done
}
measured=("$agent_pid")
if [ -n "$exporter_pid" ]; then measured+=("$exporter_pid"); fi

agent_start="$(cpu_ticks "$agent_pid")"
exporter_start=0
if [ -n "$exporter_pid" ]; then exporter_start="$(cpu_ticks "$exporter_pid")"; fi
echo "measuring for ${seconds}s (agent pid $agent_pid, exporter pid ${exporter_pid:-none})"
sample "${measured[@]}"
for ((i = 0; i < seconds; i++)); do
  sleep 1
  sample "${measured[@]}"
done
# FOOTPRINT_SMAPS=FILE keeps a copy of the agent's memory map for a closer look.
if [ -n "${FOOTPRINT_SMAPS:-}" ]; then cp "/proc/$agent_pid/smaps" "$FOOTPRINT_SMAPS"; fi
kill -0 "$agent_pid"
agent_cpu=$(($(cpu_ticks "$agent_pid") - agent_start))
exporter_cpu=0
if [ -n "$exporter_pid" ]; then
  kill -0 "$exporter_pid"
  exporter_cpu=$(($(cpu_ticks "$exporter_pid") - exporter_start))
fi

# VmHWM counts every touched page of the shared libraries too; RssAnon (heap and stacks,
# what the process itself allocated) and RssFile (mapped files, mostly library code shared
# with other processes) show the split at the end of the window; Pss and USS are the peaks of
# the samples.
json_fields=()
report() {  # name key pid cpu_ticks
  local hwm threads anon file
  hwm="$(status_field "$3" VmHWM)"
  threads="$(status_field "$3" Threads)"
  anon="$(status_field "$3" RssAnon)"
  file="$(status_field "$3" RssFile)"
  awk -v n="$1" -v h="$hwm" -v t="$threads" -v c="$4" -v hz="$ticks" -v s="$seconds" \
    -v a="$anon" -v f="$file" -v p="${peak_pss[$3]}" -v u="${peak_uss[$3]}" 'BEGIN {
    printf "%-26s VmHWM %6.2f MiB (RssAnon %5.2f, RssFile %5.2f)  Pss %6.2f MiB  USS %6.2f MiB  threads %2d  cpu %5.2f s (%.3f%% of a core)\n",
      n, h / 1024, a / 1024, f / 1024, p / 1024, u / 1024, t, c / hz, 100 * c / hz / s }'
  json_fields+=("\"$2\":{\"vmhwm_kib\":$hwm,\"rss_anon_kib\":$anon,\"rss_file_kib\":$file,\"pss_kib\":${peak_pss[$3]},\"uss_kib\":${peak_uss[$3]},\"threads\":$threads,\"cpu_seconds\":$(awk -v c="$4" -v hz="$ticks" 'BEGIN {print c / hz}')}")
}
if [ "$as_shipped" = 1 ]; then
  report "do-vevav (as shipped, idle)" agent "$agent_pid" "$agent_cpu"
else
  report "do-vevav (test build, idle)" agent "$agent_pid" "$agent_cpu"
fi
if [ -n "$exporter_pid" ]; then
  report "prometheus-node-exporter" exporter "$exporter_pid" "$exporter_cpu"
  awk -v a="$(status_field "$agent_pid" VmHWM)" -v e="$(status_field "$exporter_pid" VmHWM)" \
    -v ap="${peak_pss[$agent_pid]}" -v ep="${peak_pss[$exporter_pid]}" \
    -v au="${peak_uss[$agent_pid]}" -v eu="${peak_uss[$exporter_pid]}" 'BEGIN {
    printf "agent / exporter peak resident memory: %.3f (goal: under 0.333 and under 8 MiB); Pss %.3f; USS %.3f\n",
      a / e, ap / ep, au / eu }'
fi
heartbeats=0
if [ -f "$plane/heartbeats.jsonl" ]; then heartbeats="$(wc -l <"$plane/heartbeats.jsonl")"; fi
echo "heartbeats received: $heartbeats"
if [ -n "${FOOTPRINT_JSON:-}" ]; then
  (IFS=,; echo "{\"seconds\":$seconds,\"as_shipped\":$as_shipped,\"heartbeats\":$heartbeats,${json_fields[*]}}") >"$FOOTPRINT_JSON"
fi
