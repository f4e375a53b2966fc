/*
 * Checks what happens before and around an image build: finding the context and the Dockerfile,
 * filling in the engine's build options, trimming the build log and resolving environment
 * variables. The context is opened beneath the source root first, the Dockerfile is then resolved
 * inside it, and the resulting name is what the build options take. Tests edit a valid payload as
 * JSON and decode it; two of them alter the decoded record afterwards, to reach checks that
 * validation would otherwise answer first.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/strings.h"
#include "internal/deploy/build.h"
#include "internal/deploy/environment.h"
#include "internal/identity/identity.h"
#include "internal/redact/redactor.h"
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

// Folds success and error into one string, so that a table can hold either a file name or a
// message in the same column.
std::string Msg(const base::Result<std::string>& r) { return r.ok() ? *r : r.error().Message(); }

// The Dockerfile name, or the error of opening the context or of resolving the file.
base::Result<std::string> Resolve(const protocol::DeployPayload& p, const std::string& root) {
  // Order matters: the Dockerfile is looked up in the opened context, so a context that cannot be
  // opened ends here with its own error.
  auto context = OpenBuildContext(p, root);
  if (!context.ok()) return context.error();
  return ResolveDockerfile(p, *context);
}

TEST(BuildTest, DockerfileResolution) {
  testutil::TempDir src;
  std::filesystem::create_directories(src.Join("app/docker"));
  testutil::WriteFile(src.Join("app/Dockerfile"), "FROM scratch\n");
  testutil::WriteFile(src.Join("app/docker/prod.Dockerfile"), "FROM scratch\n");
  // This file really exists one level above the context. The refusal further down therefore cannot
  // be put down to a missing file.
  testutil::WriteFile(src.Join("outside.Dockerfile"), "FROM scratch\n");

  auto j = ValidPayloadJson();
  j["build"] = {{"strategy", "dockerfile"}, {"buildContext", "app/"}};
  // The trailing slash of "app/" is dropped when the paths are joined. With no dockerfilePath
  // given, the name falls back to "Dockerfile".
  EXPECT_EQ(ContextDir(Payload(j), src.path()), src.path() + "/app");
  EXPECT_EQ(Msg(Resolve(Payload(j), src.path())), "Dockerfile");

  // The path counts from the context, not from the source root: it stands for
  // app/docker/prod.Dockerfile in the tree.
  j["build"]["dockerfilePath"] = "docker/prod.Dockerfile";
  EXPECT_EQ(Msg(Resolve(Payload(j), src.path())), "docker/prod.Dockerfile");

  j["build"]["dockerfilePath"] = "docker/missing";
  EXPECT_EQ(Msg(Resolve(Payload(j), src.path())),
            "dockerfilePath \"docker/missing\": not present in the build context");

  // A record that bypassed validation still cannot reach outside the context.
  auto escaping = Payload(j);
  // Set on the decoded record, so the resolver has to refuse the ".." by itself.
  escaping.Build.DockerfilePath = "../outside.Dockerfile";
  auto r = Resolve(escaping, src.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("dockerfilePath \"../outside.Dockerfile\": ", 0), 0u)
      << r.error().Message();

  // Framework strategies get the generated file in the context directory.
  j = ValidPayloadJson();  // "nodejs", context "."
  EXPECT_EQ(ContextDir(Payload(j), src.path()), src.path());
  // Resolving has a side effect for a framework strategy: it writes the Dockerfile it names, which
  // the next check reads back.
  EXPECT_EQ(Msg(Resolve(Payload(j), src.path())), "Dockerfile.do-vevav");
  EXPECT_NE(testutil::ReadFileOrEmpty(src.Join("Dockerfile.do-vevav")).find("3000"),
            std::string::npos);
}

// The customer's tree may hold links: the context and the Dockerfile are opened beneath the
// source root through none of them, and nothing is read or written where they point.
TEST(BuildTest, ContextAndDockerfileThroughALinkAreRefused) {
  testutil::TempDir tmp;
  const std::string src = tmp.Join("src"), outside = tmp.Join("outside");
  std::filesystem::create_directories(src + "/app/docker");
  std::filesystem::create_directories(outside);
  testutil::WriteFile(outside + "/Dockerfile", "FROM scratch\n");
  testutil::WriteFile(src + "/app/Dockerfile.real", "FROM scratch\n");
  std::filesystem::create_symlink(outside, src + "/ctx");
  // This link stays inside the tree and is refused all the same. The rule is that no link is
  // followed, not that the target must lie inside.
  std::filesystem::create_symlink("app", src + "/inner");
  std::filesystem::create_symlink(outside, src + "/app/out");
  std::filesystem::create_symlink("Dockerfile.real", src + "/app/Dockerfile");
  std::filesystem::create_directories(src + "/app/sub");
  // Seen from app/sub, "../.." is the source root, so this link climbs out of the context without
  // leaving the tree.
  std::filesystem::create_symlink("../..", src + "/app/sub/up");
  struct Case {
    std::string strategy, context, dockerfile;
    std::string want;
  };
  // Several paths pass through a link and then name something that does not exist, such as
  // "ctx/sub". They must report the link, which shows that the walk stops there instead of looking
  // behind it. "docker" exists but is a directory, and counts as not present because a file is
  // wanted. The last case is the one that succeeds.
  const std::vector<Case> cases = {
      {"nodejs", "ctx", "", "buildContext \"ctx\": runs through a symbolic link"},
      {"dockerfile", "ctx", "", "buildContext \"ctx\": runs through a symbolic link"},
      {"nodejs", "ctx/sub", "", "buildContext \"ctx/sub\": runs through a symbolic link"},
      {"nodejs", "inner", "", "buildContext \"inner\": runs through a symbolic link"},
      {"nodejs", "app/sub/up", "", "buildContext \"app/sub/up\": runs through a symbolic link"},
      {"nodejs", "missing", "", "buildContext \"missing\": not a directory in the source tree"},
      {"dockerfile", "app", "out/Dockerfile",
       "dockerfilePath \"out/Dockerfile\": runs through a symbolic link"},
      {"dockerfile", "app", "Dockerfile",
       "dockerfilePath \"Dockerfile\": runs through a symbolic link"},
      {"dockerfile", "app", "sub/up/outside/Dockerfile",
       "dockerfilePath \"sub/up/outside/Dockerfile\": runs through a symbolic link"},
      {"dockerfile", "app", "docker",
       "dockerfilePath \"docker\": not present in the build context"},
      {"dockerfile", "app", "Dockerfile.real", "Dockerfile.real"},
  };
  for (const auto& c : cases) {
    auto j = ValidPayloadJson();
    j["build"] = {{"strategy", c.strategy}, {"buildContext", c.context}};
    // An empty column leaves the key out, so the default name applies instead of an empty path
    // being decoded.
    if (!c.dockerfile.empty()) j["build"]["dockerfilePath"] = c.dockerfile;
    EXPECT_EQ(Msg(Resolve(Payload(j), src)), c.want) << c.context << " " << c.dockerfile;
  }
  // No generated Dockerfile landed outside the tree.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(outside)) {
    names.push_back(e.path().filename());
  }
  // The "nodejs" cases would have written their generated file here had a link been followed. The
  // one name left is the file the test put there.
  EXPECT_EQ(names, std::vector<std::string>{"Dockerfile"});
}

TEST(BuildTest, BuildOptions) {
  auto j = ValidPayloadJson();
  j["build"] = {{"strategy", "dockerfile"},
                {"cache", false},
                {"targetStage", "runtime"},
                {"buildArgs", {{"NODE_ENV", "production"}}}};
  auto o = BuildOptionsFor(Payload(j), "hx-local/a:b", kCmd, "Dockerfile");
  EXPECT_EQ(o.tag, "hx-local/a:b");
  EXPECT_EQ(o.dockerfile, "Dockerfile");
  EXPECT_EQ(o.target, "runtime");
  EXPECT_EQ(o.build_args, (std::map<std::string, std::string>{{"NODE_ENV", "production"}}));
  // The payload says whether to use the cache and the engine option says whether to skip it, so
  // the value is inverted: cache false becomes no_cache true.
  EXPECT_TRUE(o.no_cache);
  EXPECT_EQ(o.memory, 2 * 268435456LL);
  // Compares the whole map, so a label added to builds has to be added here too.
  EXPECT_EQ(o.labels, (docker::Labels{{"hx.managed", "true"},
                                      {"hx.templateVersion", "1"},
                                      {"hx.applicationId", kApp},
                                      {"hx.deploymentId", kDep},
                                      {"hx.commandId", kCmd},
                                      {"hx.commitSha", "0123456789abcdef0123456789abcdef01234567"},
                                      {"hx.buildStrategy", "dockerfile"}}));
  // The unedited payload shows the defaults: the cache stays in use and no target stage is named.
  o = BuildOptionsFor(Payload(), "x", kCmd, "Dockerfile.do-vevav");
  EXPECT_FALSE(o.no_cache);
  EXPECT_EQ(o.target, "");
}

TEST(BuildTest, LogTailIsRedactedCutAndValidUTF8) {
  redact::Redactor redactor;
  redactor.Add("tok-very-secret");
  EXPECT_EQ(BuildLogTail("step 1\nusing tok-very-secret\n", &redactor).find("tok-very-secret"),
            std::string::npos);

  const std::string head = "tok-very-secret " + std::string(5000, 'x');
  const std::string tail = "\nERROR: the end";
  std::string t = BuildLogTail(head + tail, &redactor);
  // The limit applies to the kept text. The mark for the cut, an ellipsis of 3 bytes in UTF-8,
  // comes on top of it.
  EXPECT_EQ(t.size(), std::string("\xE2\x80\xA6").size() + kBuildLogTailBytes);
  EXPECT_EQ(t.rfind("\xE2\x80\xA6", 0), 0u);
  EXPECT_EQ(t.substr(t.size() - tail.size()), tail);

  // A cut that would split "é" (2 bytes) starts after it instead.
  std::string accented =
      std::string(10, 'a') + "\xC3\xA9" + std::string(kBuildLogTailBytes - 1, 'b');
  // The text is 10 + 2 + (limit - 1) bytes long, so the last "limit" bytes begin with the second
  // byte of "é". That byte is dropped, which leaves limit - 1 letters after the ellipsis. A null
  // redactor is accepted and means no redaction.
  t = BuildLogTail(accented, nullptr);
  EXPECT_TRUE(base::ValidUTF8(t));
  EXPECT_EQ(t, "\xE2\x80\xA6" + std::string(kBuildLogTailBytes - 1, 'b'));
}

TEST(EnvironmentTest, ResolvesPlainAndSealedInOrder) {
  auto id = identity::Identity::Generate();
  ASSERT_TRUE(id.ok());
  // A second identity seals the same text, so the later failure comes from the key alone and not
  // from the content.
  auto other = identity::Identity::Generate();
  ASSERT_TRUE(other.ok());
  auto sealed = identity::SealSecret(id->EncryptionPublic(), "s3cret-value");
  auto foreign = identity::SealSecret(other->EncryptionPublic(), "s3cret-value");
  ASSERT_TRUE(sealed.ok() && foreign.ok());

  auto j = ValidPayloadJson();
  // A plain value is a JSON string, while a sealed one is an object marked with "secret".
  j["environment"] = Json::array({{{"key", "MODE"}, {"value", "live"}},
                                  {{"key", "TOKEN"},
                                   {"secret", true},
                                   {"value", Json::parse(protocol::ToJson(*sealed).dump())}}});
  auto r = ResolveEnvironment(Payload(j), &*id);
  ASSERT_TRUE(std::holds_alternative<std::vector<appenv::Var>>(r));
  EXPECT_EQ(appenv::DockerEnv(std::get<0>(r)),
            (std::vector<std::string>{"MODE=live", "TOKEN=s3cret-value"}));
  // The mark survives resolving. Once opened, both values are plain strings and the flag is what
  // still tells them apart.
  EXPECT_FALSE(std::get<0>(r)[0].Secret);
  EXPECT_TRUE(std::get<0>(r)[1].Secret);

  // Gives an empty failure when resolving succeeded, so the comparison fails with a readable
  // difference instead of std::get throwing.
  auto failure = [](const decltype(r)& res) {
    return std::holds_alternative<StepFailure>(res) ? std::get<StepFailure>(res) : StepFailure{};
  };
  EXPECT_EQ(failure(ResolveEnvironment(Payload(j), nullptr)),
            (StepFailure{"secret_decrypt_failed", "no agent encryption key is configured", false}));
  j["environment"][1]["value"] = Json::parse(protocol::ToJson(*foreign).dump());
  // The message names the variable and leaves out its value. The failure is not retryable, since
  // the same key would fail again.
  EXPECT_EQ(failure(ResolveEnvironment(Payload(j), &*id)),
            (StepFailure{"secret_decrypt_failed",
                         "environment variable TOKEN did not open with this agent's key", false}));
  auto bad = Payload(j);
  // The decoded value still holds JSON of whatever type, so resolving has to check for a string
  // itself. It reports a bad payload, not a decryption failure.
  bad.Environment[0].Value = 7;  // bypassed validation: a plain value that is not a string
  EXPECT_EQ(failure(ResolveEnvironment(bad, &*id)),
            (StepFailure{"invalid_payload", "environment MODE: value is not a string", false}));
}

}  // namespace
}  // namespace dovevav::deploy
