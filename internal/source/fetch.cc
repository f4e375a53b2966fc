// Fetch: one libcurl easy handle driven by a multi handle on the calling thread, so the
// body is pulled exactly as fast as the unpacker consumes it, and a cancelled context wakes
// the poll at once (curl_multi_wakeup).
//
// Redirects are followed here rather than by libcurl: libcurl forwards a custom
// Authorization header only to the very same host, port and scheme, while a tarball request
// to the code host's API host is redirected to its archive host, and the token must reach
// the first URL's host and its sub-domains (any port) but nothing else. Following by hand
// also keeps every hop on https, so the token never travels in the clear.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "internal/base/strings.h"
#include "internal/base/url.h"
#include "internal/httpc/httpc.h"
#include "internal/source/source.h"

namespace dovevav::source {

namespace {

using base::Error;
using namespace std::chrono_literals;

constexpr auto kTimeLimit = 600s;
// Body bytes buffered before the transfer is paused.
constexpr size_t kHighWater = size_t{512} * 1024;

Error Fail(const std::string& text) {
  return Error::WithCause(kErrSourceFetch.Message() + ": " + text, kErrSourceFetch);
}

// The host part of an https URL: what follows the scheme up to the first "/", "?" or "#".
std::string HostPart(const std::string& url) {
  std::string rest = url.substr(std::min(url.size(), sizeof("https://") - 1));
  return rest.substr(0, rest.find_first_of("/?#"));
}

// Lower case, without the port (an IPv6 literal keeps its brackets off).
std::string HostName(const std::string& host_part) {
  std::string h = host_part;
  if (!h.empty() && h[0] == '[') {
    const size_t close = h.find(']');
    h = close == std::string::npos ? h.substr(1) : h.substr(1, close - 1);
  } else if (const size_t colon = h.find(':'); colon != std::string::npos) {
    h = h.substr(0, colon);
  }
  return base::ToLower(h);
}

// Same host, or a sub-domain of it.
bool SameOrSubdomain(const std::string& dest, const std::string& first) {
  if (dest == first) return true;
  return dest.size() > first.size() && base::HasSuffix(dest, first) &&
         dest[dest.size() - first.size() - 1] == '.';
}

// One download: the easy handle, its multi, and the body bytes not yet read.
class Download : public Reader {
 public:
  Download(const base::Context& ctx, const Transport& transport) : ctx_(ctx) {
    easy_ = curl_easy_init();
    wake_ = multi_.WakeOnDone(ctx_);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");  // never a proxy from the environment
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, nullptr);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Download::OnWrite);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Download::OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, 256L * 1024);
    httpc::SetTrustedRoots(easy_, transport.root_ca_pem);
    for (const auto& r : transport.resolve) resolve_ = curl_slist_append(resolve_, r.c_str());
    if (resolve_) curl_easy_setopt(easy_, CURLOPT_RESOLVE, resolve_);
  }

  ~Download() override {
    wake_.Reset();
    Stop();
    curl_easy_cleanup(easy_);
    if (headers_) curl_slist_free_all(headers_);
    if (resolve_) curl_slist_free_all(resolve_);
  }

  // Sends a GET and waits for the final response's status line and headers.
  Error Start(const std::string& url, const std::vector<std::string>& headers,
              base::SteadyTime deadline) {
    Stop();
    if (headers_) curl_slist_free_all(headers_);
    headers_ = nullptr;
    for (const auto& h : headers) headers_ = curl_slist_append(headers_, h.c_str());
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS,
                     httpc::TimeoutMillis(deadline - std::chrono::steady_clock::now()));
    buf_.clear();
    pos_ = 0;
    status_ = 0;
    headers_done_ = false;
    done_ = false;
    paused_ = false;
    result_ = CURLE_OK;
    errbuf_[0] = '\0';
    curl_multi_add_handle(multi_.get(), easy_);
    added_ = true;
    while (!headers_done_ && !done_) {
      if (Error e = Pump()) return e;
    }
    if (!headers_done_) return TransferError();
    return Error();
  }

  int status() const { return status_; }
  // The absolute redirect target of a 3xx response ("" when none).
  std::string Location() const {
    char* loc = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &loc);
    return loc ? loc : "";
  }

  base::Result<size_t> Read(char* out, size_t n) override {
    while (pos_ == buf_.size() && !done_) {
      if (Error e = Pump()) return e;
    }
    if (pos_ < buf_.size()) {
      const size_t k = std::min(n, buf_.size() - pos_);
      std::memcpy(out, buf_.data() + pos_, k);
      pos_ += k;
      if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
      }
      return k;
    }
    if (result_ != CURLE_OK) return TransferError();
    return size_t{0};
  }

  // Reads and discards at most `limit` more bytes of the body.
  void Discard(size_t limit) {
    char tmp[16384];
    size_t left = limit;
    while (left > 0) {
      auto n = Read(tmp, std::min(left, sizeof tmp));
      if (!n.ok() || *n == 0) return;
      left -= *n;
    }
  }

 private:
  Error TransferError() const {
    if (ctx_.Done()) return ctx_.Err();
    if (result_ == CURLE_OPERATION_TIMEDOUT) return base::kDeadlineExceeded;
    return httpc::TransferError(result_, errbuf_);
  }

  // One step of the transfer: lets a paused transfer go on, polls, performs.
  Error Pump() {
    if (ctx_.Done()) return ctx_.Err();
    if (paused_ && buf_.size() - pos_ < kHighWater) {
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    if (auto code = multi_.Run(easy_)) {
      result_ = *code;
      done_ = true;
    }
    if (done_ || pos_ < buf_.size() || headers_done_pending_) {
      headers_done_pending_ = false;
      return Error();
    }
    if (!paused_) multi_.Poll();
    if (ctx_.Done()) return ctx_.Err();
    return Error();
  }

  void Stop() {
    if (added_) curl_multi_remove_handle(multi_.get(), easy_);
    added_ = false;
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Download*>(self_ptr);
    const size_t len = size * n;
    if (len <= 2 && (len == 0 || data[0] == '\r' || data[0] == '\n')) {
      long code = 0;
      curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {
        self->status_ = static_cast<int>(code);
        self->headers_done_ = true;
        self->headers_done_pending_ = true;
      }
    }
    return len;
  }

  static size_t OnWrite(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Download*>(self_ptr);
    const size_t len = size * n;
    if (self->buf_.size() - self->pos_ >= kHighWater) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (self->pos_ > 0) {
      self->buf_.erase(0, self->pos_);
      self->pos_ = 0;
    }
    self->buf_.append(data, len);
    return len;
  }

  base::Context ctx_;
  httpc::Multi multi_;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  curl_slist* resolve_ = nullptr;
  base::Registration wake_;  // dropped before multi_
  bool added_ = false;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::string buf_;
  size_t pos_ = 0;
  int status_ = 0;
  bool headers_done_ = false;
  bool headers_done_pending_ = false;
  bool done_ = false;
  bool paused_ = false;
  CURLcode result_ = CURLE_OK;
};

}  // namespace

