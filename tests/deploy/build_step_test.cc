// The build step against the fake engine: the streamed context, the build's query, the
// failed build's redacted log tail and the image inspection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/deploy/build.h"
#include "internal/redact/redactor.h"
#include "tests/deploy/fixtures.h"
#include "tests/testutil/fake_engine.h"
#include "tests/testutil/testutil.h"

namespace dovevav::deploy {
namespace {

using base::Json;
using deploy_test::kCmd;
using deploy_test::Payload;
using deploy_test::ValidPayloadJson;

// The tag given to each build; the engine must receive it unchanged as the "t" query parameter.
constexpr char kRef[] = "hx-local/app:dep";

// Gives each test its own engine, a client on that engine's socket, a source tree with one file
// and a redactor that knows one secret. A test scripts the engine's answers first and then calls
// BuildImage.
class BuildStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = docker::Client::New({engine_.socket()});
    // A fatal failure in SetUp keeps the test body from running, so no test goes on to use a null
    // client.
    ASSERT_TRUE(c.ok());
    client_ = std::move(*c);
    testutil::WriteFile(src_.Join("server.js"), "console.log('hi')\n");
    redactor_.Add("build-secret-77");
  }

  void Stream(std::vector<std::string> chunks) {
    // The chunks are captured by value because the handler runs during the later build, when the
    // argument of Stream is gone.
    engine_.Handle("POST", "/build",
                   [chunks](const testutil::EngineRequest&, testutil::EngineConn& c) {
                     c.BeginChunked(200);
                     for (const auto& ch : chunks) c.Chunk(ch);
                     c.EndChunked();
                   });
  }

  // Members are destroyed in reverse order, so the client goes before the engine it talks to.
  testutil::FakeEngine engine_;
  std::unique_ptr<docker::Client> client_;
  testutil::TempDir src_;
  redact::Redactor redactor_;
  source::Transport helper_{.helper = DOVEVAV_SOURCE_HELPER_TEST};
  base::Context ctx_ = base::Context::Background();
};

TEST_F(BuildStepTest, BuildsStreamsTheContextAndInspects) {
  // The stream is one JSON object per line. The "\n" inside the raw string is a JSON escape
  // belonging to the message; the ordinary literal after it ends the line.
  Stream({R"({"stream":"Step 1/1\n"})"
          "\n",
          R"({"aux":{"ID":"sha256:built"}})"
          "\n"});
  engine_.Reply("GET", "/images/.*/json", 200, R"({"Id":"sha256:built"})");
  auto out = BuildImage(ctx_, *client_, Payload(), src_.path(), kRef, kCmd, &redactor_, &helper_);
  ASSERT_FALSE(out.Failure) << out.Failure->Message;
  EXPECT_EQ(out.ImageDigest, "sha256:built");
  // Without this flag the loop would pass without checking anything if no build request had been
  // sent.
  bool built = false;
  for (const auto& r : engine_.Requests()) {
    if (r.api_path != "/build") continue;
    built = true;
    EXPECT_EQ(r.Query("t"), kRef);
    EXPECT_EQ(r.Query("dockerfile"), "Dockerfile.do-vevav");
    EXPECT_EQ(r.Query("memory"), std::to_string(2 * 268435456LL));
    // The labels travel as JSON text in the query string, so they are parsed before one is
    // compared.
    EXPECT_EQ(Json::parse(r.Query("labels"))["hx.commandId"], kCmd);
    // The tar stream carries the source and the generated Dockerfile.
    EXPECT_NE(r.body.find("server.js"), std::string::npos);
    // A tar archive stores file names as plain bytes, so a search of the body finds them without
    // unpacking it.
    EXPECT_NE(r.body.find("Dockerfile.do-vevav"), std::string::npos);
  }
  EXPECT_TRUE(built);
}

