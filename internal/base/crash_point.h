// Named crash points: places where a deploy (or the executor around it) has just written, or is
// about to write, something a restart must reconcile. A process-level test starts the agent
// with DOVEVAV_CRASH_AT=<point>[@<n>] and the process kills itself with SIGKILL at the n-th
// (default first) time it reaches that point, so what recovery finds is exactly what a power
// cut there would leave.
//
// Inert unless the build enables it (DOVEVAV_CRASH_POINTS, on with the test suite, off in the
// package build) and the variable is set; the variable is read once. A variable naming no
// point of kCrashPoints aborts at the first call, so a test cannot arm a point that no longer
// exists and pass without ever being killed.
//
// Thread-safe.
#pragma once

#include <array>
#include <string_view>

namespace dovevav::base {

// Every point, in the order a blue/green deploy reaches them. "step_marked.<step>": Pending
// names the step (the deploy's durable record of it); "step_journalled.<step>": its progress
// is reported and the journal holds its record too (written with the entry's next write).
inline constexpr std::array<std::string_view, 28> kCrashPoints = {
    "deploy.pending_recorded",  // Pending written, nothing fetched
    "deploy.step_marked.fetching_source",
    "deploy.step_journalled.fetching_source",
    "deploy.step_marked.building",
    "deploy.step_journalled.building",
    "deploy.step_marked.starting",
    "deploy.step_journalled.starting",
    "deploy.replica_created",  // engine: created, not yet started
    "deploy.replica_started",  // engine: the new colour runs
    "deploy.step_marked.health_checking",
    "deploy.step_journalled.health_checking",
    "deploy.healthy",  // probes passed, nothing routed
    "deploy.step_marked.promoting",
    "deploy.step_journalled.promoting",
    "proxy.pushed",            // Caddy took the new table, routes.json not saved
    "deploy.routed",           // Caddy and routes.json name the new colour
    "deploy.promotion_saved",  // state names the new colour
    "deploy.promoted",         // "promoting" recorded as succeeded
    "deploy.step_marked.draining_old",
    "deploy.step_journalled.draining_old",
    "deploy.drained",  // engine: the old colour stopped
    "deploy.pending_cleared",
    "deploy.drain_done",          // "draining_old" recorded as succeeded
    "deploy.images_listed",       // the success recorded; superseded images not yet removed
    "deploy.cleanup",             // the executor's clean-up begins
    "deploy.work_removed",        // work tree gone, build cache not yet pruned
    "command.result_journalled",  // the result stored, not yet sent
    "deploy.recovery_begins",     // a restarted agent starts to reconcile
};

// Kills the process here when the test setting names `point`.
void CrashPoint(std::string_view point);

// Whether this build can kill at a crash point at all.
bool CrashPointsBuiltIn();

}  // namespace dovevav::base
