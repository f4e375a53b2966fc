#!/usr/bin/env bash
# Static analysis: clang-tidy with the checks of .clang-tidy over the agent's own sources
# (internal/ and cmd/), every finding an error. Needs no build, only a configured clang
# build directory for the compile commands (build-tidy/); the generated sources are written
# at configure time. Headers are checked as .clang-tidy's HeaderFilterRegex says.
# The tree is configured with the build's batches (DOVEVAV_UNITY_BUILD): clang-tidy then parses
# the heavy headers once per batch rather than once per file, and a finding in a batched .cc is
# reported with that file's own name and line (HeaderFilterRegex takes the agent's .cc files).
# Prints each finding once, then the number of files checked, of findings and the elapsed
# time; exits non-zero on any finding or when clang-tidy itself fails.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)

bash scripts/deps.sh
cmake -S . -B build-tidy -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
      -DDOVEVAV_BUILD_BENCH=OFF -DDOVEVAV_UNITY_BUILD=ON >/dev/null

# What to check, anchored at this checkout so the names of the directories above it never
# decide what is checked: the batches of the targets under internal/ and cmd/ and their
# sources compiled on their own; the same selection run-clang-tidy makes. Counted are the
# agent's .cc files these cover.
read -r filter files < <(python3 - <<'EOF'
import json, os, re
root = os.getcwd()
src = re.escape(root) + r"/(internal|cmd)/.*\.cc"
pattern = ("^(" + src + "|" + re.escape(root) +
           r"/build-tidy/(internal|cmd)/.*/Unity/unity_[0-9]+_cxx\.cxx)$")
with open("build-tidy/compile_commands.json") as f:
    db = json.load(f)
names = {os.path.normpath(os.path.join(e["directory"], e["file"])) for e in db}
covered = set()
for n in names:
    if not re.search(pattern, n):
        continue
    if n.endswith(".cxx"):
        with open(n) as unity:
            covered.update(re.findall(r'^#include "(.*)"$', unity.read(), re.M))
    else:
        covered.add(n)
print(pattern, sum(1 for n in covered if re.fullmatch(src, os.path.normpath(n))))
EOF
)
if [ "$files" -eq 0 ]; then
  echo "lint: no sources matched $filter" >&2
  exit 1
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
rc=0
run-clang-tidy -p build-tidy -j "$(nproc)" -quiet "$filter" >"$out" 2>&1 || rc=$?

# Without colour codes and the per-file chatter; a finding in a header is reported by every
# file that includes it, so each is shown once.
sed -e 's/\x1b\[[0-9;]*m//g' "$out" |
  grep -Ev '^(clang-tidy(-[0-9]+)? |[0-9]+ (warnings?|errors?)( and [0-9]+ errors?)? generated\.$|Suppressed [0-9]+ warnings|Use -header-filter|$)' |
  awk '/^[^ ].*:[0-9]+:[0-9]+: (error|warning): / { show = !seen[$0]++ } show' show=1 || true
findings=$(sed -e 's/\x1b\[[0-9;]*m//g' "$out" |
  { grep -E '^[^ ].*:[0-9]+:[0-9]+: (error|warning): ' || true; } | sort -u | wc -l)

elapsed=$(( $(date +%s) - start ))
echo "lint: ${files} files checked, ${findings} findings, $((elapsed / 60))m$((elapsed % 60))s"
if [ "$findings" -ne 0 ] || [ "$rc" -ne 0 ]; then
  exit 1
fi
