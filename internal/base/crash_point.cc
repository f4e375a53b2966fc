/*
 * Kills the process at one chosen point when DOVEVAV_CRASH_POINTS is defined; otherwise it
 * compiles to an empty function and a constant false. The first CrashPoint call parses
 * DOVEVAV_CRASH_AT into a static Armed that later calls share. Calls naming the armed point then
 * count up to the hit that kills.
 */
#include "internal/base/crash_point.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace dovevav::base {

#ifdef DOVEVAV_CRASH_POINTS
namespace {

struct Armed {
  std::string point;  // "" when nothing is armed
  long hit = 1;       // kill on this hit
};

bool Known(std::string_view point) {
  return std::find(kCrashPoints.begin(), kCrashPoints.end(), point) != kCrashPoints.end();
}

[[noreturn]] void Refuse(std::string_view what, std::string_view point) {
  std::fprintf(stderr, "crash point: %.*s %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(point.size()), point.data());
  std::abort();
}

const Armed& FromEnvironment() {
  static const Armed armed = [] {
    Armed a;
    // Read once, at the first point reached; nothing in the agent changes its environment.
    const char* v = std::getenv("DOVEVAV_CRASH_AT");  // NOLINT(concurrency-mt-unsafe)
    if (v == nullptr || *v == '\0') return a;
    std::string s(v);
    if (const size_t at = s.find('@'); at != std::string::npos) {
      // strtol gives 0 when no digits follow the '@', so "deploy.healthy@" is refused by the same
      // test as "deploy.healthy@0".
      a.hit = std::strtol(s.c_str() + at + 1, nullptr, 10);
      s.resize(at);
      if (a.hit < 1) Refuse("bad hit count in", v);
    }
    if (!Known(s)) Refuse("unknown", s);
    a.point = std::move(s);
    return a;
  }();
  return armed;
}

}  // namespace

void CrashPoint(std::string_view point) {
  const Armed& armed = FromEnvironment();
  if (armed.point.empty()) return;
  // Checked before the comparison, so an armed run also aborts at a call whose name is missing
  // from kCrashPoints.
  if (!Known(point)) Refuse("unlisted", point);
  if (point != armed.point) return;
  static std::atomic<long> hits{0};
  // fetch_add returns the count before this hit: with hit = 2 the first call compares 1 and
  // returns, the second compares 2 and goes on.
  if (hits.fetch_add(1) + 1 != armed.hit) return;
  std::fprintf(stderr, "crash point: %s: SIGKILL\n", armed.point.c_str());
  std::fflush(stderr);
  ::kill(::getpid(), SIGKILL);
  ::pause();
}

bool CrashPointsBuiltIn() { return true; }
#else
void CrashPoint(std::string_view) {}

bool CrashPointsBuiltIn() { return false; }
#endif

}  // namespace dovevav::base
