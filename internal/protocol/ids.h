// Identifiers: a prefix ("msg", "evt", "cmd", "agt", "hx", "org", "app", "dep", "db"), an
// underscore and a 26-character ULID body in the Crockford base-32 alphabet.
//
// Identifiers from different milliseconds sort by creation time as plain strings (the journal
// and the spool rely on that); identifiers made in the same millisecond are unordered.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace dovevav::protocol {

inline constexpr std::string_view kPrefixMessage = "msg";
inline constexpr std::string_view kPrefixEvent = "evt";
inline constexpr std::string_view kPrefixCommand = "cmd";
inline constexpr std::string_view kPrefixAgent = "agt";
inline constexpr std::string_view kPrefixHost = "hx";
inline constexpr std::string_view kPrefixOrganization = "org";
inline constexpr std::string_view kPrefixApplication = "app";
inline constexpr std::string_view kPrefixDeployment = "dep";
inline constexpr std::string_view kPrefixDatabase = "db";

// The ULID digits, 0 to 31: Crockford's base-32 alphabet (no I, L, O or U).
inline constexpr std::string_view kULIDAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// A fresh 26-character ULID: 48 bits of milliseconds since the epoch, then 80 random bits.
std::string NewULID();

// The 26-character text that sorts right after `ulid`: its digits read as one number, plus
// one. Empty when `ulid` is not a ULID body, or when it is the largest one.
std::string NextULID(std::string_view ulid);

// The milliseconds since the epoch that the first 10 characters of `ulid` (its time part)
// spell; nothing when there are fewer or one of them is not a ULID digit. The rest of the
// text is not looked at. The result may exceed 48 bits (ten digits hold 50).
std::optional<uint64_t> ULIDMillis(std::string_view ulid);

// prefix + "_" + NewULID().
std::string NewID(std::string_view prefix);

// Nil when `id` is prefix, "_" and a well-formed upper-case ULID body; otherwise
// `id "x": expected prefix "p_"` or `id "x": malformed ULID body`.
base::Error ValidateID(std::string_view prefix, std::string_view id);

// "invalid application id": wrapped by every refusal of an application id that is not an
// "app" identifier. Stores that name files after applications check with
// ValidateApplicationID before they form a path.
extern const base::Error kErrInvalidApplicationID;
// Nil for an "app" identifier; else "invalid application id: <ValidateID's text>", wrapping
// kErrInvalidApplicationID.
base::Error ValidateApplicationID(std::string_view id);

// True when `body` is exactly 26 characters of the Crockford alphabet (upper case).
bool IsULIDBody(std::string_view body);

}  // namespace dovevav::protocol
