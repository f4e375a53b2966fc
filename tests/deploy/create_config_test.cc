/*
 * Checks how a deploy payload and one replica turn into the engine's create request, and how
 * container names, volume binds and volume directories follow from the same payload. The request
 * tests take the fixture JSON, edit it if needed, parse it with Payload, and pass it with a
 * Replica through CreateConfig and the engine encoder, then compare the parsed JSON. The health
 * check text is also run in a real shell, because its quoting can only be proved there. The tests
 * share no state; those that touch the disk use their own temporary directory.
 */
#include "internal/deploy/create_config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/deploy/fixtures.h"
#include "tests/testutil/testutil.h"

namespace dovevav::deploy {
namespace {

using base::Json;
using deploy_test::kApp;
using deploy_test::kCmd;
using deploy_test::kDep;
using deploy_test::Payload;
using deploy_test::ValidPayloadJson;

// Two host ports are listed so that the index has something to select: replica 1 gets 20001 and
// replica 2 gets 20002. The bind is already in its final form, so the request tests do not depend
// on VolumeBinds.
Replica MakeReplica(int64_t index = 1) {
  Replica r;
  r.CommandID = kCmd;
  r.Color = "b";
  r.ImageRef = "hx-local/img:tag";
  r.Index = index;
  r.Env = {"MODE=live", "TOKEN=s3cret"};
  r.Binds = {"/srv/data/volumes/" + kApp + "/uploads:/data/uploads"};
  r.HostPorts = {20001, 20002};
  return r;
}

// Goes through the real encoder, so members that are left out of the wire form are seen as absent.
// An encoding error is recorded as a test failure and yields a null Json; ASSERT_ macros cannot be
// used here because the function returns a value.
Json Encoded(const protocol::DeployPayload& p, const Replica& r) {
  auto body = docker::EncodeCreateConfig(CreateConfig(p, r));
  EXPECT_TRUE(body.ok());
  return body.ok() ? Json::parse(*body) : Json();
}

// The whole request the engine receives for replica 2 of the fixture: its own pinned port.
TEST(CreateConfigTest, ExactEngineRequest) {
  // The raw string is closed and reopened to splice in the fixture ids. Engine durations are in
  // nanoseconds, so 5000000000 is 5 s; NanoCpus 500000000 is half a CPU and Memory 268435456 is
  // 256 MiB.
  const Json want = Json::parse(R"({
    "Image": "hx-local/img:tag",
    "Cmd": ["node", "server.js"],
    "Env": ["MODE=live", "TOKEN=s3cret"],
    "Labels": {
      "com.docker.compose.container-number": "2",
      "com.docker.compose.project": "app-)" +
                                kApp + R"(-b",
      "com.docker.compose.service": "web",
      "hx.applicationId": ")" + kApp +
                                R"(",
      "hx.color": "b",
      "hx.commandId": ")" + kCmd +
                                R"(",
      "hx.deploymentId": ")" + kDep +
                                R"(",
      "hx.managed": "true",
      "hx.port": "3000",
      "hx.role": "application"},
    "ExposedPorts": {"3000/tcp": {}},
    "Healthcheck": {"Test": ["CMD-SHELL",
                             "wget -q -O /dev/null 'http://127.0.0.1:3000/healthz' || exit 1"],
                    "Interval": 5000000000, "Timeout": 2000000000,
                    "StartPeriod": 1000000000, "Retries": 3},
    "HostConfig": {
      "Binds": ["/srv/data/volumes/)" +
                                kApp + R"(/uploads:/data/uploads"],
      "PortBindings": {"3000/tcp": [{"HostIp": "127.0.0.1", "HostPort": "20002"}]},
      "RestartPolicy": {"Name": "unless-stopped"},
      "Memory": 268435456,
      "NanoCpus": 500000000,
      "SecurityOpt": ["no-new-privileges"],
      "Init": true,
      "LogConfig": {"Type": "json-file", "Config": {"max-file": "3", "max-size": "10m"}}}
  })");
  // Equality of the whole document also fails on an unexpected extra member. Key order is
  // irrelevant, but the order of array elements counts.
  EXPECT_EQ(Encoded(Payload(), MakeReplica(2)), want);
}

// One change to the payload or the replica, and the members of the request it must produce.
TEST(CreateConfigTest, Variations) {
  struct Case {
    std::string name;
    std::function<void(Json&, Replica&)> change;
    std::function<void(const Json&)> check;
  } cases[] = {
      {"on-failure retries 5",
       [](Json& j, Replica&) { j["runtime"]["restartPolicy"] = "on-failure"; },
       [](const Json& c) {
         EXPECT_EQ(c["HostConfig"]["RestartPolicy"],
                   Json::parse(R"({"Name":"on-failure","MaximumRetryCount":5})"));
       }},
      {"always has no retry count",
       [](Json& j, Replica&) { j["runtime"]["restartPolicy"] = "always"; },
       [](const Json& c) {
         // Comparing the whole object makes a stray MaximumRetryCount fail.
         EXPECT_EQ(c["HostConfig"]["RestartPolicy"], Json::parse(R"({"Name":"always"})"));
       }},
      {"cpu truncated to nano-CPUs",
       [](Json& j, Replica&) { j["runtime"]["resources"]["cpuLimit"] = 1.25; },
       [](const Json& c) { EXPECT_EQ(c["HostConfig"]["NanoCpus"], 1250000000); }},
      {"tcp check: no engine health check",
       [](Json& j, Replica&) { j["healthCheck"]["type"] = "tcp"; },
       [](const Json& c) { EXPECT_FALSE(c.contains("Healthcheck")); }},
      {"none check: no engine health check",
       [](Json& j, Replica&) { j["healthCheck"]["type"] = "none"; },
       [](const Json& c) { EXPECT_FALSE(c.contains("Healthcheck")); }},
      {"no command: Cmd left out", [](Json& j, Replica&) { j["runtime"].erase("command"); },
       [](const Json& c) { EXPECT_FALSE(c.contains("Cmd")); }},
      {"plain check path", [](Json& j, Replica&) { j["healthCheck"]["path"] = "/"; },
       [](const Json& c) {
         EXPECT_EQ(c["Healthcheck"]["Test"][1],
                   "wget -q -O /dev/null 'http://127.0.0.1:3000/' || exit 1");
       }},
      {"no chosen port: the engine picks", [](Json&, Replica& r) { r.HostPorts.clear(); },
       [](const Json& c) {
         // The binding entry is still sent; only its HostPort is empty.
         EXPECT_EQ(c["HostConfig"]["PortBindings"]["3000/tcp"][0]["HostPort"], "");
       }},
      {"network mode only when set", [](Json&, Replica& r) { r.NetworkMode = "slirp4netns"; },
       [](const Json& c) { EXPECT_EQ(c["HostConfig"]["NetworkMode"], "slirp4netns"); }},
  };
  // The other half of the network mode case: a replica without a mode must not send the member at
  // all.
  EXPECT_FALSE(Encoded(Payload(), MakeReplica())["HostConfig"].contains("NetworkMode"));
  // An empty path adds nothing after the port, not even a slash.
  EXPECT_EQ(HealthcheckShell(80, ""), "wget -q -O /dev/null 'http://127.0.0.1:80' || exit 1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json j = ValidPayloadJson();
    Replica r = MakeReplica();
    // The edit must come before Payload(j) parses the JSON, and j and r are built anew for each
    // case so that no change leaks into the next.
    c.change(j, r);
    c.check(Encoded(Payload(j), r));
  }
}

// The probe path reaches wget as one word, whatever shell characters it holds.
TEST(CreateConfigTest, HealthcheckPathIsOneShellWord) {
  testutil::TempDir dir;
  // Holds a single quote that would end a quoted word, plus command substitution in both forms,
  // separators and double quotes.
  const std::string path = "/h?a=1&b=$(touch pwned)';touch pwned;'`id` \"x\"";
  const std::string out = dir.Join("argv");
  // A stand-in wget that records its fourth argument, the URL.
  const std::string script = "cd '" + dir.path() + "' && wget() { printf '%s' \"$4\" > '" + out +
                             "'; }; " + HealthcheckShell(8080, path);
  // Passing the script through the environment avoids another layer of quoting: the outer shell
  // expands the variable inside double quotes without rescanning it, and the inner one parses it
  // exactly once.
  setenv("DEPLOY_TEST_SCRIPT", script.c_str(), 1);
  ASSERT_EQ(std::system("/bin/sh -c \"$DEPLOY_TEST_SCRIPT\""), 0);
  // The URL is $4 because -q, -O and /dev/null come before it. The printf adds no newline, so the
  // text must match exactly.
  EXPECT_EQ(testutil::ReadFileOrEmpty(out), "http://127.0.0.1:8080" + path);
  // The script first changes into this directory, so a touch that escaped the quoting would leave
  // its file here.
  EXPECT_FALSE(testutil::Exists(dir.Join("pwned")));
}

TEST(CreateConfigTest, NamesAndVolumes) {
  auto j = ValidPayloadJson();
  j["runtime"]["replicas"] = 3;
  const auto p = Payload(j);
  // One name per replica, numbered from 1, with the color before the number.
  EXPECT_EQ(ContainerNames(p, "a"),
            (std::vector<std::string>{"app-" + kApp + "-a-1", "app-" + kApp + "-a-2",
                                      "app-" + kApp + "-a-3"}));
  auto binds = VolumeBinds(p, "/srv/data");
  ASSERT_TRUE(binds.ok());
  EXPECT_EQ(*binds,
            std::vector<std::string>{"/srv/data/volumes/" + kApp + "/uploads:/data/uploads"});

  // Records that bypassed validation are still refused before a path is formed.
  auto bad = p;
  // Edits the parsed struct directly. Joined unchecked, this name would give volumes/<app>/../etc,
  // which leaves the application's own directory.
  bad.Runtime.Volumes[0].Name = "../etc";
  EXPECT_EQ(VolumeBinds(bad, "/srv/data").error().Message(),
            "volume name \"../etc\" is not permitted");
  // Starting again from p restores the valid name, so the mount path is the only thing left to
  // refuse.
  bad = p;
  bad.Runtime.Volumes[0].MountPath = "/etc";
  EXPECT_EQ(VolumeBinds(bad, "/srv/data").error().Message(),
            "mountPath \"/etc\" is not under an allowed root");

  testutil::TempDir dir;
  ASSERT_OK(EnsureVolumeDirs(p, dir.path()));
  // Mode 0750 gives the owner full access, lets the group read and enter, and shuts out everyone
  // else.
  EXPECT_EQ(testutil::FileMode(dir.Join("volumes/" + kApp + "/uploads")), 0750);
}

}  // namespace
}  // namespace dovevav::deploy
