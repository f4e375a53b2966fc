// Settings the benchmarks take from the environment.
//
// BENCH_SHORT=1 (set by `scripts/bench.sh --short`, for CI): every benchmark runs once or
// twice with small fixtures, to show that it still works and to print its figures, which are
// then too rough to compare. Read before main (benchmark registration), so it is fixed for the
// whole run.
#pragma once

#include <cstdlib>
#include <cstring>

namespace dovevav::bench {

inline bool ShortRun() {
  const char* v = std::getenv("BENCH_SHORT");
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

// A benchmark's minimum running time in seconds: `full`, or a token one in a short run.
inline double MinTime(double full) { return ShortRun() ? 0.01 : full; }

// A fixture's size: `full`, or `small` in a short run.
template <typename T>
T Sized(T full, T small) {
  return ShortRun() ? small : full;
}

}  // namespace dovevav::bench
