#include "internal/deploy/probe.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace dovevav::deploy {
namespace {

base::Duration SecondsOr(int64_t seconds, base::Duration fallback) {
  return seconds > 0 ? base::Duration(std::chrono::seconds(seconds)) : fallback;
}

int64_t Millis(base::Duration d) {
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool TCPConnect(int port, base::Duration timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, static_cast<int>(Millis(timeout)));
    } while (rc < 0 && errno == EINTR);
    if (rc == 1) {
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0;
    }
  }
  ::close(fd);
  return ok;
}

void CurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The body is never wanted: refusing the first byte ends the transfer once the status of the
// final answer is known.
size_t DiscardBody(char*, size_t, size_t, void*) { return 0; }

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

ProbeResult HTTPProbe(const ProbeSettings& s, int port, base::Duration timeout) {
  CurlInit();
  ProbeResult unbuildable{false, "could not build the probe request"};
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!easy || !parsed) return unbuildable;
  CURL* e = easy.get();
  // A path that does not make a URL is refused here rather than sent as whatever curl makes
  // of it.
  const std::string url = fmt::format("http://127.0.0.1:{}{}", port, s.Path);
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_easy_setopt(e, CURLOPT_CURLU, parsed.get()) != CURLE_OK) {
    return unbuildable;
  }
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(Millis(timeout)));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, DiscardBody);
  const CURLcode rc = curl_easy_perform(e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // A write error is our own refusal of the body, after the headers of the final answer.
  if ((rc != CURLE_OK && rc != CURLE_WRITE_ERROR) || status == 0) {
    return {false, "probe request failed"};
  }
  const bool accepted =
      std::find(s.ExpectStatus.begin(), s.ExpectStatus.end(), status) != s.ExpectStatus.end();
  if (accepted) return {true, fmt::format("status {}", status)};
  return {false, fmt::format("unexpected status {}", status)};
}

}  // namespace

ProbeSettings ProbeSettingsFrom(const protocol::DeployHealthCheck& hc) {
  ProbeSettings s;
  s.Type = hc.Type;
  s.StartPeriod = SecondsOr(hc.StartPeriodSeconds, base::Duration(0));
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
  if (!pd.ExpectStatus.empty()) s.ExpectStatus = pd.ExpectStatus;
  return s;
}

ProbeResult ProbeOnce(const ProbeSettings& s, int port, base::Duration timeout) {
  if (s.Type == kProbeTCP) {
    if (TCPConnect(port, timeout)) return {true, "tcp connect succeeded"};
    return {false, "tcp connect failed"};
  }
  return HTTPProbe(s, port, timeout);
}

ProbeResult ProbeUntilHealthy(const base::Context& ctx, const ProbeSettings& s, int port,
                              base::Clock& clock) {
  if (s.Type == kProbeNone) return {true, "no health check configured"};
  if (s.StartPeriod.count() > 0 && clock.Sleep(ctx, s.StartPeriod)) {
    return {false, "cancelled during the start period"};
  }
  const base::SteadyTime deadline = clock.SteadyNow() + s.GracePeriod;
  int attempts = 0;
  while (!ctx.Done()) {
    ProbeResult r = ProbeOnce(s, port, s.Timeout);
    ++attempts;
    if (r.Healthy) return {true, fmt::format("healthy after {} attempt(s)", attempts)};
    if (clock.SteadyNow() > deadline) {
      return {false, fmt::format("{} attempt(s), last: {}", attempts, r.Detail)};
    }
    if (clock.Sleep(ctx, s.Interval)) break;
  }
  return {false, fmt::format("cancelled after {} attempts", attempts)};
}

}  // namespace dovevav::deploy
