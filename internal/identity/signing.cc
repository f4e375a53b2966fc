#include "internal/identity/signing.h"

#include "internal/base/encoding.h"

namespace dovevav::identity {

std::string SigningString(std::string_view method, std::string_view path, int64_t timestamp,
                          std::string_view nonce, std::string_view body) {
  std::string out = "do-vevav-v1\n";
  out.append(method).append("\n");
  out.append(path).append("\n");
  out.append(std::to_string(timestamp)).append("\n");
  out.append(nonce).append("\n");
  out.append(base::EncodeHex(base::Sha256(body)));
  return out;
}

base::Result<std::string> NewNonce() {
  // The random source aborts the process rather than return short, so this cannot fail;
  // the Result keeps callers ready for a source that can.
  return base::EncodeBase64(base::RandomBytes(12), base::Base64::kRawURL);
}

}  // namespace dovevav::identity
