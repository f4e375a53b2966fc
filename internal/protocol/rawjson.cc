/*
 * Checks JSON syntax, cuts documents into raw spans of text, decodes single scalars and writes
 * JSON back out. Scanner does the reading for CheckJson, RawMembers, RawElements and the string
 * and integer decoders; it yields spans of the input, so a value can be passed on byte for byte
 * without building a tree. DecodeValidString checks nothing itself and must only see literals that
 * Scanner has accepted. Writing goes through WriteValue for whole trees or ObjectWriter for one
 * member at a time, and both escape strings with AppendJsonString. Syntax and write failures come
 * back as base::Error, while the scalar decoders return nullopt.
 */
#include "internal/protocol/rawjson.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "internal/base/strings.h"

namespace dovevav::protocol {

namespace {

constexpr size_t kMaxDepth = kMaxJsonDepth;

// JSON allows exactly these four characters as white space; isspace would also accept vertical tab
// and form feed.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that IsHex accepts; anything else gives a meaningless number.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

using base::AppendRune;
using base::kRuneError;

// The shared decoder, in the form this scanner uses: invalid input yields kRuneError with
// size 1.
uint32_t DecodeRune(std::string_view s, size_t& size) {
  uint32_t r = 0;
  size = base::DecodeRune(s, 0, &r);
  // A size of at least 1 keeps loops that step by it moving forward.
  if (size == 0) {
    size = 1;
    return kRuneError;
  }
  return r;
}

base::Error UnexpectedEnd() { return base::Error::New("unexpected end of JSON input"); }
// Builds messages such as: invalid character 'x' after top-level value.
base::Error InvalidChar(char c, std::string_view context) {
  return base::Errorf("invalid character {} {}", QuoteChar(c), context);
}

// Scans JSON syntax over a fixed text. Every method leaves pos_ just past what it read.
class Scanner {
 public:
  // `outer_depth`: containers already opened by the caller around the values scanned here.
  explicit Scanner(std::string_view s, size_t outer_depth = 0, size_t max_depth = kMaxDepth)
      : s_(s), outer_(outer_depth), max_depth_(max_depth) {}

  size_t pos() const { return pos_; }
  bool AtEnd() const { return pos_ >= s_.size(); }
  // Peek does no bounds check, so AtEnd must have been ruled out first.
  char Peek() const { return s_[pos_]; }
  void Advance() { ++pos_; }
  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }

  // One complete value (leading white space skipped), without recursion.
  base::Error Value(std::string_view& span) {
    SkipSpace();
    const size_t start = pos_;
    // Open containers, innermost last, held as their opening brackets. Keeping them here and not
    // on the call stack means that deep input costs heap memory only, up to the depth limit.
    std::vector<char> stack;
    for (;;) {
      // Expecting the start of a value.
      SkipSpace();
      if (AtEnd()) return UnexpectedEnd();
      const char c = Peek();
      if (c == '{' || c == '[') {
        // Counts the caller's containers too. With a limit of 1, "[]" passes and "[[]]" fails at
        // the second bracket.
        if (outer_ + stack.size() >= max_depth_) return base::Error::New("exceeded max depth");
        ++pos_;
        SkipSpace();
        if (AtEnd()) return UnexpectedEnd();
        if (Peek() == (c == '{' ? '}' : ']')) {
          ++pos_;  // an empty container is a complete value
        } else {
          stack.push_back(c);
          if (c == '{') {
            if (auto err = KeyAndColon(); err) return err;
          }
          // A non-empty container goes back to expect its first value. For an object the key and
          // colon are already consumed, so the scan stands before the member's value.
          continue;
        }
      } else if (c == '"') {
        if (auto err = String(); err) return err;
      } else if (c == '-' || IsDigit(c)) {
        if (auto err = Number(); err) return err;
      } else if (c == 't') {
        if (auto err = Literal("true"); err) return err;
      } else if (c == 'f') {
        if (auto err = Literal("false"); err) return err;
      } else if (c == 'n') {
        if (auto err = Literal("null"); err) return err;
      } else {
        return InvalidChar(c, "looking for beginning of value");
      }

      // After a value: close containers or move to the next member/element.
      for (;;) {
        // The span ends right after the value. What follows is left unread, so the caller has to
        // go on with Separator or End.
        if (stack.empty()) {
          span = s_.substr(start, pos_ - start);
          return {};
        }
        const char close = stack.back() == '{' ? '}' : ']';
        bool more = false;
        if (base::Error err = Separator(close, more)) return err;
        // The closing bracket makes the container itself a finished value, so the loop runs again
        // for the one around it. In {"a":[1,2]} the ']' pops the array, then '}' pops the object,
        // and the empty stack ends the scan.
        if (!more) {
          stack.pop_back();
          continue;
        }
        if (close == '}') {
          SkipSpace();
          if (auto err = KeyAndColon(); err) return err;
        }
        // A comma demands another value, so "[1,]" fails on the ']' at the top of the outer loop,
        // and {"a":1,} fails in KeyAndColon.
        break;
      }
    }
  }

