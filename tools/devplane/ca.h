// A small certificate authority for development and tests: a self-signed CA (EC P-256) that
// issues server certificates for given DNS names and IP addresses. The development control
// plane keeps one on disk; the test suites make a throw-away one in memory.
//
// A CertAuthority is immutable after construction; Issue may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace dovevav::devplane {

// A certificate and its private key, both PEM.
struct CertPair {
  std::string cert_pem;
  std::string key_pem;
};

class CertAuthority {
 public:
  // A fresh CA named `common_name`, valid from an hour ago (so that clocks a little behind
  // accept it) until `valid_for` from now.
  static base::Result<CertAuthority> Generate(std::string_view common_name,
                                              base::Duration valid_for);
  // A CA from its certificate and private key (PEM), as Generate's output was saved.
  static base::Result<CertAuthority> FromPEM(std::string_view cert_pem, std::string_view key_pem);

  CertAuthority(CertAuthority&&) noexcept;
  CertAuthority& operator=(CertAuthority&&) noexcept;
  ~CertAuthority();

  // The CA certificate: what a client trusts.
  const std::string& cert_pem() const { return cert_pem_; }
  // The CA's private key (PKCS#8 PEM), for saving it.
  base::Result<std::string> KeyPEM() const;

  // A new key and a server certificate for it, with the names as subject alternative names
  // (the first name, or else the first address, is also the common name), valid from an
  // hour ago until `valid_for` from now.
  base::Result<CertPair> Issue(const std::vector<std::string>& dns_names,
                               const std::vector<std::string>& ip_addresses,
                               base::Duration valid_for) const;

 private:
  struct Impl;
  explicit CertAuthority(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::string cert_pem_;
};

}  // namespace dovevav::devplane
