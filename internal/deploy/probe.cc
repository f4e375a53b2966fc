/*
 * Decides whether a container's published port serves, by HTTP status or by a TCP connection that
 * opens and holds. Settings come from a payload or a Pending record, with defaults filling the
 * gaps. The loop waits out the start period, then makes single attempts with a sleep between them
 * until one passes, the grace period is over or the context ends. A TCP attempt may ask the engine
 * about the container before it touches the socket; an HTTP attempt judges the status alone.
 */
#include "internal/deploy/probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/httpc/exchange.h"

namespace dovevav::deploy {
namespace {

// Zero and negative values both mean "not set": 0 with a 60 s fallback gives 60 s, while 5 gives 5
// s.
base::Duration SecondsOr(int64_t seconds, base::Duration fallback) {
  return seconds > 0 ? base::Duration(std::chrono::seconds(seconds)) : fallback;
}

// At least 1, because poll returns at once on 0: a time-out of 500 microseconds is cut to 0 ms and
// raised to 1.
int64_t Millis(base::Duration d) {
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// After the connection opened: "" when the peer kept it open through `window` (or sent
// data), else the detail of the failure.
std::string HeldOpen(int fd, base::Duration window) {
  const auto until = std::chrono::steady_clock::now() + window;
  for (;;) {
    // Recomputed on each turn from the fixed end, so an interrupted poll does not lengthen the
    // window. A remainder under 1 ms is cut to 0 and counts as held.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    // POLLRDHUP wakes the poll when the peer shuts down its sending side.
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) return "";
    if (rc < 0) return "tcp connection failed";
    char byte;
    // Tells data, an orderly close (0) and an error apart. The socket is non-blocking, so with
    // nothing to read this fails with EAGAIN instead of hanging, and the loop waits again.
    const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK);
    if (got > 0) return "";  // the application spoke first: it serves
    if (got == 0) return "tcp connection closed by the peer";
    if (errno == EINTR || errno == EAGAIN) continue;
    return errno == ECONNRESET ? "tcp connection reset by the peer" : "tcp connection failed";
  }
}

// "" when a connection opened and stayed open, else the detail of the failure.
std::string TCPConnect(int port, base::Duration timeout) {
  // Non-blocking, so that connect returns at once and poll can bound the wait.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return "tcp connect failed";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  int soerr = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, static_cast<int>(Millis(timeout)));
    } while (rc < 0 && errno == EINTR);
    // A time-out (rc 0) leaves ok false and soerr 0, which ends as "tcp connect failed".
    if (rc == 1) {
      socklen_t len = sizeof soerr;
      // Being writable does not mean connected: a refused connection also wakes the poll, and
      // SO_ERROR holds the real result.
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0;
    }
  }
  std::string detail;
  if (ok) {
    // The hold comes on top of the connect wait. A 5 s time-out holds for 300 ms, a 100 ms one for
    // 100 ms.
    detail = HeldOpen(fd, std::min(timeout, kTCPHoldWindow));
  } else if (soerr == ECONNRESET) {
    // The handshake completed and the peer reset the connection before we looked: it
    // accepted and went away, as a reset seen later would say.
    detail = "tcp connection reset by the peer";
  } else {
    detail = "tcp connect failed";
  }
  ::close(fd);
  return detail;
}

// "" when the engine reports the container running and not restarting.
std::string EngineRunning(const base::Context& ctx, docker::Client& engine, const std::string& name,
                          base::Duration timeout) {
  auto [c, cancel] = base::WithTimeout(ctx, timeout);
  auto in = engine.Inspect(c, name);
  cancel();
  if (!in.ok()) return "could not inspect container " + name;
  // Asked before Running, so that a container in a restart loop is reported as restarting whatever
  // Running says.
  if (in->State.Restarting) return "container " + name + " is restarting";
  if (!in->State.Running) return "container " + name + " is not running";
  return "";
}

}  // namespace

