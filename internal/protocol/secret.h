// Secret values. SecretValue is a secret as it travels: sealed to the agent's encryption key
// (only ciphertext, so it serialises normally, but it never prints). Secret is a secret after
// it was opened: usable through Reveal(), and every other way of showing it (fmt, streams,
// JSON, log values, test printers) yields exactly "***".
//
// Thread-safe: plain values.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace dovevav::protocol {

inline constexpr std::string_view kSecretMask = "***";
// The only sealing algorithm a SecretValue may name.
inline constexpr std::string_view kSealedSecretAlgorithm = "x25519-xsalsa20-poly1305";

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string text) : text_(std::move(text)) {}

  // The held text: the only way to obtain it.
  const std::string& Reveal() const { return text_; }
  size_t Len() const { return text_.size(); }
  bool IsEmpty() const { return text_.empty(); }

  // Every printed form is the mask.
  std::string String() const { return std::string(kSecretMask); }
  std::string MarshalText() const { return std::string(kSecretMask); }
  std::string MarshalJson() const { return "\"***\""; }
  std::string LogValue() const { return std::string(kSecretMask); }

  // Compares the held texts (without printing either).
  bool operator==(const Secret& other) const { return text_ == other.text_; }

 private:
  std::string text_;
};

inline std::ostream& operator<<(std::ostream& os, const Secret&) { return os << kSecretMask; }
// GoogleTest's printer, so a failing assertion never shows the text either.
inline void PrintTo(const Secret&, std::ostream* os) { *os << kSecretMask; }

// The JSON string "***"; reading takes the member's string as the secret's text.
base::OrderedJson ToJson(const Secret& s);
base::Error FromJson(const base::Json& j, Secret& out);
// For nlohmann conversions (a Secret placed into any JSON value shows the mask).
inline void to_json(base::Json& j, const Secret&) { j = std::string(kSecretMask); }
inline void to_json(base::OrderedJson& j, const Secret&) { j = std::string(kSecretMask); }

// "malformed SecretValue": the one error Validate returns; callers wrap it.
extern const base::Error kErrMalformedSecretValue;

struct SecretValue {
  int64_t V = 0;    // format version; must be 1
  std::string Alg;  // must be kSealedSecretAlgorithm
  std::string CT;   // the sealed bytes in text form; must not be empty

  // Nil when well formed, else kErrMalformedSecretValue.
  base::Error Validate() const;
  // "SecretValue{***}"
  std::string String() const { return "SecretValue{***}"; }
  std::string LogValue() const { return String(); }

  bool operator==(const SecretValue&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const SecretValue& v) { return os << v.String(); }
inline void PrintTo(const SecretValue& v, std::ostream* os) { *os << v.String(); }

// {"v":1,"alg":"...","ct":"..."}
base::OrderedJson ToJson(const SecretValue& v);
base::Error FromJson(const base::Json& j, SecretValue& out);

}  // namespace dovevav::protocol

namespace dovevav::protocol::internal {

// The formatters of secret-bearing values accept any format specifier (width, fill, debug "?")
// and ignore it, so that none can widen, pad or reveal what they write.
struct IgnoredFormatSpec {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
};

}  // namespace dovevav::protocol::internal

template <>
struct fmt::formatter<dovevav::protocol::Secret> : dovevav::protocol::internal::IgnoredFormatSpec {
  template <typename Ctx>
  auto format(const dovevav::protocol::Secret&, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", dovevav::protocol::kSecretMask);
  }
};

template <>
struct fmt::formatter<dovevav::protocol::SecretValue>
    : dovevav::protocol::internal::IgnoredFormatSpec {
  template <typename Ctx>
  auto format(const dovevav::protocol::SecretValue&, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "SecretValue{{***}}");
  }
};
