// The event stream through a real Caddy reverse proxy: TLS from Caddy's internal CA, HTTP/2
// to the agent, "flush_interval": -1 towards the test server. Each frame is sent only after
// the agent has read the previous one, so a proxy that buffered would stall the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>

#include "internal/base/strings.h"
#include "internal/transport/client.h"
#include "internal/transport/stream.h"
#include "tests/testutil/http_server.h"
#include "tests/testutil/https_server.h"
#include "tests/testutil/peers.h"
#include "tests/testutil/testutil.h"
#include "tests/testutil/tls.h"

extern char** environ;

namespace dovevav::transport {
namespace {

using namespace std::chrono_literals;

// Returns the first executable named caddy along PATH, or an empty string. An empty PATH element
// stands for the current directory, as it does in a shell.
std::string FindCaddy() {
  const char* path = std::getenv("PATH");
  for (const auto& dir : base::Split(path ? path : "/usr/bin:/bin", ":")) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/caddy";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Caddy in the foreground with every file under `dir`; stopped with SIGTERM on destruction.
class CaddyProcess {
 public:
  // Writes the config, then spawns Caddy with stdout and stderr both going to caddy.log, which the
  // test prints when Caddy fails. The child gets its own small environment instead of the
  // parent's: HOME and the XDG directories point into `dir`, so what Caddy stores there goes away
  // with the temporary directory.
  CaddyProcess(const std::string& caddy, const std::string& dir, const std::string& config) {
    const std::string config_path = dir + "/caddy.json";
    testutil::WriteFile(config_path, config);
    const std::string log = dir + "/caddy.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> env_text = {"HOME=" + dir, "XDG_DATA_HOME=" + dir + "/xdg-data",
                                         "XDG_CONFIG_HOME=" + dir + "/xdg-config",
                                         "PATH=/usr/bin:/bin"};
    // posix_spawn wants a null-terminated array of char*. The pointers lead into env_text, so they
    // are collected only once that vector is complete; growing it later would leave them dangling.
    // The arguments below follow the same pattern.
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::vector<std::string> args_text = {caddy, "run", "--config", config_path};
    std::vector<char*> args;
    for (auto& a : args_text) args.push_back(a.data());
    args.push_back(nullptr);
    // posix_spawn returns an error number and may leave the pid unspecified on failure, so pid_ is
    // put back to -1 for started() and the destructor.
    if (posix_spawn(&pid_, caddy.c_str(), &actions, nullptr, args.data(), env.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~CaddyProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Polls for up to 100 x 50 ms = 5 s for a clean exit before resorting to SIGKILL. Each path
    // ends in waitpid, so no zombie is left behind.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }
  // Reaps the child if it has ended. pid_ then becomes -1, because the number may be reused and
  // the destructor must not signal another process.
  bool Exited() {
    int status;
    return ::waitpid(pid_, &status, WNOHANG) == pid_ ? (pid_ = -1, true) : false;
  }

 private:
  pid_t pid_ = -1;
};

struct Tokens : TokenSource {
  std::string Token() const override { return "t"; }
};

// Chains agent, Caddy and upstream server, then runs two streams through them: a lock-step one
// that shows frames are not held back, and a bulk one that shows a slow reader loses nothing. The
// order of setup matters: the upstream must be listening and its CA file written before the Caddy
// config can name them.
TEST(CaddyStreamTest, FramesArriveOneByOneOverHTTP2) {
  const std::string caddy = FindCaddy();
  if (caddy.empty()) {
    PEER_UNAVAILABLE(
        "caddy is not installed (scripts/deps.sh installs the Debian package \"caddy\"); "
        "skipping the reverse-proxy stream test");
  }
  testutil::TempDir dir;
  testutil::TestCA ca;
  testutil::WriteFile(dir.Join("upstream-ca.pem"), ca.cert_pem());

  // The upstream: one frame at a time, each after the agent confirmed the previous one.
  constexpr int kFrames = 5;
  // mu guards confirmed, which the test thread raises and the upstream handler waits on. They are
  // declared before the server, so they outlive it and its handler.
  std::mutex mu;
  std::condition_variable cv;
  int confirmed = 0;
  testutil::HttpsServer upstream(ca.Issue());
  std::string seen_protocol;
  constexpr int kBulkFrames = 2000;
  upstream.server().Get("/api/agent/v1/stream", [&](const httplib::Request& req,
                                                    httplib::Response& res) {
    // The client adds a mode parameter only when OpenStream is called with long_poll set, so the
    // test uses that flag to choose the bulk stream.
    if (req.has_param("mode")) {
      // Bulk: 8 MiB as fast as the proxy takes it, to exercise flow control on the way.
      res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
        for (int i = 0; i < kBulkFrames; ++i) {
          const std::string frame = fmt::format("id: {}\ndata: {}\n\n", i, std::string(4096, 'b'));
          if (!sink.write(frame.data(), frame.size())) return false;
        }
        sink.done();
        return true;
      });
      return;
    }
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < kFrames; ++i) {
        // The leading ": tick" line is an SSE comment, which the reader must drop. Doubled braces
        // are fmt escapes: for i = 0 the data line reads {"n":0}.
        const std::string frame =
            fmt::format(": tick\nevent: command\nid: {}\ndata: {{\"n\":{}}}\n\n", i, i);
        if (!sink.write(frame.data(), frame.size())) return false;
        std::unique_lock lock(mu);
        // Frame 0 is followed by frame 1 only once confirmed reaches 1. If a proxy kept the frame
        // back, no confirmation would come and the stream would be cut after 10 s. A stopping
        // server also ends the wait, so shutdown does not hang on it.
        if (!cv.wait_for(lock, 10s, [&] { return confirmed > i || upstream.Stopping(); })) {
          return false;
        }
      }
      sink.done();
      return true;
    });
  });
  upstream.Start();

