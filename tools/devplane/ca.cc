/*
 * Builds X.509 certificates with OpenSSL: a self-signed CA, and server certificates signed by it.
 * NewCert fills in what both kinds share; Generate and Issue then set the issuer, add extensions
 * through AddExt and sign last, because the signature covers everything set before it. A
 * CertAuthority owns its key and certificate in Impl, which keeps OpenSSL types out of the header,
 * plus a PEM copy of the certificate made at construction. Smart pointers own the main OpenSSL
 * objects, so the many early returns release them.
 */
#include "tools/devplane/ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>

namespace dovevav::devplane {

namespace {

// unique_ptr needs a deleter type, and OpenSSL's objects must go back through their own free
// functions, not delete.
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BIOFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using BIOPtr = std::unique_ptr<BIO, BIOFree>;

// "<what>: <OpenSSL's reason>", draining OpenSSL's error queue for this thread.
base::Error SSLError(std::string_view what) {
  std::string reason;
  // Draining the whole queue keeps an old entry from being reported as the reason for a later,
  // unrelated failure.
  while (const unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    reason = buf;  // the last entry is the most specific
  }
  // Some calls fail without queueing an entry.
  if (reason.empty()) reason = "failed";
  return base::Errorf("{}: {}", what, reason);
}

// `value` uses OpenSSL's configuration syntax, where a leading "critical," marks the extension as
// one a verifier must understand. `cert` needs its public key already, since "hash" is computed
// from it, and "keyid" copies the identifier found in `issuer`.
base::Error AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return SSLError("certificate extension " + value);
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not adding worked.
  X509_EXTENSION_free(ext);
  return ok ? base::Error() : SSLError("add certificate extension");
}

// A certificate for `key` with a random serial, the validity window and the common name;
// issuer, extensions and signature are the caller's.
base::Result<X509Ptr> NewCert(EVP_PKEY* key, const std::string& common_name,
                              base::Duration valid_for) {
  X509Ptr cert(X509_new());
  if (!cert) return SSLError("new certificate");
  // The field counts from zero: 2 means version 3, the one that allows extensions.
  if (X509_set_version(cert.get(), 2) != 1) return SSLError("certificate version");
  // Clearing the top bit leaves 127 random bits, and 16 bytes stay within the 20 that X.509
  // allows.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return SSLError("certificate serial");
  serial[0] &= 0x7f;  // a positive serial
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  // X509_get_serialNumber returns the certificate's own field, so the number is written in place.
  // BN_free below accepts null.
  const bool serial_ok =
      bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  if (!serial_ok) return SSLError("certificate serial");
  const long seconds =
      static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(valid_for).count());
  // Both offsets count from the current time: for a `valid_for` of 24 hours, a certificate made at
  // 12:00 runs from 11:00 to 12:00 the next day.
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), seconds) == nullptr) {
    return SSLError("certificate validity");
  }
  // The certificate takes its own reference to the key; the caller keeps and frees its own.
  if (X509_set_pubkey(cert.get(), key) != 1) return SSLError("certificate public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  // `name` points into the certificate, so this edits the subject in place. OpenSSL refuses a
  // common name longer than 64 characters, which also limits the first name given to Issue.
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                 -1, 0) != 1) {
    return SSLError("certificate subject");
  }
  return cert;
}

base::Result<std::string> BIOText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  if (n < 0) return SSLError("read PEM buffer");
  // The memory belongs to the BIO, so it is copied before the caller's BIOPtr frees it. It is not
  // NUL-terminated, hence the explicit length.
  return std::string(data, static_cast<size_t>(n));
}

base::Result<std::string> CertPEM(X509* cert) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return SSLError("encode certificate");
  return BIOText(bio.get());
}

base::Result<std::string> KeyPEMOf(EVP_PKEY* key) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  // With no cipher or passphrase the key is written unencrypted; whoever saves the text must
  // protect it.
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return SSLError("encode private key");
  }
  return BIOText(bio.get());
}

base::Result<PKeyPtr> NewKey() {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return SSLError("generate EC key");
  return key;
}

}  // namespace

struct CertAuthority::Impl {
  PKeyPtr key;
  X509Ptr cert;
};