// A context through a link to a host directory is refused before anything is packed or
// written there.
TEST_F(BuildStepTest, ContextThroughALinkIsRefusedBeforeAnythingIsPacked) {
  testutil::TempDir outside;
  testutil::WriteFile(outside.Join("host-secret"), "private key");
  std::filesystem::create_symlink(outside.path(), src_.Join("ctx"));
  // Both kinds are tried because they use the context differently: one writes a generated
  // Dockerfile into it, the other looks for an existing one.
  for (const std::string strategy : {"nodejs", "dockerfile"}) {
    auto j = ValidPayloadJson();
    j["build"] = {{"strategy", strategy}, {"buildContext", "ctx"}};
    auto out =
        BuildImage(ctx_, *client_, Payload(j), src_.path(), kRef, kCmd, &redactor_, &helper_);
    ASSERT_TRUE(out.Failure) << strategy;
    EXPECT_EQ(*out.Failure,
              (StepFailure{"invalid_payload", "buildContext \"ctx\": runs through a symbolic link",
                           false}));
  }
  // The engine saw no request at all, so the refusal comes before any contact with it.
  EXPECT_TRUE(engine_.Requests().empty());
  EXPECT_FALSE(testutil::Exists(outside.Join("Dockerfile.do-vevav")));
}

// A FIFO in the tree is left out of the context, and the build goes on rather than wait on it.
TEST_F(BuildStepTest, FifoInTheTreeIsSkipped) {
  // Opening a FIFO to read normally blocks until a writer appears, and none does here. A packer
  // that opened it would hang the test.
  ASSERT_EQ(::mkfifo(src_.Join("pipe-in-the-repo").c_str(), 0644), 0);
  Stream({R"({"aux":{"ID":"sha256:built"}})"
          "\n"});
  engine_.Reply("GET", "/images/.*/json", 200, R"({"Id":"sha256:built"})");
  auto out = BuildImage(ctx_, *client_, Payload(), src_.path(), kRef, kCmd, &redactor_, &helper_);
  ASSERT_FALSE(out.Failure) << out.Failure->Message;
  bool built = false;
  for (const auto& r : engine_.Requests()) {
    if (r.api_path != "/build") continue;
    built = true;
    EXPECT_NE(r.body.find("server.js"), std::string::npos);
    // The FIFO is absent by name, so not even an empty entry was packed for it.
    EXPECT_EQ(r.body.find("pipe-in-the-repo"), std::string::npos);
  }
  EXPECT_TRUE(built);
}

TEST_F(BuildStepTest, FailedBuildCarriesTheRedactedLogTail) {
  const std::string noise(5000, 'n');
  // The message is built as JSON so that its line breaks are escaped; raw ones would split the
  // object across lines. The secret appears in the output and again in the error, and the error is
  // what feeds the failure message.
  Stream({Json{{"stream", "using build-secret-77\n" + noise + "\n"}}.dump() + "\n",
          R"({"error":"step failed: build-secret-77","errorDetail":{"message":"x"}})"
          "\n"});
  auto out = BuildImage(ctx_, *client_, Payload(), src_.path(), kRef, kCmd, &redactor_, &helper_);
  ASSERT_TRUE(out.Failure);
  EXPECT_EQ(out.Failure->Code, "image_build_failed");
  EXPECT_FALSE(out.Failure->Retryable);
  EXPECT_EQ(out.Failure->Message.find("build-secret-77"), std::string::npos)
      << out.Failure->Message;
  ASSERT_TRUE(out.BuildLog);
  EXPECT_EQ(out.BuildLog->rfind("\xE2\x80\xA6", 0), 0u);
  // The 3 is the UTF-8 length of the ellipsis that marks the cut.
  EXPECT_EQ(out.BuildLog->size(), 3 + kBuildLogTailBytes);
}