  // A member name and its colon; white space before the name must already be skipped.
  base::Error KeyAndColon() {
    if (AtEnd()) return UnexpectedEnd();
    if (Peek() != '"') return InvalidChar(Peek(), "looking for beginning of object key string");
    if (auto err = String(); err) return err;
    SkipSpace();
    if (AtEnd()) return UnexpectedEnd();
    if (Peek() != ':') return InvalidChar(Peek(), "after object key");
    ++pos_;
    return {};
  }

  // What follows a member or an element of a container that `close` ends: a comma (`more`
  // set) or `close`, either of them passed over.
  base::Error Separator(char close, bool& more) {
    SkipSpace();
    if (AtEnd()) return UnexpectedEnd();
    const char n = Peek();
    if (n != ',' && n != close) {
      return InvalidChar(n, close == '}' ? "after object key:value pair" : "after array element");
    }
    ++pos_;
    more = n == ',';
    return {};
  }

  // A string literal starting at the opening quote.
  base::Error String() {
    ++pos_;
    for (;;) {
      if (AtEnd()) return UnexpectedEnd();
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return {};
      }
      // The cast matters where char is signed: bytes from 0x80 up would be negative and be refused
      // as control characters. Such bytes pass here without a UTF-8 check; DecodeValidString deals
      // with ill-formed ones.
      if (static_cast<unsigned char>(c) < 0x20) return InvalidChar(c, "in string literal");
      if (c != '\\') {
        ++pos_;
        continue;
      }
      ++pos_;
      const char* p = s_.data() + pos_;
      base::Error err = SkipStringEscape(p, s_.data() + s_.size());
      // The position is taken over before the error is looked at, so pos_ stays in step with the
      // pointer in both cases.
      pos_ = static_cast<size_t>(p - s_.data());
      if (err) return err;
    }
  }

  // Expects to stand on '-' or a digit, and stops at the first byte that cannot continue the
  // number.
  base::Error Number() {
    if (Peek() == '-') {
      ++pos_;
      if (AtEnd()) return UnexpectedEnd();
      if (!IsDigit(Peek())) return InvalidChar(Peek(), "in numeric literal");
    }
    // A leading zero stands alone. In "012" only the 0 is read, and the 1 is then reported by
    // whoever checks what follows the number.
    if (Peek() == '0') {
      ++pos_;
    } else {
      while (!AtEnd() && IsDigit(Peek())) ++pos_;
    }
    if (!AtEnd() && Peek() == '.') {
      ++pos_;
      if (AtEnd()) return UnexpectedEnd();
      if (!IsDigit(Peek())) return InvalidChar(Peek(), "after decimal point in numeric literal");
      while (!AtEnd() && IsDigit(Peek())) ++pos_;
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++pos_;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
      if (AtEnd()) return UnexpectedEnd();
      if (!IsDigit(Peek())) return InvalidChar(Peek(), "in exponent of numeric literal");
      while (!AtEnd() && IsDigit(Peek())) ++pos_;
    }
    return {};
  }

  // The caller has already matched the first letter, so comparison starts at the second. Nothing
  // is checked after the word: "truex" passes here and fails at the x in the next step.
  base::Error Literal(std::string_view word) {
    ++pos_;
    for (size_t i = 1; i < word.size(); ++i, ++pos_) {
      if (AtEnd()) return UnexpectedEnd();
      if (s_[pos_] != word[i]) {
        return InvalidChar(s_[pos_],
                           fmt::format("in literal {} (expecting {})", word, QuoteChar(word[i])));
      }
    }
    return {};
  }

  // Only white space may follow the top-level value.
  base::Error End() {
    SkipSpace();
    if (!AtEnd()) return InvalidChar(Peek(), "after top-level value");
    return {};
  }

 private:
  // A view, not a copy: the text must outlive the scanner and the spans taken from it.
  std::string_view s_;
  size_t outer_ = 0;
  size_t max_depth_ = kMaxDepth;
  size_t pos_ = 0;
};

// Go-style type error for a whole document of the wrong kind.
base::Error KindError(std::string_view raw, std::string_view record) {
  return base::Errorf("json: cannot unmarshal {} into Go value of type {}", RawKind(raw), record);
}

