#!/usr/bin/env bash
# CI step: builds every fuzz target and runs each on its seeds for a bounded time
# (FUZZ_CI_SECONDS, default 10 s per target), one after the other. A crash or a failed
# property fails the step; scripts/fuzz.sh prints the reproducer's path and its base64.
# About 13 targets x 10 s plus the build: a few minutes on 2 cores.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${FUZZ_CI_SECONDS:-10}
bash scripts/deps.sh
start=$(date +%s)
status=0
bash scripts/fuzz.sh all "$SECONDS_EACH" || status=$?
echo "fuzz-ci: $(( $(date +%s) - start ))s in all (${SECONDS_EACH}s per target), exit $status"
exit "$status"
