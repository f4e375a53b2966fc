/*
 * Drives an HttpEngine over real TLS connections to servers running in the test process, and
 * checks both what the engine sends and how a response body ends. A typical test registers
 * handlers on the fixture's server, calls Start, builds an engine that trusts the fixture's CA,
 * then calls Do and reads the body. Handlers run on server threads, so what they record reaches
 * the test through captured variables, examined after the response has arrived. Cancellation, time
 * limits, closing and engine destruction are tested on bodies still in flight, because Do returns
 * before the body is complete.
 */
#include "internal/transport/http_engine.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>

#include "tests/testutil/https_server.h"
#include "tests/testutil/tls.h"
#include "tests/transport/raw_tls_server.h"

namespace dovevav::transport {
namespace {

using namespace std::chrono_literals;
using testutil::HttpsServer;
using testutil::TestCA;

// Gives each test its own CA and its own server with a certificate from that CA, so handlers and
// recorded state do not carry over between tests.
class HttpEngineTest : public ::testing::Test {
 protected:
  HttpEngineTest() : server_(ca_.Issue()) {}

  // Separate from the constructor so that a test can register its handlers before the server
  // begins to serve.
  void Start() { server_.Start(); }

  // Overwrites root_ca_pem whatever the caller passed, so other options can be varied while the
  // fixture's server stays trusted. A test that needs a different root has to call HttpEngine::New
  // itself.
  std::unique_ptr<HttpEngine> Engine(EngineOptions o = {}) {
    o.root_ca_pem = ca_.cert_pem();
    auto e = HttpEngine::New(std::move(o));
    EXPECT_TRUE(e.ok());
    return std::move(*e);
  }

  // Builds a request with no extra headers and no body; the timeout is the limit for the whole
  // exchange, body included.
  Request Get(const std::string& path, base::Duration timeout = 10s) {
    return Request{"GET", server_.URL() + path, {}, std::nullopt, timeout};
  }

  // Reads with a 1 GiB cap, far above any body used here. A failed read is recorded as a test
  // failure and yields an empty string, so the caller's comparison still runs.
  static std::string ReadAll(Body& b) {
    auto s = ReadUpTo(b, 1 << 30);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.value_or("");
  }

  // Must stay declared before server_: members are initialized in declaration order, and server_
  // is built from ca_.Issue().
  TestCA ca_;
  HttpsServer server_;
};

TEST_F(HttpEngineTest, RequestAndResponse) {
  httplib::Headers seen;
  std::string seen_body, seen_method;
  server_.server().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req.headers;
    seen_body = req.body;
    seen_method = req.method;
    res.status = 201;
    res.set_header("X-Reply", "yes");
    res.set_content("{\"ok\":true}", "application/json");
  });
  Start();
  auto engine = Engine();
  const std::string big(5000, 'b');  // large enough that curl would otherwise send Expect
  Request req{"POST",
              server_.URL() + "/echo",
              {{"Content-Type", "application/json"}, {"X-Empty", ""}, {"X-A", "1"}},
              big,
              10s};
  auto resp = engine->Do(base::Context::Background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status, 201);
  // The server set "X-Reply", so this also checks that header lookup ignores case.
  EXPECT_EQ(resp->Header("x-reply"), "yes");
  EXPECT_EQ(ReadAll(*resp->body), "{\"ok\":true}");
  EXPECT_TRUE(resp->body->Close().ok());
  EXPECT_EQ(seen_method, "POST");
  EXPECT_EQ(seen_body, big);
  // libcurl adds these three headers by itself in the usual case, so their absence shows that the
  // engine suppresses them and sends only what the caller listed.
  EXPECT_EQ(seen.count("Expect"), 0u);
  EXPECT_EQ(seen.count("Accept"), 0u);
  EXPECT_EQ(seen.count("User-Agent"), 0u);
  EXPECT_EQ(seen.find("X-A")->second, "1");
}

TEST_F(HttpEngineTest, HeadOnTheWire) {
  // A header with an empty value is still sent; curl adds only Host (and Content-Length).
  RawTlsServer raw(ca_.Issue());
  auto engine = Engine();
  Request req{"GET",
              raw.URL() + "/api/x?mode=longpoll",
              {{"X-Empty", ""}, {"X-B", "b"}},
              std::nullopt,
              10s};
  auto resp = engine->Do(base::Context::Background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status, 204);
  // Head() ends after the CRLF of the last header line, without the blank line that follows. The
  // port is whatever comes after the last colon of the URL, and the whole string is compared, so
  // header order and the missing space after "X-Empty:" count too.
  EXPECT_EQ(raw.Head(), "GET /api/x?mode=longpoll HTTP/1.1\r\nHost: 127.0.0.1:" +
                            raw.URL().substr(raw.URL().rfind(':') + 1) +
                            "\r\nX-Empty:\r\nX-B: b\r\n");
}