// A chatty build: the failing step's output comes after far more than the log keeps, and it
// is what the result carries.
TEST_F(BuildStepTest, ChattyBuildCarriesTheEndOfItsLog) {
  std::vector<std::string> chunks;
  // These lines add up to about 130 kB of output, so keeping the first part of the log would lose
  // the error line that follows them.
  for (int i = 0; i < 6000; ++i) {
    chunks.push_back(Json{{"stream", "step output line " + std::to_string(i) + "\n"}}.dump() +
                     "\n");
  }
  chunks.push_back(Json{{"stream", "npm ERR! the failing step\n"}}.dump() + "\n");
  chunks.push_back(R"({"error":"step failed","errorDetail":{"message":"step failed"}})"
                   "\n");
  Stream(chunks);
  auto out = BuildImage(ctx_, *client_, Payload(), src_.path(), kRef, kCmd, &redactor_, &helper_);
  ASSERT_TRUE(out.Failure);
  ASSERT_TRUE(out.BuildLog);
  EXPECT_EQ(out.BuildLog->size(), 3 + kBuildLogTailBytes);
  // The log ends with what the step printed. The engine's closing error object is not added to it.
  const std::string end = "step output line 5999\nnpm ERR! the failing step\n";
  ASSERT_GE(out.BuildLog->size(), end.size());
  EXPECT_EQ(out.BuildLog->substr(out.BuildLog->size() - end.size()), end);
}

TEST_F(BuildStepTest, OtherFailures) {
  auto j = ValidPayloadJson();
  // The tree holds nothing but server.js, so the default Dockerfile name is not found.
  j["build"] = {{"strategy", "dockerfile"}};
  auto out = BuildImage(ctx_, *client_, Payload(j), src_.path(), kRef, kCmd, &redactor_, &helper_);
  ASSERT_TRUE(out.Failure);
  EXPECT_EQ(*out.Failure, (StepFailure{"invalid_payload",
                                       "dockerfilePath \"Dockerfile\": not present in the build "
                                       "context",
                                       false}));

  Stream({R"({"aux":{"ID":"sha256:built"}})"
          "\n"});
  // The build itself succeeds here and the inspection after it fails. That is retryable, unlike
  // the failing build step and the bad payload.
  engine_.Reply("GET", "/images/.*/json", 500, R"({"message":"gone"})");
  out = BuildImage(ctx_, *client_, Payload(), src_.path(), kRef, kCmd, &redactor_, &helper_);
  ASSERT_TRUE(out.Failure);
  EXPECT_EQ(*out.Failure,
            (StepFailure{"image_build_failed", "the built image could not be inspected", true}));

  auto [cctx, cancel] = base::WithCancel(ctx_);
  // Cancelled before the call. The outcome sets Cancelled and leaves Failure empty, so a caller
  // that tests Failure alone would take it for a success.
  cancel();
  out = BuildImage(cctx, *client_, Payload(), src_.path(), kRef, kCmd, &redactor_, &helper_);
  EXPECT_TRUE(out.Cancelled);
  EXPECT_FALSE(out.Failure);
}

// The helper that packs the context dies half-way: the engine never gets the truncated
// context as a complete one, and the build fails saying why.
TEST_F(BuildStepTest, HelperDyingMidStreamFailsTheBuild) {
  testutil::TempDir bin;
  source::Transport dying;
  dying.helper = bin.Join("dying-helper");
  // The script reads its input to the end, so that the sender is not cut off, writes 70000 zero
  // bytes and then kills itself with signal 9. It needs mode 0755 to be run as a program.
  testutil::WriteFile(dying.helper,
                      "#!/bin/sh\ncat >/dev/null; head -c 70000 /dev/zero; kill -9 $$\n", 0755);
  // The engine is set up to report success for both the build and the inspection, so the failure
  // has to come from noticing how the helper ended.
  Stream({R"({"aux":{"ID":"sha256:built"}})"
          "\n"});
  engine_.Reply("GET", "/images/.*/json", 200, R"({"Id":"sha256:built"})");
  auto out = BuildImage(ctx_, *client_, Payload(), src_.path(), kRef, kCmd, &redactor_, &dying);
  ASSERT_TRUE(out.Failure);
  EXPECT_EQ(out.Failure->Code, "image_build_failed");
  // The message must name the directory being packed, the helper and the signal; other text may
  // stand around them.
  EXPECT_THAT(out.Failure->Message,
              ::testing::HasSubstr("pack build context " + src_.path() + ": source helper " +
                                   dying.helper + " was killed by signal 9"));
}

}  // namespace
}  // namespace dovevav::deploy
