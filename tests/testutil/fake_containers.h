// A model of an engine's containers served through a FakeEngine: the container list,
// inspections, stats samples, start/stop/restart and removal act on an in-memory set, with
// failures injectable per container and operation and an optional delay before each stats
// answer. Every state-changing call is recorded as text ("restart app-x t=10",
// "remove app-x force=1 v=0") for tests to check.
//
// Unknown containers answer 404 {"message":"No such container: <name>"}, as engines do.
//
// Thread-safe: handlers run on the engine's connection threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/testutil/fake_engine.h"

namespace dovevav::testutil {

struct FakeContainer {
  std::string name;
  std::string image = "hx-local/app:1";
  std::string state = "running";  // engine state: running, exited, created, ...
  std::map<std::string, std::string> labels;
  std::optional<std::string> health;  // the engine's health status; none without
  int exit_code = 0;
  int restart_count = 0;
  std::string started_at = "2026-01-02T03:04:05.678901234Z";
  int64_t memory_limit = 0;  // HostConfig.Memory
  // 127.0.0.1 bindings: container port -> host port.
  std::map<int, int> published;
  // The stats sample's raw JSON; "" for a small default sample.
  std::string stats;
};

class FakeContainers {
 public:
  // Installs the container routes on `engine`, which must outlive this model.
  explicit FakeContainers(FakeEngine& engine);

  void Add(FakeContainer c);
  bool Has(const std::string& name) const;
  std::optional<FakeContainer> Get(const std::string& name) const;

  // From now on every `op` ("start", "stop", "restart", "remove", "inspect", "stats") on
  // `name` answers `status` with {"message": message}.
  void Fail(const std::string& op, const std::string& name, int status, const std::string& message);
  // Each stats answer waits this long first.
  void set_stats_delay(std::chrono::milliseconds d);

  std::vector<std::string> Calls() const;
  // The most stats requests that were being answered at one time.
  int MaxConcurrentStats() const;

 private:
  void Route();

  FakeEngine& engine_;
  mutable std::mutex mu_;
  std::vector<FakeContainer> containers_;  // engine list order
  std::map<std::pair<std::string, std::string>, std::pair<int, std::string>> failures_;
  std::chrono::milliseconds stats_delay_{0};
  std::vector<std::string> calls_;
  int stats_now_ = 0;
  int stats_max_ = 0;
};

}  // namespace dovevav::testutil