TEST_F(HttpEngineTest, RedirectIsReturnedNotFollowed) {
  int followed = 0;
  server_.server().Get("/from", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/to", 302);
  });
  server_.server().Get("/to", [&](const httplib::Request&, httplib::Response& res) {
    ++followed;
    res.set_content("landed", "text/plain");
  });
  Start();
  // The temporary engine is destroyed at the end of this statement; the checks below use only the
  // status and headers, which do not need it.
  auto resp = Engine()->Do(base::Context::Background(), Get("/from"));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->Header("Location"), "/to");
  EXPECT_EQ(followed, 0);
}

TEST_F(HttpEngineTest, ConnectionsAreSharedAcrossThreads) {
  std::mutex mu;
  std::set<int> ports;
  // The client's port identifies its TCP connection: a reused connection shows the same port
  // again, while a second one open beside it would add another to the set.
  server_.server().Get("/p", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    ports.insert(req.remote_port);
    res.set_content("x", "text/plain");
  });
  Start();
  auto engine = Engine();
  for (int i = 0; i < 4; ++i) {
    // One request at a time, each from a new thread: all of them ride one connection.
    std::thread([&] {
      auto resp = engine->Do(base::Context::Background(), Get("/p"));
      ASSERT_TRUE(resp.ok());
      // Reading to the end matters for reuse, since an HTTP/1.1 connection can carry the next
      // request only after the previous response is consumed.
      EXPECT_EQ(ReadAll(*resp->body), "x");
    }).join();
  }
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(HttpEngineTest, IdleConnectionsAreClosed) {
  std::mutex mu;
  // A vector rather than a set, so that both requests are counted and can be compared in order.
  std::vector<int> ports;
  server_.server().Get("/p", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    ports.push_back(req.remote_port);
    res.set_content("x", "text/plain");
  });
  Start();
  EngineOptions o;
  o.idle_connection_timeout = 1s;
  auto engine = Engine(o);
  for (int i = 0; i < 2; ++i) {
    auto resp = engine->Do(base::Context::Background(), Get("/p"));
    ASSERT_TRUE(resp.ok());
    (void)ReadAll(*resp->body);
    EXPECT_TRUE(resp->body->Close().ok());
    // Idles for 1.5 s, past the 1 s limit, and only between the two requests; the second one must
    // then open a new connection from another port.
    if (i == 0) std::this_thread::sleep_for(1500ms);
  }
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_NE(ports[0], ports[1]);
}

// The socket of this process whose local port is `port`, or -1.
int SocketOnLocalPort(int port) {
  // Linux only: the entries of this directory are named after the process's open descriptors.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // getsockname fails on descriptors that are not sockets, which skips files and pipes. Client
    // and server share this process, but the accepted end has the server's port as its local port,
    // so searching for the client's port finds the engine's end.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        addr.sin_family == AF_INET && ntohs(addr.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

// A pooled connection probes a silent peer, so one that vanished without a word is noticed.
TEST_F(HttpEngineTest, ConnectionsProbeASilentPeer) {
  std::atomic<int> client_port{0};
  server_.server().Get("/p", [&](const httplib::Request& req, httplib::Response& res) {
    client_port = req.remote_port;
    res.set_content("x", "text/plain");
  });
  Start();
  auto engine = Engine();
  auto resp = engine->Do(base::Context::Background(), Get("/p"));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  (void)ReadAll(*resp->body);
  // The connection stays in the pool, open, once the exchange is over.
  EXPECT_TRUE(resp->body->Close().ok());
  const int fd = SocketOnLocalPort(client_port.load());
  ASSERT_GE(fd, 0) << "no socket on port " << client_port.load();
  int on = 0, idle = 0, interval = 0;
  // getsockopt reads and rewrites len, so it is set again before each call.
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
  len = sizeof idle;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len), 0);
  len = sizeof interval;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len), 0);
  EXPECT_EQ(on, 1);
  // The first probe goes out after 15 s of silence, and unanswered probes repeat at 15 s
  // intervals.
  EXPECT_EQ(idle, 15);
  EXPECT_EQ(interval, 15);
}

TEST_F(HttpEngineTest, UntrustedServerAndPlainHttpAreRefused) {
  server_.server().Get("/p", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("x", "text/plain");
  });
  Start();
  TestCA other;
  // Built directly, because Engine() would replace the foreign root with the fixture's own.
  auto e = HttpEngine::New(EngineOptions{other.cert_pem()});
  ASSERT_TRUE(e.ok());
  auto resp = (*e)->Do(base::Context::Background(), Get("/p"));
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().Message().find("certificate"), std::string::npos)
      << resp.error().Message();

  Request plain = Get("/p");
  plain.url = "http://127.0.0.1:" + std::to_string(server_.port()) + "/p";
  // This engine trusts the right CA, so the refusal comes from the plain http URL and not from the
  // certificate.
  resp = Engine()->Do(base::Context::Background(), plain);
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().Message().find("http"), std::string::npos) << resp.error().Message();
}

