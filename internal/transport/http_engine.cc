#include "internal/transport/http_engine.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/strings.h"
#include "internal/httpc/httpc.h"

namespace dovevav::transport {

const base::Error kErrEngineClosed = base::Error::Sentinel("http transport is closed");

namespace {

using namespace std::chrono_literals;

// Body bytes buffered per exchange before the transfer is paused, and the level at which a
// reader lets it go on.
constexpr size_t kHighWater = size_t{64} * 1024;
constexpr size_t kLowWater = size_t{16} * 1024;

long Millis(base::Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// "30s", or "250ms" for a limit that is not whole seconds.
std::string DurationText(base::Duration d) {
  if (d % 1s == 0ns)
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
  return fmt::format("{}ms", Millis(d));
}

}  // namespace

// One exchange. The worker owns `easy` and everything libcurl reads; the rest is shared with
// the caller and its body under `mu`.
struct Transfer {
  ~Transfer() {
    if (header_list) curl_slist_free_all(header_list);
  }

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string request_body;
  char errbuf[CURL_ERROR_SIZE] = {};

  base::Mutex mu;
  base::CondVar cv;
  bool headers_done GUARDED_BY(mu) = false;
  int status GUARDED_BY(mu) = 0;
  std::string protocol GUARDED_BY(mu);
  Headers headers GUARDED_BY(mu);
  std::string buf GUARDED_BY(mu);  // body bytes not yet read, from buf_pos on
  size_t buf_pos GUARDED_BY(mu) = 0;
  bool paused GUARDED_BY(mu) = false;  // the worker returned CURL_WRITEFUNC_PAUSE
  bool unpause_posted GUARDED_BY(mu) = false;
  bool finished GUARDED_BY(mu) = false;  // no more bytes will arrive
  base::Error err GUARDED_BY(mu);        // why it finished, when not at the end of the body
  bool closed GUARDED_BY(mu) = false;    // the caller closed the body

  size_t Buffered() const REQUIRES(mu) { return buf.size() - buf_pos; }

  // Marks the exchange over (first reason wins) and wakes waiters.
  void FinishLocked(base::Error why) REQUIRES(mu) {
    if (finished) return;
    finished = true;
    err = std::move(why);
    cv.NotifyAll();
  }
};

class HttpEngine::Core {
 public:
  explicit Core(EngineOptions options) : options_(std::move(options)) {}

  base::Error Start() {
    base::MutexLock lock(mu_);
    if (auto err = NewMultiLocked()) return err;
    worker_ = std::thread([this] { Run(); });
    return base::Error();
  }

  void Stop() {
    {
      base::MutexLock lock(mu_);
      stopping_ = true;
      if (multi_) curl_multi_wakeup(multi_);
    }
    if (worker_.joinable()) worker_.join();
  }

  base::Result<std::shared_ptr<Transfer>> Prepare(const Request& req);

  enum class OpKind { kAdd, kRemove, kUnpause };
  struct Op {
    OpKind kind;
    std::shared_ptr<Transfer> transfer;
    base::Error why;  // for kRemove
  };

  // Hands an operation to the worker and wakes it.
  void Post(Op op) EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      if (!stopping_ || multi_) {
        ops_.push_back(std::move(op));
        curl_multi_wakeup(multi_);
        return;
      }
    }
    // The worker is gone: nothing is in flight any more.
    Discard(op.transfer);
    base::MutexLock tl(op.transfer->mu);
    op.transfer->FinishLocked(kErrEngineClosed);
  }

 private:
  base::Error NewMultiLocked() REQUIRES(mu_) {
    multi_ = curl_multi_init();
    if (!multi_) return base::Error::New("create http transport: curl_multi_init failed");
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, options_.max_idle_connections);
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    return base::Error();
  }

  // Frees a handle that never entered the multi (or has left it).
  static void Discard(const std::shared_ptr<Transfer>& t) {
    if (t->easy) {
      curl_easy_cleanup(t->easy);
      t->easy = nullptr;
    }
  }

  void Run();
  void Apply(Op& op);
  void Complete(CURL* easy, CURLcode code);
  void Remove(const std::shared_ptr<Transfer>& t, base::Error why);
  // The worker's own reading of multi_: it is the only thread that replaces the pointer, so
  // it reads it without mu_.
  CURLM* WorkerMulti() const NO_THREAD_SAFETY_ANALYSIS { return multi_; }

  const EngineOptions options_;
  base::Mutex mu_;
  CURLM* multi_ GUARDED_BY(mu_) = nullptr;
  std::vector<Op> ops_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread worker_;

  // Worker only.
  std::map<CURL*, std::shared_ptr<Transfer>> active_;
};

