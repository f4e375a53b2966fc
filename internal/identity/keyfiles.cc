#include "internal/identity/keyfiles.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <memory>

#include "internal/base/free_with.h"

namespace dovevav::identity::keyfiles {

using base::Error;
using base::Errorf;
using base::Result;
using base::Wrap;

namespace {

using BioPtr = std::unique_ptr<BIO, base::FreeWith<BIO_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, base::FreeWith<EVP_PKEY_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, base::FreeWith<PKCS8_PRIV_KEY_INFO_free>>;

// The first queued OpenSSL failure as text; the queue is emptied so that a stale entry
// never shows up in a later, unrelated message on this thread.
std::string OpenSslReason(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

// The type name reported for a key of the wrong algorithm. The usual mistakes (an RSA,
// ECDSA or X25519 key) get the names that the service's other tooling reports for them, so
// one mistake reads the same everywhere; anything else gets OpenSSL's name.
std::string KeyTypeName(const EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_is_a(key, "RSA-PSS")) return "*rsa.PrivateKey";
  if (EVP_PKEY_is_a(key, "EC")) return "*ecdsa.PrivateKey";
  if (EVP_PKEY_is_a(key, "X25519")) return "*ecdh.PrivateKey";
  const char* name = EVP_PKEY_get0_type_name(key);
  return name != nullptr ? name : "unknown";
}

Result<PkeyPtr> Ed25519Public(const std::array<uint8_t, 32>& public_key) {
  PkeyPtr key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return Error::New(OpenSslReason("invalid Ed25519 public key"));
  return key;
}

}  // namespace

Error WriteFileAtomic(fsutil::FileSystem& fs, const std::string& path, std::string_view content,
                      mode_t mode) {
  const std::string dir = fsutil::Dir(path);
  // Existing directories are accepted as they are (their modes are not touched).
  if (Error err = fs.MkdirAll(dir, 0750)) {
    return Wrap(Wrap(err, "mkdir {}", dir), "create directory {}", dir);
  }
  return fs.WriteAtomic(path, content, mode);
}

Result<SecretBuffer> ReadSecretFile(fsutil::FileSystem& fs, const std::string& path) {
  auto file = fs.OpenRead(path);
  if (!file.ok()) return Wrap(file.error(), "open {}", path);
  size_t want = 512;
  if (auto info = fs.Stat(path); info.ok() && info->size > 0) {
    want = static_cast<size_t>(info->size) + 1;
  }
  SecretBuffer buf(want);
  for (;;) {
    if (buf.size() == buf.capacity()) buf.Reserve(buf.capacity() * 2);
    auto n = (*file)->ReadAt(static_cast<int64_t>(buf.size()), buf.capacity() - buf.size(),
                             reinterpret_cast<char*>(buf.data()) + buf.size());
    if (!n.ok()) return Wrap(n.error(), "read {}", path);
    if (*n == 0) break;
    buf.Resize(buf.size() + *n);
  }
  return buf;
}

Result<SecretBuffer> MarshalSigningKeyPem(const SecretBytes<32>& seed) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return Error::New(OpenSslReason("invalid Ed25519 seed"));
  // A secure-memory BIO: its buffer is cleared when freed, as is every intermediate
  // buffer OpenSSL uses while encoding a private key.
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio) return Error::New(OpenSslReason("out of memory"));
  if (PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
      1) {
    return Error::New(OpenSslReason("PKCS#8 encoding failed"));
  }
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(bio.get(), &mem);
  SecretBuffer out(mem->length);
  out.Append(mem->data, mem->length);
  return out;
}

Result<std::string> MarshalPublicKeyDer(const std::array<uint8_t, 32>& public_key) {
  auto key = Ed25519Public(public_key);
  if (!key.ok()) return key.error();
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key->get(), &der);
  if (len <= 0) return Error::New(OpenSslReason("PKIX encoding failed"));
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

Result<std::string> MarshalPublicKeyPem(const std::array<uint8_t, 32>& public_key) {
  auto key = Ed25519Public(public_key);
  if (!key.ok()) return key.error();
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key->get()) != 1) {
    return Error::New(OpenSslReason("PKIX encoding failed"));
  }
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(bio.get(), &mem);
  return std::string(mem->data, mem->length);
}

Error ParseSigningKeyPem(std::string_view text, const std::string& path, SecretBytes<32>& seed) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return Errorf("parse signing key {}: {}", path, OpenSslReason("out of memory"));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const int found = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  ERR_clear_error();  // "no start line" is the expected outcome for a non-PEM file
  OPENSSL_free(name);
  OPENSSL_free(header);
  if (found != 1) return Errorf("read signing key {}: not PEM encoded", path);
  struct DerFree {
    unsigned char* p;
    long n;
    ~DerFree() { OPENSSL_clear_free(p, static_cast<size_t>(n)); }
  } der_guard{data, len};

  const unsigned char* p = data;
  P8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
  if (!info) {
    return Errorf("parse signing key {}: {}", path,
                  "invalid PKCS#8 private key: " + OpenSslReason("malformed DER"));
  }
  if (p != data + len) {
    return Errorf("parse signing key {}: invalid PKCS#8 private key: trailing data", path);
  }
  PkeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (!key) {
    return Errorf(
        "parse signing key {}: {}", path,
        "invalid PKCS#8 private key: " + OpenSslReason("unsupported private key algorithm"));
  }
  if (!EVP_PKEY_is_a(key.get(), "ED25519")) {
    return Errorf("parse signing key {}: expected Ed25519, got {}", path, KeyTypeName(key.get()));
  }
  size_t seed_len = seed.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), seed.data(), &seed_len) != 1 ||
      seed_len != seed.size()) {
    return Errorf("parse signing key {}: {}", path,
                  "invalid PKCS#8 private key: " + OpenSslReason("bad Ed25519 key length"));
  }
  return Error();
}

Result<SecretBuffer> DecodeSecretBase64(std::string_view text) {
  SecretBuffer out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  // Line breaks inside the text are skipped, as the standard decoders of other tools do.
  if (sodium_base642bin(out.data(), out.capacity(), text.data(), text.size(), "\r\n", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return Error::New("illegal base64 data");
  }
  out.Resize(len);
  return out;
}

SecretBuffer EncodeSecretBase64(const uint8_t* bytes, size_t n) {
  const size_t cap = sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL);
  SecretBuffer out(cap);
  sodium_bin2base64(reinterpret_cast<char*>(out.data()), cap, bytes, n,
                    sodium_base64_VARIANT_ORIGINAL);
  out.Resize(cap - 1);  // without the terminating NUL
  return out;
}

}  // namespace dovevav::identity::keyfiles
