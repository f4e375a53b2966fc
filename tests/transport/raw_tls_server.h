// A one-shot TLS listener on 127.0.0.1 that records the raw bytes of one request's head
// (request line and header lines exactly as sent) and answers 204. For checks that a parsing
// server would hide, such as a header sent with an empty value.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>

#include "tests/testutil/tls.h"

namespace dovevav::transport {

class RawTlsServer {
 public:
  explicit RawTlsServer(const testutil::TlsCert& cert) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    SSL_CTX_use_certificate(ctx_, x);
    SSL_CTX_use_PrivateKey(ctx_, k);
    X509_free(x);
    EVP_PKEY_free(k);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    head_ = std::async(std::launch::async, [this] { return Serve(); });
  }
  ~RawTlsServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (head_.valid()) head_.wait();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }

  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The request head as received (blocks until one arrived).
  std::string Head() { return head_.get(); }

 private:
  std::string Serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return "";
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    std::string head;
    if (SSL_accept(ssl) == 1) {
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, n);
      }
      const std::string reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(c);
    return head.substr(0, head.find("\r\n\r\n") + 2);
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::future<std::string> head_;
};

}  // namespace dovevav::transport
