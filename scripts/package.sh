#!/usr/bin/env bash
# Builds the Debian package do-vevav from `cmake --install` of a release build.
#
#   scripts/package.sh                      -> dist/do-vevav_<version>_<arch>.deb
#   DOVEVAV_VERSION=1.4.0 DOVEVAV_TRUSTED_KEYS=<keys> scripts/package.sh
#
# Environment:
#   DOVEVAV_VERSION       the agent version (default: the one in CMakeLists.txt); the package
#                         version is its Debian form ("1.4.0-rc.1" becomes "1.4.0~rc.1", so a
#                         pre-release sorts before its release)
#   DOVEVAV_TRUSTED_KEYS  the control plane's signing keys baked into the binary (without
#                         them the agent refuses every command; a warning says so)
#   DOVEVAV_FETCH_HOSTS   the allow-list of source-download hosts baked into the binary
#                         (default: the one in CMakeLists.txt)
#   DOVEVAV_SYSTEMD_UNITDIR  where the units go (default /usr/lib/systemd/system)
#   DOVEVAV_BUILD_JOBS    how many compile jobs at once (default: every processor)
#   BUILD_DIR             the build directory (default build-pkg)
#   OUT_DIR               where the .deb goes (default dist)
# Prints the path of the package on the last line of standard output.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${BUILD_DIR:-build-pkg}"
out_dir="${OUT_DIR:-dist}"

version="${DOVEVAV_VERSION:-$(sed -n 's/^set(DOVEVAV_VERSION "\([^"]*\)".*/\1/p' CMakeLists.txt)}"
[ -n "$version" ] || { echo "package.sh: no agent version" >&2; exit 1; }

# The Debian form of the version: the upstream part only (no revision), a leading "v"
# dropped, "-" (a pre-release) turned into "~", every other character Debian does not allow
# turned into ".", and a leading digit guaranteed.
debian_version() {
  local v="${1#v}"
  v="${v/-/\~}"
  v="$(printf '%s' "$v" | sed 's/[^A-Za-z0-9.+~]/./g')"
  case "$v" in [0-9]*) ;; *) v="0~$v" ;; esac
  printf '%s\n' "$v"
}
deb_version="$(debian_version "$version")"
dpkg --validate-version "$deb_version" ||
  { echo "package.sh: $version gives no valid Debian version ($deb_version)" >&2; exit 1; }

if [ -z "${DOVEVAV_TRUSTED_KEYS:-}" ]; then
  echo "package.sh: warning: DOVEVAV_TRUSTED_KEYS is empty; this agent will refuse every command" >&2
fi

bash scripts/deps.sh
for tool in dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "package.sh: $tool is missing (apt-get install dpkg-dev)" >&2; exit 1; }
done

source scripts/ccache-env.sh
source scripts/release-settings.sh
jobs="${DOVEVAV_BUILD_JOBS:-$(nproc)}"
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || { echo "package.sh: DOVEVAV_BUILD_JOBS must be a positive number" >&2; exit 1; }

cmake -S . -B "$build" -G Ninja "${settings[@]}" >/dev/null
nice cmake --build "$build" --target do-vevav do-vevav-source -j "$jobs"

stage="$(mktemp -d "${TMPDIR:-/tmp}/do-vevav-pkg.XXXXXX")"
trap 'rm -rf "$stage"' EXIT
pkg="$stage/root"
umask 022
DESTDIR="$pkg" cmake --install "$build" --strip >/dev/null

# Modes the tree must have whatever the installing user's mask was.
chmod 0750 "$pkg/etc/do-vevav"
chmod 0755 "$pkg/usr/bin/do-vevav" "$pkg/usr/sbin/do-vevav-enrol" "$pkg/usr/sbin/do-vevav-support-bundle" \
  "$pkg/usr/lib/do-vevav/do-vevav-source"

# Maintainer scripts. No conffiles: the one file under /etc, config.json, belongs to the agent
# (postinst creates it from /usr/share/do-vevav/config.example.json when it is missing).
install -d -m 0755 "$pkg/DEBIAN"
for script in preinst postinst prerm postrm; do
  install -m 0755 "packaging/debian/$script" "$pkg/DEBIAN/$script"
done
if [ -n "$(cd "$pkg" && find etc -type f)" ]; then
  echo "package.sh: files under /etc would be shipped without being conffiles:" >&2
  (cd "$pkg" && find etc -type f) >&2
  exit 1
fi

# Dependencies from the shared libraries the executables link (the source helper brings
# libarchive's). dpkg-shlibdeps reads the package list from debian/control, so it runs in a
# scratch directory holding one.
mkdir -p "$stage/shlibs/debian"
printf 'Source: do-vevav\n\nPackage: do-vevav\nArchitecture: any\n' >"$stage/shlibs/debian/control"
shlibs="$(cd "$stage/shlibs" && dpkg-shlibdeps -O "$pkg/usr/bin/do-vevav" "$pkg/usr/lib/do-vevav/do-vevav-source" 2>"$stage/shlibdeps.err" |
  sed -n 's/^shlibs:Depends=//p')" || { cat "$stage/shlibdeps.err" >&2; exit 1; }
[ -n "$shlibs" ] || { cat "$stage/shlibdeps.err" >&2; echo "package.sh: no shared-library dependencies found" >&2; exit 1; }
# ca-certificates: the agent verifies the control plane against the system's CA bundle.
# dpkg-maintscript-helper (forgetting the old conffile) needs dpkg 1.17.14 or later.
depends="$shlibs, ca-certificates, dpkg (>= 1.17.14)"

arch="$(dpkg --print-architecture)"
installed_size="$(du -sk --exclude=DEBIAN "$pkg" | cut -f1)"
cat >"$pkg/DEBIAN/control" <<EOF
Package: do-vevav
Version: $deb_version
Architecture: $arch
Maintainer: Harbrix agent developers <agent@harbrix.dev>
Installed-Size: $installed_size
Depends: $depends
Recommends: caddy, docker.io | docker-ce
Section: admin
Priority: optional
Description: Harbrix host agent
 do-vevav runs on every server of the Harbrix container-hosting service and is
 the only way its control plane acts on the server: it enrols the host with a
 one-time token, keeps an authenticated session to the control plane, runs
 signed commands exactly once, deploys applications blue/green through the
 local Docker Engine and Caddy, and reports telemetry through durable queues.
 .
 The service starts once an enrollment token is in place (do-vevav-enrol).
EOF
chmod 0644 "$pkg/DEBIAN/control"

mkdir -p "$out_dir"
deb="$out_dir/do-vevav_${deb_version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$pkg" "$deb" >/dev/null
echo "package: $deb ($(du -k "$deb" | cut -f1) KiB, installed $installed_size KiB)" >&2
echo "depends: $depends" >&2
realpath "$deb"
