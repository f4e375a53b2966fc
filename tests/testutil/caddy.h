// A private Caddy for tests: `caddy run` on a free admin port of 127.0.0.1, with HOME and the
// XDG data and config directories in a temporary directory of its own, never the host's
// service or its ports. HTTP and HTTPS ports are reserved for the configurations a test
// pushes (which must name them: Caddy itself binds nothing but its admin port at start).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "tests/testutil/http_server.h"
#include "tests/testutil/testutil.h"

namespace dovevav::testutil {

class CaddyProcess {
 public:
  // Starts Caddy and waits (bounded) until its admin endpoint answers. nullptr with
  // `*why_not` set when Caddy is not installed or does not come up.
  static std::unique_ptr<CaddyProcess> Start(std::string* why_not);
  // SIGTERM, then SIGKILL if it has not ended after a few seconds.
  ~CaddyProcess();
  // Stops Caddy and starts it again on the same ports from the same initial configuration,
  // as a service restart without --resume does: everything loaded since is forgotten.
  // False with `*why_not` set when it does not come up again.
  bool Restart(std::string* why_not);
  CaddyProcess(const CaddyProcess&) = delete;
  CaddyProcess& operator=(const CaddyProcess&) = delete;

  int admin_port() const { return admin_port_.first(); }
  int http_port() const { return http_port_.first(); }
  int https_port() const { return https_port_.first(); }
  // "http://127.0.0.1:<admin port>"
  std::string AdminURL() const;
  // What Caddy printed so far (for failure messages).
  std::string Log() const;
  // GET `path` on Caddy's HTTP port with Host `host`: the status and body, or {-1, ""} when
  // nothing answered. A connection that Caddy resets at once, before any answer, is tried
  // again (up to three times, counted by Resets()), as a client retries a reset request:
  // Caddy replaces its listeners on every configuration load and resets the connections
  // still queued on the old one (measured with Caddy alone: 82 of 4,222 requests over 200
  // loads), whoever made the load. A route switch must answer every request Caddy answers
  // right; a timeout or a refused connection is not retried.
  std::pair<int, std::string> Get(const std::string& host, const std::string& path = "/") const;
  int Resets() const { return resets_.load(); }

 private:
  CaddyProcess() = default;
  bool Spawn(std::string* why_not);
  void Stop();
  TempDir dir_;
  pid_t pid_ = -1;
  // Caddy binds with SO_REUSEPORT: ports merely free a moment ago could be shared silently.
  ReservedPorts admin_port_, http_port_, https_port_;
  mutable std::atomic<int> resets_{0};
};

}  // namespace dovevav::testutil
