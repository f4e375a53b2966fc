// The fetch step against a loopback HTTPS server that answers for the test build's
// allow-listed name codeload.source.test (pinned to 127.0.0.1).
#include "internal/deploy/fetch.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/identity/identity.h"
#include "internal/redact/redactor.h"
#include "tests/deploy/fixtures.h"
#include "tests/testutil/archives.h"
#include "tests/testutil/fault_fs.h"
#include "tests/testutil/https_server.h"
#include "tests/testutil/testutil.h"
#include "tests/testutil/tls.h"

namespace dovevav::deploy {
namespace {

using base::Json;
using deploy_test::Payload;
using deploy_test::ValidPayloadJson;

// The server's certificate, the tarball URL and the resolve entry are all built from this name, so
// they stay in agreement.
constexpr char kHost[] = "codeload.source.test";
// PayloadFor seals this into a payload; the server must then receive it in the clear, and redacted
// output must not contain it.
constexpr char kToken[] = "ghs_tokenThatMustNeverShow42";

// Gives each test a fresh server, key pair and temporary directory. The /ok handler leaves the
// headers it saw in authorization_ and user_agent_, which tests read back under mu_.
class FetchStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<testutil::HttpsServer>(ca_.Issue({kHost}, {"127.0.0.1"}));
    // server.js sits one level down, under repo-1, yet the first test expects it directly under
    // Fetched->Root. Root must therefore be the directory holding the repository's content, not
    // the one holding repo-1.
    archive_ = testutil::tar::TarGz(
        {testutil::tar::Dir("repo-1"), testutil::tar::File("repo-1/server.js", "ok\n")});
    // httplib runs handlers on its own threads while the test body runs on another, hence the lock
    // around the recorded headers.
    server_->server().Get("/ok", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      authorization_ = req.get_header_value("Authorization");
      user_agent_ = req.get_header_value("User-Agent");
      res.set_content(archive_, "application/gzip");
    });
    server_->server().Get(
        "/fail", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    server_->Start();
    transport_.root_ca_pem = ca_.cert_pem();
    transport_.helper = DOVEVAV_SOURCE_HELPER_TEST;
    // The entry joins host, port and address with colons, the form curl's resolve option takes.
    // The port is read after Start, once the server is listening.
    transport_.resolve.push_back(std::string(kHost) + ":" + std::to_string(server_->port()) +
                                 ":127.0.0.1");
    auto id = identity::Identity::Generate();
    ASSERT_TRUE(id.ok());
    id_ = std::make_unique<identity::Identity>(std::move(*id));
  }

  // A null seal_to leaves the token out, so the step has nothing to decrypt. Otherwise the token
  // is sealed to that identity's public key, which need not belong to the identity later passed to
  // FetchSource.
  protocol::DeployPayload PayloadFor(const std::string& path, const identity::Identity* seal_to) {
    Json j = ValidPayloadJson();
    j["source"]["tarballUrl"] =
        "https://" + std::string(kHost) + ":" + std::to_string(server_->port()) + path;
    if (seal_to) {
      auto sealed = identity::SealSecret(seal_to->EncryptionPublic(), kToken);
      EXPECT_TRUE(sealed.ok());
      // Dumping and parsing again turns the sealed secret's own JSON form into the base::Json that
      // the payload is made of.
      j["source"]["tarballToken"] = Json::parse(protocol::ToJson(*sealed).dump());
    }
    return Payload(j);
  }

  testutil::TestCA ca_;
  std::unique_ptr<testutil::HttpsServer> server_;
  std::string archive_;
  source::Transport transport_;
  std::unique_ptr<identity::Identity> id_;
  redact::Redactor redactor_;
  testutil::TempDir dir_;
  std::mutex mu_;
  std::string authorization_, user_agent_;
};

