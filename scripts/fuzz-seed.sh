#!/usr/bin/env bash
# Puts a fuzz target's reader selector in front of seed files, for the targets whose first
# input byte picks the reader (envelope, payloads, docker_records, rawjson: each names its
# readers' order in its head comment).
#
#   scripts/fuzz-seed.sh SELECTOR FILE...        prefixes each FILE in place
#   scripts/fuzz-seed.sh SELECTOR IN OUT -o      writes IN with the prefix to OUT
#
# SELECTOR is the reader's position (0..255). A file already converted would get a second
# byte, so convert a seed once, when it is added.
set -euo pipefail
usage() {
  echo "usage: $0 SELECTOR FILE... | $0 SELECTOR IN OUT -o" >&2
  exit 2
}
[ $# -ge 2 ] || usage
sel=$1
shift
[[ $sel =~ ^[0-9]+$ ]] && [ "$sel" -le 255 ] || usage
byte() { printf "\\$(printf '%03o' "$sel")"; }
if [ $# -eq 3 ] && [ "$3" = -o ]; then
  { byte; cat "$1"; } >"$2"
  exit 0
fi
for f in "$@"; do
  tmp=$(mktemp "$f.XXXXXX")
  { byte; cat "$f"; } >"$tmp"
  mv "$tmp" "$f"
done
