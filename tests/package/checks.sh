# The check helpers the package tests share; source it from the repository root. Each check
# prints one line; `failures` counts the failed ones, for the script's final verdict.
failures=0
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
# build_devplane: builds the development control plane, a developer tool the package does not
# ship, and prints its path. It comes from the test build (DEVPLANE_BUILD_DIR, default build),
# which the test suite has built already, rather than from the release tree, where it would be
# compiled once more with the release flags for nothing.
build_devplane() {
  local dir="${DEVPLANE_BUILD_DIR:-build}"
  [ -f "$dir/build.ninja" ] || cmake -S . -B "$dir" -G Ninja >/dev/null
  cmake --build "$dir" --target do-vevav-devplane -j "${DOVEVAV_BUILD_JOBS:-$(nproc)}" >/dev/null
  printf '%s\n' "$dir/do-vevav-devplane"
}