TEST_F(HttpEngineTest, ProxyEnvironmentIsIgnored) {
  server_.server().Get("/p", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  Start();
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  // The variables are set before the engine exists and stay set during Do, so reading them at
  // either moment would send the request to port 9 instead of the test server.
  auto engine = Engine();
  auto resp = engine->Do(base::Context::Background(), Get("/p"));
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("ALL_PROXY");
  // Checked only after the variables are unset: a failing ASSERT returns at once and would leave
  // them in place for later tests.
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(ReadAll(*resp->body), "direct");
}

TEST_F(HttpEngineTest, CancelAbortsWaitingForHeadersAndReadingBody) {
  server_.server().Get(
      "/hang", [&](const httplib::Request&, httplib::Response&) { server_.WaitStopping(30s); });
  server_.server().Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
    // Sends five bytes and then stalls, so headers and a first piece arrive while the body stays
    // unfinished.
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("first", 5);
      server_.WaitStopping(30s);
      return false;
    });
  });
  server_.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("fine", "text/plain");
  });
  Start();
  auto engine = Engine();
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Do blocks until headers arrive, so it runs on another thread while this one cancels. The
    // init capture copies ctx because C++17 lambdas cannot capture structured bindings.
    auto pending = std::async(std::launch::async,
                              [&, ctx = ctx] { return engine->Do(ctx, Get("/hang", 30s)); });
    // Gives the request time to be waiting for headers; the 30 s limit is far off, so the error
    // can only come from the cancel.
    std::this_thread::sleep_for(100ms);
    cancel();
    auto resp = pending.get();
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(base::Is(resp.error(), base::kCanceled)) << resp.error().Message();
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto resp = engine->Do(ctx, Get("/trickle", 30s));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    char buf[16];
    auto n = resp->body->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(buf, *n), "first");
    // The context still governs the body after Do has returned: this second Read has no data to
    // deliver and blocks until the cancel.
    auto next = std::async(std::launch::async, [&] { return resp->body->Read(buf, sizeof buf); });
    std::this_thread::sleep_for(100ms);
    cancel();
    auto r = next.get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), base::kCanceled)) << r.error().Message();
  }
  // The engine still works after cancellations.
  auto resp = engine->Do(base::Context::Background(), Get("/ok"));
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(ReadAll(*resp->body), "fine");
}

TEST_F(HttpEngineTest, TimeLimitCoversTheBody) {
  server_.server().Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("partial", 7);
      server_.WaitStopping(30s);
      return false;
    });
  });
  Start();
  auto engine = Engine();
  // Headers arrive at once, so Do succeeds, and the 300 ms run out while the body is being read.
  // The seven bytes already received do not turn the read into a success.
  auto resp = engine->Do(base::Context::Background(), Get("/trickle", 300ms));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  auto body = ReadUpTo(*resp->body, 1 << 20);
  ASSERT_FALSE(body.ok());
  EXPECT_NE(body.error().Message().find("timed out"), std::string::npos) << body.error().Message();
}

TEST_F(HttpEngineTest, LargeBodyIsDeliveredIntactThroughBackPressure) {
  std::string big(6 << 20, '\0');
  // Letters advance by 15 modulo 26 (7919 = 304 * 26 + 15), giving a, p, e and so on. Neighbours
  // differ, so most lost, repeated or reordered pieces show up as a mismatch.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  server_.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  Start();
  auto engine = Engine();
  auto resp = engine->Do(base::Context::Background(), Get("/big", 60s));
  ASSERT_TRUE(resp.ok());
  // Read slowly at first so that the transfer is paused while the buffer is full.
  std::this_thread::sleep_for(200ms);
  // Compared inside EXPECT_TRUE so that a failure does not print two 6 MiB strings.
  EXPECT_TRUE(ReadAll(*resp->body) == big);

  // Closing a body part-way leaves the engine usable.
  resp = engine->Do(base::Context::Background(), Get("/big", 60s));
  ASSERT_TRUE(resp.ok());
  char buf[100];
  // Takes at most 100 bytes, so nearly the whole transfer is outstanding when the body is closed.
  ASSERT_TRUE(resp->body->Read(buf, sizeof buf).ok());
  EXPECT_TRUE(resp->body->Close().ok());
  // Once closed, the body reports kErrBodyClosed instead of handing out bytes it may still have
  // buffered.
  auto after = resp->body->Read(buf, sizeof buf);
  EXPECT_TRUE(base::Is(after.error(), kErrBodyClosed));
  resp = engine->Do(base::Context::Background(), Get("/big", 60s));
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(ReadAll(*resp->body).size(), big.size());
}

TEST_F(HttpEngineTest, DestroyingTheEngineEndsOpenBodies) {
  server_.server().Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("x", 1);
      server_.WaitStopping(30s);
      return false;
    });
  });
  Start();
  auto engine = Engine();
  // A limit of 0s must not expire at once, since Do is expected to succeed.
  auto resp = engine->Do(base::Context::Background(), Get("/trickle", 0s));
  ASSERT_TRUE(resp.ok());
  // The body outlives its engine here. Its reader must get kErrEngineClosed rather than hang or
  // see a normal end, even though one byte was sent.
  engine.reset();
  auto body = ReadUpTo(*resp->body, 100);
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(base::Is(body.error(), kErrEngineClosed));
}

}  // namespace
}  // namespace dovevav::transport
