/*
 * Runs HTTP exchanges with the engine through libcurl over a unix socket. Run takes an idle slot
 * or makes one, Prepare points the callbacks at a Transfer on Run's stack, httpc::Perform drives
 * the request, and Run turns what the callbacks recorded into an ExchangeResult. The idle list is
 * shared under mu_, while a slot in use belongs to the thread that took it.
 */
#include "internal/docker/pool.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

#include "internal/base/strings.h"
#include "internal/httpc/httpc.h"

namespace dovevav::docker {

namespace {

using namespace std::chrono_literals;

// What the callbacks of one exchange share with the driving loop (all on one thread).
struct Transfer {
  const Exchange* ex = nullptr;
  ExchangeResult* out = nullptr;
  // Set by the blank line ending a head of status 200 or above, or by the first body bytes; while
  // it is false Run reports status 0.
  bool head_done = false;
  // The body of a non-streamed answer, capped once the final status is known.
  std::optional<httpc::CappedBody> body;
  base::Error sink_err;    // the sink refused the stream
  base::Error upload_err;  // the body reader failed
};

// curl calls this once per header line, status and blank lines included. Returning anything but
// len would fail the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  std::string_view line(data, len);
  if (auto head = httpc::ParseStatusLine(line)) {
    // A new head: an interim (1xx) response's is forgotten.
    t->out->status = head->status;
    t->out->api_version.clear();
    return len;
  }
  line = base::TrimSpace(line);
  if (line.empty()) {
    // After "100 Continue" the blank line leaves head_done false; the one after the following 200
    // sets it.
    if (t->out->status >= 200) t->head_done = true;
    return len;
  }
  if (auto field = httpc::ParseHeaderField(line)) {
    if (base::EqualFold(field->name, "Api-Version")) t->out->api_version = field->value;
  }
  return len;
}

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  t->head_done = true;
  const int status = t->out->status;
  const bool success = status >= 200 && status <= 299;
  // The sink sees 2xx bodies only, so an error answer's text still reaches out.body.
  if (t->ex->sink && success) {
    if (auto err = t->ex->sink(std::string_view(data, len))) {
      t->sink_err = std::move(err);
      return 0;  // ends the transfer
    }
    return len;
  }
  // Built at the first body bytes because the limit depends on the status: 200 gets keep, 404 gets
  // keep_error.
  if (!t->body) t->body.emplace(success ? t->ex->keep : t->ex->keep_error, t->ex->drain);
  return httpc::CappedBody::OnWrite(data, size, count, &*t->body);
}

// Feeds a chunked upload; a count of 0 ends the body, and the reader's error is parked for Run
// because curl learns only of the abort.
size_t OnRead(char* buf, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto n = t->ex->upload(buf, size * count);
  if (!n.ok()) {
    t->upload_err = n.error();
    return CURL_READFUNC_ABORT;
  }
  return std::min(*n, size * count);
}

// Headers of our own only: neither curl's Expect and Accept nor, without a content type of
// ours, its form default.
curl_slist* RequestHeaders(const Exchange& ex) {
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, "Accept:");
  // curl_slist_append copies the string, so the temporary may die here. A name with nothing after
  // its colon removes curl's own header.
  headers = curl_slist_append(headers, ex.content_type.empty()
                                           ? "Content-Type:"
                                           : ("Content-Type: " + ex.content_type).c_str());
  if (ex.method != "GET" && ex.upload) {
    headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
  }
  return headers;
}

void SetMethodAndBody(CURL* e, const Exchange& ex, Transfer& t) {
  if (ex.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    return;
  }
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  if (ex.upload) {
    curl_easy_setopt(e, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
  } else {
    // curl does not copy this body, so ex must outlive the transfer. The explicit size below lets
    // it contain NUL bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, ex.body ? ex.body->data() : "");
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(ex.body ? ex.body->size() : 0));
  }
  // Changes only the method word: a DELETE is otherwise set up like a POST.
  if (ex.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, ex.method.c_str());
}

}  // namespace

// The destructor's body frees the easy handle before the multi member is destroyed.
struct Client::Pool::Slot {
  Slot() : easy(curl_easy_init()) {}
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
  }
  httpc::Multi multi;  // keeps the slot's connection between requests
  CURL* easy;
};

