// Small text helpers used across packages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dovevav::base {

// Go's %q: the text in double quotes with Go escapes (\n, \t, \", \\, \x.. for invalid
// UTF-8 bytes, \u.... for unprintable runes). Valid printable UTF-8 is kept as it is.
std::string Quote(std::string_view s);

std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
// Splits on every occurrence of sep (an empty input gives one empty element, as in Go).
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// True when the bytes are valid UTF-8.
bool ValidUTF8(std::string_view s);

// The one UTF-8 decoder: decodes the sequence at s[i] (i < s.size()) into *rune and returns
// its length, or 0 when it is ill-formed (bad lead, truncated, overlong, surrogate, beyond
// U+10FFFF; callers treat that byte alone as U+FFFD).
size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune);
// Appends the UTF-8 encoding of `rune` (a valid scalar value).
void AppendRune(std::string& out, uint32_t rune);
inline constexpr uint32_t kRuneError = 0xFFFD;

// The one JSON string escaper: appends `s` as a JSON string literal. '"', '\\', \n, \r, \t
// get short escapes, other control characters \u00XX, U+2028/U+2029 \u escapes, ill-formed
// UTF-8 \ufffd. The wire form (`wire` true) also escapes '<', '>', '&' as \u003c... and
// writes \b and \f short, as the peers' encoder does; the log form leaves those alone.
void AppendJsonString(std::string& out, std::string_view s, bool wire);
// `s` with every ill-formed UTF-8 byte replaced by U+FFFD (one per byte that starts no valid
// sequence, as Go decodes); valid text comes back unchanged.
std::string ToValidUTF8(std::string_view s);

}  // namespace dovevav::base
