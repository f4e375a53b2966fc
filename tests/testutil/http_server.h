// A plain HTTP server on 127.0.0.1 with an ephemeral port (cpp-httplib underneath), for
// loopback peers that speak no TLS: a stand-in for Caddy's admin API, an upstream behind a
// real Caddy. Register handlers on server(), then Start(); the destructor stops it.
#pragma once

#include <httplib.h>
#include <netinet/in.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace dovevav::testutil {

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  httplib::Server& server() { return server_; }
  // Binds to 127.0.0.1 on a free port and serves on a background thread.
  void Start();
  // The same on the given port, which nobody else may hold (no SO_REUSEPORT); false
  // (nothing started) when it cannot be bound.
  bool StartOn(int port);
  // Stops serving; blocks until the listener thread ended. Called by the destructor.
  void Stop();
  // True once Stop began (handlers that hold a request open watch it).
  bool Stopping() const { return stopping_.load(); }

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string URL() const;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
};

// 127.0.0.1:`port` (0: any port), for bind(2) and connect(2).
sockaddr_in LoopbackAddress(int port = 0);

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then released).
int FreeLoopbackPort();

// `n` consecutive TCP ports on 127.0.0.1, free when taken, below the kernel's ephemeral range
// and reserved for this object's life against every test process that reserves ports this way
// (an advisory lock on a file per port). The kernel never hands those ports out for outgoing
// connections or port 0, and no other test process takes a reserved one, so the ports stay
// free unless this test binds them. Needed by a peer started on a port chosen beforehand that
// binds with SO_REUSEPORT, as Caddy does (two such listeners share a port silently, each
// taking some of the other's connections, instead of one failing to bind), and by a test that
// needs particular ports of a run to stay free.
class ReservedPorts {
 public:
  explicit ReservedPorts(int n = 1);
  ~ReservedPorts();
  ReservedPorts(const ReservedPorts&) = delete;
  ReservedPorts& operator=(const ReservedPorts&) = delete;
  // The first port of the run.
  int first() const { return first_; }

 private:
  // Releases every lock taken so far.
  void Release();

  int first_ = 0;
  std::vector<int> lock_fds_;
};

// A listener on 127.0.0.1 that never accepts: the kernel completes the handshake, so a
// client's request goes out and no answer ever comes (a hung application or admin API).
class SilentPeer {
 public:
  SilentPeer();
  ~SilentPeer();
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/"
  std::string URL() const;
  // Returns once a client has connected (its connection waits, never accepted).
  void WaitForClient() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace dovevav::testutil
