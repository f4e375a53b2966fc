#!/usr/bin/env bash
# The Debian package on a real system: builds it with scripts/package.sh, installs it with
# dpkg into the real system paths, checks files, owners, modes, the conffile, the units
# (systemd-analyze verify and security), the self-test, the enrollment script, the support
# bundle, an upgrade that keeps local changes, removal that keeps state, and purge that leaves
# nothing behind. Where systemd runs as PID 1, the installed service is also started against
# the development control plane, enrols, and is stopped; elsewhere that part is skipped, and
# the output says so.
#
# Needs root (it installs a package). It refuses to run where do-vevav is installed or any of
# its paths exist, so it never touches a real installation, and purges whatever it installed
# on every exit, failed or not.
#
#   bash tests/package/package_test.sh          (CI: .ci/run calls it after the main suite)
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "$(id -u)" -ne 0 ]; then
  echo "package_test: SKIP: needs root to install the package"
  exit 0
fi

failures=0
say() { printf '\n== %s\n' "$*"; }
ok() { printf 'ok   %s\n' "$*"; }
fail() {
  printf 'FAIL %s\n' "$*"
  failures=$((failures + 1))
}
check() {  # check DESCRIPTION COMMAND...
  local what="$1"
  shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}

# Everything the package or the agent may create on the system.
owned_paths=(
  /usr/bin/do-vevav /usr/sbin/do-vevav-enrol /usr/sbin/do-vevav-support-bundle
  /usr/lib/systemd/system/do-vevav.service /usr/lib/systemd/system/do-vevav-watchdog.service
  /usr/lib/systemd/system/do-vevav-watchdog.timer /usr/share/doc/do-vevav
  /etc/do-vevav /var/lib/do-vevav /var/lib/harbrix /run/do-vevav
)
# Succeeds when none of the files holds the text.
lacks() {  # lacks TEXT FILE_OR_DIR...
  local text="$1"
  shift
  ! grep -rqF -- "$text" "$@"
}
package_gone() {
  ! dpkg-query -W -f '${Status}' do-vevav 2>/dev/null | grep -Eq 'ok installed|config-files'
}
leftovers() {  # prints every path of the package or its unit state that exists
  local p
  for p in "${owned_paths[@]}"; do
    if [ -e "$p" ] || [ -L "$p" ]; then echo "$p"; fi
  done
  find /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled \
    /var/lib/systemd/deb-systemd-helper-masked -name '*do-vevav*' 2>/dev/null || true
}

if dpkg-query -W -f '${Status}' do-vevav 2>/dev/null | grep -qv 'not-installed'; then
  echo "package_test: do-vevav is installed on this machine; refusing to replace it" >&2
  exit 1
fi
if [ -n "$(leftovers)" ]; then
  echo "package_test: these paths exist already; refusing to run over them:" >&2
  leftovers >&2
  exit 1
fi

