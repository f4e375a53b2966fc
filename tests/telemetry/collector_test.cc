/*
 * Checks how a snapshot is put together from a system collector, an optional container source and
 * the agent's own figures, and what is left of it when one of them fails. Env holds the fake
 * clock, the fake system and the captured log; each test builds a Collector over them, calls
 * Collect and inspects both the payload and the records logged. Collector gets plain pointers into
 * Env, so Env is declared first and outlives it. The final test swaps the fake system for the real
 * Linux one.
 */
#include "internal/telemetry/collector.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/protocol/timestamp.h"
#include "tests/testutil/testutil.h"

namespace dovevav::telemetry {
namespace {

using namespace std::chrono_literals;

// Keeps every record for inspection.
class CaptureHandler : public logging::RecordHandler {
 public:
  bool Enabled(logging::Level) const override { return true; }
  // The interface makes this const, so the mutex and the list are mutable. Records are copied in
  // here and copied out by Records, so a test can hold its list while logging goes on.
  base::Error Handle(const logging::Record& r) const override {
    std::lock_guard<std::mutex> lock(mu_);
    records_.push_back(r);
    return {};
  }
  // Both With methods return null, so this handler suits only code that logs through the logger as
  // handed over, without deriving another from it.
  std::shared_ptr<const logging::RecordHandler> WithAttrs(
      std::vector<logging::Attr>) const override {
    return nullptr;
  }
  std::shared_ptr<const logging::RecordHandler> WithGroup(std::string) const override {
    return nullptr;
  }
  std::vector<logging::Record> Records() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<logging::Record> records_;
};

// Returns fixed figures, with an error on request. The two failure paths differ on purpose:
// Collect still delivers a usable partial record, while Updates leaves a misleading one behind.
class FakeSystem : public SystemCollector {
 public:
  base::Result<std::string> BootID() override { return std::string("boot"); }
  base::Error Collect(const base::Context&, protocol::SystemTelemetry* out) override {
    out->UptimeSeconds = 100;
    out->CPU.Cores = 2;
    out->CPU.UsagePercent = 12.5;
    protocol::DiskUsage d;
    d.Mountpoint = "/";
    d.TotalBytes = 1000;
    out->Disk.push_back(d);
    // Returned after the fields are filled, so a test that sets it gets an error together with 2
    // cores and one disk.
    return collect_err;
  }
  base::Error Host(const base::Context&, protocol::HostFact*) override { return {}; }
  base::Result<std::string> MachineID() override { return std::string("m"); }
  base::Error Updates(const base::Context&, protocol::UpdatesTelemetry* out) override {
    if (updates_err) {
      out->AvailableCount = 99;  // must not leak into the snapshot
      return updates_err;
    }
    out->AvailableCount = 3;
    out->SecurityCount = 1;
    out->RebootRequired = true;
    out->RebootRequiredSince = "2026-01-01T00:00:00.000Z";
    protocol::PackageUpdate pkg;
    pkg.Name = "openssl";
    out->Packages = {pkg};
    return {};
  }
  // A default Error means success; tests set these before calling Collect.
  base::Error collect_err;
  base::Error updates_err;
};

// Yields count blank containers and a healthy running proxy, or just an error. On failure the
// proxy is not written, so whatever the snapshot then shows comes from Collector itself.
class FakeContainers : public ContainerSource {
 public:
  base::Error CollectContainers(const base::Context&,
                                std::vector<protocol::ContainerTelemetry>* containers,
                                protocol::ProxyTelemetry* proxy) override {
    if (err) {
      containers->resize(1);  // partial output on failure is ignored
      return err;
    }
    containers->resize(count);
    proxy->State = "running";
    proxy->Health = "healthy";
    return {};
  }
  size_t count = 0;
  base::Error err;
};

struct Env {
  base::FakeClock clock;
  FakeSystem sys;
  std::shared_ptr<CaptureHandler> logs = std::make_shared<CaptureHandler>();
  // The logger shares the handler with Env, so records stay readable through logs after the
  // Collector has used it.
  logging::Logger Log() { return logging::Logger(logs, &clock); }
  AgentFigures Figures() {
    AgentFigures f;
    f.version = "1.2.3";
    // Half a second past 90 s, so the expected uptime of 90 shows that fractions are cut off, not
    // rounded up.
    f.started_at = clock.Now() - 90500ms;
    f.outbox_depth = 4;
    f.telemetry_spool_depth = 5;
    f.log_spool_bytes = 6;
    f.clock_offset_seconds = -0.25;
    return f;
  }
};

TEST(Collector, WithoutEngineReportsNoContainersAndTheDefaultProxy) {
  Env env;
  Collector c(&env.sys, nullptr, env.Log(), &env.clock);
  const protocol::SnapshotPayload p =
      c.Collect(base::Context::Background(), 60, /*include_packages=*/true, env.Figures());
  EXPECT_EQ(p.CollectedAt, protocol::FormatTime(env.clock.Now()));
  EXPECT_EQ(p.IntervalSeconds, 60);
  EXPECT_EQ(p.System.UptimeSeconds, 100);
  // The offset arrives with the agent's figures but is reported in the system section.
  EXPECT_EQ(p.System.ClockOffsetSeconds, std::optional<double>(-0.25));
  EXPECT_EQ(p.Agent.Version, "1.2.3");
  EXPECT_EQ(p.Agent.AgentUptimeSeconds, 90);
  EXPECT_EQ(p.Agent.OutboxDepth, 4);
  EXPECT_EQ(p.Agent.TelemetrySpoolDepth, 5);
  EXPECT_EQ(p.Agent.LogSpoolBytes, 6);
  EXPECT_EQ(p.Updates.AvailableCount, 3);
  EXPECT_EQ(p.Updates.Packages.size(), 1u);
  EXPECT_TRUE(p.Containers.empty());
  EXPECT_EQ(p.Proxy.State, "unknown");
  EXPECT_EQ(p.Proxy.Health, "unknown");
  EXPECT_EQ(p.Proxy.ConfigHash, "");
  EXPECT_OK(p.Validate());
  // Having no container source is a normal setup, so it must not produce a warning.
  EXPECT_TRUE(env.logs->Records().empty());

  // Every list the producer owns is [] on the wire, never null.
  const base::OrderedJson j = protocol::ToJson(p);
  EXPECT_EQ(j["containers"], base::OrderedJson::array());
  EXPECT_EQ(j["postgres"], base::OrderedJson::array());
  EXPECT_EQ(j["storage"], base::OrderedJson::array());
  EXPECT_EQ(j["proxy"]["certificates"], base::OrderedJson::array());
  EXPECT_EQ(j["proxy"]["state"], "unknown");
}

TEST(Collector, PackagesOnlyWhenAsked) {
  Env env;
  Collector c(&env.sys, nullptr, env.Log(), &env.clock);
  // The flag drops only the package list. The fake still supplies one package, and the counts and
  // the reboot flag must survive.
  const auto p = c.Collect(base::Context::Background(), 60, false, env.Figures());
  EXPECT_TRUE(p.Updates.Packages.empty());
  EXPECT_EQ(p.Updates.SecurityCount, 1);
  EXPECT_TRUE(p.Updates.RebootRequired);
  const base::OrderedJson j = protocol::ToJson(p);
  EXPECT_EQ(j["updates"]["packages"], base::OrderedJson::array());
}

TEST(Collector, HostErrorsAreLoggedAndThePartialRecordKept) {
  Env env;
  env.sys.collect_err = base::Error::New("read /proc/uptime: empty");
  env.sys.updates_err = base::Error::New("no updates for you");
  Collector c(&env.sys, nullptr, env.Log(), &env.clock);
  const auto p = c.Collect(base::Context::Background(), 60, true, env.Figures());
  // The system record is kept although its collection failed, because partial host figures are
  // still useful.
  EXPECT_EQ(p.System.CPU.Cores, 2);
  ASSERT_EQ(p.System.Disk.size(), 1u);
  // The fake wrote 99 before failing, so 0 proves that a failed update check is thrown away whole.
  EXPECT_EQ(p.Updates.AvailableCount, 0);  // defaults kept
  EXPECT_FALSE(p.Updates.CheckedAt.has_value());
  EXPECT_TRUE(p.Updates.Packages.empty());

  const auto logs = env.logs->Records();
  // One record for each failure, in the order system then updates. The levels differ: a failed
  // system collection is a warning, a failed update check only a debug message.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].level, logging::Level::kWarn);
  EXPECT_EQ(logs[0].message, "system telemetry collection failed");
  ASSERT_EQ(logs[0].attrs.size(), 1u);
  EXPECT_EQ(logs[0].attrs[0].key, "error");
  EXPECT_EQ(logs[0].attrs[0].value.Text(), "read /proc/uptime: empty");
  EXPECT_EQ(logs[1].level, logging::Level::kDebug);
  EXPECT_EQ(logs[1].message, "package update check failed");
  EXPECT_EQ(logs[1].attrs[0].value.Text(), "no updates for you");
}

TEST(Collector, AgentUptimeNeverNegativeAndClockOffsetOptional) {
  Env env;
  AgentFigures f = env.Figures();
  // A start 10 s in the future, as after the clock is set back, would give -10; the uptime is held
  // at 0.
  f.started_at = env.clock.Now() + 10s;
  f.clock_offset_seconds.reset();
  Collector c(&env.sys, nullptr, env.Log(), &env.clock);
  const auto p = c.Collect(base::Context::Background(), 60, true, f);
  EXPECT_EQ(p.Agent.AgentUptimeSeconds, 0);
  EXPECT_FALSE(p.System.ClockOffsetSeconds.has_value());
  // A missing offset leaves the key out of the JSON altogether; it is not written as null.
  EXPECT_FALSE(protocol::ToJson(p)["system"].contains("clockOffsetSeconds"));
}

TEST(Collector, ContainerSource) {
  Env env;
  FakeContainers engine;
  // Above the limit of 200, so the snapshot has to be cut to still pass Validate.
  engine.count = 250;
  Collector c(&env.sys, &engine, env.Log(), &env.clock);
  auto p = c.Collect(base::Context::Background(), 60, true, env.Figures());
  EXPECT_EQ(p.Containers.size(), 200u);  // never more than the wire allows
  EXPECT_EQ(p.Proxy.State, "running");
  EXPECT_OK(p.Validate());

  // The same Collector runs again, now with a failing source. The earlier containers and the
  // "running" proxy must not carry over, and the one container the fake leaves behind must be
  // dropped.
  engine.err = base::Error::New("docker daemon is unavailable: GET /containers/json: refused");
  p = c.Collect(base::Context::Background(), 60, true, env.Figures());
  EXPECT_TRUE(p.Containers.empty());
  EXPECT_EQ(p.Proxy.State, "unknown");
  EXPECT_EQ(p.Proxy.Health, "unknown");
  const auto logs = env.logs->Records();
  // A single record for both rounds: cutting 250 containers to 200 is not logged, only the failure
  // is.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, logging::Level::kWarn);
  EXPECT_EQ(logs[0].message, "docker container list failed");
}

TEST(Collector, SnapshotOnAFixtureHostValidates) {
  // The real host collector on this machine, no engine: the result must pass the
  // snapshot's own validation.
  Env env;
  LinuxCollectorOptions o;
  o.mountpoints = {"/"};
  LinuxCollector host(o);
  Collector c(&host, nullptr, env.Log(), &env.clock);
  // Two rounds, so that a snapshot from a collector that has already run once is validated as
  // well.
  for (int i = 0; i < 2; ++i) {
    const auto p = c.Collect(base::Context::Background(), 60, true, env.Figures());
    EXPECT_OK(p.Validate()) << p.Validate().Message();
  }
}

}  // namespace
}  // namespace dovevav::telemetry
