// Downloads from a loopback HTTPS server that answers for the test build's allow-listed
// names (api.source.test, codeload.source.test) and for hosts off the list; every name is
// pinned to 127.0.0.1 through the fetcher's transport.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/source/source.h"
#include "tests/source/archives.h"
#include "tests/testutil/https_server.h"
#include "tests/testutil/testutil.h"
#include "tests/testutil/tls.h"

namespace dovevav::source {
namespace {

using namespace sourcetest;
using ::testing::HasSubstr;

constexpr char kToken[] = "ghs_secretToken123";

struct Seen {
  std::string host;  // without the port
  std::string path;
  std::string authorization;
  std::string accept;
  std::string user_agent;
};

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<std::string> names = {"api.source.test", "codeload.source.test",
                                            "eu.api.source.test", "other.test"};
    server_ = std::make_unique<testutil::HttpsServer>(ca_.Issue(names, {"127.0.0.1"}));
    archive_ = TarGz({Dir("repo-1"), File("repo-1/app.py", "print('hi')\n")});
    auto& s = server_->server();
    // Recorded before the handler answers, so a request is seen once its response arrived.
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::string host = req.get_header_value("Host");
      host = host.substr(0, host.find(':'));
      std::lock_guard lock(mu_);
      seen_.push_back({host, req.path, req.get_header_value("Authorization"),
                       req.get_header_value("Accept"), req.get_header_value("User-Agent")});
      return httplib::Server::HandlerResponse::Unhandled;
    });
    s.Get("/ok", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(archive_, "application/gzip");
    });
    // /to/<host>/<path...>: a redirect to that host, same port.
    s.Get(R"(/to/([^/]+)/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "https://" + req.matches[1].str() + ":" +
                                     std::to_string(server_->port()) + "/" + req.matches[2].str());
    });
    // /chain/<n>: n relative redirects, then the archive.
    s.Get(R"(/chain/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      const int n = std::stoi(req.matches[1].str());
      if (n == 0) return res.set_content(archive_, "application/gzip");
      res.status = 302;
      res.set_header("Location", "/chain/" + std::to_string(n - 1));
    });
    s.Get("/plain-http", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location",
                     "http://api.source.test:" + std::to_string(server_->port()) + "/ok");
    });
    s.Get("/plain-http-signed", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "http://api.source.test:" + std::to_string(server_->port()) +
                                     "/ok?X-Signature=presigned-credential");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("{\"message\":\"Not Found\"}", "application/json");
    });
    s.Get("/html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><body>Sign in</body></html>", "text/html");
    });
    // The archive followed by zeros: 512 MiB + 1000 bytes, generated as it is sent.
    s.Get("/huge", [this](const httplib::Request&, httplib::Response& res) {
      constexpr size_t total = kMaxCompressedBytes + 1000;
      res.set_content_provider(
          total, "application/gzip", [this](size_t offset, size_t length, httplib::DataSink& sink) {
            static const std::string zeros(1 << 20, '\0');
            if (offset < archive_.size()) {
              sink.write(archive_.data() + offset, archive_.size() - offset);
              return true;
            }
            sink.write(zeros.data(), std::min({length, zeros.size(), total - offset}));
            return !server_->Stopping();
          });
    });
    // The start of an archive, then nothing until the test ends.
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/gzip",
                                       [this](size_t offset, httplib::DataSink& sink) {
                                         if (offset == 0) {
                                           const std::string head = archive_.substr(0, 20);
                                           sink.write(head.data(), head.size());
                                           stalled_ = true;
                                           return true;
                                         }
                                         server_->WaitStopping(std::chrono::seconds(20));
                                         return false;
                                       });
    });
    server_->Start();
    Transport t;
    t.root_ca_pem = ca_.cert_pem();
    for (const auto& n : names)
      t.resolve.push_back(n + ":" + std::to_string(server_->port()) + ":127.0.0.1");
    fetcher_.SetTransport(t);
  }

  std::string Url(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(server_->port()) + path;
  }
  FetchRequest Req(const std::string& url) const {
    return FetchRequest{url, kToken, "", work_.path(), "do-vevav"};
  }
  std::vector<Seen> TakeSeen() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }

  testutil::TestCA ca_;
  std::unique_ptr<testutil::HttpsServer> server_;
  std::string archive_;
  Fetcher fetcher_;
  testutil::TempDir work_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::atomic<bool> stalled_{false};
};

TEST_F(FetchTest, RefusesUrlsOffTheListBeforeAnyRequest) {
  const std::vector<std::string> urls = {
      "http://api.source.test/ok",
      "https://user@api.source.test/ok",
      "https://api.source.test@other.test/ok",
      "https://other.test/ok",
      "https://api.source.test.other.test/ok",
      "https://",
      "ftp://api.source.test/ok",
  };
  for (const auto& u : urls) {
    auto r = fetcher_.Fetch(base::Context::Background(), Req(u));
    ASSERT_FALSE(r.ok()) << u;
    EXPECT_EQ(r.error().Message(),
              "source fetch failed: \"" + u + "\" is not an https URL on an allowlisted host");
    EXPECT_TRUE(base::Is(r.error(), kErrSourceFetch));
  }
  EXPECT_TRUE(TakeSeen().empty());
  EXPECT_FALSE(ValidFetchURL("https://api.github.com/"));  // the test build's list applies
}

