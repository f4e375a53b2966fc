#!/usr/bin/env bash
# Installs what the build needs, builds the agent and runs its self-test against a copy of
# packaging/config.example.json whose files all live in a throw-away directory, so nothing
# outside it (no /etc, no /var/lib) is touched.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

export CCACHE_DIR="${CCACHE_DIR:-/var/cache/do-vevav-ccache}"
if ! mkdir -p "$CCACHE_DIR" 2>/dev/null || [ ! -w "$CCACHE_DIR" ]; then
  export CCACHE_DIR="${HOME:-/tmp}/.cache/do-vevav-ccache"
  mkdir -p "$CCACHE_DIR"
fi

cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target do-vevav -j "$(nproc)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# Every path setting moves under the throw-away directory; everything else stays as shipped.
sed -E 's#("(signingKeyPath|encryptionKeyPath|stateDir|runtimeDir|dataDir|logPath)": ")/#\1'"$work"'/#' \
  packaging/config.example.json >"$work/config.json"

echo "== build/do-vevav version"
build/do-vevav version
echo "== build/do-vevav selftest --config $work/config.json"
status=0
build/do-vevav selftest --config "$work/config.json" || status=$?
if [ "$status" -eq 0 ]; then
  echo "== state directory tree it created (mode, path)"
  (cd "$work" && find var -type d -printf '%m %p\n' | sort -k2)
  echo "== selftest passed"
else
  echo "== selftest FAILED (exit status $status)"
fi
exit "$status"
