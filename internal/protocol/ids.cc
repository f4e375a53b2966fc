/*
 * Builds and checks text identifiers made of a prefix, an underscore and a 26-digit base-32 body.
 * NewID joins a prefix to a fresh body from NewULID, which puts the clock's milliseconds in front
 * of random bytes so that plain string order follows creation time. The checks go the other way:
 * ValidateApplicationID calls ValidateID, which tests the prefix and hands the rest to IsULIDBody.
 * No state is kept between calls.
 */
#include "internal/protocol/ids.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "internal/base/strings.h"

namespace dovevav::protocol {

namespace {

constexpr std::string_view kAlphabet = kULIDAlphabet;
constexpr size_t kULIDLength = 26;
constexpr size_t kULIDTimeLength = 10;

// Fills `buf` from the kernel's random source; false when it could not deliver every byte.
bool FillRandom(unsigned char* buf, size_t n) {
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked, so the loop goes on from `got`; an interrupted
  // call is simply retried.
  while (got < n) {
    ssize_t r = getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

bool IsCrockford(char c) { return kAlphabet.find(c) != std::string_view::npos; }

}  // namespace

std::string NewULID() {
  std::array<unsigned char, 16> b{};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  // Big-endian: the most significant time byte comes first, so a later millisecond gives a greater
  // string.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(ms >> (8 * (5 - i)));
  if (!FillRandom(b.data() + 6, 10)) {
    // A broken random source must not stop the agent from naming its messages: the
    // nanosecond clock still keeps identifiers apart.
    const auto ns =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<unsigned char>(ns >> (8 * (7 - i)));
  }

  std::string out;
  out.reserve(kULIDLength);
  // 128 bits do not divide by five: the first digit takes only 3 bits, so it is 0 to 7, and 3 + 25
  // * 5 = 128.
  out.push_back(kAlphabet[b[0] >> 5]);
  out.push_back(kAlphabet[b[0] & 0x1f]);
  // The remaining 120 bits, five at a time, most significant first.
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 1; i < b.size(); ++i) {
    acc = (acc << 8) | b[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(acc >> bits) & 0x1f]);
    }
  }
  return out;
}

std::string NextULID(std::string_view ulid) {
  if (!IsULIDBody(ulid)) return "";
  std::string next(ulid);
  // Adds one from the last digit leftwards: a body ending in "1Z" turns Z into 0, carries, and
  // ends in "20".
  for (size_t i = next.size(); i-- > 0;) {
    const size_t digit = kAlphabet.find(next[i]);
    if (digit + 1 < kAlphabet.size()) {
      next[i] = kAlphabet[digit + 1];
      return next;
    }
    next[i] = kAlphabet[0];  // carried into the digit before
  }
  return "";
}

std::optional<uint64_t> ULIDMillis(std::string_view ulid) {
  if (ulid.size() < kULIDTimeLength) return std::nullopt;
  uint64_t ms = 0;
  for (size_t i = 0; i < kULIDTimeLength; ++i) {
    const size_t digit = kAlphabet.find(ulid[i]);
    if (digit == std::string_view::npos) return std::nullopt;
    // Five bits a digit: "0000000010" gives 1 * 32 + 0 = 32.
    ms = (ms << 5) | digit;
  }
  return ms;
}

std::string NewID(std::string_view prefix) {
  std::string id(prefix);
  id += '_';
  id += NewULID();
  return id;
}

bool IsULIDBody(std::string_view body) {
  if (body.size() != kULIDLength) return false;
  for (char c : body) {
    if (!IsCrockford(c)) return false;
  }
  return true;
}

const base::Error kErrInvalidApplicationID = base::Error::Sentinel("invalid application id");

base::Error ValidateApplicationID(std::string_view id) {
  if (base::Error err = ValidateID(kPrefixApplication, id)) {
    return base::Error::WithCause(kErrInvalidApplicationID.Message() + ": " + err.Message(),
                                  kErrInvalidApplicationID);
  }
  return {};
}

base::Error ValidateID(std::string_view prefix, std::string_view id) {
  std::string want(prefix);
  want += '_';
  // The prefix test must come first: it ensures that `id` is at least as long as `want`, without
  // which substr could throw.
  if (!base::HasPrefix(id, want)) {
    return base::Errorf("id {}: expected prefix {}", base::Quote(id), base::Quote(want));
  }
  if (!IsULIDBody(id.substr(want.size()))) {
    return base::Errorf("id {}: malformed ULID body", base::Quote(id));
  }
  return {};
}

}  // namespace dovevav::protocol
