/*
 * Makes a test CA once and issues 24-hour certificates from it on request, turning a failed Result
 * into a printed error and an abort.
 */
#include "tests/testutil/tls.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "tools/devplane/ca.h"

namespace dovevav::testutil {

namespace {

constexpr std::chrono::hours kValidity{24};

template <typename T>
T Must(base::Result<T> r) {
  if (!r.ok()) {
    std::fprintf(stderr, "testutil tls: %s\n", r.error().Message().c_str());
    std::abort();
  }
  return std::move(*r);
}

}  // namespace

TestCA::TestCA()
    : ca_(std::make_unique<devplane::CertAuthority>(
          Must(devplane::CertAuthority::Generate("do-vevav test CA", kValidity)))) {}

// Defined here, where CertAuthority is a complete type: the header only forward-declares it, and
// unique_ptr needs the full type to delete it.
TestCA::~TestCA() = default;

const std::string& TestCA::cert_pem() const { return ca_->cert_pem(); }

TlsCert TestCA::Issue(const std::vector<std::string>& dns_names,
                      const std::vector<std::string>& ip_addresses) const {
  devplane::CertPair pair = Must(ca_->Issue(dns_names, ip_addresses, kValidity));
  return TlsCert{std::move(pair.cert_pem), std::move(pair.key_pem)};
}

}  // namespace dovevav::testutil
