/*
 * Runs telemetry.request and config.update through a registry and a handle, without an executor or
 * a journal. A Runtime holds the inputs and records the effects, MakeDeps() turns it into
 * callbacks, and RunCommand() executes one command to its end, after which the test reads the
 * Runtime. The callbacks point back into the Runtime, so it must outlive the Deps made from it.
 */
#include "internal/dispatch/runtime_commands.h"

#include <gtest/gtest.h>

#include "internal/command/handle.h"
#include "internal/protocol/envelope.h"
#include "internal/protocol/ids.h"
#include "internal/protocol/timestamp.h"

namespace dovevav::dispatch {
namespace {

using command::Deps;
using command::Handle;
using command::Outcome;
using command::Registry;
// Passes the command's local validation as it stands, so a test can spoil one field and know what
// caused the failure.
protocol::SnapshotPayload ValidSnapshot() {
  protocol::SnapshotPayload s;
  s.CollectedAt = protocol::FormatTime(base::RealClock().Now());
  s.IntervalSeconds = 60;
  s.System.CPU.Cores = 2;
  return s;
}

// Deps wired to an in-memory control lane.
struct Runtime {
  std::vector<protocol::Envelope> emitted;
  protocol::SnapshotPayload snapshot = ValidSnapshot();
  bool asked_packages = false;
  std::vector<int64_t> applied;
  // Applying a configuration does not raise this value: after revision 4 is applied, revision 3 is
  // still compared with 3.
  int64_t stored_revision = 3;

  Deps MakeDeps() {
    Deps d;
    d.SnapshotFn = [this](const base::Context&,
                          bool packages) -> base::Result<protocol::SnapshotPayload> {
      asked_packages = packages;
      return snapshot;
    };
    d.NewEnvelopeFn = [](std::string_view type, const base::OrderedJson& payload) {
      return protocol::NewEnvelope(type, "", "", payload);
    };
    d.EmitFn = [this](const protocol::Envelope& env) {
      emitted.push_back(env);
      return base::Error();
    };
    d.ApplyConfigFn = [this](const protocol::ConfigUpdatePayload& p) -> base::Error {
      // An equal revision counts as stale, so with 3 stored, 3 is refused and 4 is the first to be
      // applied.
      if (p.Revision <= stored_revision) {
        return base::Errorf("stale_revision: config.update revision {} is not newer than {}",
                            p.Revision, stored_revision);
      }
      applied.push_back(p.Revision);
      return base::Error();
    };
    return d;
  }
};

// Failures come back in two ways: an error when dispatch or the command itself returns one, as for
// a malformed payload, or an Outcome whose status and Error describe the refusal.
base::Result<Outcome> RunCommand(std::string_view type, std::string_view payload,
                                 const Deps& deps) {
  Registry reg;
  RegisterRuntimeCommands(reg);
  auto env = protocol::CommandEnvelope{};
  env.Type = std::string(type);
  env.Payload = std::string(payload);
  env.CommandID = protocol::NewID("cmd");
  auto cmd = reg.Dispatch(env, deps);
  if (!cmd.ok()) return cmd.error();
  Handle h(env.CommandID, env.Type, "system", 1, base::RealClock().Now(), nullptr, deps);
  return (*cmd)->Execute(base::Context::Background(), h);
}

TEST(TelemetryRequestTest, EmptyPayloadSendsSnapshotOnControlLane) {
  Runtime rt;
  // An empty string is accepted just like an empty object. Emitted messages are cleared in each
  // pass so that the count of one holds for that payload alone.
  for (std::string_view payload : {"", "{}", R"({"reason":"operator","includePackages":true})"}) {
    rt.emitted.clear();
    auto r = RunCommand("telemetry.request", payload, rt.MakeDeps());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Status, "succeeded");
    ASSERT_EQ(rt.emitted.size(), 1u);
    EXPECT_EQ(rt.emitted[0].Type, "telemetry.snapshot");
    EXPECT_EQ(r->Result["snapshotMessageId"], rt.emitted[0].ID);
    // The third payload alone contains "operator", and it also asks for packages, so one flag
    // gives both expectations.
    const bool with_reason = payload.find("operator") != std::string_view::npos;
    EXPECT_EQ(r->Result["reason"], with_reason ? "operator" : "");
    EXPECT_EQ(rt.asked_packages, with_reason);
  }
}

TEST(TelemetryRequestTest, InvalidSnapshotIsNotSent) {
  Runtime rt;
  rt.snapshot.Containers.resize(201);
  auto r = RunCommand("telemetry.request", "", rt.MakeDeps());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Status, "failed");
  ASSERT_TRUE(r->Error.has_value());
  EXPECT_EQ(r->Error->Code, "invalid_payload");
  EXPECT_EQ(r->Error->Message, "collected snapshot failed local validation");
  EXPECT_FALSE(r->Error->Retryable);
  // Validation comes before sending, so a snapshot that fails it leaves the control lane empty.
  EXPECT_TRUE(rt.emitted.empty());

  // With no callbacks set, the command must report that in its outcome instead of calling an empty
  // function.
  Deps unwired;
  r = RunCommand("telemetry.request", "", unwired);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Error->Message, "telemetry collection is not wired up in this build");
}

TEST(ConfigUpdateTest, AppliesNewerAndRejectsStaleOrInvalid) {
  Runtime rt;
  auto r =
      RunCommand("config.update", R"({"revision":4,"heartbeatIntervalSeconds":15})", rt.MakeDeps());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Status, "succeeded");
  EXPECT_EQ(r->Result["revision"], 4);
  EXPECT_EQ(rt.applied, std::vector<int64_t>{4});

  r = RunCommand("config.update", R"({"revision":3})", rt.MakeDeps());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Status, "rejected");
  EXPECT_EQ(r->Error->Code, "stale_revision");
  EXPECT_EQ(r->Error->Message, "stale_revision: config.update revision 3 is not newer than 3");
  EXPECT_FALSE(r->Error->Retryable);

  // Unlike a stale revision, which gives a "rejected" outcome, a revision below 1 or of the wrong
  // type makes the call itself fail.
  r = RunCommand("config.update", R"({"revision":0})", rt.MakeDeps());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("invalid_payload: config.update revision 0 must be >= 1"),
            std::string::npos)
      << r.error().Message();
  r = RunCommand("config.update", R"({"revision":"x"})", rt.MakeDeps());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("invalid_payload: "), std::string::npos);
}

}  // namespace
}  // namespace dovevav::dispatch
