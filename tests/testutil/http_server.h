// A plain HTTP server on 127.0.0.1 with an ephemeral port (cpp-httplib underneath), for
// loopback peers that speak no TLS: a stand-in for Caddy's admin API, an upstream behind a
// real Caddy. Register handlers on server(), then Start(); the destructor stops it.
#pragma once

#include <httplib.h>

#include <atomic>
#include <string>
#include <thread>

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

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then released).
int FreeLoopbackPort();

// The first of `n` consecutive TCP ports on 127.0.0.1 that were all free a moment ago, taken
// below the kernel's ephemeral range: the kernel never hands those out for outgoing
// connections or port 0, so a test that needs particular ports of the run to stay free
// (nothing else of the suite binds there) does not race the rest of the suite for them.
int FreeLoopbackPortRun(int n);

// A TCP port on 127.0.0.1, free when taken, below the kernel's ephemeral range and reserved
// for this object's life against every test process that reserves ports this way (an advisory
// lock on a file per port). For a peer started on a port chosen beforehand that binds with
// SO_REUSEPORT, as Caddy does: two such listeners share a port silently, each taking some of
// the other's connections, instead of one failing to bind.
class ReservedPort {
 public:
  ReservedPort();
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  int port() const { return port_; }

 private:
  int port_ = 0;
  int lock_fd_ = -1;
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
