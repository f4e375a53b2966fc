# Sourced by the build scripts: the compiler cache lives outside the source tree, so a fresh
# clone rebuilds in seconds.
if [ -z "${CCACHE_DIR:-}" ]; then
  if [ "$(id -u)" -eq 0 ]; then CCACHE_DIR=/var/cache/do-vevav-ccache; else CCACHE_DIR="$HOME/.cache/do-vevav-ccache"; fi
fi
export CCACHE_DIR
mkdir -p "$CCACHE_DIR"
# Paths under the checkout are hashed relative to it, so clones elsewhere share the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR=1