namespace {

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  std::string_view line(data, len);
  base::MutexLock lock(t->mu);
  if (t->headers_done) return len;  // trailers
  if (auto head = httpc::ParseStatusLine(line)) {
    // A new header block: an interim (1xx) response's headers are forgotten.
    t->headers.clear();
    t->protocol = std::move(head->protocol);
    t->status = head->status;
    return len;
  }
  line = base::TrimSpace(line);
  if (line.empty()) {
    if (t->status >= 200) {
      t->headers_done = true;
      t->cv.NotifyAll();
    }
    return len;
  }
  if (auto field = httpc::ParseHeaderField(line)) {
    t->headers.emplace_back(std::string(field->name), std::string(field->value));
  }
  return len;
}

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  base::MutexLock lock(t->mu);
  if (t->closed) return len;  // the removal is on its way; drop what still arrives
  if (t->Buffered() >= kHighWater) {
    // libcurl keeps this chunk and offers it again once the reader made room.
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->buf_pos > 0 && t->buf_pos == t->buf.size()) {
    t->buf.clear();
    t->buf_pos = 0;
  } else if (t->buf_pos >= kHighWater) {
    t->buf.erase(0, t->buf_pos);
    t->buf_pos = 0;
  }
  t->buf.append(data, len);
  t->headers_done = true;  // body bytes imply the headers are complete
  t->cv.NotifyAll();
  return len;
}

// The body of one exchange, read by the caller while the worker fills it.
class CurlBody : public Body {
 public:
  CurlBody(std::shared_ptr<HttpEngine::Core> core, std::shared_ptr<Transfer> t,
           base::Registration reg)
      : core_(std::move(core)), t_(std::move(t)), reg_(std::move(reg)) {}
  ~CurlBody() override { (void)Close(); }

  base::Result<size_t> Read(char* out, size_t n) override {
    bool post_unpause = false;
    size_t k = 0;
    {
      base::MutexLock lock(t_->mu);
      while (!t_->closed && t_->Buffered() == 0 && !t_->finished) t_->cv.Wait(t_->mu);
      if (t_->closed) return kErrBodyClosed;
      if (t_->Buffered() == 0) {
        if (t_->err) return t_->err;
        return size_t{0};
      }
      k = std::min(n, t_->Buffered());
      std::memcpy(out, t_->buf.data() + t_->buf_pos, k);
      t_->buf_pos += k;
      if (t_->paused && !t_->unpause_posted && t_->Buffered() <= kLowWater && !t_->finished) {
        t_->unpause_posted = true;
        post_unpause = true;
      }
    }
    if (post_unpause) core_->Post({HttpEngine::Core::OpKind::kUnpause, t_, base::Error()});
    return k;
  }

  base::Error Close() override {
    base::Registration reg;
    bool remove = false;
    {
      base::MutexLock lock(t_->mu);
      if (t_->closed) return base::Error();
      t_->closed = true;
      remove = !t_->finished;
      t_->buf.clear();
      t_->buf_pos = 0;
      t_->cv.NotifyAll();
      reg = std::move(reg_);
    }
    if (remove) core_->Post({HttpEngine::Core::OpKind::kRemove, t_, kErrBodyClosed});
    reg.Reset();
    return base::Error();
  }

 private:
  std::shared_ptr<HttpEngine::Core> core_;
  std::shared_ptr<Transfer> t_;
  base::Registration reg_;
};

}  // namespace

