#!/usr/bin/env bash
# The quick start: builds the agent and the development control plane, enrols an agent whose
# files all live in one throw-away directory, sends it a few signed commands (and one forged
# one, which it must refuse), prints what came back and stops everything.
#
# Trust in the development CA: the agent verifies the control plane against the system's CA
# bundle. Rather than adding a CA to the host's trust store (which a crash of this script
# could leave behind), the agent runs in a private mount namespace in which a copy of the
# bundle with the development CA appended is bind-mounted over
# /etc/ssl/certs/ca-certificates.crt. The mount exists only for that process and disappears
# with it, whatever happens; nothing on the host changes. That needs root, which installing
# packages needs anyway.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then exec sudo bash "$0" "$@"; fi

bash scripts/deps.sh
source scripts/ccache-env.sh

work="$(mktemp -d /tmp/do-vevav-demo.XXXXXX)"
plane_pid=""
agent_pid=""
stop() {
  # Both react to SIGTERM by finishing their work and exiting.
  local pid
  for pid in $agent_pid $plane_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  agent_pid=""
  plane_pid=""
}
trap 'stop; rm -rf "$work"' EXIT

step() { printf '\n== %s\n' "$*"; }
# Waits up to $1 seconds for a line matching $2 in file $3.
wait_for() {
  local i
  for ((i = 0; i < $1 * 10; i++)); do
    if grep -q -- "$2" "$3" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

# A build directory of its own: the agent built here trusts this run's control-plane key,
# which the normal build (build/, used by the tests) must never do.
build=build-demo
step "building the development control plane"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOVEVAV_BUILD_BENCH=OFF \
  -DDOVEVAV_TRUSTED_KEYS= >/dev/null
cmake --build "$build" --target do-vevav-devplane -j "$(nproc)"
plane="$work/plane"
devplane="$build/do-vevav-devplane"
"$devplane" init "$plane" | tee "$work/init.txt"
key="$(sed -n 's/^DOVEVAV_TRUSTED_KEYS=//p' "$work/init.txt")"

step "building the agent with DOVEVAV_TRUSTED_KEYS=$key"
cmake -S . -B "$build" -DDOVEVAV_TRUSTED_KEYS="$key" >/dev/null
cmake --build "$build" --target do-vevav -j "$(nproc)"

step "starting the control plane on a free loopback port"
"$devplane" serve "$plane" --listen 127.0.0.1:0 --ping-seconds 5 >"$work/plane.log" 2>&1 &
plane_pid=$!
if ! wait_for 30 '"control plane listening"' "$work/plane.log"; then
  cat "$work/plane.log"
  echo "the control plane did not start" >&2
  exit 1
fi
url="$(grep -o '"url":"[^"]*"' "$work/plane.log" | head -1 | cut -d'"' -f4)"
echo "listening at $url; its records go to $plane/*.jsonl"

step "enrolling an agent whose files all live under $work/agent"
agent="$work/agent"
mkdir -p "$agent"
chmod 0750 "$agent"
sed -E -e 's#("(signingKeyPath|encryptionKeyPath|stateDir|runtimeDir|dataDir|logPath)": ")/#\1'"$agent"'/#' \
  -e 's#("controlPlaneUrl": ")[^"]*#\1'"$url"'#' \
  -e 's#("heartbeatSeconds": )[0-9]+#\15#' \
  packaging/config.example.json >"$agent/config.json"
echo "(heartbeats every 5 s instead of 30 s, so that one shows up below)"
install -m 0600 "$plane/enrollment.token" "$agent/enrollment.token"
cat /etc/ssl/certs/ca-certificates.crt "$plane/ca.pem" >"$work/ca-bundle.crt"
unshare --mount --propagation private -- sh -c \
  'mount --bind "$1" /etc/ssl/certs/ca-certificates.crt && shift && exec "$@"' sh \
  "$work/ca-bundle.crt" "$build/do-vevav" run --config "$agent/config.json" \
  --enrollment-token "$agent/enrollment.token" >"$work/agent.log" 2>&1 &
agent_pid=$!
if ! wait_for 60 '"agent hello received"' "$work/plane.log"; then
  tail -n 20 "$work/agent.log"
  echo "the agent did not connect" >&2
  exit 1
fi
"$devplane" status "$plane"

status=0
step "telemetry.request: the agent collects a snapshot and sends it on the control lane"
"$devplane" send "$plane" telemetry.request --wait || status=1

step "config.update: revision 2 sets the telemetry interval to 120 s"
printf '{"revision":2,"telemetryIntervalSeconds":120}\n' >"$work/config-update.json"
"$devplane" send "$plane" config.update "$work/config-update.json" --wait || status=1
echo "the agent's configuration file now says:"
grep -E '"(configRevision|telemetrySeconds)"' "$agent/config.json" || status=1

step "a frame signed with a key the agent does not trust"
"$devplane" send "$plane" telemetry.request --forge
if wait_for 30 'refusing command with an invalid signature or envelope' "$work/agent.log"; then
  echo "refused by the agent:"
  grep 'refusing command with an invalid signature or envelope' "$work/agent.log"
else
  echo "the agent did not refuse the forged frame" >&2
  status=1
fi

step "what the control plane has seen"
wait_for 15 'agent.heartbeat' "$plane/heartbeats.jsonl" || true
"$devplane" status "$plane"

step "stopping the agent (SIGTERM) and the control plane"
kill -TERM "$agent_pid"
agent_status=0
wait "$agent_pid" || agent_status=$?
agent_pid=""
echo "agent exited with status $agent_status"
grep -o '"msg":"agent stopping"' "$work/agent.log" || true
[ "$agent_status" -eq 0 ] || status=1
stop

if [ "$status" -eq 0 ]; then
  step "demo passed: the agent enrolled, answered signed commands and refused a forged one"
else
  step "demo FAILED; the agent's log:"
  tail -n 40 "$work/agent.log"
fi
exit "$status"