base::Result<Result> Fetcher::Fetch(const base::Context& parent, const FetchRequest& req) const {
  if (!ValidFetchURL(req.URL)) {
    return Fail(fmt::format("{} is not an https URL on an allowlisted host",
                            base::Quote(base::WithoutQuery(req.URL))));
  }
  httpc::GlobalInit();
  auto [ctx, cancel] = base::WithTimeout(parent, kTimeLimit);
  const base::SteadyTime deadline = *ctx.Deadline();
  Download dl(ctx, transport_);

  const std::string first_host = HostName(HostPart(req.URL));
  std::string url = req.URL;
  for (int hop = 0;; ++hop) {
    std::vector<std::string> headers;
    if (!req.Token.empty() && SameOrSubdomain(HostName(HostPart(url)), first_host)) {
      headers.push_back("Authorization: Bearer " + req.Token);
    }
    headers.push_back("Accept: application/vnd.github+json");
    if (!req.UserAgent.empty()) headers.push_back("User-Agent: " + req.UserAgent);
    if (Error e = dl.Start(url, headers, deadline)) return Fail(e.Message());

    const int status = dl.status();
    const bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    const std::string location = redirect ? dl.Location() : "";
    if (!redirect || location.empty()) break;
    dl.Discard(kDrainBytes);
    if (hop + 1 > kMaxRedirects) {
      return Fail(fmt::format("stopped after {} redirects", kMaxRedirects));
    }
    if (!base::HasPrefix(base::ToLower(location), "https://")) {
      return Fail(
          fmt::format("redirect to {} is not https", base::Quote(base::WithoutQuery(location))));
    }
    url = location;
  }

  base::Result<Result> out = Error::New("no response");
  if (dl.status() != 200) {
    out = Fail(fmt::format("tarball request returned HTTP {}", dl.status()));
  } else {
    out = Unpack(ctx, dl, req);
  }
  dl.Discard(kDrainBytes);
  return out;
}

}  // namespace dovevav::source
