// The agent's side of the source helper: the real helper of this build (same allow-list as
// the fetch tests) against a loopback HTTPS server, and stand-in helpers (small scripts) that
// misbehave in the ways a helper can: garbage, silence, death mid-stream, a hang.
#include "internal/source/helper.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "internal/base/fd.h"
#include "internal/source/pack.h"
#include "tests/source/archives.h"
#include "tests/testutil/https_server.h"
#include "tests/testutil/testutil.h"
#include "tests/testutil/tls.h"

namespace dovevav::source {
namespace {

using namespace sourcetest;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kHelperToken[] = "ghs_helperToken456";

std::string ReadToEnd(Stream& s) {
  std::string out;
  char buf[8192];
  for (;;) {
    auto n = s.Read(buf, sizeof buf);
    if (!n.ok()) return "error: " + n.error().Message();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<testutil::HttpsServer>(
        ca_.Issue({"api.source.test", "other.test"}, {"127.0.0.1"}));
    archive_ = TarGz({Dir("repo-1"), File("repo-1/app.py", "print('hi')\n")});
    server_->server().Get("/ok", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      authorization_ = req.get_header_value("Authorization");
      res.set_content(archive_, "application/gzip");
    });
    server_->server().Get(
        "/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server_->Start();
    transport_.root_ca_pem = ca_.cert_pem();
    for (const char* n : {"api.source.test", "other.test"}) {
      transport_.resolve.push_back(std::string(n) + ":" + std::to_string(server_->port()) +
                                   ":127.0.0.1");
    }
    transport_.helper = DOVEVAV_SOURCE_HELPER_TEST;
  }

  FetchRequest Req(const std::string& host, const std::string& path, const std::string& dir,
                   const std::string& sha = "") const {
    return FetchRequest{"https://" + host + ":" + std::to_string(server_->port()) + path,
                        kHelperToken, sha, dir, "do-vevav"};
  }

  // A stand-in helper running `body` under /bin/sh.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = scripts_.Join(name);
    testutil::WriteFile(path, "#!/bin/sh\n" + body + "\n", 0755);
    return path;
  }

  testutil::TestCA ca_;
  std::unique_ptr<testutil::HttpsServer> server_;
  std::string archive_;
  Transport transport_;
  testutil::TempDir work_, scripts_;
  std::mutex mu_;
  std::string authorization_;
};

// The helper gives what the fetch in this process gives: the same result, the same error texts
// (its allow-list included).
TEST_F(HelperTest, FetchAgreesWithTheInProcessFetch) {
  Fetcher in_process;
  in_process.SetTransport(transport_);
  struct Case {
    std::string host, path, sha;
  };
  const std::vector<Case> cases = {
      {"api.source.test", "/ok", ""},
      {"api.source.test", "/missing", ""},
      {"api.source.test", "/ok", std::string(64, '0')},
      {"other.test", "/ok", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + c.path + " " + c.sha);
    const std::string a = work_.Join("a" + std::to_string(n)),
                      b = work_.Join("b" + std::to_string(n));
    ++n;
    auto want = in_process.Fetch(base::Context::Background(), Req(c.host, c.path, a, c.sha));
    auto got =
        FetchInHelper(base::Context::Background(), Req(c.host, c.path, b, c.sha), transport_);
    ASSERT_EQ(got.ok(), want.ok()) << (got.ok() ? want.error().Message() : got.error().Message());
    if (!want.ok()) {
      EXPECT_EQ(got.error().Message(), want.error().Message());
      EXPECT_TRUE(base::Is(got.error(), kErrSourceFetch));
      continue;
    }
    EXPECT_EQ(got->Root, b + "/src/repo-1");
    EXPECT_EQ(got->SHA256, want->SHA256);
    EXPECT_EQ(got->CompressedBytes, want->CompressedBytes);
    EXPECT_EQ(got->UnpackedBytes, want->UnpackedBytes);
    EXPECT_EQ(got->Files, want->Files);
    EXPECT_EQ(testutil::ReadFileOrEmpty(got->Root + "/app.py"), "print('hi')\n");
    std::lock_guard lock(mu_);
    EXPECT_EQ(authorization_, std::string("Bearer ") + kHelperToken);
  }
}

// The token reaches the helper on its standard input only: not in its arguments, not in its
// environment.
TEST_F(HelperTest, TheTokenTravelsOnStandardInputOnly) {
  const std::string out = scripts_.Join("seen");
  Transport t = transport_;
  t.helper = Script("spy", "printf '%s\\n' \"$@\" >" + out + ".args; env >" + out + ".env; cat >" +
                               out + ".stdin; echo '{\"error\":\"spied\"}'");
  auto got =
      FetchInHelper(base::Context::Background(), Req("api.source.test", "/ok", work_.path()), t);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "source fetch failed: spied");
  EXPECT_EQ(testutil::ReadFileOrEmpty(out + ".args"), "fetch\n");
  EXPECT_THAT(testutil::ReadFileOrEmpty(out + ".env"), Not(HasSubstr(kHelperToken)));
  EXPECT_THAT(testutil::ReadFileOrEmpty(out + ".stdin"), HasSubstr(kHelperToken));
}