work="$(mktemp -d /tmp/do-vevav-pkgtest.XXXXXX)"
plane_pid=""
cleanup() {
  local status=$?
  set +e
  if [ -n "$plane_pid" ]; then
    kill -TERM "$plane_pid" 2>/dev/null
    wait "$plane_pid" 2>/dev/null
  fi
  if [ -d /run/systemd/system/do-vevav.service.d ]; then
    rm -rf /run/systemd/system/do-vevav.service.d /run/do-vevav-pkgtest
    systemctl daemon-reload 2>/dev/null
  fi
  if dpkg-query -W -f '${Status}' do-vevav 2>/dev/null | grep -qv 'not-installed'; then
    echo "package_test: purging do-vevav"
    dpkg --purge do-vevav >/dev/null 2>&1 || dpkg --purge --force-all do-vevav >/dev/null 2>&1
  fi
  # Whatever a failed purge left: the paths did not exist before this test started.
  local p
  while IFS= read -r p; do [ -n "$p" ] && rm -rf "$p"; done < <(leftovers)
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

version="$(sed -n 's/^set(DOVEVAV_VERSION "\([^"]*\)".*/\1/p' CMakeLists.txt)"
# A pre-release suffix, so that the Debian form of the version ("~") is exercised.
version="${version%%-*}-pkgtest.1"
upgrade_version="${version%%-*}-pkgtest.2"

say "building the package (version $version)"
deb="$(DOVEVAV_VERSION="$version" OUT_DIR="$work/dist" bash scripts/package.sh | tail -n 1)"
ok "built $deb"
check "package version is the Debian form of $version" \
  test "$(dpkg-deb -f "$deb" Version)" = "${version%%-*}~pkgtest.1"
depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
for lib in libc6 libstdc++6 libcurl4 libssl3 libsodium23 ca-certificates; do
  check "Depends names $lib" grep -q "\\b$lib\\b" <<<"$depends"
done
echo "Installed-Size: $(dpkg-deb -f "$deb" Installed-Size) KiB"

say "installing with dpkg -i"
dpkg -i "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "dpkg -i"; exit 1; }
cat "$work/install.log"
check "package is installed" \
  test "$(dpkg-query -W -f '${Status}' do-vevav)" = "install ok installed"
check "postinst ran the self-test" grep -q 'selftest ok' "$work/install.log"
check "postinst says the service waits for its token" \
  grep -q 'waits for its enrollment token' "$work/install.log"

say "files, owners and modes"
# path, type (f file, d directory), mode
while read -r path type mode; do
  if [ "$type" = d ] && [ ! -d "$path" ]; then fail "$path is not a directory"; continue; fi
  if [ "$type" = f ] && [ ! -f "$path" ]; then fail "$path is not a file"; continue; fi
  got="$(stat -c '%a %U:%G' "$path")"
  if [ "$got" = "$mode root:root" ]; then ok "$path $got"; else fail "$path is $got, want $mode root:root"; fi
done <<'EOF'
/usr/bin/do-vevav f 755
/usr/sbin/do-vevav-enrol f 755
/usr/sbin/do-vevav-support-bundle f 755
/usr/lib/systemd/system/do-vevav.service f 644
/usr/lib/systemd/system/do-vevav-watchdog.service f 644
/usr/lib/systemd/system/do-vevav-watchdog.timer f 644
/usr/share/doc/do-vevav/operating.md f 644
/usr/share/doc/do-vevav/config.example.json f 644
/etc/do-vevav d 750
/etc/do-vevav/config.json f 640
/var/lib/do-vevav d 750
/var/lib/do-vevav/state d 750
/var/lib/do-vevav/state/apps d 750
/var/lib/do-vevav/commands d 750
/var/lib/do-vevav/outbox d 750
/var/lib/do-vevav/spool d 750
/var/lib/do-vevav/spool/telemetry d 750
/var/lib/do-vevav/spool/logs d 750
/var/lib/do-vevav/deadletter d 750
/var/lib/do-vevav/secrets d 700
/var/lib/do-vevav/work d 700
/var/lib/do-vevav/updates d 750
/var/lib/do-vevav/rollback d 750
/var/lib/harbrix d 750
EOF
check "config.json is a conffile" \
  grep -q '^ /etc/do-vevav/config.json ' <<<"$(dpkg-query -W -f '${Conffiles}\n' do-vevav)"
check "the installed binary reports version $version" \
  test "$(/usr/bin/do-vevav version)" = "$version"
check "do-vevav.service is enabled" test -L /etc/systemd/system/multi-user.target.wants/do-vevav.service
check "do-vevav-watchdog.timer is enabled" test -L /etc/systemd/system/timers.target.wants/do-vevav-watchdog.timer
check "no enrollment token was created" test ! -e /etc/do-vevav/enrollment.token

say "units"
units=(/usr/lib/systemd/system/do-vevav.service /usr/lib/systemd/system/do-vevav-watchdog.service
       /usr/lib/systemd/system/do-vevav-watchdog.timer)
if systemd-analyze verify "${units[@]}" >"$work/verify.log" 2>&1 && ! grep -q . "$work/verify.log"; then
  ok "systemd-analyze verify: no findings"
else
  cat "$work/verify.log"
  fail "systemd-analyze verify"
fi
for unit in do-vevav.service do-vevav-watchdog.service; do
  level="$(systemd-analyze security --offline=true "/usr/lib/systemd/system/$unit" 2>&1 | tail -n 1)"
  echo "$level"
  # systemd's ratings, best first: SAFE, OK, MEDIUM, EXPOSED, UNSAFE.
  check "$unit is rated SAFE or OK" grep -Eq ' (SAFE|OK) ' <<<"$level"
done

say "self-test against the installed configuration"
out="$(/usr/bin/do-vevav selftest 2>&1)" || true
echo "$out"
check "selftest ok" test "$out" = "do-vevav $version selftest ok (protocol 1.0, state /var/lib/do-vevav)"

say "enrollment token"
token="tok-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
# A refused address changes nothing.
cp /etc/do-vevav/config.json "$work/config.before"
if printf '%s\n' "$token" | do-vevav-enrol --no-start --control-plane 'http://cp.example.test' \
     >"$work/enrol-bad.log" 2>&1; then
  fail "enrol accepted a plain-http control plane"
else
  ok "enrol refuses a plain-http control plane"
fi
if printf '%s\n' "$token" | do-vevav-enrol --no-start --control-plane 'https://cp.example.test/#x&y' \
     >>"$work/enrol-bad.log" 2>&1; then
  fail "enrol accepted an address with shell or sed metacharacters"
else
  ok "enrol refuses an address with other characters"
fi
check "refused addresses left the configuration unchanged" cmp -s "$work/config.before" /etc/do-vevav/config.json
check "refused addresses wrote no token" test ! -e /etc/do-vevav/enrollment.token

printf '  %s  \n' "$token" | do-vevav-enrol --no-start --control-plane 'https://cp.example.test:8443' \
  >"$work/enrol.log" 2>&1 || { cat "$work/enrol.log"; fail "do-vevav-enrol"; }
cat "$work/enrol.log"
check "the token file holds the trimmed token" test "$(cat /etc/do-vevav/enrollment.token)" = "$token"
check "the token file is 0600 root:root" test "$(stat -c '%a %U:%G' /etc/do-vevav/enrollment.token)" = "600 root:root"
check "enrol never prints the token" lacks "$token" "$work/enrol.log" "$work/enrol-bad.log"
check "controlPlaneUrl was set" grep -q '"controlPlaneUrl": "https://cp.example.test:8443"' /etc/do-vevav/config.json
check "config.json is still 0640 root:root" test "$(stat -c '%a %U:%G' /etc/do-vevav/config.json)" = "640 root:root"
check "no temporary files are left in /etc/do-vevav" \
  test "$(find /etc/do-vevav -mindepth 1 | sort | tr '\n' ' ')" = "/etc/do-vevav/config.json /etc/do-vevav/enrollment.token "
check "the configuration still passes the self-test" /usr/bin/do-vevav selftest

say "upgrade to $upgrade_version: local changes and state stay"
deb2="$(DOVEVAV_VERSION="$upgrade_version" OUT_DIR="$work/dist" bash scripts/package.sh 2>/dev/null | tail -n 1)"
touch /var/lib/do-vevav/updates/marker
dpkg -i "$deb2" >"$work/upgrade.log" 2>&1 || { cat "$work/upgrade.log"; fail "dpkg -i (upgrade)"; }
check "upgrade ran the self-test" grep -q "do-vevav $upgrade_version selftest ok" "$work/upgrade.log"
check "the upgraded binary reports $upgrade_version" test "$(/usr/bin/do-vevav version)" = "$upgrade_version"
check "the changed configuration was kept" grep -q '"controlPlaneUrl": "https://cp.example.test:8443"' /etc/do-vevav/config.json
check "the token was kept" test "$(cat /etc/do-vevav/enrollment.token)" = "$token"
check "state was kept" test -f /var/lib/do-vevav/updates/marker

say "support bundle"
cat >/var/lib/do-vevav/state/agent.json <<EOF
{
  "agentId": "agt_01JABCDEFGHJKMNPQRSTVWXYZ0",
  "agentToken": "bearer-$token",
  "agentTokenExpiresAt": "2030-01-01T00:00:00.000Z"
}
EOF
chmod 0600 /var/lib/do-vevav/state/agent.json
printf 'signing-key-%s\n' "$token" >/etc/do-vevav/agent.key
chmod 0600 /etc/do-vevav/agent.key
if do-vevav-support-bundle --output "$work/bundle.tar.gz" >"$work/bundle.log" 2>&1; then
  ok "support bundle written"
  mkdir "$work/bundle"
  tar -C "$work/bundle" -xzf "$work/bundle.tar.gz"
  check "the bundle holds the configuration and the state file" \
    test -f "$work/bundle/do-vevav-support/config.json" -a -f "$work/bundle/do-vevav-support/agent.json"
  check "the bundle holds no token, bearer token or key" lacks "$token" "$work/bundle"
  check "the bundle is 0600" test "$(stat -c '%a' "$work/bundle.tar.gz")" = 600
else
  cat "$work/bundle.log"
  fail "do-vevav-support-bundle"
fi
rm -f /var/lib/do-vevav/state/agent.json /etc/do-vevav/agent.key

say "the service"
service_ran=0
if [ -d /run/systemd/system ]; then
  service_ran=1
  # The installed agent enrols with the development control plane. It trusts the system's
  # CA bundle only, so a copy with the development CA appended is bind-mounted over the
  # bundle for this service alone (a runtime drop-in, gone at the next boot at the latest).
  cmake --build build-pkg --target do-vevav-devplane -j "$(nproc)" >/dev/null
  plane="$work/plane"
  build-pkg/do-vevav-devplane init "$plane" >/dev/null
  build-pkg/do-vevav-devplane serve "$plane" --listen 127.0.0.1:0 >"$work/plane.log" 2>&1 &
  plane_pid=$!
  for _ in $(seq 300); do grep -q '"control plane listening"' "$work/plane.log" && break; sleep 0.1; done
  url="$(grep -o '"url":"[^"]*"' "$work/plane.log" | head -n 1 | cut -d'"' -f4)"
  mkdir -p /run/do-vevav-pkgtest /run/systemd/system/do-vevav.service.d
  cat /etc/ssl/certs/ca-certificates.crt "$plane/ca.pem" >/run/do-vevav-pkgtest/ca-bundle.crt
  printf '[Service]\nBindReadOnlyPaths=/run/do-vevav-pkgtest/ca-bundle.crt:/etc/ssl/certs/ca-certificates.crt\n' \
    >/run/systemd/system/do-vevav.service.d/50-package-test.conf
  systemctl daemon-reload
  rm -f /etc/do-vevav/enrollment.token
  do-vevav-enrol --control-plane "$url" <"$plane/enrollment.token" || fail "do-vevav-enrol (start)"
  connected=0
  for _ in $(seq 600); do
    if grep -q '"agent hello received"' "$work/plane.log"; then connected=1; break; fi
    sleep 0.1
  done
  if [ "$connected" -eq 1 ]; then ok "the service enrolled and connected"; else
    journalctl -u do-vevav --no-pager -n 30 || true
    fail "the service did not connect"
  fi
  check "the token was consumed" test ! -e /etc/do-vevav/enrollment.token
  systemctl stop do-vevav.service
  check "the service stopped" bash -c '! systemctl is-active --quiet do-vevav.service'
  check "the agent stopped gracefully" bash -c 'journalctl -u do-vevav --no-pager | grep -q "\"agent stopping\""'
else
  echo "SKIP: systemd is not PID 1 here ($(ps -o comm= -p 1)); the service is not started."
  echo "      Everything else above ran against the real system paths."
fi

say "remove keeps configuration and state"
dpkg --remove do-vevav >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "dpkg --remove"; }
check "the binary is gone" test ! -e /usr/bin/do-vevav
check "the configuration stays" test -f /etc/do-vevav/config.json
if [ "$service_ran" -eq 1 ]; then
  check "the agent's keys stay" test -f /etc/do-vevav/agent.key -a -f /etc/do-vevav/agent.enc.key
else
  check "the token stays" test -f /etc/do-vevav/enrollment.token
fi
check "state stays" test -f /var/lib/do-vevav/updates/marker

say "purge leaves nothing"
dpkg --purge do-vevav >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "dpkg --purge"; }
check "the package is gone" package_gone
left="$(leftovers)"
if [ -z "$left" ]; then ok "nothing is left"; else
  fail "left after purge: $(tr '\n' ' ' <<<"$left")"
fi

if [ "$failures" -eq 0 ]; then
  say "package test passed"
else
  say "package test FAILED ($failures checks)"
  exit 1
fi