TEST_F(FetchTest, UpperCaseHostWithPortIsAccepted) {
  auto r = fetcher_.Fetch(base::Context::Background(), Req(Url("API.Source.TEST", "/ok")));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Root, work_.Join("src/repo-1"));
  EXPECT_EQ(testutil::ReadFileOrEmpty(work_.Join("src/repo-1/app.py")), "print('hi')\n");
  EXPECT_EQ(r->CompressedBytes, static_cast<int64_t>(archive_.size()));
  auto seen = TakeSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].authorization, std::string("Bearer ") + kToken);
  EXPECT_EQ(seen[0].accept, "application/vnd.github+json");
  EXPECT_EQ(seen[0].user_agent, "do-vevav");
}

TEST_F(FetchTest, NoTokenNoUserAgent) {
  auto req = Req(Url("api.source.test", "/ok"));
  req.Token.clear();
  req.UserAgent.clear();
  ASSERT_TRUE(fetcher_.Fetch(base::Context::Background(), req).ok());
  auto seen = TakeSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].authorization, "");
  EXPECT_EQ(seen[0].user_agent, "");
  EXPECT_EQ(seen[0].accept, "application/vnd.github+json");
}

// The token goes to the first URL's host and its sub-domains only; redirects are followed
// to other hosts (the archive host, or one off the list) without it.
TEST_F(FetchTest, RedirectsCarryTheTokenOnlyToTheSameHostOrASubdomain) {
  struct Case {
    std::string first_host;
    std::string target_host;
    bool token_follows;
  };
  const std::vector<Case> cases = {
      {"api.source.test", "codeload.source.test", false},
      {"api.source.test", "eu.api.source.test", true},
      {"api.source.test", "api.source.test", true},
      {"api.source.test", "other.test", false},
      {"codeload.source.test", "api.source.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_host + " -> " + c.target_host);
    auto r = fetcher_.Fetch(base::Context::Background(),
                            Req(Url(c.first_host, "/to/" + c.target_host + "/ok")));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    auto seen = TakeSeen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].host, c.first_host);
    EXPECT_EQ(seen[0].authorization, std::string("Bearer ") + kToken);
    EXPECT_EQ(seen[1].host, c.target_host);
    EXPECT_EQ(seen[1].path, "/ok");
    EXPECT_EQ(seen[1].authorization, c.token_follows ? std::string("Bearer ") + kToken : "");
    EXPECT_EQ(seen[1].accept, "application/vnd.github+json");
    EXPECT_EQ(seen[1].user_agent, "do-vevav");
  }
}

TEST_F(FetchTest, AtMostTenRedirects) {
  auto ten = fetcher_.Fetch(base::Context::Background(), Req(Url("api.source.test", "/chain/10")));
  ASSERT_TRUE(ten.ok()) << ten.error().Message();
  EXPECT_EQ(TakeSeen().size(), 11u);
  auto eleven =
      fetcher_.Fetch(base::Context::Background(), Req(Url("api.source.test", "/chain/11")));
  ASSERT_FALSE(eleven.ok());
  EXPECT_EQ(eleven.error().Message(), "source fetch failed: stopped after 10 redirects");
  EXPECT_EQ(TakeSeen().size(), 11u);
}

TEST_F(FetchTest, FailuresWithTheirMessages) {
  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/missing", "source fetch failed: tarball request returned HTTP 404"},
      {"/html", "source fetch failed: response is not gzip"},
      {"/plain-http", "source fetch failed: redirect to \"http://api.source.test:" +
                          std::to_string(server_->port()) + "/ok\" is not https"},
      // A pre-signed location's query is a credential: only the rest is named.
      {"/plain-http-signed", "source fetch failed: redirect to \"http://api.source.test:" +
                                 std::to_string(server_->port()) + "/ok?\u2026\" is not https"},
  };
  for (const auto& c : cases) {
    auto r = fetcher_.Fetch(base::Context::Background(), Req(Url("api.source.test", c.path)));
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want));
    EXPECT_THAT(r.error().Message(), ::testing::Not(HasSubstr(kToken)));
    EXPECT_THAT(r.error().Message(), ::testing::Not(HasSubstr("presigned-credential")));
    EXPECT_TRUE(base::Is(r.error(), kErrSourceFetch));
  }
}

TEST_F(FetchTest, BodyOverTheLimit) {
  auto r = fetcher_.Fetch(base::Context::Background(), Req(Url("api.source.test", "/huge")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "source fetch failed: tarball exceeds the 536870912 byte limit");
}

TEST_F(FetchTest, CancellationAbortsAStalledDownload) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, c = cancel] {
    for (int i = 0; i < 2000 && !stalled_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    c();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = fetcher_.Fetch(ctx, Req(Url("api.source.test", "/stall")));
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(stalled_);
  EXPECT_THAT(r.error().Message(), HasSubstr("context canceled"));
  // Well inside the server's 20 s stall: the poll was woken, not timed out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

}  // namespace
}  // namespace dovevav::source
