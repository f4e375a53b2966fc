/*
 * Converts bytes to and from base64 and hex text, hashes them, and draws random ones, with
 * std::string as the byte container throughout. Base64 goes through libsodium, SHA-256 through
 * OpenSSL, and hex is done by hand. Decoders return an Error instead of partial output.
 */
#include "internal/base/encoding.h"

#include <openssl/sha.h>
#include <sodium.h>

#include <cstdlib>

namespace dovevav::base {

namespace {
int SodiumVariant(Base64 v) {
  switch (v) {
    case Base64::kStd:
      return sodium_base64_VARIANT_ORIGINAL;
    case Base64::kRawStd:
      return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    case Base64::kURL:
      return sodium_base64_VARIANT_URLSAFE;
    case Base64::kRawURL:
      return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  }
  return sodium_base64_VARIANT_ORIGINAL;
}

}  // namespace

void EnsureSodium() {
  // sodium_init returns 0 the first time and 1 when already initialised, so both count as success;
  // the static runs it once even when threads race here.
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();
}

std::string EncodeBase64(std::string_view bytes, Base64 variant) {
  const int v = SodiumVariant(variant);
  // The library's length counts a terminating NUL: 3 bytes need 4 characters, so 5 are allocated
  // and the last is cut off below.
  std::string out(sodium_base64_encoded_len(bytes.size(), v), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), v);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Result<std::string> DecodeBase64(std::string_view text, Base64 variant) {
  // Three bytes for each whole group of four characters, plus three for an unpadded tail: 6
  // characters get 6 bytes of room and need 4.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at a foreign character without failing, so success also
  // requires that the end of the text was reached.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, SodiumVariant(variant)) != 0 ||
      end != text.data() + text.size()) {
    return Error::New("illegal base64 data");
  }
  // libsodium accepts non-zero trailing bits; a canonical encoder never writes them, and a
  // re-encoding must give back the same text for signatures over encoded bytes to be sound.
  out.resize(len);
  if (EncodeBase64(out, variant) != text) return Error::New("illegal base64 data");
  return out;
}

std::string EncodeHex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a byte of 0x80 or more in a signed char would shift to a negative index.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

Result<std::string> DecodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return Error::New("encoding/hex: odd length hex string");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return Error::New("encoding/hex: invalid byte");
    // Both digits are known to be 0 to 15 here: "4f" gives 4 << 4 | 15, which is 79.
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string Sha256(std::string_view bytes) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string RandomBytes(size_t n) {
  EnsureSodium();
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

}  // namespace dovevav::base