CertAuthority::CertAuthority(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The special members are defaulted here because destroying Impl needs its full definition. A
// moved-from object has no Impl, so Issue and KeyPEM must not be called on it.
CertAuthority::CertAuthority(CertAuthority&&) noexcept = default;
CertAuthority& CertAuthority::operator=(CertAuthority&&) noexcept = default;
CertAuthority::~CertAuthority() = default;

base::Result<CertAuthority> CertAuthority::Generate(std::string_view common_name,
                                                    base::Duration valid_for) {
  auto key = NewKey();
  if (!key.ok()) return key.error();
  auto cert = NewCert(key->get(), std::string(common_name), valid_for);
  if (!cert.ok()) return cert.error();
  X509* c = cert->get();
  // Self-signed means the issuer is the certificate's own subject.
  if (X509_set_issuer_name(c, X509_get_subject_name(c)) != 1) return SSLError("CA issuer");
  // CA:TRUE and keyCertSign are what let verifiers accept it as an issuer. Issue later copies the
  // key identifier into its certificates.
  for (const auto& [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                                   std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                                   std::pair{NID_subject_key_identifier, "hash"}}) {
    if (auto err = AddExt(c, c, nid, value)) return err;
  }
  // X509_sign returns the signature's size, so zero or less is failure.
  if (X509_sign(c, key->get(), EVP_sha256()) <= 0) return SSLError("sign CA certificate");
  auto pem = CertPEM(c);
  if (!pem.ok()) return pem.error();
  auto impl = std::make_unique<Impl>();
  impl->key = std::move(*key);
  impl->cert = std::move(*cert);
  CertAuthority ca(std::move(impl));
  ca.cert_pem_ = std::move(*pem);
  return ca;
}

base::Result<CertAuthority> CertAuthority::FromPEM(std::string_view cert_pem,
                                                   std::string_view key_pem) {
  // The BIO reads the caller's bytes without copying them; the length is passed, so the view needs
  // no terminator.
  BIOPtr cb(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  X509Ptr cert(cb ? PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return SSLError("parse CA certificate");
  BIOPtr kb(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  PKeyPtr key(kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return SSLError("parse CA private key");
  // A key from another CA would still sign, but clients would reject each certificate issued.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    // The fixed message replaces OpenSSL's reason, which would otherwise stay queued for the next
    // SSLError.
    ERR_clear_error();
    return base::Error::New("CA private key does not match its certificate");
  }
  // Encoded again from the parsed certificate, so any text around it in the input is dropped.
  auto pem = CertPEM(cert.get());
  if (!pem.ok()) return pem.error();
  auto impl = std::make_unique<Impl>();
  impl->key = std::move(key);
  impl->cert = std::move(cert);
  CertAuthority ca(std::move(impl));
  ca.cert_pem_ = std::move(*pem);
  return ca;
}

base::Result<std::string> CertAuthority::KeyPEM() const { return KeyPEMOf(impl_->key.get()); }

base::Result<CertPair> CertAuthority::Issue(const std::vector<std::string>& dns_names,
                                            const std::vector<std::string>& ip_addresses,
                                            base::Duration valid_for) const {
  // Also guarantees that ip_addresses[0] exists when there are no DNS names.
  if (dns_names.empty() && ip_addresses.empty()) {
    return base::Error::New("issue certificate: no names or addresses");
  }
  auto key = NewKey();
  if (!key.ok()) return key.error();
  const std::string cn = dns_names.empty() ? ip_addresses[0] : dns_names[0];
  auto cert = NewCert(key->get(), cn, valid_for);
  if (!cert.ok()) return cert.error();
  X509* c = cert->get();
  X509* issuer = impl_->cert.get();
  if (X509_set_issuer_name(c, X509_get_subject_name(issuer)) != 1) {
    return SSLError("certificate issuer");
  }
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  // CA:FALSE keeps the certificate from issuing others, and serverAuth limits it to servers. The
  // pair type is spelled out because `san` is a std::string among literals.
  for (const auto& [nid, value] :
       {std::pair<int, std::string>{NID_basic_constraints, "critical,CA:FALSE"},
        {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
        {NID_ext_key_usage, "serverAuth"},
        {NID_authority_key_identifier, "keyid"},
        {NID_subject_alt_name, san}}) {
    if (auto err = AddExt(c, issuer, nid, value)) return err;
  }
  // Signed with the CA's key, while the pair returned holds the new key made above.
  if (X509_sign(c, impl_->key.get(), EVP_sha256()) <= 0) return SSLError("sign certificate");
  auto cert_pem = CertPEM(c);
  if (!cert_pem.ok()) return cert_pem.error();
  auto key_pem = KeyPEMOf(key->get());
  if (!key_pem.ok()) return key_pem.error();
  return CertPair{std::move(*cert_pem), std::move(*key_pem)};
}

}  // namespace dovevav::devplane
