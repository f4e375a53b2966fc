// An HTTPS server on 127.0.0.1 with an ephemeral port, for tests that need a real TLS peer
// (cpp-httplib underneath). Register handlers on server(), then Start(); the destructor stops
// it. Handlers that stream or hold a response open should watch Stopping() so that they
// return when the test ends.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tests/testutil/tls.h"

namespace dovevav::testutil {

class HttpsServer {
 public:
  explicit HttpsServer(const TlsCert& cert);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  httplib::Server& server() { return *server_; }
  // Binds to 127.0.0.1 on a free port and serves on a background thread.
  void Start();
  // Stops serving; blocks until the listener thread ended. Called by the destructor.
  void Stop();

  int port() const { return port_; }
  // "https://127.0.0.1:<port>"
  std::string URL() const;

  // True once Stop began.
  bool Stopping() const { return stopping_.load(); }
  // Sleeps up to `d`, returning early (true) when the server is stopping.
  bool WaitStopping(std::chrono::milliseconds d);

 private:
  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace dovevav::testutil
