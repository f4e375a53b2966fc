# Sourced by the scripts that build the agent as it ships (scripts/package.sh, the footprint
# benchmark): sets `settings`, the configure arguments of the release build.
#
# Every build-time setting is given at every configure, so that nothing a build tree's cache
# kept from an earlier configure reaches the package: a setting the environment leaves out
# is dropped from the cache (-U), which brings back the default of CMakeLists.txt.
# Unused functions and data are dropped at link time (DOVEVAV_GC_SECTIONS): about half the
# agent's own resident code. The packages off the per-record paths are compiled for size
# (DOVEVAV_OPTIMIZE_SIZE): their code is resident whether it runs or not.
settings=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr
  -DDOVEVAV_BUILD_TESTS=OFF -DDOVEVAV_CRASH_POINTS=OFF -DDOVEVAV_BUILD_BENCH=OFF -DDOVEVAV_FUZZ=OFF -DDOVEVAV_SANITIZE=
  -DDOVEVAV_GC_SECTIONS=ON -DDOVEVAV_OPTIMIZE_SIZE=ON
  -DDOVEVAV_VERSION="${version:-${DOVEVAV_VERSION:-$(sed -n 's/^set(DOVEVAV_VERSION "\([^"]*\)".*/\1/p' CMakeLists.txt)}}"
  -DDOVEVAV_TRUSTED_KEYS="${DOVEVAV_TRUSTED_KEYS:-}"
  -DDOVEVAV_SYSTEMD_UNITDIR="${DOVEVAV_SYSTEMD_UNITDIR:-}")
if [ -n "${DOVEVAV_FETCH_HOSTS+set}" ]; then
  settings+=(-DDOVEVAV_FETCH_HOSTS="$DOVEVAV_FETCH_HOSTS")
else
  settings+=(-UDOVEVAV_FETCH_HOSTS)
fi
