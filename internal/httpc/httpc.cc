/*
 * Shared libcurl plumbing: one-time initialisation, the choice of trusted roots, header parsing, a
 * size-limited body sink and the loop that runs a transfer. Perform attaches an easy handle to a
 * Multi, then alternates Run and Poll until a result appears or the context is done. Meanwhile
 * curl hands received bytes to CappedBody::OnWrite, whose return value can stop the transfer.
 */
#include "internal/httpc/httpc.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>

#include "internal/base/strings.h"

namespace dovevav::httpc {

void GlobalInit() {
  // Concurrent first callers wait here until the initialisation has finished, so none creates a
  // handle too early.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

// "0a1b2c3d.0" passes with the minimum of ten characters; "0a1b2c3d.r0" fails on the 'r'.
bool IsHashLinkName(std::string_view name) {
  // Eight hex digits, a dot, a sequence number.
  if (name.size() < 10 || name[8] != '.') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (i < 8 && std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
    if (i > 8 && std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

}  // namespace

// OpenSSL finds certificates in a directory by such hash names, so one match marks the directory
// as usable. A directory that cannot be listed counts as having none.
std::optional<std::string> HashedCertDir(fsutil::FileSystem& fs, const std::string& dir) {
  auto entries = fs.ListDir(dir);
  if (!entries.ok()) return std::nullopt;
  for (const auto& e : *entries) {
    if (IsHashLinkName(e.name)) return dir;
  }
  return std::nullopt;
}

void SetTrustedRoots(CURL* easy, const std::string& roots_pem) {
  if (!roots_pem.empty()) {
    // CURL_BLOB_COPY makes curl take its own copy, so roots_pem need not outlive this call.
    curl_blob blob{const_cast<char*>(roots_pem.data()), roots_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    // Only the given roots: no bundle file and no certificate directory besides them.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    return;
  }
  // Looked at once: the store's layout does not change while the agent runs.
  static const std::optional<std::string> system_dir =
      HashedCertDir(fsutil::Real(), "/etc/ssl/certs");
  if (!system_dir) return;  // libcurl's built-in default, the bundle file
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, system_dir->c_str());
}

// Rounds down to whole milliseconds but never below 1, because curl reads 0 as no limit: 500
// microseconds becomes 1, not 0.
long TimeoutMillis(base::Duration d) {
  return std::max(
      1L, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

base::Error TransferError(CURLcode code, const char* errbuf) {
  if (errbuf != nullptr && errbuf[0] != '\0') return base::Error::New(std::string(errbuf));
  return base::Error::New(std::string(curl_easy_strerror(code)));
}

std::optional<StatusLine> ParseStatusLine(std::string_view line) {
  if (!base::HasPrefix(line, "HTTP/")) return std::nullopt;
  const auto fields = base::Split(base::TrimSpace(line), " ");
  StatusLine out;
  out.protocol = std::string(fields[0]);
  // "HTTP/1.1 200 OK" gives protocol "HTTP/1.1" and status 200. With no second field, status keeps
  // its initial value.
  if (fields.size() > 1) {
    std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), out.status);
  }
  return out;
}

std::optional<HeaderField> ParseHeaderField(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return HeaderField{base::TrimSpace(line.substr(0, colon)),
                     base::TrimSpace(line.substr(colon + 1))};
}

// Keeps the first keep_ bytes, accepts and drops the next drain_, and overflows beyond that. With
// 10 and 4, chunks of 8 and 5 leave 10 bytes kept and 13 received, still accepted; 2 more make 15
// and return false.
bool CappedBody::Append(std::string_view data) {
  if (text_.size() < keep_) text_.append(data.substr(0, keep_ - text_.size()));
  received_ += data.size();
  if (received_ > keep_ + drain_) overflowed_ = true;
  return !overflowed_;
}

size_t CappedBody::OnWrite(char* data, size_t size, size_t count, void* self) {
  const size_t len = size * count;
  // Returning fewer bytes than were offered makes curl abort with CURLE_WRITE_ERROR.
  return static_cast<CappedBody*>(self)->Append(std::string_view(data, len)) ? len : 0;
}

Multi::Multi() : multi_(curl_multi_init()) {}

Multi::~Multi() {
  if (multi_) curl_multi_cleanup(multi_);
}

// Advances the transfer without blocking, then empties the message queue. No value means that the
// transfer is still under way.
std::optional<CURLcode> Multi::Run(CURL* easy) {
  int running = 0;
  // A multi handle that cannot perform cannot finish the transfer either.
  if (curl_multi_perform(multi_, &running) != CURLM_OK) return CURLE_FAILED_INIT;
  std::optional<CURLcode> result;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
  }
  return result;
}

void Multi::Poll(std::chrono::milliseconds timeout) {
  curl_multi_poll(multi_, nullptr, 0, static_cast<int>(timeout.count()), nullptr);
}

void Multi::Wakeup() { curl_multi_wakeup(multi_); }

base::Registration Multi::WakeOnDone(const base::Context& ctx) {
  // The callback holds the raw handle, so the registration must end before this Multi is
  // destroyed.
  CURLM* m = multi_;
  return ctx.OnDone([m] { curl_multi_wakeup(m); });
}

base::Result<CURLcode> Perform(const base::Context& ctx, Multi& multi, CURL* easy) {
  if (auto err = ctx.Err()) return err;
  if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) {
    return base::Error::New("curl_multi_add_handle failed");
  }
  std::optional<CURLcode> result;
  {
    // Registered before the first check of ctx.Done(). A wakeup that arrives between that check
    // and Poll is remembered by curl and makes Poll return at once, so a cancellation is not
    // missed.
    base::Registration wake = multi.WakeOnDone(ctx);
    for (;;) {
      result = multi.Run(easy);
      // The result is tested first, so a transfer that completes as the context ends still reports
      // its own outcome.
      if (result || ctx.Done()) break;
      multi.Poll();
    }
  }
  // Detaches the handle on both ways out of the loop, leaving the caller free to clean up either
  // handle.
  curl_multi_remove_handle(multi.get(), easy);
  if (!result) return ctx.Err();
  return *result;
}

}  // namespace dovevav::httpc
