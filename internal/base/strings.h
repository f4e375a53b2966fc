// Small text helpers used across packages.
#pragma once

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

}  // namespace dovevav::base
