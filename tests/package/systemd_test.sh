#!/usr/bin/env bash
# The Debian package under a real systemd: a minimal Debian 12 root booted with
# systemd-nspawn (systemd as PID 1, a private network with loopback only), the package
# installed with apt inside, the development control plane running inside as a unit, and the
# agent enrolled with do-vevav-enrol. Checks: the agent is active and connected; a restart
# reconnects without enrolling again; a stop is clean; the watchdog's path unit, timer and
# service do their work and nothing runs while no update is pending; installing again after
# a remove starts the agent; an unattended upgrade with a changed example configuration does
# not prompt and keeps the configuration; purge removes what the guide says.
#
# The root is made with debootstrap from the mirror apt is configured with, and cached under
# DOVEVAV_NSPAWN_CACHE (default /var/cache/do-vevav-nspawn), given whatever libraries a newer
# package needs in addition; every run boots a fresh copy of it. Nothing on the host changes
# except that cache.
#
# Needs root, debootstrap and systemd-nspawn (scripts/deps.sh installs them). Where those are
# missing or the root does not boot, it says why and skips; under CI (CI=true) that fails.
#
#   bash tests/package/systemd_test.sh     (CI: .ci/run calls it after the package test)
set -euo pipefail
cd "$(dirname "$0")/../.."

t_start=$SECONDS
unavailable() {
  if [ "${CI:-}" = true ]; then
    echo "systemd_test: FAIL: $*" >&2
    exit 1
  fi
  echo "systemd_test: SKIP: $*"
  exit 0
}
[ "$(id -u)" -eq 0 ] || unavailable "needs root (debootstrap, systemd-nspawn)"
for tool in debootstrap systemd-nspawn nsenter dpkg-deb; do
  command -v "$tool" >/dev/null || unavailable "$tool is missing (bash scripts/deps.sh installs it)"
done

source tests/package/checks.sh
say() { printf '\n== %s (%d s)\n' "$*" "$((SECONDS - t_start))"; }
# Polls COMMAND every 0.2 s for up to SECONDS.
eventually() {  # eventually SECONDS COMMAND...
  local until=$((SECONDS + $1))
  shift
  while ! "$@"; do
    [ "$SECONDS" -lt "$until" ] || return 1
    sleep 0.2
  done
}