// A helper that cannot start, dies, or answers with anything but one answer line fails the
// fetch with an error that says so, never a success.
TEST_F(HelperTest, AnythingButOneAnswerLineIsAnError) {
  const std::string answer =
      R"({"root":"/x","sha256":"ab","compressedBytes":1,"unpackedBytes":1,"files":1})";
  struct Case {
    std::string body;  // "" : no such helper
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "source fetch failed: start source helper MISSING: no such file or directory"},
      {"echo garbage", "source fetch failed: source helper HELPER gave an unreadable answer"},
      {"printf '%s' '" + answer + "'", "gave an unreadable answer"},  // no line end
      {"echo '" + answer + "'; echo '{}'", "gave an unreadable answer"},
      {"echo '{\"root\":\"/x\",\"files\":\"many\"}'", "gave an unreadable answer"},
      {"exit 3", "source fetch failed: source helper HELPER exited with status 3"},
      {"echo dying >&2; kill -9 $$",
       "source fetch failed: source helper HELPER was killed by signal 9: dying"},
      {"echo '" + answer + "'; exit 4", "source helper HELPER exited with status 4"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Transport t = transport_;
    t.helper = c.body.empty() ? scripts_.Join("missing")
                              : Script("case" + std::to_string(n++), "cat >/dev/null; " + c.body);
    std::string want = c.want;
    if (auto at = want.find("HELPER"); at != std::string::npos) want.replace(at, 6, t.helper);
    if (auto at = want.find("MISSING"); at != std::string::npos) want.replace(at, 7, t.helper);
    auto got =
        FetchInHelper(base::Context::Background(), Req("api.source.test", "/ok", work_.path()), t);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().Message(), HasSubstr(want));
    EXPECT_TRUE(base::Is(got.error(), kErrSourceFetch));
  }
}

// Cancelling kills the helper (which would otherwise never end) and reaps it before the call
// returns: no zombie is left.
TEST_F(HelperTest, CancelKillsAndReapsTheHelper) {
  const std::string pidfile = scripts_.Join("pid");
  Transport t = transport_;
  t.helper = Script("hang", "echo $$ >" + pidfile + ".tmp; mv " + pidfile + ".tmp " + pidfile +
                                "; exec sleep 100000");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, c = cancel] {
    while (!std::filesystem::exists(pidfile))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    c();
  });
  auto got = FetchInHelper(ctx, Req("api.source.test", "/ok", work_.path()), t);
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "source fetch failed: context canceled");
  const pid_t pid = std::stoi(testutil::ReadFileOrEmpty(pidfile));
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(::kill(pid, 0), -1);
}

// The helper's tar stream is the in-process one, byte for byte.
TEST_F(HelperTest, PackGivesTheInProcessStream) {
  testutil::TempDir tree;
  std::filesystem::create_directories(tree.Join("sub"));
  testutil::WriteFile(tree.Join("sub/a.txt"), std::string(100000, 'a'));
  testutil::WriteFile(tree.Join("Dockerfile"), "FROM scratch\n");
  std::filesystem::create_symlink("sub/a.txt", tree.Join("link"));
  base::Fd dir(::open(tree.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(dir.get(), 0);
  const std::string want = ReadToEnd(*PackDirectory(base::Context::Background(), dir.get(), "ctx"));
  ASSERT_THAT(want, Not(HasSubstr("error:")));
  auto helper = PackInHelper(base::Context::Background(), dir.get(), "ctx", transport_.helper);
  EXPECT_EQ(ReadToEnd(*helper), want);
}

// A stream ends only when the helper exited cleanly: a helper that dies half-way, or fails,
// ends it with an error after the bytes it sent.
TEST_F(HelperTest, PackFailuresEndTheStreamWithAnError) {
  struct Case {
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"head -c 70000 /dev/zero; kill -9 $$",
       "error: pack build context ctx: source helper HELPER was killed by signal 9"},
      {"head -c 10 /dev/zero; echo 'pack build context ctx: open sub: Permission denied' >&2; "
       "exit 1",
       "error: pack build context ctx: open sub: Permission denied"},
      {"head -c 10 /dev/zero; exit 2",
       "error: pack build context ctx: source helper HELPER exited with status 2"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string helper = Script("pack" + std::to_string(n++), "cat >/dev/null; " + c.body);
    std::string want = c.want;
    if (auto at = want.find("HELPER"); at != std::string::npos) want.replace(at, 6, helper);
    base::Fd dir(::open(work_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto s = PackInHelper(base::Context::Background(), dir.get(), "ctx", helper);
    const std::string got = ReadToEnd(*s);
    ASSERT_NE(got.find("error: "), std::string::npos);
    EXPECT_EQ(got.substr(got.find("error: ")), want);
  }
}

}  // namespace
}  // namespace dovevav::source