HttpProbeAnswer ProbeHTTP(const base::Context& parent, int port, const std::string& path,
                          const std::vector<int64_t>& expect, base::Duration timeout) {
  HttpProbeAnswer out;
  httpc::Request req;
  req.method = "GET";
  req.url = fmt::format("http://127.0.0.1:{}{}", port, path);
  // A path that does not make a URL is refused here rather than sent as whatever curl makes
  // of it.
  if (!httpc::ValidURL(req.url)) {
    out.outcome = HttpProbeAnswer::kUnbuildable;
    return out;
  }
  req.max_body = 0;  // only the status is wanted: the first body byte ends the exchange
  req.timeout = timeout;
  auto [ctx, cancel] = base::WithTimeout(parent, timeout);
  auto resp = httpc::Exchange(ctx, req);
  cancel();
  // A reply without a status counts as no answer, so it is not compared with the accepted
  // statuses.
  if (!resp.ok() || resp->status == 0) {
    out.outcome = HttpProbeAnswer::kFailed;
    return out;
  }
  out.outcome = HttpProbeAnswer::kAnswered;
  out.status = resp->status;
  out.expected = std::find(expect.begin(), expect.end(), out.status) != expect.end();
  return out;
}

ProbeSettings ProbeSettingsFrom(const protocol::DeployHealthCheck& hc) {
  ProbeSettings s;
  s.Type = hc.Type;
  s.StartPeriod = SecondsOr(hc.StartPeriodSeconds, base::Duration(0));
  // The fallback is the member's own default, already in s, so the defaults stay in one place, the
  // struct.
  s.GracePeriod = SecondsOr(hc.GracePeriodSeconds, s.GracePeriod);
  s.Timeout = SecondsOr(hc.TimeoutSeconds, s.Timeout);
  s.Interval = SecondsOr(hc.IntervalSeconds, s.Interval);
  s.Path = hc.ProbePath();
  s.ExpectStatus = hc.Statuses();
  return s;
}

ProbeSettings ProbeSettingsFrom(const appstate::Pending& pd) {
  ProbeSettings s;
  s.Type = pd.HealthType;
  s.GracePeriod = SecondsOr(pd.GracePeriodSeconds, s.GracePeriod);
  s.Path = pd.HealthPath;
  // An empty list would refuse every status, so the default of 200 is kept instead.
  if (!pd.ExpectStatus.empty()) s.ExpectStatus = pd.ExpectStatus;
  return s;
}

ProbeResult ProbeOnce(const base::Context& ctx, const ProbeSettings& s, int port,
                      base::Duration timeout) {
  if (s.Type == kProbeTCP) {
    if (s.Engine != nullptr) {
      // The engine and the socket check each get the full time-out, so one attempt can last longer
      // than `timeout`.
      if (std::string why = EngineRunning(ctx, *s.Engine, s.Container, timeout); !why.empty()) {
        return {false, why};
      }
    }
    if (std::string why = TCPConnect(port, timeout); !why.empty()) return {false, why};
    return {true, "tcp connect succeeded"};
  }
  const HttpProbeAnswer a = ProbeHTTP(ctx, port, s.Path, s.ExpectStatus, timeout);
  switch (a.outcome) {
    case HttpProbeAnswer::kUnbuildable:
      return {false, "could not build the probe request"};
    case HttpProbeAnswer::kFailed:
      return {false, "probe request failed"};
    case HttpProbeAnswer::kAnswered:
      break;
  }
  if (a.expected) return {true, fmt::format("status {}", a.status)};
  return {false, fmt::format("unexpected status {}", a.status)};
}

ProbeResult ProbeUntilHealthy(const base::Context& ctx, const ProbeSettings& s, int port,
                              base::Clock& clock) {
  if (s.Type == kProbeNone) return {true, "no health check configured"};
  if (s.StartPeriod.count() > 0 && !clock.Sleep(ctx, s.StartPeriod).ok()) {
    return {false, "cancelled during the start period"};
  }
  // Taken after the start period, which therefore does not use up the grace period.
  const base::SteadyTime deadline = clock.SteadyNow() + s.GracePeriod;
  int attempts = 0;
  while (!ctx.Done()) {
    ProbeResult r = ProbeOnce(ctx, s, port, s.Timeout);
    ++attempts;
    if (r.Healthy) return {true, fmt::format("healthy after {} attempt(s)", attempts)};
    // Checked after the attempt and with a strict comparison. With a grace period of 60 s, an
    // interval of 5 s and probes that fail at once, the attempt at 60 s is not yet past the
    // deadline; the one at 65 s is, and the detail says 14 attempts.
    if (clock.SteadyNow() > deadline) {
      return {false, fmt::format("{} attempt(s), last: {}", attempts, r.Detail)};
    }
    // A failed sleep means the context ended, so the loop leaves for the "cancelled" answer.
    if (auto err = clock.Sleep(ctx, s.Interval)) break;
  }
  return {false, fmt::format("cancelled after {} attempts", attempts)};
}

}  // namespace dovevav::deploy