cache="${DOVEVAV_NSPAWN_CACHE:-/var/cache/do-vevav-nspawn}"
work="$(mktemp -d /var/tmp/do-vevav-systemd.XXXXXX)"
chmod 0755 "$work"
nspawn_pid=""
leader=""
cleanup() {
  local status=$?
  set +e
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    [ -n "$leader" ] && nsenter -t "$leader" -a systemctl poweroff >/dev/null 2>&1
    for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn_pid" 2>/dev/null
    wait "$nspawn_pid" 2>/dev/null
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

# Runs a command inside the booted container, with a clean environment.
ct() {
  nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root "$@"
}
journal() { ct journalctl --no-pager -q -o cat "$@"; }
count() {  # count TEXT UNIT: lines of the unit's journal holding TEXT
  journal -u "$2" | grep -cF -- "$1" || true
}
hellos() { count '"agent hello received"' devplane; }
watchdog_runs() { count 'do-vevav-watchdog.service: Deactivated successfully' do-vevav-watchdog.service; }
# For the checks that run in a child shell.
export -f ct journal count hellos watchdog_runs

version="$(sed -n 's/^set(DOVEVAV_VERSION "\([^"]*\)".*/\1/p' CMakeLists.txt)"
version="${version%%-*}-systemdtest.1"

say "building the package and the development control plane"
pkg="$work/pkg"
mkdir -m 0755 "$pkg"
deb="$(DOVEVAV_VERSION="$version" OUT_DIR="$pkg" bash scripts/package.sh | tail -n 1)"
devplane="$(build_devplane)"
install -m 0755 "$devplane" "$pkg/do-vevav-devplane"
# The upgrade: the same package under a later version, with a changed example configuration.
tree="$work/repack"
dpkg-deb -R "$deb" "$tree"
deb2_version="$(dpkg-deb -f "$deb" Version | sed 's/\.1$/.2/')"
sed -i "s/^Version: .*/Version: $deb2_version/" "$tree/DEBIAN/control"
find "$tree" -path "$tree/DEBIAN" -prune -o -type f -name config.example.json \
  -exec sed -i -E 's/("heartbeatSeconds": )[0-9]+/\131/' {} +
deb2="$pkg/do-vevav-upgrade.deb"
dpkg-deb --root-owner-group -Zxz --build "$tree" "$deb2" >/dev/null
rm -rf "$tree"
ok "built $(basename "$deb") and $deb2_version"

# The root holds everything the package and the control plane need, since the container has
# no network to fetch anything: the package's dependencies and the packages of the control
# plane's shared libraries.
root_packages() {
  local deps libs
  deps="$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -E 's/\|.*//; s/\(.*\)//; s/[[:space:]]//g')"
  libs="$(ldd "$pkg/do-vevav-devplane" | awk '/=> \//{print $3}' | xargs -r realpath |
    xargs -r dpkg -S 2>/dev/null | cut -d: -f1)"
  printf '%s\n' systemd systemd-sysv dbus apt ca-certificates $deps $libs | grep . | sort -u
}
packages="$(root_packages | tr '\n' ' ')"
root="$cache/bookworm"
if [ ! -f "$root/.do-vevav-root" ]; then
  say "debootstrap: a minimal Debian 12 root"
  mirror="$(apt-get indextargets --format '$(REPO_URI)' 'Codename: bookworm' 'Created-By: Packages' 2>/dev/null | head -n 1)"
  [ -n "$mirror" ] || unavailable "apt has no bookworm source configured to debootstrap from"
  mkdir -p "$cache"
  rm -rf "$root" "$root.tmp"
  if ! debootstrap --variant=minbase --include="$(tr ' ' ',' <<<"${packages% }")" bookworm \
      "$root.tmp" "$mirror" >"$work/debootstrap.log" 2>&1; then
    tail -n 20 "$work/debootstrap.log"
    rm -rf "$root.tmp"
    unavailable "debootstrap failed (see above)"
  fi
  touch "$root.tmp/.do-vevav-root"
  mv "$root.tmp" "$root"
fi
# A cached root made for an earlier package gets what this one needs in addition (with the
# host's network: the root is not booted for this).
missing=()
for p in $packages; do
  chroot "$root" dpkg-query -W -f '${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "adding ${missing[*]} to the cached root"
  systemd-nspawn -q -D "$root" --register=no --keep-unit --pipe sh -c \
    "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends ${missing[*]}" \
    </dev/null >"$work/topup.log" 2>&1 || { tail -n 20 "$work/topup.log"; unavailable "could not add packages to $root"; }
  systemd-nspawn -q -D "$root" --register=no --keep-unit --pipe apt-get clean </dev/null >/dev/null 2>&1 || true
fi

say "booting a copy of $root"
cp -a --reflink=auto "$root" "$work/root"
systemd-nspawn -q -D "$work/root" -b --private-network --register=no --keep-unit \
  --console=pipe --bind-ro="$pkg:/mnt/pkg" --machine=do-vevav-test \
  </dev/null >"$work/nspawn.log" 2>&1 &
nspawn_pid=$!
find_leader() {
  leader="$(pgrep -P "$nspawn_pid" -x systemd | head -n 1 || true)"
  export leader
  [ -n "$leader" ]
}
if ! eventually 30 find_leader; then
  cat "$work/nspawn.log"
  unavailable "systemd-nspawn did not boot the root (see above)"
fi
# The manager's socket appears a moment after PID 1 does.
booted=""
for _ in $(seq 300); do
  booted="$(ct timeout 60 systemctl is-system-running --wait 2>&1 || true)"
  case "$booted" in *"Failed to connect"*) sleep 0.2 ;; *) break ;; esac
done
case "$booted" in
  running|degraded) ok "systemd booted ($booted, $(ct systemctl --version | head -n 1))" ;;
  *) cat "$work/nspawn.log"; unavailable "the container's systemd did not come up: $booted" ;;
esac

say "installing the package with apt"
if ct apt-get install -y -q --no-install-recommends "/mnt/pkg/$(basename "$deb")" </dev/null \
    >"$work/install.log" 2>&1; then
  ok "apt-get install"
else
  cat "$work/install.log"
  fail "apt-get install"
  exit 1
fi
check "postinst says the service waits for its token" grep -q 'waits for its enrollment token' "$work/install.log"
check "the agent is not started without a token" bash -c '! ct systemctl is-active --quiet do-vevav.service'
check "the watchdog's path unit is active" ct systemctl is-active --quiet do-vevav-watchdog.path
check "the watchdog's timer is not running without an update record" \
  bash -c '! ct systemctl is-active --quiet do-vevav-watchdog.timer'

say "the development control plane, as a unit"
ct /mnt/pkg/do-vevav-devplane init /var/lib/devplane >/dev/null
ct install -m 0644 /var/lib/devplane/ca.pem /usr/local/share/ca-certificates/do-vevav-devplane.crt
ct update-ca-certificates >/dev/null 2>&1
ct systemd-run -q --unit=devplane /mnt/pkg/do-vevav-devplane serve /var/lib/devplane --listen 127.0.0.1:9443
check "the control plane listens" eventually 30 bash -c \
  "ct journalctl -q -o cat -u devplane | grep -q '\"control plane listening\"'"
