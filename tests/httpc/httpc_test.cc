// The shared libcurl layer: the status line, the body cap, the cancellable perform loop and
// the loopback exchange, against loopback peers.
#include "internal/httpc/httpc.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "internal/httpc/exchange.h"
#include "tests/testutil/http_server.h"
#include "tests/testutil/testutil.h"

namespace dovevav::httpc {
namespace {

using namespace std::chrono_literals;

// The system store is read from its hashed directory only when the directory really holds
// hash links; anything else leaves libcurl on its bundle.
TEST(HashedCertDir, NeedsAHashLink) {
  struct Case {
    std::vector<std::string> files;
    bool hashed;
  } cases[] = {
      {{"ca-certificates.crt", "5ad8a5d6.0"}, true},
      {{"ABCDEF01.12"}, true},
      {{"ca-certificates.crt", "ISRG_Root_X1.pem"}, false},
      {{"5ad8a5d6.x", "5ad8a5d6.", "5ad8a5d.0", "5ad8a5g6.0"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    testutil::TempDir tmp;
    for (const auto& f : c.files) testutil::WriteFile(tmp.Join(f), "x");
    auto got = HashedCertDir(fsutil::Real(), tmp.path());
    EXPECT_EQ(got.has_value(), c.hashed) << (c.files.empty() ? "" : c.files[0]);
    if (got) {
      EXPECT_EQ(*got, tmp.path());
    }
  }
  EXPECT_FALSE(HashedCertDir(fsutil::Real(), "/nonexistent/certs").has_value());
}

TEST(StatusLine, Table) {
  struct Case {
    std::string_view line;
    bool head;
    std::string protocol;
    int status;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", true, "HTTP/1.1", 200},
      {"HTTP/1.0 404 Not Found\r\n", true, "HTTP/1.0", 404},
      {"HTTP/2 204\r\n", true, "HTTP/2", 204},
      {"HTTP/1.1 100 Continue\r\n", true, "HTTP/1.1", 100},
      {"HTTP/1.1 302\r\n", true, "HTTP/1.1", 302},
      {"HTTP/1.1\r\n", true, "HTTP/1.1", 0},
      {"HTTP/1.1 abc\r\n", true, "HTTP/1.1", 0},
      {"Content-Type: text/plain\r\n", false, "", 0},
      {"X-Note: HTTP/1.1 200\r\n", false, "", 0},
      {"\r\n", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    auto got = ParseStatusLine(c.line);
    ASSERT_EQ(got.has_value(), c.head);
    if (!got) continue;
    EXPECT_EQ(got->protocol, c.protocol);
    EXPECT_EQ(got->status, c.status);
  }
}

TEST(HeaderField, Table) {
  struct Case {
    std::string_view line;
    bool field;
    std::string_view name, value;
  } cases[] = {
      {"Content-Type: text/plain\r\n", true, "Content-Type", "text/plain"},
      {"Api-Version:1.43\r\n", true, "Api-Version", "1.43"},
      {"Location: http://h:8/x?a=b\r\n", true, "Location", "http://h:8/x?a=b"},
      {"X-Empty:\r\n", true, "X-Empty", ""},
      {"no colon here\r\n", false, "", ""},
      {"\r\n", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    auto got = ParseHeaderField(c.line);
    ASSERT_EQ(got.has_value(), c.field);
    if (!got) continue;
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->value, c.value);
  }
}

TEST(CappedBody, KeepsUpToTheCapAndRefusesPastTheDrain) {
  struct Case {
    size_t keep, drain;
    std::vector<std::string> chunks;
    std::string text;
    bool overflowed;
    bool complete;
    size_t refused_at;  // index of the chunk refused; chunks.size() when none is
  } cases[] = {
      {8, 0, {"abc", "def"}, "abcdef", false, true, 2},
      {6, 0, {"abc", "def"}, "abcdef", false, true, 2},
      {4, 0, {"abc", "def"}, "abcd", true, false, 1},
      {4, 4, {"abc", "def"}, "abcd", false, false, 2},
      {4, 4, {"abc", "def", "ghi"}, "abcd", true, false, 2},
      {0, 0, {"a"}, "", true, false, 0},
      {0, 0, {}, "", false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "keep " << c.keep << " drain " << c.drain << " chunks " << c.chunks.size());
    CappedBody body(c.keep, c.drain);
    size_t refused = c.chunks.size();
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      std::string chunk = c.chunks[i];
      const size_t took = CappedBody::OnWrite(chunk.data(), 1, chunk.size(), &body);
      if (took != chunk.size()) {
        EXPECT_EQ(took, 0u);
        refused = i;
        break;
      }
    }
    EXPECT_EQ(refused, c.chunks.empty() ? 0 : c.refused_at);
    EXPECT_EQ(body.text(), c.text);
    EXPECT_EQ(body.overflowed(), c.overflowed);
    EXPECT_EQ(body.complete(), c.complete);
  }
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};

// The end of the context wakes a poll that would otherwise wait an hour (a wake-up that did
// not come would leave this test hanging until the runner's limit).
TEST(Multi, EndOfTheContextWakesThePoll) {
  GlobalInit();
  Multi multi;
  ASSERT_TRUE(multi.valid());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Registration wake = multi.WakeOnDone(ctx);
  auto polled = std::async(std::launch::async, [&] { multi.Poll(std::chrono::hours(1)); });
  std::this_thread::sleep_for(20ms);  // most likely inside the poll by now; either way works
  cancel();
  polled.get();

  // A context that has already ended wakes the next poll at once.
  Multi again;
  base::Registration done = again.WakeOnDone(ctx);
  again.Poll(std::chrono::hours(1));
}

TEST(Perform, EndsWithTheContextWhileThePeerIsSilent) {
  GlobalInit();
  testutil::SilentPeer peer;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  const std::string url = peer.URL();
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_PROXY, "");
  Multi multi;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&peer, cancel = cancel] {
    peer.WaitForClient();  // the request is out; its answer never comes
    cancel();
  });
  auto result = Perform(ctx, multi, easy.get());
  canceller.join();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(base::Is(result.error(), base::kCanceled)) << result.error().Message();

