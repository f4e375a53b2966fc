#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are left alone, and apt is not touched at all
# when nothing is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config clang lld libclang-rt-14-dev clang-tidy clang-format
  libcurl4-openssl-dev libsodium-dev libssl-dev nlohmann-json3-dev libre2-dev
  libarchive-dev zlib1g-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev caddy openssl ca-certificates curl procps util-linux
  dpkg-dev systemd debootstrap systemd-container
  podman runc conmon slirp4netns busybox-static tini docker.io containerd
)
# dpkg-dev: dpkg-shlibdeps for scripts/package.sh; systemd: systemd-analyze for the package
# test (tests/package/package_test.sh); debootstrap and systemd-container (systemd-nspawn) for
# the package under a real systemd (tests/package/systemd_test.sh). Recommends are never
# installed: systemd-container's (libnss-mymachines) would change the host's
# /etc/nsswitch.conf.

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Caddy's Debian package enables a system service on port 80; tests start their own
# Caddy on loopback ports, so the packaged one is not needed.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet caddy 2>/dev/null; then
  systemctl stop caddy >/dev/null 2>&1 || true
fi
exit 0