// Decodes a string literal known to be syntactically valid.
std::string DecodeValidString(std::string_view lit) {
  // Reserving the literal's size is a good first guess, since most escapes shrink when decoded.
  std::string out;
  out.reserve(lit.size());
  size_t i = 1;
  const size_t end = lit.size() - 1;
  auto read_u = [&](size_t at) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) v = (v << 4) | static_cast<uint32_t>(HexValue(lit[at + k]));
    return v;
  };
  while (i < end) {
    const char c = lit[i];
    if (c == '\\') {
      // Reading the next byte and, for 'u', four more without bounds checks relies on the scanner
      // having accepted the escape.
      const char e = lit[i + 1];
      i += 2;
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t r = read_u(i);
          i += 4;
          if (r >= 0xD800 && r <= 0xDBFF) {
            if (i + 6 <= end && lit[i] == '\\' && lit[i + 1] == 'u') {
              const uint32_t lo = read_u(i + 2);
              if (lo >= 0xDC00 && lo <= 0xDFFF) {
                r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
                i += 6;
              } else {
                // Only the first half is replaced; `i` still points at the second escape, which
                // the next round decodes on its own.
                r = kRuneError;
              }
            } else {
              r = kRuneError;
            }
          } else if (r >= 0xDC00 && r <= 0xDFFF) {
            r = kRuneError;
          }
          AppendRune(out, r);
          break;
        }
        default:
          out += e;
          break;  // '"', '\\', '/'
      }
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      // Most of a literal is plain ASCII: a run of it goes in one piece.
      size_t run = i + 1;
      while (run < end && lit[run] != '\\' && static_cast<unsigned char>(lit[run]) < 0x80) ++run;
      out.append(lit.substr(i, run - i));
      i = run;
      continue;
    }
    size_t size = 0;
    const uint32_t r = DecodeRune(lit.substr(i, end - i), size);
    // Size 1 tells an ill-formed byte from a genuine U+FFFD in the text, which takes three bytes
    // and is copied as it stands.
    if (r == kRuneError && size == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(lit.substr(i, size));
    }
    i += size;
  }
  return out;
}

template <typename J>
base::Error WriteValue(std::string& out, const J& v, size_t depth) {
  if (depth > kMaxDepth) return base::Error::New("json: exceeded max depth");
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return {};
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return {};
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return {};
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return {};
    case nlohmann::json::value_t::number_float: {
      const double f = v.template get<double>();
      // JSON has no spelling for NaN or the infinities, so they fail the whole document.
      if (std::isnan(f)) return base::Error::New("json: unsupported value: NaN");
      if (std::isinf(f)) {
        return base::Error::New(f > 0 ? "json: unsupported value: +Inf"
                                      : "json: unsupported value: -Inf");
      }
      char buf[64];
      const double a = std::fabs(f);
      // Plain decimals cover 1e-6 up to but not including 1e21, so 1e20 is written with all 21
      // digits and 1e21 as "1e+21". Zero is excluded because it would otherwise count as too small
      // and get an exponent. Without a precision, to_chars gives the shortest digits that read
      // back as the same double.
      const bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
      auto res = std::to_chars(buf, buf + sizeof buf, f,
                               sci ? std::chars_format::scientific : std::chars_format::fixed);
      std::string s(buf, res.ptr);
      // "1e-07" -> "1e-7", as the peers print exponents.
      const size_t n = s.size();
      // Only negative exponents need this: positive ones start at 21 and have no leading zero. The
      // length test keeps the index n - 4 in range.
      if (sci && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
        s.erase(n - 2, 1);
      }
      out += s;
      return {};
    }
    case nlohmann::json::value_t::string:
      AppendJsonString(out, v.template get_ref<const std::string&>());
      return {};
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (auto err = WriteValue(out, e, depth + 1); err) return err;
      }
      out += ']';
      return {};
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      // Members come out in the order in which the tree iterates, so the two MarshalJson overloads
      // may order the same members differently.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, it.key());
        out += ':';
        if (auto err = WriteValue(out, it.value(), depth + 1); err) return err;
      }
      out += '}';
      return {};
    }
    case nlohmann::json::value_t::binary:
      return base::Error::New("json: unsupported type: binary");
  }
  return base::Error::New("json: unsupported value");
}

}  // namespace

// Expects `p` just past the backslash. On success it ends past the escape; on a bad character it
// stays on that character. Surrogate halves are not paired here, which is left to decoding.
base::Error SkipStringEscape(const char*& p, const char* end) {
  if (p == end) return UnexpectedEnd();
  switch (*p) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      ++p;
      return {};
    case 'u':
      ++p;
      for (int i = 0; i < 4; ++i, ++p) {
        if (p == end) return UnexpectedEnd();
        if (!IsHex(*p)) return InvalidChar(*p, "in \\u hexadecimal character escape");
      }
      return {};
    default:
      return InvalidChar(*p, "in string escape code");
  }
}