namespace {

// Field names are RFC 9110 tokens; values may hold no control character but a tab, so no
// value can end the header line early or smuggle in another header.
bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || std::strchr("\"(),/:;<=>?@[\\]{}", c)) return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

base::Result<std::shared_ptr<Transfer>> HttpEngine::Core::Prepare(const Request& req) {
  for (const auto& [name, value] : req.headers) {
    if (!ValidHeaderName(name))
      return base::Errorf("invalid header field name {}", base::Quote(name));
    if (!ValidHeaderValue(value)) {
      return base::Errorf("invalid header field value for {}", base::Quote(name));
    }
  }
  auto t = std::make_shared<Transfer>();
  t->easy = curl_easy_init();
  if (!t->easy) return base::Error::New("curl_easy_init failed");
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // never a proxy from the environment
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, Millis(options_.connect_timeout));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                         options_.idle_connection_timeout)
                                         .count()));
  if (req.timeout > 0ns) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, httpc::TimeoutMillis(req.timeout));
  const auto keepalive =
      static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(kKeepAliveIdle).count());
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, keepalive);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, keepalive);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  httpc::SetTrustedRoots(e, options_.root_ca_pem);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());

  bool has_accept = false;
  for (const auto& [name, value] : req.headers) {
    if (base::EqualFold(name, "Accept")) has_accept = true;
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    std::string line = name;
    line += value.empty() ? ";" : ": ";
    line += value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  if (!has_accept) t->header_list = curl_slist_append(t->header_list, "Accept:");
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  if (req.method == "GET" && !req.body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.body || req.method == "POST") {
      t->request_body = req.body.value_or("");
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(t->request_body.size()));
    }
  }
  return t;
}

void HttpEngine::Core::Run() {
  auto idle_since = std::chrono::steady_clock::now();
  bool pool_used = false;
  for (;;) {
    std::vector<Op> ops;
    bool stop;
    {
      base::MutexLock lock(mu_);
      ops.swap(ops_);
      stop = stopping_;
    }
    for (Op& op : ops) Apply(op);
    if (stop) break;

    int running = 0;
    curl_multi_perform(WorkerMulti(), &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(WorkerMulti(), &queued)) {
      if (msg->msg == CURLMSG_DONE) Complete(msg->easy_handle, msg->data.result);
    }

    // libcurl closes a cached connection past its idle age only when another transfer
    // starts; with nothing in flight for that long the whole cache goes at once.
    const auto now = std::chrono::steady_clock::now();
    int timeout_ms = 1000;
    if (!active_.empty()) {
      idle_since = now;
      pool_used = true;
    } else if (pool_used) {
      const auto left = options_.idle_connection_timeout - (now - idle_since);
      if (left <= 0ns) {
        base::MutexLock lock(mu_);
        curl_multi_cleanup(multi_);
        multi_ = nullptr;
        if (auto err = NewMultiLocked()) {
          // Without a multi nothing can run: fail whatever is queued and stop.
          stopping_ = true;
          break;
        }
        pool_used = false;
        continue;
      }
      timeout_ms = static_cast<int>(std::clamp<long>(Millis(left) + 1, 1, 1000));
    }
    curl_multi_poll(WorkerMulti(), nullptr, 0, timeout_ms, nullptr);
  }

  // Shutting down: end everything still in flight, then refuse new work.
  for (auto it = active_.begin(); it != active_.end();) {
    auto t = (it++)->second;
    Remove(t, kErrEngineClosed);
  }
  std::vector<Op> rest;
  {
    base::MutexLock lock(mu_);
    rest.swap(ops_);
    if (multi_) curl_multi_cleanup(multi_);
    multi_ = nullptr;
    stopping_ = true;
  }
  for (Op& op : rest) {
    Discard(op.transfer);
    base::MutexLock tl(op.transfer->mu);
    op.transfer->FinishLocked(kErrEngineClosed);
  }
}

