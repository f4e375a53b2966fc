// The delay before the next session and the reconnect reason it leaves for the hello.
#include <gtest/gtest.h>

#include "internal/transport/http_error.h"
#include "tests/agentd/fixture.h"

namespace dovevav::agentd {
namespace {

using namespace std::chrono_literals;
using fixtures::AgentEnv;
using fixtures::EnvOptions;

base::Error HTTP(int status, base::Duration retry_after = base::Duration(0)) {
  transport::HTTPError h;
  h.StatusCode = status;
  h.Code = status == 403 ? "agent_revoked" : "x";
  h.Message = "refused";
  h.RetryAfter = retry_after;
  h.Path = "/api/agent/v1/stream";
  return h.ToError();
}

// An agent that never connects: the delay rules need no control plane. Its backoff draws
// zero, so every delay the rules leave to the backoff is 0 and the fixed ones stand out.
std::unique_ptr<AgentEnv> MakeAgent(base::FakeClock& clock) {
  EnvOptions o;
  o.start_server = false;
  o.configure = [](config::Config& c) {
    c.Backoff.BaseSeconds = 2;
    c.Backoff.MaxSeconds = 8;
  };
  auto env = std::make_unique<AgentEnv>(o);
  TestSeams seams;
  seams.clock = &clock;
  seams.backoff_random = [] { return uint64_t{0}; };
  env->Build(/*trusted=*/false, std::move(seams));
  return env;
}

TEST(ReconnectTest, Rules) {
  struct Case {
    std::string name;
    bool after_401;  // the stored reason is "token_refresh" rather than "process_start"
    base::Error err;
    std::string reason;    // the reason afterwards
    base::Duration delay;  // 0 where the backoff decides
    int attempts;          // backoff draws made
  };
  const base::Error plain = base::Errorf("open stream: connection refused");
  const std::vector<Case> cases = {
      {"revoked", false, HTTP(403), "network_error", 900s, 0},
      {"revoked after a refresh", true, HTTP(403), "network_error", 900s, 1},
      {"rate limited", false, HTTP(429, 120s), "network_error", 120s, 0},
      {"rate limited without delay", true, HTTP(429), "token_refresh", 0s, 2},
      {"unauthorized", false, HTTP(401), "token_refresh", 0s, 1},
      {"graceful close", false, NewGracefulClose("maintenance", 10), "server_close", 0s, 0},
      {"idle", true, transport::kErrStreamIdleTimeout, "stream_timeout", 0s, 2},
      {"wrapped idle", false, base::Wrap(transport::kErrStreamIdleTimeout, "read"),
       "stream_timeout", 0s, 1},
      {"first failure", false, plain, "network_error", 0s, 1},
      {"normal end", false, base::Error(), "network_error", 0s, 1},
      {"reason kept", true, plain, "token_refresh", 0s, 2},
      {"server error keeps the reason", true, HTTP(503), "token_refresh", 0s, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    auto env = MakeAgent(clock);
    Agent* a = env->agent.get();
    ASSERT_EQ(a->ReconnectReason(), "process_start");
    if (c.after_401) (void)a->ReconnectDelay(HTTP(401));
    EXPECT_EQ(a->ReconnectDelay(c.err), c.delay);
    EXPECT_EQ(a->ReconnectReason(), c.reason);
    EXPECT_EQ(a->Backoff().Attempt(), c.attempts);
  }
}

TEST(ReconnectTest, QuarantineRepeatsUntilConnected) {
  base::FakeClock clock;
  auto env = MakeAgent(clock);
  Agent* a = env->agent.get();
  EXPECT_EQ(a->ReconnectDelay(HTTP(403)), 900s);
  // Later failures of any kind keep the forced delay.
  EXPECT_EQ(a->ReconnectDelay(base::Errorf("connection refused")), 900s);
  EXPECT_EQ(a->ReconnectDelay(transport::kErrStreamIdleTimeout), 900s);
  EXPECT_EQ(env->logs
                .Find("agent is revoked or disabled; entering quarantine",
                      [](const base::Json& j) {
                        return j["level"] == "ERROR" && j["code"] == "agent_revoked" &&
                               j["message"] == "refused";
                      })
                .size(),
            1u);
  // A hello acknowledgement lifts it (MarkConnected and Clear of the backoff).
  a->Backoff().MarkConnected();
  a->Backoff().Clear();
  EXPECT_EQ(a->ReconnectDelay(base::Errorf("connection refused")), 0s);
}

}  // namespace
}  // namespace dovevav::agentd