url="$(journal -u devplane | grep -o '"url":"[^"]*"' | head -n 1 | cut -d'"' -f4)"
echo "control plane at $url"

say "enrolling with do-vevav-enrol"
if ct sh -c "do-vevav-enrol --control-plane '$url' </var/lib/devplane/enrollment.token" >"$work/enrol.log" 2>&1; then
  ok "do-vevav-enrol exited 0"
else
  fail "do-vevav-enrol exited $?"
fi
cat "$work/enrol.log"
check "do-vevav-enrol reports the agent id" grep -q 'enrolled as agt_' "$work/enrol.log"
check "the agent is active" ct systemctl is-active --quiet do-vevav.service
check "the agent is connected" eventually 30 bash -c '[ "$(hellos)" -ge 1 ]'
check "the token was consumed" bash -c '! ct test -e /etc/do-vevav/enrollment.token'

say "a second token that the control plane refuses"
ct systemctl stop do-vevav.service
ct cp /var/lib/do-vevav/state/agent.json /root/agent.json
ct rm /var/lib/do-vevav/state/agent.json
if ct sh -c "do-vevav-enrol </var/lib/devplane/enrollment.token" >"$work/refused.log" 2>&1; then
  fail "do-vevav-enrol exited 0 for a refused token"
else
  ok "do-vevav-enrol exits non-zero for a refused token"
fi
cat "$work/refused.log"
check "... with the refusal, said once" grep -qx \
  'do-vevav-enrol: enrollment refused and will not be retried: enrollment token has already been used' \
  "$work/refused.log"
ct systemctl stop do-vevav.service
ct install -m 0600 /root/agent.json /var/lib/do-vevav/state/agent.json
ct systemctl start do-vevav.service
check "the enrolled agent is back" eventually 30 bash -c '[ "$(hellos)" -ge 2 ]'

say "restart reconnects without enrolling again"
before="$(hellos)"
ct systemctl restart do-vevav.service
check "a new hello after the restart" eventually 30 bash -c "[ \"\$(hellos)\" -gt $before ]"
check "the control plane saw one enrollment" test "$(count '"agent enrolled"' devplane)" = 1
check "the agent enrolled once" test "$(count '"msg":"enrolled"' do-vevav.service)" = 1

say "stop is clean"
ct systemctl stop do-vevav.service
check "the service is inactive" bash -c '! ct systemctl is-active --quiet do-vevav.service'
check "it stopped with result success" test "$(ct systemctl show -P Result do-vevav.service)" = success
check "its process exited 0" test "$(ct systemctl show -P ExecMainStatus do-vevav.service)" = 0
check "the agent stopped gracefully" bash -c "ct journalctl -q -o cat -u do-vevav.service | grep -q '\"agent stopping\"'"
ct systemctl start do-vevav.service

say "the update watchdog"
record=/var/lib/do-vevav/state/update.json
write_record() {  # write_record STATE: atomically, as the agent writes it
  local deadline
  deadline="$(date -u -d '+1 hour' +%Y-%m-%dT%H:%M:%S.000Z)"
  ct sh -c "umask 077; cat >$record.tmp && mv $record.tmp $record" <<EOF
{
  "state": "$1",
  "commandId": "cmd_01JSYSTEMDTEST00000000000",
  "fromVersion": "$version",
  "toVersion": "$version",
  "rollbackBinary": "/var/lib/do-vevav/rollback/do-vevav",
  "startedAt": "$(date -u +%Y-%m-%dT%H:%M:%S.000Z)",
  "confirmDeadline": "$deadline",
  "attempt": 1
}
EOF
}
write_record pending
check "a pending record starts the timer" eventually 30 ct systemctl is-active --quiet do-vevav-watchdog.timer
check "the watchdog ran" eventually 30 bash -c '[ "$(watchdog_runs)" -ge 1 ]'
check "the watchdog succeeded" test "$(ct systemctl show -P Result do-vevav-watchdog.service)" = success
check "the timer keeps running while the record is pending" ct systemctl is-active --quiet do-vevav-watchdog.timer
runs="$(watchdog_runs)"
write_record confirmed
check "a confirmed record runs the watchdog again" eventually 30 bash -c "[ \"\$(watchdog_runs)\" -gt $runs ]"
check "... which stops the timer" eventually 30 bash -c '! ct systemctl is-active --quiet do-vevav-watchdog.timer'
check "the watchdog succeeded again" test "$(ct systemctl show -P Result do-vevav-watchdog.service)" = success
check "no watchdog run was skipped by a condition" \
  test "$(journal -u do-vevav-watchdog.service -u do-vevav-watchdog.timer | grep -c 'unmet condition' || true)" = 0
ct rm -f "$record"

say "remove, then install again: the agent carries on"
ct apt-get remove -y -q do-vevav </dev/null >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "apt-get remove"; }
check "the agent stopped" bash -c '! ct systemctl is-active --quiet do-vevav.service'
check "its state stays" ct test -f /var/lib/do-vevav/state/agent.json
before="$(hellos)"
ct apt-get install -y -q --no-install-recommends "/mnt/pkg/$(basename "$deb")" </dev/null \
  >"$work/reinstall.log" 2>&1 || { cat "$work/reinstall.log"; fail "apt-get install (again)"; }
