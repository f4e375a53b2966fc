#include "internal/transport/json_body.h"

#include <algorithm>

#include "internal/protocol/rawjson.h"

namespace dovevav::transport {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Finds where the first JSON value of a growing buffer ends, without validating it: brackets
// are counted outside strings, a top-level string ends at its closing quote and a scalar at
// the first delimiter. The span is validated once found, which reports malformed input with
// the scanner's usual wording.
class ValueEnd {
 public:
  // Feeds buf[from, size); the value's [begin, end) once complete.
  bool Feed(const std::string& buf, size_t from) {
    for (size_t i = from; i < buf.size(); ++i) {
      const char c = buf[i];
      switch (state_) {
        case State::kSpace:
          if (IsSpace(c)) continue;
          begin_ = i;
          if (c == '{' || c == '[') {
            state_ = State::kContainer;
            depth_ = 1;
          } else if (c == '"') {
            state_ = State::kString;
          } else if (c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
            state_ = State::kScalar;
          } else {
            return Finish(i + 1);  // cannot begin a value: let validation say so at once
          }
          continue;
        case State::kContainer:
          if (in_string_) {
            if (escape_)
              escape_ = false;
            else if (c == '\\')
              escape_ = true;
            else if (c == '"')
              in_string_ = false;
          } else if (c == '"') {
            in_string_ = true;
          } else if (c == '{' || c == '[') {
            ++depth_;
          } else if (c == '}' || c == ']') {
            if (--depth_ == 0) return Finish(i + 1);
          }
          continue;
        case State::kString:
          if (escape_)
            escape_ = false;
          else if (c == '\\')
            escape_ = true;
          else if (c == '"')
            return Finish(i + 1);
          continue;
        case State::kScalar:
          if (IsSpace(c) || c == ',' || c == ']' || c == '}' || c == '{' || c == '[' || c == '"' ||
              c == ':') {
            return Finish(i);
          }
          continue;
      }
    }
    return false;
  }
  // At the end of the input: a scalar ends there; anything else is cut short.
  bool FinishAtEnd(size_t size) {
    if (state_ == State::kScalar) return Finish(size);
    return false;
  }
  bool Started() const { return state_ != State::kSpace; }
  size_t begin() const { return begin_; }
  size_t end() const { return end_; }

 private:
  bool Finish(size_t end) {
    end_ = end;
    return true;
  }
  enum class State { kSpace, kContainer, kString, kScalar };
  State state_ = State::kSpace;
  size_t depth_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace

base::Result<std::string> ReadJsonValue(Body& body, size_t limit) {
  std::string buf;
  ValueEnd scan;
  char chunk[16384];
  for (;;) {
    // Never hold more than the limit plus one chunk, whatever the server sends.
    if (buf.size() > limit) return base::Errorf("JSON value exceeds {} bytes", limit);
    auto n = body.Read(chunk, sizeof chunk);
    if (!n.ok()) return n.error();
    if (*n == 0) {
      if (!scan.Started()) return kErrEOF;
      if (!scan.FinishAtEnd(buf.size())) return base::Error::New("unexpected EOF");
      break;
    }
    const size_t from = buf.size();
    buf.append(chunk, *n);
    if (!scan.Started()) {
      // Leading white space is not part of the value and does not count towards the limit.
      size_t i = 0;
      while (i < buf.size() && IsSpace(buf[i])) ++i;
      buf.erase(0, i);
      if (buf.empty()) continue;
      if (scan.Feed(buf, 0)) break;
      continue;
    }
    if (scan.Feed(buf, from)) break;
  }
  if (scan.end() - scan.begin() > limit) return base::Errorf("JSON value exceeds {} bytes", limit);
  std::string value = buf.substr(scan.begin(), scan.end() - scan.begin());
  if (auto err = protocol::CheckJson(value)) return err;
  return value;
}

}  // namespace dovevav::transport
