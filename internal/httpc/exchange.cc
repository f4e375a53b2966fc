/*
 * Runs one HTTP request on libcurl handles that live only for the call. Exchange configures an
 * easy handle from the request, lets Perform drive it until it finishes or the context ends, and
 * collects the answer through CappedBody. Failures on the way are wrapped with the method and URL.
 */
#include "internal/httpc/exchange.h"

#include <memory>

#include "internal/base/free_with.h"
#include "internal/httpc/httpc.h"

namespace dovevav::httpc {
namespace {

using UrlPtr = std::unique_ptr<CURLU, base::FreeWith<curl_url_cleanup>>;
using EasyPtr = std::unique_ptr<CURL, base::FreeWith<curl_easy_cleanup>>;
using SlistPtr = std::unique_ptr<curl_slist, base::FreeWith<curl_slist_free_all>>;

}  // namespace

bool ValidURL(const std::string& url) {
  GlobalInit();
  UrlPtr parsed(curl_url());
  // With no flags set, the parser does not guess a scheme, so "example.com/x" is refused. A failed
  // allocation also gives false.
  return parsed && curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
}

base::Result<Response> Exchange(const base::Context& ctx, const Request& req) {
  GlobalInit();
  auto fail = [&](const base::Error& cause) {
    return base::Wrap(cause, "{} {}", req.method, req.url);
  };
  if (ctx.Done()) return fail(ctx.Err());

  EasyPtr easy(curl_easy_init());
  Multi multi;
  if (!easy || !multi.valid()) return fail(base::Error::New("curl initialisation failed"));
  CURL* e = easy.get();
  CappedBody body(req.max_body);
  // Starts empty so that TransferError can tell whether curl wrote a message, and falls back to
  // the code's generic text if not.
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // never a proxy from the environment
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, CappedBody::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  if (req.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, TimeoutMillis(req.timeout));
  SlistPtr headers;
  auto add_header = [&](const char* h) { headers.reset(curl_slist_append(headers.release(), h)); };
  add_header("Accept:");  // curl's default "*/*" is not ours to send
  if (req.json_body) {
    add_header("Content-Type: application/json");
    // A header with nothing after the colon is removed. Without this, curl may announce a larger
    // body with "Expect: 100-continue" and wait for the peer before sending it.
    add_header("Expect:");
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // curl keeps this pointer and does not copy the bytes, so the request's body must stay
    // unchanged until Perform returns. The explicit size lets the body contain NUL bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.json_body->data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(req.json_body->size()));
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  // Replaces only the method word: a PUT with a JSON body is still sent by the POST machinery set
  // up above.
  if (req.method != "GET" && req.method != "POST") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  auto result = Perform(ctx, multi, e);
  if (!result.ok()) return fail(result.error());
  // A write error after the cap is our own refusal of the rest of the body.
  if (*result != CURLE_OK && !(*result == CURLE_WRITE_ERROR && body.overflowed())) {
    return fail(TransferError(*result, errbuf));
  }
  Response resp;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &resp.status);
  resp.body = std::move(body.text());
  return resp;
}

}  // namespace dovevav::httpc