TEST_F(FetchStepTest, OpensTheTokenTeachesTheRedactorAndUnpacks) {
  const std::string work = dir_.Join("work/cmd_1");
  auto out = FetchSource(base::Context::Background(), PayloadFor("/ok", id_.get()), work, id_.get(),
                         &redactor_, &transport_);
  ASSERT_FALSE(out.Failure) << out.Failure->Message;
  ASSERT_TRUE(out.Fetched);
  EXPECT_TRUE(testutil::Exists(out.Fetched->Root + "/server.js"));
  // The directory holds an application's source, so only its owner may enter it.
  EXPECT_EQ(testutil::FileMode(work), 0700);
  {
    std::lock_guard lock(mu_);
    // The payload carried only the sealed form, so the plain token here shows that the step opened
    // it with id_.
    EXPECT_EQ(authorization_, std::string("Bearer ") + kToken);
    EXPECT_EQ(user_agent_, "do-vevav");
  }
  // Nothing in the test gives redactor_ the token, so it can be missing from the line only because
  // FetchSource registered it.
  EXPECT_EQ(redactor_.Line(std::string("x ") + kToken).find(kToken), std::string::npos);
}

// Each block changes one input and checks the outcome it leads to, including whether a retry could
// help: key problems are final, while server and disk problems are retryable.
TEST_F(FetchStepTest, Failures) {
  auto other = identity::Identity::Generate();
  ASSERT_TRUE(other.ok());
  const auto ctx = base::Context::Background();
  const std::string work = dir_.Join("work/cmd_2");

  // The token is sealed correctly, but the step gets no identity to open it with.
  auto out = FetchSource(ctx, PayloadFor("/ok", id_.get()), work, nullptr, &redactor_, &transport_);
  ASSERT_TRUE(out.Failure);
  EXPECT_EQ(*out.Failure,
            (StepFailure{"secret_decrypt_failed", "no agent encryption key is configured", false}));

  // Sealed to other but opened with id_, so decryption itself fails.
  out = FetchSource(ctx, PayloadFor("/ok", &*other), work, id_.get(), &redactor_, &transport_);
  ASSERT_TRUE(out.Failure);
  EXPECT_EQ(*out.Failure,
            (StepFailure{"secret_decrypt_failed",
                         "the tarball token did not open with this agent's key", false}));

  // No token is sent here, which leaves the server's 500 as the only cause of failure; the message
  // must carry that status.
  out = FetchSource(ctx, PayloadFor("/fail", nullptr), work, id_.get(), &redactor_, &transport_);
  ASSERT_TRUE(out.Failure);
  EXPECT_EQ(out.Failure->Code, "source_fetch_failed");
  EXPECT_TRUE(out.Failure->Retryable);
  EXPECT_NE(out.Failure->Message.find("500"), std::string::npos) << out.Failure->Message;

  // A regular file stands where the work directory's parent should be, so creating the directory
  // fails.
  testutil::WriteFile(dir_.Join("file"), "x");
  out = FetchSource(ctx, PayloadFor("/ok", nullptr), dir_.Join("file/work"), id_.get(), &redactor_,
                    &transport_);
  ASSERT_TRUE(out.Failure);
  EXPECT_EQ(*out.Failure,
            (StepFailure{"internal_error", "could not create the work directory", true}));

  // Cancelling before the call makes the outcome certain. Cancellation is a result of its own,
  // with neither Failure nor Fetched set.
  auto [cctx, cancel] = base::WithCancel(ctx);
  cancel();
  out = FetchSource(cctx, PayloadFor("/ok", nullptr), work, id_.get(), &redactor_, &transport_);
  EXPECT_TRUE(out.Cancelled);
  EXPECT_FALSE(out.Failure);
  EXPECT_FALSE(out.Fetched);
}

// The work directory is made on the file system the step is given; a failure there is the
// step's internal error, before anything is downloaded.
TEST_F(FetchStepTest, WorkDirectoryComesFromTheFileSystemGiven) {
  auto fs = testutil::FaultFs::OverReal(dir_.path());
  // Only the first directory creation fails, as on a full disk.
  fs->FailNth(testutil::FaultFs::kMkdir, 1, ENOSPC);
  auto out = FetchSource(base::Context::Background(), PayloadFor("/ok", nullptr),
                         dir_.Join("work/cmd_3"), id_.get(), &redactor_, &transport_, fs.get());
  ASSERT_TRUE(out.Failure);
  EXPECT_EQ(*out.Failure,
            (StepFailure{"internal_error", "could not create the work directory", true}));
  EXPECT_FALSE(testutil::Exists(dir_.Join("work")));
  {
    std::lock_guard lock(mu_);
    // The /ok handler is what fills user_agent_, so an empty value means that no download request
    // reached it.
    EXPECT_TRUE(user_agent_.empty());
  }
}

}  // namespace
}  // namespace dovevav::deploy