void HttpEngine::Core::Apply(Op& op) {
  const auto& t = op.transfer;
  switch (op.kind) {
    case OpKind::kAdd: {
      {
        base::MutexLock lock(t->mu);
        if (t->finished) {  // cancelled before it started
          Discard(t);
          return;
        }
      }
      if (curl_multi_add_handle(WorkerMulti(), t->easy) != CURLM_OK) {
        Discard(t);
        base::MutexLock lock(t->mu);
        t->FinishLocked(base::Error::New("curl_multi_add_handle failed"));
        return;
      }
      active_[t->easy] = t;
      return;
    }
    case OpKind::kRemove:
      if (t->easy && active_.count(t->easy)) {
        Remove(t, op.why);
      } else {
        base::MutexLock lock(t->mu);
        t->FinishLocked(op.why);  // still queued for adding: kAdd will see it finished
      }
      return;
    case OpKind::kUnpause: {
      if (!t->easy || !active_.count(t->easy)) return;
      {
        base::MutexLock lock(t->mu);
        t->paused = false;
        t->unpause_posted = false;
      }
      // May call OnWrite at once with the chunk held back; t->mu is not held here.
      curl_easy_pause(t->easy, CURLPAUSE_CONT);
      return;
    }
  }
}

void HttpEngine::Core::Remove(const std::shared_ptr<Transfer>& t, base::Error why) {
  curl_multi_remove_handle(WorkerMulti(), t->easy);
  active_.erase(t->easy);
  Discard(t);
  base::MutexLock lock(t->mu);
  t->FinishLocked(std::move(why));
}

void HttpEngine::Core::Complete(CURL* easy, CURLcode code) {
  auto it = active_.find(easy);
  if (it == active_.end()) return;
  auto t = it->second;
  Remove(t, code != CURLE_OK ? httpc::TransferError(code, t->errbuf) : base::Error());
}

HttpEngine::HttpEngine(std::shared_ptr<Core> core) : core_(std::move(core)) {}

HttpEngine::~HttpEngine() { core_->Stop(); }

base::Result<std::unique_ptr<HttpEngine>> HttpEngine::New(EngineOptions options) {
  httpc::GlobalInit();
  auto core = std::make_shared<Core>(std::move(options));
  if (auto err = core->Start()) return err;
  return std::unique_ptr<HttpEngine>(new HttpEngine(std::move(core)));
}

base::Result<Response> HttpEngine::Do(const base::Context& ctx, const Request& request) {
  if (auto err = ctx.Err()) return err;
  auto prepared = core_->Prepare(request);
  if (!prepared.ok()) return prepared.error();
  std::shared_ptr<Transfer> t = *prepared;
  core_->Post({Core::OpKind::kAdd, t, base::Error()});
  // The callback holds only what it needs; the registration is dropped when the body is.
  base::Registration reg =
      ctx.OnDone([core = std::weak_ptr<Core>(core_), t = std::weak_ptr<Transfer>(t), ctx] {
        auto c = core.lock();
        auto tr = t.lock();
        if (c && tr) c->Post({Core::OpKind::kRemove, tr, ctx.Err()});
      });

  Response resp;
  bool answered = false;
  base::Error closed_err;
  {
    base::MutexLock lock(t->mu);
    if (request.header_timeout <= 0ns) {
      while (!t->headers_done && !t->finished) t->cv.Wait(t->mu);
    } else {
      const base::SteadyTime until =
          base::AddSaturating(std::chrono::steady_clock::now(), request.header_timeout);
      while (!t->headers_done && !t->finished && t->cv.WaitUntil(t->mu, until)) {
      }
    }
    answered = t->headers_done || t->finished;
    if (t->headers_done) {
      resp.status = t->status;
      resp.protocol = t->protocol;
      resp.headers = t->headers;
    } else if (answered) {
      closed_err = t->err ? t->err : base::Error::New("connection closed before a response");
    }
  }
  if (!answered) {
    base::Error err =
        base::Errorf("no response headers within {}", DurationText(request.header_timeout));
    core_->Post({Core::OpKind::kRemove, t, err});
    reg.Reset();
    return err;
  }
  if (closed_err) {
    reg.Reset();
    return closed_err;
  }
  resp.body = std::make_shared<CurlBody>(core_, t, std::move(reg));
  return resp;
}

}  // namespace dovevav::transport