  // An ended context performs nothing; the handle is free again for another transfer.
  result = Perform(ctx, multi, easy.get());
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(base::Is(result.error(), base::kCanceled));
}

class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    other_.server().Get("/", [this](const httplib::Request&, httplib::Response& r) {
      ++other_hits_;
      r.set_content("elsewhere", "text/plain");
    });
    other_.Start();
    auto& srv = app_.server();
    srv.Get("/big", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(std::string(size_t{1} << 20, 'x'), "text/plain");
    });
    srv.Get("/moved", [this](const httplib::Request&, httplib::Response& r) {
      r.set_redirect("http://localhost:" + std::to_string(other_.port()) + "/");
    });
    srv.Post("/echo", [](const httplib::Request& q, httplib::Response& r) {
      r.set_content(q.get_header_value("Content-Type") + " " + q.body, "text/plain");
    });
    app_.Start();
  }

  testutil::HttpServer app_;
  testutil::HttpServer other_;
  std::atomic<int> other_hits_{0};
};

TEST_F(ExchangeTest, KeepsTheBodyUpToItsCap) {
  auto resp = Exchange(base::Context::Background(), {"GET", app_.URL() + "/big", {}, 10, 5s});
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, std::string(10, 'x'));

  resp = Exchange(base::Context::Background(), {"POST", app_.URL() + "/echo", "{}", 100, 5s});
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->body, "application/json {}");
}

TEST_F(ExchangeTest, ARedirectIsTheAnswer) {
  auto resp = Exchange(base::Context::Background(), {"GET", app_.URL() + "/moved", {}, 0, 5s});
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(other_hits_.load(), 0);
}

TEST_F(ExchangeTest, ErrorsNameTheRequest) {
  testutil::SilentPeer peer;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto resp = Exchange(ctx, {"GET", peer.URL(), {}, 0, 5s});
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Message(), "GET " + peer.URL() + ": context canceled");
  EXPECT_TRUE(base::Is(resp.error(), base::kCanceled));

  EXPECT_TRUE(ValidURL(app_.URL() + "/ok?x=1"));
  EXPECT_FALSE(ValidURL(app_.URL() + "/bad path"));
  EXPECT_FALSE(ValidURL("http://127.0.0.1:80health"));
}

}  // namespace
}  // namespace dovevav::httpc
