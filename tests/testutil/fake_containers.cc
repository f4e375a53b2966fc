#include "tests/testutil/fake_containers.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace dovevav::testutil {

namespace {

using nlohmann::json;

// CPU 20% of two processors' worth (0.1 of the system delta × 2 CPUs); 100 MiB used of
// which 30 MiB inactive file cache; a 1 GiB limit.
constexpr const char* kDefaultStats =
    R"({"cpu_stats":{"cpu_usage":{"total_usage":200000000},"system_cpu_usage":2000000000,)"
    R"("online_cpus":2},"precpu_stats":{"cpu_usage":{"total_usage":100000000},)"
    R"("system_cpu_usage":1000000000},"memory_stats":{"usage":104857600,"limit":1073741824,)"
    R"("stats":{"inactive_file":31457280}}})";

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The container segment of "/containers/<name>[/...]".
std::string NameOf(const EngineRequest& r) {
  const std::string rest = r.api_path.substr(std::string("/containers/").size());
  return Unescape(rest.substr(0, rest.find('/')));
}

json Message(const std::string& m) { return json{{"message", m}}; }

json InspectJson(const FakeContainer& c) {
  json state = {{"Status", c.state},
                {"Running", c.state == "running"},
                {"ExitCode", c.exit_code},
                {"StartedAt", c.started_at},
                {"FinishedAt", "0001-01-01T00:00:00Z"},
                {"OOMKilled", false}};
  if (c.health) state["Health"] = {{"Status", *c.health}, {"FailingStreak", 0}};
  json ports = json::object();
  for (const auto& [cport, hport] : c.published) {
    ports[std::to_string(cport) + "/tcp"] =
        json::array({{{"HostIp", "127.0.0.1"}, {"HostPort", std::to_string(hport)}}});
  }
  return {{"Id", "id-" + c.name},
          {"Name", "/" + c.name},
          {"State", state},
          {"RestartCount", c.restart_count},
          {"Config", {{"Image", c.image}, {"Labels", c.labels}}},
          {"HostConfig", {{"Memory", c.memory_limit}, {"NanoCpus", 0}}},
          {"NetworkSettings", {{"Ports", ports}}}};
}

}  // namespace

FakeContainers::FakeContainers(FakeEngine& engine) : engine_(engine) { Route(); }

void FakeContainers::Add(FakeContainer c) {
  std::lock_guard lock(mu_);
  containers_.push_back(std::move(c));
}

bool FakeContainers::Has(const std::string& name) const { return Get(name).has_value(); }

std::optional<FakeContainer> FakeContainers::Get(const std::string& name) const {
  std::lock_guard lock(mu_);
  for (const auto& c : containers_) {
    if (c.name == name) return c;
  }
  return std::nullopt;
}

void FakeContainers::Fail(const std::string& op, const std::string& name, int status,
                          const std::string& message) {
  std::lock_guard lock(mu_);
  failures_[{op, name}] = {status, message};
}

void FakeContainers::set_stats_delay(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  stats_delay_ = d;
}

std::vector<std::string> FakeContainers::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int FakeContainers::MaxConcurrentStats() const {
  std::lock_guard lock(mu_);
  return stats_max_;
}

void FakeContainers::Route() {
  // Answers an injected failure or a missing container; true when it did.
  auto refused = [this](const std::string& op, const std::string& name, EngineConn& conn) {
    std::lock_guard lock(mu_);
    auto f = failures_.find({op, name});
    if (f != failures_.end()) {
      conn.Respond(f->second.first, Message(f->second.second).dump());
      return true;
    }
    for (const auto& c : containers_) {
      if (c.name == name) return false;
    }
    conn.Respond(404, Message("No such container: " + name).dump());
    return true;
  };

  engine_.Handle("GET", "/containers/json", [this](const EngineRequest&, EngineConn& conn) {
    json list = json::array();
    {
      std::lock_guard lock(mu_);
      for (const auto& c : containers_) {
        list.push_back({{"Id", "id-" + c.name},
                        {"Names", {"/" + c.name}},
                        {"Image", c.image},
                        {"State", c.state},
                        {"Status", c.state},
                        {"Labels", c.labels},
                        {"Created", 1700000000}});
      }
    }
    conn.Respond(200, list.dump());
  });

  engine_.Handle("GET", "/containers/[^/]+/json",
                 [this, refused](const EngineRequest& r, EngineConn& conn) {
                   const std::string name = NameOf(r);
                   if (refused("inspect", name, conn)) return;
                   conn.Respond(200, InspectJson(*Get(name)).dump());
                 });

  engine_.Handle("GET", "/containers/[^/]+/stats",
                 [this, refused](const EngineRequest& r, EngineConn& conn) {
                   const std::string name = NameOf(r);
                   std::chrono::milliseconds delay;
                   {
                     std::lock_guard lock(mu_);
                     delay = stats_delay_;
                     stats_max_ = std::max(stats_max_, ++stats_now_);
                   }
                   if (delay.count() > 0) conn.Sleep(delay);
                   {
                     std::lock_guard lock(mu_);
                     --stats_now_;
                   }
                   if (refused("stats", name, conn)) return;
                   const std::string body = Get(name)->stats;
                   conn.Respond(200, body.empty() ? kDefaultStats : body);
                 });

  engine_.Handle(
      "POST", "/containers/[^/]+/(start|stop|restart)",
      [this, refused](const EngineRequest& r, EngineConn& conn) {
        const std::string name = NameOf(r);
        const std::string op = r.api_path.substr(r.api_path.rfind('/') + 1);
        {
          std::lock_guard lock(mu_);
          calls_.push_back(op + " " + name + (op == "start" ? "" : " t=" + r.Query("t")));
        }
        if (refused(op, name, conn)) return;
        {
          std::lock_guard lock(mu_);
          for (auto& c : containers_) {
            if (c.name != name) continue;
            c.state = op == "stop" ? "exited" : "running";
            if (op == "stop") c.exit_code = r.Query("t") == "0" ? 137 : 0;
          }
        }
        conn.Respond(204, "");
      });

  engine_.Handle(
      "DELETE", "/containers/[^/]+", [this, refused](const EngineRequest& r, EngineConn& conn) {
        const std::string name = NameOf(r);
        {
          std::lock_guard lock(mu_);
          calls_.push_back("remove " + name + " force=" + r.Query("force") + " v=" + r.Query("v"));
        }
        if (refused("remove", name, conn)) return;
        std::lock_guard lock(mu_);
        auto it = std::find_if(containers_.begin(), containers_.end(),
                               [&](const FakeContainer& c) { return c.name == name; });
        if (it->state == "running" && r.Query("force") != "1") {
          conn.Respond(409, Message("cannot remove a running container " + name +
                                    ": stop the container before removing or force "
                                    "remove")
                                .dump());
          return;
        }
        containers_.erase(it);
        conn.Respond(204, "");
      });
}

}  // namespace dovevav::testutil