check "the agent is active again" ct systemctl is-active --quiet do-vevav.service
check "... and connected" eventually 30 bash -c "[ \"\$(hellos)\" -gt $before ]"
check "... without enrolling again" test "$(count '"agent enrolled"' devplane)" = 1

say "an unattended upgrade with a changed example configuration"
config_before="$(ct sha256sum /etc/do-vevav/config.json)"
before="$(hellos)"
if ct apt-get install -y -q --no-install-recommends /mnt/pkg/do-vevav-upgrade.deb </dev/null \
    >"$work/upgrade.log" 2>&1; then
  ok "apt-get install (upgrade) without a terminal"
else
  cat "$work/upgrade.log"
  fail "apt-get install (upgrade) without a terminal"
fi
check "no conffile prompt" bash -c "! grep -q 'conffile' '$work/upgrade.log'"
check "the package is configured" \
  test "$(ct dpkg-query -W -f '${Status} ${Version}' do-vevav)" = "install ok installed $deb2_version"
check "the configuration is unchanged" test "$(ct sha256sum /etc/do-vevav/config.json)" = "$config_before"
check "the new example is in place" ct grep -q '"heartbeatSeconds": 31' /usr/share/do-vevav/config.example.json
check "the running agent was restarted" eventually 30 bash -c "[ \"\$(hellos)\" -gt $before ]"

say "the support bundle's journal extract"
# A "deploy starting" record as the agent writes it (its payload's environment holds a plain
# value), filed under the agent's unit.
plain="plain-value-$RANDOM$RANDOM"
payload='{\"applicationId\":\"app_1\",\"environment\":[{\"key\":\"GREETING\",\"secret\":false,\"value\":\"'"$plain"'\"}],\"routing\":{\"hostnames\":[]}}'
printf 'MESSAGE={"level":"INFO","msg":"deploy starting","payload":"%s"}\nOBJECT_SYSTEMD_UNIT=do-vevav.service\n' \
  "$payload" | ct logger --journald
eventually 10 bash -c "ct journalctl -q -o cat -u do-vevav.service | grep -q '$plain'" ||
  fail "the test record did not reach the agent's journal"
ct do-vevav-support-bundle --output /root/bundle.tar.gz >/dev/null
ct tar -C /root -xzf /root/bundle.tar.gz
check "the bundle's journal has the deploy record" ct grep -q '"deploy starting"' /root/do-vevav-support/journal.txt
check "... without the plain environment value" bash -c "! ct grep -q '$plain' /root/do-vevav-support/journal.txt"

say "purge removes what the guide says"
ct apt-get purge -y -q do-vevav </dev/null >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "apt-get purge"; }
cat "$work/purge.log" | grep -v '^\(Reading\|Building\|(Reading\)' || true
for path in /usr/bin/do-vevav /usr/sbin/do-vevav-enrol /usr/sbin/do-vevav-support-bundle \
            /usr/lib/systemd/system/do-vevav.service /usr/lib/systemd/system/do-vevav-watchdog.path \
            /usr/share/do-vevav /usr/share/doc/do-vevav /etc/do-vevav /var/lib/do-vevav /run/do-vevav \
            /var/lib/harbrix; do
  check "$path is gone" bash -c "! ct test -e $path"
done
check "no unit links are left" test -z "$(ct find /etc/systemd/system -name '*do-vevav*')"
check "systemd knows no do-vevav unit files" \
  test -z "$(ct systemctl list-unit-files --no-legend 'do-vevav*')"

say "done"
if [ "$failures" -eq 0 ]; then
  echo "systemd test passed in $((SECONDS - t_start)) s"
else
  echo "systemd test FAILED ($failures checks) after $((SECONDS - t_start)) s"
  exit 1
fi
