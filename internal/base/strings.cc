/*
 * Turns raw bytes into text fit for error messages, JSON and simple comparisons. DecodeRune sits
 * under Quote, ToValidUTF8, AppendJsonString and ValidUTF8: they walk the input by the length it
 * returns, and on 0 the first three replace or escape one byte and go on, while ValidUTF8 gives
 * up. Both escapers copy runs of plain ASCII first, then treat a single character with the help of
 * SharedEscape and AppendHexEscape. No state is kept between calls, and case folding and trimming
 * deal with ASCII alone.
 */
#include "internal/base/strings.h"

#include <cstdint>

namespace dovevav::base {

namespace {

bool Printable(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and no-break space
  if (r == 0xAD) return false;               // soft hyphen
  if (r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  // The mask ignores the lowest bit and the plane, so this catches the last two code points of
  // every plane, such as 0xFFFF and 0x1FFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // non-characters
  return true;
}

constexpr char kHex[] = "0123456789abcdef";

// `prefix` and the last `digits` hexadecimal digits of `v`.
void AppendHexEscape(std::string& out, std::string_view prefix, uint32_t v, int digits) {
  out += prefix;
  // Starts at the highest digit wanted: for 4 digits of 0x2028 the shifts 12, 8, 4 and 0 give 2,
  // 0, 2, 8. Bits above the last digit are dropped.
  for (int sh = 4 * (digits - 1); sh >= 0; sh -= 4) out += kHex[(v >> sh) & 15];
}

// The backslash escapes Go's quoting and JSON spell alike; empty for any other character.
std::string_view SharedEscape(uint32_t c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return {};
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (size_t i = 0; i < s.size();) {
    // Error texts quote whole inputs, mostly plain ASCII: such a run goes in one piece.
    size_t plain = i;
    // Bytes from 0x80 up fail this test whether char is signed (they are negative) or unsigned
    // (they exceed 0x7E).
    while (plain < s.size() && s[plain] >= 0x20 && s[plain] < 0x7F && s[plain] != '"' &&
           s[plain] != '\\') {
      ++plain;
    }
    if (plain > i) {
      out.append(s.substr(i, plain - i));
      i = plain;
      continue;
    }
    uint32_t r = 0;
    const size_t n = DecodeRune(s, i, &r);
    if (n == 0) {
      // Only the offending byte is escaped; the bytes after it get their own attempt at decoding.
      AppendHexEscape(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    // Must come before the Printable test, which accepts the double quote and the backslash and
    // would copy them bare.
    if (const std::string_view e = SharedEscape(r); !e.empty()) {
      out += e;
    } else if (r == '\a') {
      out += "\\a";
    } else if (r == '\v') {
      out += "\\v";
    } else if (Printable(r)) {
      out.append(s.substr(i, n));
    } else if (r < 0x80) {
      AppendHexEscape(out, "\\x", r, 2);
    } else if (r < 0x10000) {
      AppendHexEscape(out, "\\u", r, 4);
    } else {
      AppendHexEscape(out, "\\U", r, 8);
    }
    i += n;
  }
  out += '"';
  return out;
}

// The result is a view into the caller's bytes, so it lives no longer than they do. Text made of
// white space alone gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // ASCII folding keeps the length, so unequal sizes settle the answer, and the loop may index
  // both views with one i.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// substr cuts the count to what s holds, so an s shorter than p simply compares unequal.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool HasSuffix(std::string_view s, std::string_view suffix) {
  // The size test has to come first: the unsigned subtraction would wrap for a suffix longer than
  // s.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator matches at every position without moving start, so the loop below would not
  // end; it gets its own branch.
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    // Empty pieces are kept: "a,,b," split on "," gives "a", "", "b" and "".
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    const size_t n = DecodeRune(s, i, &r);
    if (n == 0) {
      // These three bytes are U+FFFD in UTF-8.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  size_t n;
  uint32_t r, min;
  if ((b0 & 0xE0) == 0xC0) {
    // Each branch keeps the lead byte's payload bits and sets min, the smallest value that needs
    // this length.
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  // min exposes overlong forms: C0 80 decodes to 0, below 0x80. On every failure *rune is left
  // unwritten.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return n;
}

void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // For 0x20AC the three bytes come out as E2, 82 and AC, the reverse of DecodeRune.
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

void AppendJsonString(std::string& out, std::string_view s, bool wire) {
  out += '"';
  // Bytes written as they are; a run of them (most of any text) goes in one piece.
  auto plain = [wire](unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' &&
           !(wire && (c == '<' || c == '>' || c == '&'));
  };
  for (size_t i = 0; i < s.size();) {
    size_t run = i;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const std::string_view e = SharedEscape(c);
      if (!e.empty() && (wire || (c != '\b' && c != '\f'))) {
        out += e;
      } else if (c < 0x20 || (wire && (c == '<' || c == '>' || c == '&'))) {
        AppendHexEscape(out, "\\u", c, 4);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    uint32_t r = 0;
    const size_t n = DecodeRune(s, i, &r);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // JSON allows these two separators bare, but older JavaScript takes them for line ends; both
    // forms escape them.
    if (r == 0x2028 || r == 0x2029) {
      AppendHexEscape(out, "\\u", r, 4);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    const size_t n = DecodeRune(s, i, &r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace dovevav::base
