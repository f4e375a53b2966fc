// The application stores in the assembled agent: environment files re-made from their sealed
// copies before the first session, and no secret value anywhere but in the env files.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/appenv/appenv.h"
#include "internal/appstate/appstate.h"
#include "internal/base/strings.h"
#include "tests/agentd/fixture.h"
#include "tests/testutil/testutil.h"

namespace dovevav::agentd {
namespace {

using fixtures::AgentEnv;

constexpr char kWithEnv[] = "app_01JF0000000000000000000AAA";
constexpr char kNoEnv[] = "app_01JF0000000000000000000BBB";
constexpr char kForeign[] = "app_01JF0000000000000000000CCC";
constexpr char kSecretDB[] = "postgres-password-5b1e9a77";
constexpr char kSecretAPI[] = "api-token-0c4d1f8e2a6b";
constexpr char kPlain[] = "plain-listen-address-xyz";

std::vector<appenv::Var> Vars() {
  return {appenv::Var{"DATABASE_PASSWORD", protocol::Secret(kSecretDB), true},
          appenv::Var{"API_TOKEN", protocol::Secret(kSecretAPI), true},
          appenv::Var{"LISTEN", protocol::Secret(kPlain), false}};
}

// Three applications as a previous process left them: one with a sealed environment, one
// that never had variables, one whose sealed copy belongs to another agent's key.
void SeedApplications(AgentEnv& env) {
  auto apps = appstate::Store::Open(env.cfg->AppsStateDir());
  ASSERT_TRUE(apps.ok()) << apps.error().Message();
  for (const char* id : {kWithEnv, kNoEnv, kForeign}) {
    ASSERT_TRUE((*apps)->Update(id, [](appstate::State& s) { s.ActiveColor = "a"; }).ok());
  }
  appenv::Store mine(env.cfg->SecretsDir(), env.cfg->EnvDir(), env.id, nullptr);
  ASSERT_OK(mine.Write(kWithEnv, Vars()));
  auto other_id = identity::Identity::Generate();
  ASSERT_TRUE(other_id.ok());
  appenv::Store theirs(env.cfg->SecretsDir(), env.cfg->EnvDir(),
                       std::make_shared<const identity::Identity>(std::move(*other_id)), nullptr);
  ASSERT_OK(theirs.Write(kForeign, Vars()));
}

std::vector<base::Json> WithApp(const fixtures::LogCapture& logs, std::string_view msg,
                                const std::string& app) {
  return logs.Find(msg, [&](const base::Json& j) { return j.value("applicationId", "") == app; });
}

TEST(StoresTest, EnvironmentFilesAreRebuiltAfterARebootBeforeTheFirstHello) {
  AgentEnv env;
  SeedApplications(env);
  const std::string env_file = env.cfg->EnvDir() + "/" + kWithEnv + ".env";
  const std::string written = testutil::ReadFileOrEmpty(env_file);
  ASSERT_NE(written.find(kSecretDB), std::string::npos);
  // The reboot: the runtime directory is empty.
  std::filesystem::remove_all(env.cfg->RuntimeDir);

  env.StartConnected();
  EXPECT_EQ(testutil::ReadFileOrEmpty(env_file), written);
  EXPECT_EQ(testutil::FileMode(env_file), 0600);
  EXPECT_EQ(testutil::FileMode(env.cfg->EnvDir()), 0700);
  EXPECT_FALSE(testutil::Exists(env.cfg->EnvDir() + "/" + kNoEnv + ".env"));
  EXPECT_FALSE(testutil::Exists(env.cfg->EnvDir() + "/" + kForeign + ".env"));

  const std::string rebuilt = "re-materialised the environment file from the sealed copy";
  const std::string failed = "could not re-materialise the environment file";
  auto info = WithApp(env.logs, rebuilt, kWithEnv);
  ASSERT_EQ(info.size(), 1u) << env.logs.All();
  EXPECT_EQ(info[0]["level"], "INFO");
  // No line at all for the application without an environment.
  EXPECT_TRUE(WithApp(env.logs, rebuilt, kNoEnv).empty());
  EXPECT_TRUE(WithApp(env.logs, failed, kNoEnv).empty());
  auto warn = WithApp(env.logs, failed, kForeign);
  ASSERT_EQ(warn.size(), 1u) << env.logs.All();
  EXPECT_EQ(warn[0]["level"], "WARN");
  EXPECT_NE(warn[0].value("error", "").find("sealed box did not open"), std::string::npos);

  // All of it before the session: the lines come before "connected".
  const std::string all = env.logs.All();
  EXPECT_LT(all.find(rebuilt), all.find("\"connected\""));
  EXPECT_LT(all.find(failed), all.find("\"connected\""));

  // The test's runtime directory is an ordinary one unless TMPDIR is a tmpfs.
  auto volatile_fs = appenv::OnVolatileFileSystem(env.cfg->EnvDir());
  ASSERT_TRUE(volatile_fs.ok());
  auto warned = env.logs.Find(
      "runtime directory is not on tmpfs or ramfs; environment files may reach persistent disk");
  if (*volatile_fs) {
    EXPECT_TRUE(warned.empty());
  } else {
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["directory"], env.cfg->EnvDir());
    EXPECT_EQ(warned[0]["level"], "WARN");
  }
}

// Seal known secrets, run the operations that touch them, and scan every file the agent
// and its peer wrote and every log line: the plain values appear only in the env files.
TEST(StoresTest, NoSecretValueOutsideTheEnvFiles) {
  AgentEnv env;
  SeedApplications(env);
  std::filesystem::remove_all(env.cfg->RuntimeDir);
  env.StartConnected();

  // Operations of a deploy on the agent's own stores.
  appstate::Pending pending;
  pending.CommandID = "cmd_01JF0000000000000000000001";
  pending.Hostnames = std::vector<std::string>{"shop.example.com"};
  ASSERT_TRUE(
      env.agent->Apps().Update(kWithEnv, [&](appstate::State& s) { s.Pending = pending; }).ok());
  ASSERT_OK(env.agent->AppEnv().Write(kWithEnv, Vars()));
  ASSERT_OK(env.agent->AppEnv().Materialize(kWithEnv));
  auto loaded = env.agent->AppEnv().Load(kWithEnv);
  ASSERT_TRUE(loaded.ok());
  // Caddy is not running: the route is stored all the same.
  auto up = env.agent->Router().Upsert(base::Context::Background(), kWithEnv, {"shop.example.com"},
                                       "a", "dep_01JF0000000000000000000001", 32768, true);
  ASSERT_TRUE(up.ok()) << up.error().Message();
  ASSERT_TRUE(testutil::Exists(env.cfg->ProxyDir() + "/routes.json"));
  // Something prints the values: the agent's redactor masks the secrets.
  auto log = logging::New("debug", "json", env.logs.sink(), env.redactor);
  log.Info("environment", {{"db", std::string(kSecretDB)}, {"api", std::string(kSecretAPI)}});
  log.Error("failed", {{"error", base::Errorf("connect with {}", kSecretDB)}});
  env.Stop();

  const std::string logs = env.logs.All();
  ASSERT_NE(logs.find("***redacted***"), std::string::npos);
  for (const char* secret : {kSecretDB, kSecretAPI}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
  }
  size_t scanned = 0, env_files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(env.tmp_.path())) {
    if (!e.is_regular_file()) continue;
    const std::string path = e.path().string();
    const std::string data = testutil::ReadFileOrEmpty(path);
    ++scanned;
    if (base::HasSuffix(path, ".env") && fsutil::Dir(path) == env.cfg->EnvDir()) {
      ++env_files;
      continue;
    }
    for (const char* secret : {kSecretDB, kSecretAPI}) {
      EXPECT_EQ(data.find(secret), std::string::npos) << path << " holds " << secret;
    }
  }
  EXPECT_EQ(env_files, 1u);
  EXPECT_GT(scanned, 10u);
}

}  // namespace
}  // namespace dovevav::agentd
