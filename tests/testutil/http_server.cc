/*
 * Gives tests loopback endpoints: a cpp-httplib server on a background thread, helpers that find
 * or reserve ports, and a listener that never answers. Both ways of starting the server bind in
 * the calling thread, hand the accept loop to the background thread and return once it runs, so a
 * client may connect straight away. Port reservations combine a file lock per port, seen by
 * cooperating processes, with a trial bind that notices everyone else. Set-up failures print or
 * abort, apart from StartOn, which reports a failed bind to its caller.
 */
#include "tests/testutil/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

namespace dovevav::testutil {

HttpServer::HttpServer() { server_.set_keep_alive_max_count(1000); }

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Start() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fprintf(stderr, "testutil http server: cannot bind 127.0.0.1\n");
    std::abort();
  }
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool HttpServer::StartOn(int port) {
  // Without the library's SO_REUSEPORT, so that a port someone listens on cannot be shared.
  server_.set_socket_options([](int fd) {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (!server_.bind_to_port("127.0.0.1", port)) return false;
  port_ = port;
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

// May run twice, as when a test stops the server before the destructor does: after the join the
// thread is no longer joinable. The flag is set first so that handlers watching it can return and
// let the join finish.
void HttpServer::Stop() {
  stopping_ = true;
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

std::string HttpServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) std::abort();
  // Port 0 lets the kernel choose; getsockname then overwrites addr with the chosen port.
  sockaddr_in addr = LoopbackAddress();
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    std::abort();
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

namespace {

// Sets no SO_REUSEADDR, so a port with a listener fails the bind. The socket is closed again at
// once, which leaves the port free for the test.
bool LoopbackPortBindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  const sockaddr_in addr = LoopbackAddress(port);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

int EphemeralLow() {
  int low = 32768;
  // The file holds two numbers, low and high, and only the first is read. If it cannot be opened,
  // low keeps its default.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  return low;
}

constexpr char kPortLockDir[] = "/tmp/do-vevav-test-ports";

// The lock file of `port` taken, or -1 when another test process holds it.
int LockPort(int port) {
  const std::string path = std::string(kPortLockDir) + "/" + std::to_string(port);
  // A flock belongs to the open file, so a child that inherited the descriptor across exec would
  // keep the port reserved; O_CLOEXEC prevents that.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  ::close(fd);
  return -1;
}

}  // namespace

// Runs start at random in the three thousand ports below the ephemeral range, so that
// parallel test processes spread out.
ReservedPorts::ReservedPorts(int n) {
  const int ephemeral_low = EphemeralLow();
  // The last start that keeps the whole run below the range: with a low end of 32768 and n = 3,
  // top is 32765 and the run ends at 32767.
  const int top = ephemeral_low - n;
  const int bottom = std::max(1024, ephemeral_low - 3000);
  if (n < 1 || top <= bottom) std::abort();
  ::mkdir(kPortLockDir, 0777);
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(bottom, top);
  for (int i = 0; i < 10000; ++i) {
    const int first = pick(rng);
    bool all = true;
    for (int k = 0; k < n && all; ++k) {
      const int fd = LockPort(first + k);
      // Stored before the bind check, so that Release also drops the lock of a port that turns out
      // to be in use.
      if (fd >= 0) lock_fds_.push_back(fd);
      all = fd >= 0 && LoopbackPortBindable(first + k);
    }
    if (all) {
      first_ = first;
      return;
    }
    Release();
  }
  std::fprintf(stderr, "testutil: no run of %d loopback ports could be reserved in %d..%d\n", n,
               bottom, ephemeral_low - 1);
  std::abort();
}

ReservedPorts::~ReservedPorts() { Release(); }

void ReservedPorts::Release() {
  // Closing the descriptor drops its lock; the lock file itself stays for the next process.
  for (const int fd : lock_fds_) ::close(fd);
  lock_fds_.clear();
}

SilentPeer::SilentPeer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = LoopbackAddress();
  socklen_t len = sizeof(addr);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::fprintf(stderr, "testutil silent peer: cannot listen on 127.0.0.1\n");
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
}

SilentPeer::~SilentPeer() { ::close(fd_); }

// A pending connection makes the listening socket readable. As nothing accepts it, later calls
// return at once too. There is no timeout; a signal only restarts the wait.
void SilentPeer::WaitForClient() const {
  pollfd p{fd_, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

std::string SilentPeer::URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

}  // namespace dovevav::testutil