std::string QuoteChar(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  // Both quote characters get their fixed forms first; the last lines turn the double quotes
  // around base::Quote's result into single ones.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x80) {
    // The byte is shown as the Latin-1 rune of the same value.
    std::string s = "'";
    if (c <= 0xA0 || c == 0xAD) {
      s += fmt::format("\\u{:04x}", c);
    } else {
      AppendRune(s, c);
    }
    return s + "'";
  }
  std::string q = base::Quote(std::string_view(&ch, 1));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Value stops after the first complete value, so End is needed to refuse trailing text such as the
// second number in "1 2".
base::Error CheckJson(std::string_view text, size_t max_depth) {
  Scanner s(text, 0, max_depth);
  std::string_view span;
  if (auto err = s.Value(span); err) return err;
  return s.End();
}

std::string_view TrimJsonSpace(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && IsSpace(text[b])) ++b;
  while (e > b && IsSpace(text[e - 1])) --e;
  return text.substr(b, e - b);
}

namespace {

// What the start of a document that must be one container (RawMembers, RawElements) holds.
enum class Opened { kNull, kEmpty, kItems };

// Opens that container (`open` is '{' or '['): past its opening bracket when it holds
// members or elements, past all of it when it is empty. Syntax errors come first; then a
// whole value of the wrong kind, as a KindError for `record`.
base::Result<Opened> OpenContainer(Scanner& s, std::string_view text, char open,
                                   std::string_view record) {
  s.SkipSpace();
  if (s.AtEnd() || s.Peek() != open) {
    // Checking the whole text first makes a syntax error win over a wrong kind, and it lets
    // RawKind judge by the first character alone.
    if (auto err = CheckJson(text); err) return err;
    const std::string_view raw = TrimJsonSpace(text);
    if (raw == "null") return Opened::kNull;
    return KindError(raw, record);
  }
  s.Advance();
  s.SkipSpace();
  if (s.AtEnd()) return UnexpectedEnd();
  if (s.Peek() == (open == '{' ? '}' : ']')) {
    s.Advance();
    return Opened::kEmpty;
  }
  return Opened::kItems;
}

}  // namespace

base::Result<std::vector<RawMemberRef>> RawMembers(std::string_view text, std::string_view record) {
  std::vector<RawMemberRef> members;
  // The outer depth of 1 stands for the object that OpenContainer steps into, which the scanner's
  // own stack does not know about.
  Scanner s(text, 1);
  auto opened = OpenContainer(s, text, '{', record);
  if (!opened.ok()) return opened.error();
  // CheckJson has already covered the whole text in this case, and the scanner has not moved past
  // the null, so the End check below must be skipped.
  if (*opened == Opened::kNull) return members;
  if (*opened == Opened::kItems) {
    for (;;) {
      s.SkipSpace();
      const size_t key_start = s.pos();
      if (auto err = s.KeyAndColon(); err) return err;
      // The slice runs through the colon and may hold white space before it: from "a" : the colon
      // goes first, then the blank, which leaves the bare literal.
      std::string_view key_lit = text.substr(key_start, s.pos() - key_start);
      key_lit = TrimJsonSpace(key_lit.substr(0, key_lit.size() - 1));  // drop the colon
      std::string_view value;
      if (auto err = s.Value(value); err) return err;
      // Duplicates are kept in document order; FindRawMember decides which one counts.
      members.push_back({DecodeValidString(key_lit), value});
      bool more = false;
      if (base::Error err = s.Separator('}', more)) return err;
      if (!more) break;
    }
  }
  if (auto err = s.End(); err) return err;
  return members;
}

const RawMemberRef* FindRawMember(const std::vector<RawMemberRef>& members, std::string_view name) {
  const RawMemberRef* folded = nullptr;
  // Walks backwards so that the last duplicate wins. An exact match beats a case-insensitive one
  // wherever it stands: looking for "id" among "ID", "id", "Id" gives the middle one. The pointer
  // refers into `members` and is valid only while that vector is unchanged.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->name == name) return &*it;
    if (folded == nullptr && base::EqualFold(it->name, name)) folded = &*it;
  }
  return folded;
}

