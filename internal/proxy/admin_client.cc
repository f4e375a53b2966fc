/*
 * Runs one blocking HTTP exchange through libcurl and returns the status with a capped body. Each
 * call builds its own easy and multi handle, sets the options, then alternates between performing
 * and polling until the transfer ends or the context is done. The write callback stops the
 * transfer once the cap is passed, and the code after the loop treats that stop as success.
 */
#include "internal/proxy/admin_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

namespace dovevav::proxy::internal {
namespace {

// curl_global_init has to run before other libcurl use, and call_once makes concurrent first calls
// wait until it has finished.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string body;
  size_t max = 0;
  bool limit_reached = false;
};

size_t OnWrite(char* data, size_t size, size_t nmemb, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t n = size * nmemb;
  // Cannot wrap, since the body never grows past max. With max 10 and chunks of 8 and 5 bytes, the
  // second finds room for 2, keeps those and stops; a body of exactly 10 bytes passes without a
  // stop.
  const size_t room = s->max - s->body.size();
  s->body.append(data, std::min(n, room));
  if (n <= room) return n;
  // Enough read: stop the transfer here rather than draining an unbounded answer.
  s->limit_reached = true;
  // Returning fewer bytes than were offered makes libcurl end with CURLE_WRITE_ERROR;
  // limit_reached lets AdminExchange recognise that this was deliberate.
  return 0;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

base::Result<AdminResponse> AdminExchange(const base::Context& ctx, const AdminRequest& req) {
  GlobalInit();
  auto fail = [&](const base::Error& cause) {
    return base::Wrap(cause, "{} {}", req.method, req.url);
  };
  if (ctx.Done()) return fail(ctx.Err());

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail(base::Error::New("curl initialisation failed"));
  CURL* e = easy.get();
  Sink sink;
  sink.max = req.max_body;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // never a proxy from the environment
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  if (req.timeout.count() > 0) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(req.timeout).count();
    // libcurl reads 0 as no timeout, so a limit below one millisecond is raised to 1 instead of
    // becoming unlimited.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, ms)));
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const char* h) { headers.reset(curl_slist_append(headers.release(), h)); };
  add_header("Accept:");  // curl's default "*/*" is not ours to send
  if (req.json_body) {
    add_header("Content-Type: application/json");
    add_header("Expect:");
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, which works because `req` outlives the blocking
    // call.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.json_body->data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(req.json_body->size()));
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  if (req.method != "GET" && req.method != "POST") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
    return fail(base::Error::New("curl_multi_add_handle failed"));
  }
  CURLM* m = multi.get();
  CURLcode result = CURLE_OK;
  bool finished = false;
  {
    base::Registration wake = ctx.OnDone([m] { curl_multi_wakeup(m); });
    while (!finished) {
      int running = 0;
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          finished = true;
        }
      }
      // Tested before the context, so an exchange that completed just as the context ended still
      // returns its answer.
      if (finished) break;
      if (ctx.Done()) break;
      // A wakeup sent between the check above and this call is not lost: it makes the poll return
      // at once.
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
    wake.Reset();  // before the multi handle goes
  }
  // Detach first: `multi` is declared after `easy` and so destroyed before it, and libcurl wants
  // handles removed before the multi is cleaned up.
  curl_multi_remove_handle(m, e);
  if (!finished) {
    if (ctx.Done()) return fail(ctx.Err());
    return fail(base::Error::New("curl multi transfer failed"));
  }
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && sink.limit_reached)) {
    return fail(base::Error::New(errbuf[0] ? errbuf : curl_easy_strerror(result)));
  }
  AdminResponse resp;
  // An HTTP error status is not a failure here: a 500 comes back as a response, and the caller
  // must look at the status.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &resp.status);
  resp.body = std::move(sink.body);
  return resp;
}

}  // namespace dovevav::proxy::internal
