// The libcurl layer every HTTP client of the agent stands on: the process-wide
// initialisation, a multi handle that drives one transfer on the calling thread and wakes at
// once when the caller's context ends, the reading of a response head's lines, and a body
// kept up to a size cap. The drivers above it (the control plane's engine, the container
// engine's pool, the source download, Caddy's admin API and the application probes) set up
// their own easy handles and leave the waiting, the parsing and the capping to this package.
//
// Thread-safety: GlobalInit and ParseStatusLine may be called from any thread. A Multi is
// driven by one thread at a time; only Wakeup (and the registration of WakeOnDone) may be
// used from others. CappedBody is a plain value.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/fsutil/file_system.h"

namespace dovevav::httpc {

// Initialises libcurl for the process, once, before the first handle of any driver.
void GlobalInit();

// The roots a TLS handle trusts: exactly the PEM roots given when there are any; otherwise
// the system's store, read from its hashed directory when it has one. From the directory
// OpenSSL loads only the certificates a handshake asks for, where the bundle file would be
// parsed whole into memory for every handle (about 1 MiB resident with Debian's store).
// Both hold the same roots: update-ca-certificates maintains them together.
void SetTrustedRoots(CURL* easy, const std::string& roots_pem);

// `dir` when it holds at least one certificate hash link (a name such as "5ad8a5d6.0", as
// c_rehash and update-ca-certificates make), else nullopt.
std::optional<std::string> HashedCertDir(fsutil::FileSystem& fs, const std::string& dir);

// A duration as a libcurl time-out in milliseconds: at least 1, as 0 would mean "no limit".
long TimeoutMillis(base::Duration d);

// A failed transfer's error: libcurl's detailed text when it wrote one into `errbuf`, else
// the code's generic text.
base::Error TransferError(CURLcode code, const char* errbuf);

// The first line of a response head, as in "HTTP/1.1 204 No Content".
struct StatusLine {
  std::string protocol;  // "HTTP/1.1", "HTTP/2"
  int status = 0;        // 0 when the second field does not start with a number
};

// nullopt when `line` is not the start of a response head (a header field, the blank line
// that ends the head). A new head starts with each interim (1xx) response.
std::optional<StatusLine> ParseStatusLine(std::string_view line);

// A header line's name and value, each without surrounding white space; nullopt for a line
// with no colon. The views point into `line`.
struct HeaderField {
  std::string_view name;
  std::string_view value;
};
std::optional<HeaderField> ParseHeaderField(std::string_view line);

// A response body kept up to `keep` bytes. Up to `drain` further bytes are read and thrown
// away, so that a short surplus still leaves the connection reusable; past that the
// transfer is refused rather than read on, however much the server sends.
class CappedBody {
 public:
  explicit CappedBody(size_t keep = 0, size_t drain = 0) : keep_(keep), drain_(drain) {}

  // Takes the next bytes of the body; false once the cap is passed and the transfer is to
  // end (libcurl then reports CURLE_WRITE_ERROR, which is ours, not the server's).
  bool Append(std::string_view data);

  // A libcurl write callback over the CappedBody given as its user data.
  static size_t OnWrite(char* data, size_t size, size_t count, void* self);

  std::string& text() { return text_; }
  size_t received() const { return received_; }  // body bytes seen, kept or not
  bool overflowed() const { return overflowed_; }
  bool complete() const { return !overflowed_ && text_.size() == received_; }

 private:
  size_t keep_;
  size_t drain_;
  std::string text_;
  size_t received_ = 0;
  bool overflowed_ = false;
};

// A multi handle that drives transfers on the calling thread. It holds the connections of
// its transfers for reuse between them.
class Multi {
 public:
  Multi();
  ~Multi();
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  // False when libcurl could not create the handle.
  bool valid() const { return multi_ != nullptr; }
  CURLM* get() const { return multi_; }

  // Lets every ready transfer progress; gives `easy`'s result once that transfer finished.
  std::optional<CURLcode> Run(CURL* easy);
  // Waits up to `timeout` for activity on the transfers' sockets or a Wakeup.
  void Poll(std::chrono::milliseconds timeout = std::chrono::seconds(1));
  // Ends a Poll in progress, or the next one, at once. Any thread.
  void Wakeup();
  // Wakes the poll when `ctx` ends (at once when it already has). The registration must
  // be dropped before the Multi is.
  base::Registration WakeOnDone(const base::Context& ctx);

 private:
  CURLM* multi_;
};

// Performs the prepared `easy` in `multi` until it finishes or `ctx` ends, whichever comes
// first: the end of the context wakes the wait at once, not at the next poll tick. The
// handle is added for the call and removed before it returns, so it can be reused (and its
// connection stays in `multi`). Gives the transfer's own result, or the context's error
// when the context ended first.
base::Result<CURLcode> Perform(const base::Context& ctx, Multi& multi, CURL* easy);

}  // namespace dovevav::httpc