  // Caddy binds with SO_REUSEPORT: a port merely free a moment ago could be shared silently.
  const testutil::ReservedPorts front;
  const int port = front.first();
  // The placeholders are {0} for the temporary directory, {1} for Caddy's own port and {2} for the
  // upstream's. Every literal JSON brace has to be doubled for fmt.
  const std::string config = fmt::format(R"({{
  "admin": {{"disabled": true}},
  "storage": {{"module": "file_system", "root": "{0}/data"}},
  "apps": {{
    "pki": {{"certificate_authorities": {{"local": {{"install_trust": false}}}}}},
    "tls": {{
      "certificates": {{"automate": ["127.0.0.1"]}},
      "automation": {{"policies": [{{"subjects": ["127.0.0.1"],
                                     "issuers": [{{"module": "internal"}}],
                                     "disable_ocsp_stapling": true}}]}}
    }},
    "http": {{"servers": {{"front": {{
      "listen": ["127.0.0.1:{1}"],
      "protocols": ["h1", "h2"],
      "automatic_https": {{"disable_redirects": true}},
      "tls_connection_policies": [{{"default_sni": "127.0.0.1"}}],
      "routes": [{{"handle": [{{
        "handler": "reverse_proxy",
        "flush_interval": -1,
        "transport": {{"protocol": "http",
                       "tls": {{"root_ca_pem_files": ["{0}/upstream-ca.pem"]}}}},
        "upstreams": [{{"dial": "127.0.0.1:{2}"}}]
      }}]}}]
    }}}}}}
  }}
}})",
                                         dir.path(), port, upstream.port());
  CaddyProcess proc(caddy, dir.path(), config);
  ASSERT_TRUE(proc.started());

  // Caddy makes its CA and the site certificate shortly after it starts.
  const std::string root = dir.Join("data/pki/authorities/local/root.crt");
  std::unique_ptr<Client> client;
  Tokens tokens;
  auto id = *identity::Identity::FromPrivateKeys(std::string(32, '\x01'), std::string(32, '\x02'));
  // Starts as an error so that the loop below runs at least once.
  base::Result<Response> resp = base::Error::New("not tried");
  // Retries for 200 rounds of 50 ms, about 10 s plus the time spent connecting. A round is skipped
  // until the root certificate exists; the client is then built once with it as trusted root and
  // reused for the remaining attempts.
  for (int attempt = 0; attempt < 200 && !resp.ok(); ++attempt) {
    // Stops early with Caddy's log when the process has died, for example over a rejected config,
    // rather than using up all the retries.
    ASSERT_FALSE(proc.Exited()) << testutil::ReadFileOrEmpty(dir.Join("caddy.log"));
    std::this_thread::sleep_for(50ms);
    if (!client) {
      if (!testutil::Exists(root)) continue;
      auto c = NewClient(fmt::format("https://127.0.0.1:{}", port), "", "1", id, tokens, 0s,
                         testutil::ReadFileOrEmpty(root));
      ASSERT_TRUE(c.ok()) << c.error().Message();
      client = std::move(*c);
    }
    resp = client->OpenStream(base::Context::Background(), false);
  }
  ASSERT_TRUE(resp.ok()) << resp.error().Message() << "\n"
                         << testutil::ReadFileOrEmpty(dir.Join("caddy.log"));
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->protocol, "HTTP/2");

  StreamReader reader(base::Context::Background(), *resp, 30s);
  for (int i = 0; i < kFrames; ++i) {
    auto f = reader.Next();
    ASSERT_TRUE(f.ok()) << f.error().Message();
    EXPECT_EQ(*f, (Frame{"command", std::to_string(i), fmt::format("{{\"n\":{}}}", i)}));
    // Confirming only after the frame was read and checked is what lets the handler send the next
    // one.
    std::lock_guard lock(mu);
    confirmed = i + 1;
    cv.notify_all();
  }
  // After the fifth confirmation the handler calls done(), so the body ends properly and the
  // reader reports EOF rather than a broken stream.
  auto end = reader.Next();
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(base::Is(end.error(), kErrEOF)) << end.error().Message();

  // A reader that falls behind holds the HTTP/2 stream back without losing a byte.
  auto bulk = client->OpenStream(base::Context::Background(), true);
  ASSERT_TRUE(bulk.ok()) << bulk.error().Message();
  // Reads nothing for a while, so that data piles up along the way before the reader starts.
  std::this_thread::sleep_for(300ms);
  StreamReader bulk_reader(base::Context::Background(), *bulk, 30s);
  int n = 0;
  for (;; ++n) {
    auto f = bulk_reader.Next();
    if (!f.ok()) {
      EXPECT_TRUE(base::Is(f.error(), kErrEOF)) << f.error().Message();
      break;
    }
    // Consecutive ids show that no frame was lost, repeated or reordered, and the size check shows
    // that none was cut. The final count catches a stream that ended early.
    ASSERT_EQ(f->ID, std::to_string(n));
    ASSERT_EQ(f->Data.size(), 4096u);
  }
  EXPECT_EQ(n, kBulkFrames);
}

}  // namespace
}  // namespace dovevav::transport
