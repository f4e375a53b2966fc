// Real container engines for conformance tests, started privately from the Debian packages:
// podman's API service or dockerd, each on its own socket with its storage, state and
// configuration under a temporary directory, never touching a system engine. Nothing they
// run creates a bridge the host talks to: podman has no CNI plugins (containers use
// NetworkMode "none", or "slirp4netns" to publish on 127.0.0.1), dockerd runs with
// --bridge=none and without iptables.
//
// Start* returns nullptr with a reason when the engine cannot start here; the caller skips.
// The destructor removes every container, stops the engine, ends whatever it left running
// under its directory, unmounts what it mounted there and removes the directory.
//
// Not thread-safe: one owner.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace dovevav::testutil {

class RealEngine {
 public:
  static std::unique_ptr<RealEngine> StartPodman(std::string* why);
  static std::unique_ptr<RealEngine> StartDockerd(std::string* why);
  ~RealEngine();

  const std::string& socket() const { return socket_; }
  const std::string& dir() const { return dir_; }
  const std::string& name() const { return name_; }

  // Imports a root file system holding Debian's busybox-static (with /bin/sh, sleep, httpd,
  // wget) through the engine's API as image repo:tag. "" on success, else the reason.
  std::string ImportBusybox(const std::string& repo, const std::string& tag);

  // A raw request on the engine's socket: the status (0 when it failed) and the body.
  int Request(const std::string& method, const std::string& target, const std::string& body,
              const std::string& content_type, std::string* response);

 private:
  RealEngine() = default;
  bool WaitReady(std::string* why);
  void Cleanup();

  std::string name_;
  std::string dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

}  // namespace dovevav::testutil
