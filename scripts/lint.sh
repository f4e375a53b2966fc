#!/usr/bin/env bash
# Static analysis: clang-tidy with the checks of .clang-tidy over the agent's own sources
# (internal/ and cmd/), every finding an error. Needs no build, only a configured clang
# build directory for the compile commands (build-tidy/).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake -S . -B build-tidy -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
      -DDOVEVAV_BUILD_BENCH=OFF >/dev/null
run-clang-tidy -p build-tidy -j "$(nproc)" -quiet 'internal/.*\.cc$|cmd/.*\.cc$'
