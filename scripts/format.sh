#!/usr/bin/env bash
# clang-format over every C++ source and header the repository tracks (.clang-format's style).
#   scripts/format.sh           rewrites the files in place
#   scripts/format.sh --check   changes nothing; lists each file that differs, exits 1 if any
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null 2>&1 || bash scripts/deps.sh

mapfile -t files < <(git ls-files -- '*.cc' '*.h')
if [ "${1:-}" = "--check" ]; then
  bad=0
  for f in "${files[@]}"; do
    if ! clang-format --dry-run -Werror "$f" >/dev/null 2>&1; then
      echo "format: $f differs from .clang-format (run scripts/format.sh)"
      bad=$((bad + 1))
    fi
  done
  echo "format: ${#files[@]} files checked, ${bad} differ"
  [ "$bad" -eq 0 ]
else
  clang-format -i "${files[@]}"
fi
