#!/usr/bin/env bash
# The Debian package on a real system: builds it with scripts/package.sh, installs it with
# dpkg into the real system paths, checks files, owners, modes, that nothing is a conffile,
# the build-time settings, the units (systemd-analyze verify and security), the self-test, the
# enrollment script, the support bundle, unattended upgrades (one with a changed example
# configuration, one from a package that still shipped the configuration as a conffile) that
# keep local changes without a prompt, removal that keeps state, and purge that leaves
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

source tests/package/checks.sh
say() { printf '\n== %s\n' "$*"; }

# Everything the package or the agent may create on the system.
owned_paths=(
  /usr/bin/do-vevav /usr/sbin/do-vevav-enrol /usr/sbin/do-vevav-support-bundle /usr/lib/do-vevav
  /usr/lib/systemd/system/do-vevav.service /usr/lib/systemd/system/do-vevav-watchdog.service
  /usr/lib/systemd/system/do-vevav-watchdog.timer /usr/lib/systemd/system/do-vevav-watchdog.path
  /usr/share/doc/do-vevav /usr/share/do-vevav
  /etc/do-vevav /var/lib/do-vevav /var/lib/harbrix /run/do-vevav /run/do-vevav-package-reinstall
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
old_version="${version%%-*}-pkgtest.0"
fetch_hosts="src.pkgtest.example,src2.pkgtest.example"

# A copy of a package with another version and a changed example configuration (wherever the
# package has one); with --conffile, also shaped like the packages that still shipped
# /etc/do-vevav/config.json as a conffile.
repack() {  # repack SRC.deb DST.deb DEBIAN_VERSION HEARTBEAT_SECONDS [--conffile]
  local tree="$work/repack"
  rm -rf "$tree"
  dpkg-deb -R "$1" "$tree"
  sed -i "s/^Version: .*/Version: $3/" "$tree/DEBIAN/control"
  if [ "${5:-}" = --conffile ]; then
    install -d -m 0750 "$tree/etc/do-vevav"
    install -m 0640 packaging/config.example.json "$tree/etc/do-vevav/config.json"
    echo /etc/do-vevav/config.json >"$tree/DEBIAN/conffiles"
  fi
  find "$tree" -path "$tree/DEBIAN" -prune -o -type f \( -name config.example.json -o -path '*/etc/do-vevav/config.json' \) \
    -exec sed -i -E "s/(\"heartbeatSeconds\": )[0-9]+/\1$4/" {} +
  dpkg-deb --root-owner-group -Zxz --build "$tree" "$2" >/dev/null
}

say "building the package (version $version)"
# A build tree first configured with CMake's default prefix still ships the units where the
# package's prefix puts them.
if [ -d build-pkg ]; then
  cmake -S . -B build-pkg -UDOVEVAV_SYSTEMD_UNITDIR -DCMAKE_INSTALL_PREFIX=/usr/local >/dev/null
fi
deb="$(DOVEVAV_VERSION="$version" DOVEVAV_FETCH_HOSTS="$fetch_hosts" OUT_DIR="$work/dist" \
  bash scripts/package.sh | tail -n 1)"
ok "built $deb"
check "the package lists no conffiles" bash -c "! dpkg-deb --ctrl-tarfile '$deb' | tar -t | grep -q conffiles"
check "the package ships nothing under /etc" bash -c "! dpkg-deb -c '$deb' | grep -q ' \./etc/.*[^/]\$'"
check "the units are under /usr/lib/systemd/system" \
  bash -c "dpkg-deb -c '$deb' | grep -q ' ./usr/lib/systemd/system/do-vevav.service\$'"
check "DOVEVAV_FETCH_HOSTS reached the binary" \
  bash -c "dpkg-deb --fsys-tarfile '$deb' | tar -xO ./usr/bin/do-vevav | grep -aqF '$fetch_hosts'"
check "package version is the Debian form of $version" \
  test "$(dpkg-deb -f "$deb" Version)" = "${version%%-*}~pkgtest.1"
depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
for lib in libc6 libstdc++6 libcurl4 libssl3 libsodium23 libarchive13 zlib1g ca-certificates; do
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
/usr/lib/do-vevav/do-vevav-source f 755
/usr/sbin/do-vevav-enrol f 755
/usr/sbin/do-vevav-support-bundle f 755
/usr/lib/systemd/system/do-vevav.service f 644
/usr/lib/systemd/system/do-vevav-watchdog.service f 644
/usr/lib/systemd/system/do-vevav-watchdog.timer f 644
/usr/lib/systemd/system/do-vevav-watchdog.path f 644
/usr/share/do-vevav/config.example.json f 644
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
check "config.json is not a conffile" \
  test -z "$(dpkg-query -W -f '${Conffiles}' do-vevav)"
check "config.json is the example" cmp -s packaging/config.example.json /etc/do-vevav/config.json
check "the installed binary reports version $version" \
  test "$(/usr/bin/do-vevav version)" = "$version"
check "do-vevav.service is enabled" test -L /etc/systemd/system/multi-user.target.wants/do-vevav.service
check "do-vevav-watchdog.timer is enabled" test -L /etc/systemd/system/timers.target.wants/do-vevav-watchdog.timer
check "do-vevav-watchdog.path is enabled" test -L /etc/systemd/system/paths.target.wants/do-vevav-watchdog.path
check "no enrollment token was created" test ! -e /etc/do-vevav/enrollment.token

say "units"
units=(/usr/lib/systemd/system/do-vevav.service /usr/lib/systemd/system/do-vevav-watchdog.service
       /usr/lib/systemd/system/do-vevav-watchdog.timer /usr/lib/systemd/system/do-vevav-watchdog.path)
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

say "upgrade to $upgrade_version with a changed example: no prompt, local changes and state stay"
built2="$(DOVEVAV_VERSION="$upgrade_version" OUT_DIR="$work/dist" bash scripts/package.sh 2>/dev/null | tail -n 1)"
check "a build without DOVEVAV_FETCH_HOSTS has the default allow-list again" \
  bash -c "! dpkg-deb --fsys-tarfile '$built2' | tar -xO ./usr/bin/do-vevav | grep -aqF 'pkgtest.example'"
deb2="$work/dist/changed-example.deb"
repack "$built2" "$deb2" "$(dpkg-deb -f "$built2" Version)" 31
touch /var/lib/do-vevav/updates/marker
# As an unattended upgrade runs it: no terminal, nothing on standard input.
dpkg -i "$deb2" </dev/null >"$work/upgrade.log" 2>&1 || { cat "$work/upgrade.log"; fail "dpkg -i (upgrade)"; }
check "upgrade ran the self-test" grep -q "do-vevav $upgrade_version selftest ok" "$work/upgrade.log"
check "the upgraded binary reports $upgrade_version" test "$(/usr/bin/do-vevav version)" = "$upgrade_version"
check "the changed configuration was kept" grep -q '"controlPlaneUrl": "https://cp.example.test:8443"' /etc/do-vevav/config.json
check "the token was kept" test "$(cat /etc/do-vevav/enrollment.token)" = "$token"
check "state was kept" test -f /var/lib/do-vevav/updates/marker
check "the new example is installed" grep -q '"heartbeatSeconds": 31' /usr/share/do-vevav/config.example.json
check "the configuration was not replaced by the new example" grep -q '"heartbeatSeconds": 30' /etc/do-vevav/config.json

say "support bundle"
if do-vevav-support-bundle --since >"$work/bundle-usage.log" 2>&1; then
  fail "the support bundle took --since without a value"
else
  check "--since without a value is a usage error" \
    grep -q 'do-vevav-support-bundle: --since needs a value' "$work/bundle-usage.log"
  check "... and no shell error" lacks 'unbound variable' "$work/bundle-usage.log"
fi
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
  devplane="$(build_devplane)"
  plane="$work/plane"
  "$devplane" init "$plane" >/dev/null
  "$devplane" serve "$plane" --listen 127.0.0.1:0 >"$work/plane.log" 2>&1 &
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

say "upgrade from a package that shipped the configuration as a conffile"
deb0="$work/dist/old-conffile.deb"
repack "$deb" "$deb0" "${old_version%%-*}~pkgtest.0" 29 --conffile
dpkg -i "$deb0" >"$work/install0.log" 2>&1 || { cat "$work/install0.log"; fail "dpkg -i (old package)"; }
check "the old package has config.json as a conffile" \
  grep -q '^ /etc/do-vevav/config.json ' <<<"$(dpkg-query -W -f '${Conffiles}\n' do-vevav)"
# Enrollment rewrites the file, as on every enrolled host.
printf 'tok\n' | do-vevav-enrol --no-start --control-plane 'https://cp.example.test:9443' >/dev/null 2>&1 ||
  fail "do-vevav-enrol (old package)"
dpkg -i "$deb" </dev/null >"$work/upgrade0.log" 2>&1 || { cat "$work/upgrade0.log"; fail "dpkg -i (upgrade from the old package)"; }
cat "$work/upgrade0.log"
check "the upgrade did not stop at a conffile prompt" lacks 'conffile prompt' "$work/upgrade0.log"
check "the package is configured" test "$(dpkg-query -W -f '${Status}' do-vevav)" = "install ok installed"
check "the operator's configuration is in place" \
  grep -q '"controlPlaneUrl": "https://cp.example.test:9443"' /etc/do-vevav/config.json
check "... with the old package's settings" grep -q '"heartbeatSeconds": 29' /etc/do-vevav/config.json
check "config.json is 0640 root:root" test "$(stat -c '%a %U:%G' /etc/do-vevav/config.json)" = "640 root:root"
check "no copies of it are left" test -z "$(find /etc/do-vevav -name 'config.json.*')"
check "dpkg no longer counts it as a conffile" \
  bash -c "! dpkg-query -W -f '\${Conffiles}\n' do-vevav | grep -q 'config.json'"
dpkg --purge do-vevav >"$work/purge0.log" 2>&1 || { cat "$work/purge0.log"; fail "dpkg --purge (after the old package)"; }
left="$(leftovers)"
if [ -z "$left" ]; then ok "nothing is left"; else fail "left after purge: $(tr '\n' ' ' <<<"$left")"; fi

if [ "$failures" -eq 0 ]; then
  say "package test passed"
else
  say "package test FAILED ($failures checks)"
  exit 1
fi