base::Result<std::optional<std::string_view>> RawMember(std::string_view text,
                                                        std::string_view name) {
  auto members = RawMembers(text);
  if (!members.ok()) return members.error();
  const RawMemberRef* m = FindRawMember(*members, name);
  // No value means that the member is absent; a member that is present with null gives the span
  // "null".
  if (m == nullptr) return std::optional<std::string_view>();
  return std::optional<std::string_view>(m->value);
}

base::Result<std::vector<std::string_view>> RawElements(std::string_view text) {
  std::vector<std::string_view> elems;
  Scanner s(text, 1);
  auto opened = OpenContainer(s, text, '[', "array");
  if (!opened.ok()) return opened.error();
  // A null document reads as an empty list, and callers cannot tell it from "[]".
  if (*opened == Opened::kNull) return elems;
  if (*opened == Opened::kItems) {
    for (;;) {
      std::string_view value;
      if (auto err = s.Value(value); err) return err;
      elems.push_back(value);
      bool more = false;
      if (base::Error err = s.Separator(']', more)) return err;
      if (!more) break;
    }
  }
  if (auto err = s.End(); err) return err;
  return elems;
}

// Looks at the first character only, so it classifies valid JSON and does not check it. Empty text
// counts as null.
std::string_view RawKind(std::string_view raw) {
  raw = TrimJsonSpace(raw);
  if (raw.empty()) return "null";
  switch (raw[0]) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

std::optional<std::string> DecodeRawString(std::string_view raw) {
  raw = TrimJsonSpace(raw);
  if (raw.size() < 2 || raw.front() != '"') return std::nullopt;
  Scanner s(raw);
  // The literal must fill the whole text; this check is also what entitles DecodeValidString to
  // skip its own.
  if (!s.String().ok() || s.pos() != raw.size()) return std::nullopt;
  return DecodeValidString(raw);
}

std::optional<int64_t> DecodeRawInt(std::string_view raw) {
  raw = TrimJsonSpace(raw);
  if (raw.empty() || (raw[0] != '-' && !IsDigit(raw[0]))) return std::nullopt;
  Scanner s(raw);
  // Scanning first holds the text to JSON's number grammar, so "012", which from_chars would take,
  // is refused.
  if (!s.Number().ok() || s.pos() != raw.size()) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (ec == std::errc() && ptr == raw.data() + raw.size()) return v;
  // Digits that do not fit are refused here, because a double could round them into range:
  // -9223372036854775809 would become the smallest int64_t.
  if (ec == std::errc::result_out_of_range) return std::nullopt;
  // A float is accepted when it is integral and in range, as the other readers do.
  const std::string copy(raw);
  const double d = std::strtod(copy.c_str(), nullptr);
  // Reached by forms such as "1e3", which gives 1000, and "1.5", which is refused. The upper bound
  // is exclusive because 2^63 itself does not fit and casting it would be undefined.
  if (!std::isfinite(d) || std::floor(d) != d || d < -9223372036854775808.0 ||
      d >= 9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<int64_t>(d);
}

std::optional<bool> DecodeRawBool(std::string_view raw) {
  raw = TrimJsonSpace(raw);
  if (raw == "true") return true;
  if (raw == "false") return false;
  return std::nullopt;
}

void AppendJsonString(std::string& out, std::string_view s) {
  // Keys and values of both writers pass through here, so the wire setting is the same for all of
  // them.
  base::AppendJsonString(out, s, /*wire=*/true);
}

base::Result<std::string> MarshalJson(const base::OrderedJson& v) {
  std::string out;
  if (auto err = WriteValue(out, v, 0); err) return err;
  return out;
}

base::Result<std::string> MarshalJson(const base::Json& v) {
  std::string out;
  if (auto err = WriteValue(out, v, 0); err) return err;
  return out;
}

// Puts the comma before every member but the first, so each writing method must call it exactly
// once, before its value.
void ObjectWriter::Key(std::string_view key) {
  if (!first_) out_ += ',';
  first_ = false;
  AppendJsonString(out_, key);
  out_ += ':';
}

ObjectWriter& ObjectWriter::String(std::string_view key, std::string_view value) {
  Key(key);
  AppendJsonString(out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::Int(std::string_view key, int64_t value) {
  Key(key);
  out_ += std::to_string(value);
  return *this;
}

ObjectWriter& ObjectWriter::Bool(std::string_view key, bool value) {
  Key(key);
  out_ += value ? "true" : "false";
  return *this;
}

// Splices `raw` in unchecked, so it must be one complete JSON value. Empty text becomes null,
// since a key without a value would break the object.
ObjectWriter& ObjectWriter::Raw(std::string_view key, std::string_view raw) {
  Key(key);
  out_ += raw.empty() ? std::string_view("null") : raw;
  return *this;
}

}  // namespace dovevav::protocol
