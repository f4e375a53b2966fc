// A throw-away certificate authority for tests that need real TLS on loopback: the CA and
// the server certificates it issues are made in memory at run time (EC P-256, valid from an
// hour ago for a day), so no key material is checked in. The certificates come from the
// development control plane's CA code (tools/devplane/ca.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace dovevav::devplane {
class CertAuthority;
}

namespace dovevav::testutil {

// A certificate and its private key, both PEM.
struct TlsCert {
  std::string cert_pem;
  std::string key_pem;
};

class TestCA {
 public:
  // A new self-signed CA. Aborts the process when OpenSSL fails (a broken test setup).
  TestCA();
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // The CA certificate, to pass to a client as its trusted roots.
  const std::string& cert_pem() const;

  // A server certificate for the given DNS names and IP addresses (subject alternative
  // names), signed by this CA.
  TlsCert Issue(const std::vector<std::string>& dns_names = {"localhost"},
                const std::vector<std::string>& ip_addresses = {"127.0.0.1"}) const;

 private:
  std::unique_ptr<devplane::CertAuthority> ca_;
};

}  // namespace dovevav::testutil
