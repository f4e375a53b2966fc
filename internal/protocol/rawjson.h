// Exact-bytes JSON: a small scanner that validates a document and returns the raw byte span
// of a member's (or an element's) value without re-encoding it, and writers that produce
// compact JSON the way the Go peers do and splice raw bytes in.
//
// Some values must travel as the very bytes they arrived or were produced as (an envelope's
// payload is signed and hashed; a frame's data is handed on untouched), so they are never
// decoded and encoded again. The scanner accepts exactly RFC 8259 JSON, never reads outside
// its input, uses no recursion (nesting is limited to 10000 levels, as the peers do) and
// returns an error, never crashes, on any input.
//
// Member lookup follows the readers' rules: an exact name match is preferred, otherwise an
// ASCII case-insensitive one; when a name occurs more than once the last occurrence wins.
//
// Thread-safe (pure functions). Returned spans point into the caller's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"

namespace dovevav::protocol {

// The nesting limit of the scanner (the peers' limit).
inline constexpr size_t kMaxJsonDepth = 10000;
// The nesting limit for documents decoded into records through nlohmann::json, whose copy and
// conversion recurse once per level: deep enough for any record and its free-form members,
// shallow enough for any thread's stack.
inline constexpr size_t kMaxRecordDepth = 200;

// Nil when `text` is exactly one JSON value, optionally surrounded by white space, nested no
// deeper than `max_depth`. Errors are worded as the peers word them ("unexpected end of JSON
// input", "invalid character 'x' looking for beginning of value", "exceeded max depth" ...).
base::Error CheckJson(std::string_view text, size_t max_depth = kMaxJsonDepth);

// One byte as the peers quote it in syntax errors: 'x', '\n', '\'', a byte of 0x80 or more
// as the Latin-1 character of the same value ('\u00a0', 'é').
std::string QuoteChar(char ch);

// Checks the escape that follows a backslash in a JSON string, at `p` (before `end`), and moves
// `p` past it; on an error `p` is left where the escape went wrong. Errors are worded as
// CheckJson's. For scanners that read strings in place.
base::Error SkipStringEscape(const char*& p, const char* end);

// `text` without surrounding JSON white space.
std::string_view TrimJsonSpace(std::string_view text);

// One member of an object: the decoded name and the exact bytes of its value.
struct RawMemberRef {
  std::string name;
  std::string_view value;
};

// The members of the object `text` in document order. `text` must be a whole valid JSON
// document; JSON null yields no members (as decoding null into a record leaves it alone);
// any other non-object is "json: cannot unmarshal <kind> into Go value of type <record>".
base::Result<std::vector<RawMemberRef>> RawMembers(std::string_view text,
                                                   std::string_view record = "object");

// The member `name` of `members` by the lookup rules above, or nullptr.
const RawMemberRef* FindRawMember(const std::vector<RawMemberRef>& members, std::string_view name);

// The exact bytes of member `name`'s value in the object `text`; nullopt when absent (or when
// `text` is JSON null). Errors as for RawMembers.
base::Result<std::optional<std::string_view>> RawMember(std::string_view text,
                                                        std::string_view name);

// The elements of the array `text`, each as its exact bytes. JSON null yields none; any other
// non-array is an error.
base::Result<std::vector<std::string_view>> RawElements(std::string_view text);

// The kind of the value that `raw` (one valid JSON value) holds, as the peers name it in
// type errors: "string", "number", "bool", "array", "object" or "null".
std::string_view RawKind(std::string_view raw);

// Decoders of one raw value (as returned above). They fail with the kind that was found, so
// callers can word "cannot unmarshal <kind> into ..." errors; a JSON null is reported as
// kind "null" and is normally treated by callers as "leave the field alone".
// Invalid UTF-8 and lone surrogates decode to U+FFFD, as the peers do.
std::optional<std::string> DecodeRawString(std::string_view raw);
std::optional<int64_t> DecodeRawInt(std::string_view raw);
std::optional<bool> DecodeRawBool(std::string_view raw);

// Appends `s` as a JSON string literal with the peers' escaping: '"', '\\' and control
// characters escaped, '<', '>', '&', U+2028 and U+2029 written as \u escapes, invalid UTF-8
// replaced by U+FFFD.
void AppendJsonString(std::string& out, std::string_view s);

// Compact JSON of `v` in the peers' form: members in the order `v` holds them, strings as
// AppendJsonString writes them, floats in shortest form ("15", "0.1", "1e+21", "1e-7").
// A NaN or infinity fails with "json: unsupported value: NaN" (or "+Inf", "-Inf").
base::Result<std::string> MarshalJson(const base::OrderedJson& v);
base::Result<std::string> MarshalJson(const base::Json& v);

// Builds one compact JSON object member by member, splicing raw values in as they are.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ObjectWriter& String(std::string_view key, std::string_view value);
  ObjectWriter& Int(std::string_view key, int64_t value);
  ObjectWriter& Bool(std::string_view key, bool value);
  // `raw` must be one valid JSON value; an empty `raw` is written as null.
  ObjectWriter& Raw(std::string_view key, std::string_view raw);
  void Close() { out_ += '}'; }

 private:
  void Key(std::string_view key);
  std::string& out_;
  bool first_ = true;
};

}  // namespace dovevav::protocol
