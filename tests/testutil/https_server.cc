/*
 * Serves HTTPS on loopback from a certificate and key given as PEM text, with the accept loop on a
 * background thread. The constructor parses both and builds the server, Start binds before it
 * launches the thread, and Stop wakes waiting handlers before it joins.
 */
#include "tests/testutil/https_server.h"

#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>

namespace dovevav::testutil {

namespace {

// The BIO reads pem's own buffer without copying it, and is freed before pem can go away. The
// caller owns the returned object and must free it.
template <typename T, typename F>
T* FromPEM(const std::string& pem, F read) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  T* out = read(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (out == nullptr) {
    std::fprintf(stderr, "testutil https server: bad PEM\n");
    std::abort();
  }
  return out;
}

}  // namespace

HttpsServer::HttpsServer(const TlsCert& cert) {
  cert_ = FromPEM<X509>(cert.cert_pem, PEM_read_bio_X509);
  key_ = FromPEM<EVP_PKEY>(cert.key_pem, PEM_read_bio_PrivateKey);
  server_ = std::make_unique<httplib::SSLServer>(cert_, key_);
  if (!server_->is_valid()) {
    std::fprintf(stderr, "testutil https server: invalid TLS setup\n");
    std::abort();
  }
  server_->set_keep_alive_max_count(1000);
}

HttpsServer::~HttpsServer() {
  Stop();
  server_.reset();
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

void HttpsServer::Start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fprintf(stderr, "testutil https server: cannot bind 127.0.0.1\n");
    std::abort();
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HttpsServer::Stop() {
  {
    // Setting the flag under the mutex keeps WaitStopping from missing the notification between
    // its check and its sleep.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // Comes before the join, which would otherwise wait until handlers sleeping in WaitStopping time
  // out.
  cv_.notify_all();
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string HttpsServer::URL() const { return "https://127.0.0.1:" + std::to_string(port_); }

bool HttpsServer::WaitStopping(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // True at once if Stop has already begun, false when the full time passes first.
  return cv_.wait_for(lock, d, [&] { return stopping_.load(); });
}

}  // namespace dovevav::testutil