Client::Pool::Pool(std::string socket, base::Duration dial_timeout, size_t max_idle)
    : socket_(std::move(socket)), dial_timeout_(dial_timeout), max_idle_(max_idle) {
  httpc::GlobalInit();
}

// Defaulted here because the header only declares Slot, and destroying idle_ needs the full type.
Client::Pool::~Pool() = default;

std::unique_ptr<Client::Pool::Slot> Client::Pool::Acquire() {
  {
    base::MutexLock lock(mu_);
    if (!idle_.empty()) {
      // The slot released last goes out first, as its connection has idled least.
      auto s = std::move(idle_.back());
      idle_.pop_back();
      return s;
    }
  }
  // Created outside the lock, so other threads need not wait. max_idle_ limits the slots kept, not
  // those in use.
  auto s = std::make_unique<Slot>();
  if (!s->multi.valid() || !s->easy) return nullptr;
  curl_multi_setopt(s->multi.get(), CURLMOPT_MAXCONNECTS, 1L);
  return s;
}

void Client::Pool::Release(std::unique_ptr<Slot> slot) {
  base::MutexLock lock(mu_);
  // A slot beyond the limit is not stored and is destroyed with the parameter, its connection too.
  if (idle_.size() < max_idle_) idle_.push_back(std::move(slot));
}

namespace {

// The easy handle, reset, set up for one exchange over the engine's socket.
void Prepare(CURL* e, const std::string& socket, base::Duration dial_timeout, const Exchange& ex,
             Transfer& t, const std::string& url, char* errbuf) {
  // Drops the previous exchange's options, including pointers into that Run's stack, but not the
  // live connection.
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, httpc::TimeoutMillis(dial_timeout));
  if (ex.timeout > 0ns) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, httpc::TimeoutMillis(ex.timeout));
  // Keeps curl from using signals for timeouts, which would not suit several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  SetMethodAndBody(e, ex, t);
}

base::Error TransportError(CURL* e, const std::string& socket, CURLcode code, const char* errbuf) {
  // libcurl names a unix socket it could not reach by the URL's host and port; what the
  // operator needs is the socket's path and why it refused.
  long os_errno = 0;
  if (code == CURLE_COULDNT_CONNECT &&
      curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0) {
    return base::Wrap(base::ErrnoError(static_cast<int>(os_errno)), "connect {}", socket);
  }
  return httpc::TransferError(code, errbuf);
}

}  // namespace

ExchangeResult Client::Pool::Run(const base::Context& ctx, const Exchange& ex) {
  ExchangeResult out;
  if (auto err = ctx.Err()) {
    out.err = err;
    return out;
  }
  auto slot = Acquire();
  if (!slot) {
    out.err = base::Error::New("curl initialisation failed");
    return out;
  }
  CURL* e = slot->easy;
  Transfer t;
  t.ex = &ex;
  t.out = &out;
  char errbuf[CURL_ERROR_SIZE] = {};
  Prepare(e, socket_, dial_timeout_, ex, t, "http://docker" + ex.target, errbuf);
  curl_slist* headers = RequestHeaders(ex);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);

  auto result = httpc::Perform(ctx, slot->multi, e);
  // curl holds only a pointer to the list, so it must live until Perform returns.
  curl_slist_free_all(headers);
  // errbuf lives on this stack frame, while the handle may go back to the pool.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);

  const httpc::CappedBody* body = t.body ? &*t.body : nullptr;
  if (!result.ok()) {
    out.err = result.error();
  } else if (t.sink_err) {
    // Checked before curl's code, which would show a refused sink merely as CURLE_WRITE_ERROR.
    out.err = t.sink_err;
  } else if (t.upload_err) {
    out.err = t.upload_err;
  } else if (*result == CURLE_WRITE_ERROR && body && body->overflowed()) {
    // We stopped reading on purpose; the head and the kept bytes are all we wanted.
  } else if (*result != CURLE_OK) {
    out.err = TransportError(e, socket_, *result, errbuf);
  } else {
    // Without a capped body the answer was empty or went to the sink; both count as complete.
    out.body_complete = !body || body->complete();
  }
  if (t.body) out.body = std::move(t.body->text());
  if (!t.head_done) {
    // An interim status such as 100 must not pass for an answer. An error already set, say a
    // timeout, is kept.
    out.status = 0;
    if (!out.err) out.err = base::Error::New("connection closed before a response");
  }
  Release(std::move(slot));
  return out;
}

}  // namespace dovevav::docker
