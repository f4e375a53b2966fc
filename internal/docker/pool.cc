#include "internal/docker/pool.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "internal/base/strings.h"

namespace dovevav::docker {

namespace {

using namespace std::chrono_literals;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long Millis(base::Duration d) {
  return std::max(
      1L, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

// What the callbacks of one exchange share with the driving loop (all on one thread).
struct Transfer {
  const Exchange* ex = nullptr;
  ExchangeResult* out = nullptr;
  bool head_done = false;
  size_t received = 0;      // body bytes seen (kept or not)
  bool gave_up = false;     // the body went past keep + drain: the connection is dropped
  base::Error sink_err;     // the sink refused the stream
  base::Error upload_err;   // the body reader failed
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  std::string_view line(data, len);
  if (base::HasPrefix(line, "HTTP/")) {
    // A new head: an interim (1xx) response's is forgotten.
    const auto fields = base::Split(base::TrimSpace(line), " ");
    int status = 0;
    if (fields.size() > 1) {
      std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), status);
    }
    t->out->status = status;
    t->out->api_version.clear();
    return len;
  }
  line = base::TrimSpace(line);
  if (line.empty()) {
    if (t->out->status >= 200) t->head_done = true;
    return len;
  }
  if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    if (base::EqualFold(base::TrimSpace(line.substr(0, colon)), "Api-Version")) {
      t->out->api_version = std::string(base::TrimSpace(line.substr(colon + 1)));
    }
  }
  return len;
}

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  t->head_done = true;
  const int status = t->out->status;
  if (t->ex->sink && status >= 200 && status <= 299) {
    if (auto err = t->ex->sink(std::string_view(data, len))) {
      t->sink_err = std::move(err);
      return 0;  // ends the transfer
    }
    return len;
  }
  std::string& body = t->out->body;
  const size_t keep = status >= 200 && status <= 299 ? t->ex->keep : t->ex->keep_error;
  if (body.size() < keep) body.append(data, std::min(len, keep - body.size()));
  t->received += len;
  if (t->received > keep + t->ex->drain) {
    t->gave_up = true;
    return 0;
  }
  return len;
}

size_t OnRead(char* buf, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto n = t->ex->upload(buf, size * count);
  if (!n.ok()) {
    t->upload_err = n.error();
    return CURL_READFUNC_ABORT;
  }
  return std::min(*n, size * count);
}

}  // namespace

struct Client::Pool::Slot {
  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  CURLM* multi;
  CURL* easy;
};

Client::Pool::Pool(std::string socket, base::Duration dial_timeout, size_t max_idle)
    : socket_(std::move(socket)), dial_timeout_(dial_timeout), max_idle_(max_idle) {
  GlobalInit();
}

Client::Pool::~Pool() = default;

std::unique_ptr<Client::Pool::Slot> Client::Pool::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto s = std::move(idle_.back());
      idle_.pop_back();
      return s;
    }
  }
  auto s = std::make_unique<Slot>();
  if (!s->multi || !s->easy) return nullptr;
  curl_multi_setopt(s->multi, CURLMOPT_MAXCONNECTS, 1L);
  return s;
}

void Client::Pool::Release(std::unique_ptr<Slot> slot) {
  std::lock_guard lock(mu_);
  if (idle_.size() < max_idle_) idle_.push_back(std::move(slot));
}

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
  curl_easy_reset(e);
  Transfer t;
  t.ex = &ex;
  t.out = &out;
  char errbuf[CURL_ERROR_SIZE] = {};

  const std::string url = "http://docker" + ex.target;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, socket_.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, Millis(dial_timeout_));
  if (ex.timeout > 0ns) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, Millis(ex.timeout));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, "Accept:");
  // Without a content type of our own, none at all (not curl's form default).
  headers = curl_slist_append(
      headers, ex.content_type.empty() ? "Content-Type:"
                                       : ("Content-Type: " + ex.content_type).c_str());
  if (ex.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (ex.upload) {
      curl_easy_setopt(e, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
      headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
    } else {
      const std::string& body = ex.body ? *ex.body : std::string();
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, ex.body ? ex.body->data() : "");
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    if (ex.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, ex.method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);

  CURLcode code = CURLE_OK;
  bool cancelled = false;
  if (curl_multi_add_handle(slot->multi, e) != CURLM_OK) {
    curl_slist_free_all(headers);
    out.err = base::Error::New("curl_multi_add_handle failed");
    return out;
  }
  {
    // Wakes the poll below when the caller's context ends; unregistered (and certainly not
    // running) before the slot can go back to the pool.
    CURLM* multi = slot->multi;
    base::Registration reg = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
    for (bool done = false; !done;) {
      int running = 0;
      curl_multi_perform(slot->multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(slot->multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          code = msg->data.result;
          done = true;
        }
      }
      if (done) break;
      if (ctx.Done()) {
        cancelled = true;
        break;
      }
      curl_multi_poll(slot->multi, nullptr, 0, 1000, nullptr);
    }
  }
  curl_multi_remove_handle(slot->multi, e);
  curl_slist_free_all(headers);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);

  if (cancelled) {
    out.err = ctx.Err();
  } else if (t.sink_err) {
    out.err = t.sink_err;
  } else if (t.upload_err) {
    out.err = t.upload_err;
  } else if (code == CURLE_WRITE_ERROR && t.gave_up) {
    // We stopped reading on purpose; the head and the kept bytes are all we wanted.
  } else if (code != CURLE_OK) {
    out.err = base::Error::New(errbuf[0] != '\0' ? std::string(errbuf)
                                                 : std::string(curl_easy_strerror(code)));
  } else {
    out.body_complete = out.body.size() == t.received;
  }
  if (!t.head_done) {
    out.status = 0;
    if (!out.err) out.err = base::Error::New("connection closed before a response");
  }
  Release(std::move(slot));
  return out;
}

}  // namespace dovevav::docker
