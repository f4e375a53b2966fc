#include "internal/spool/record.h"

#include <fmt/format.h>

#include "internal/spool/record_internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>

#include "internal/base/strings.h"
#include "internal/protocol/ids.h"
#include "internal/protocol/rawjson.h"

namespace dovevav::spool {

const base::Error kErrCorruptSegment = base::Error::Sentinel("corrupt spool segment");

namespace {

using base::Error;

// Deeper nesting than a JSON decoder accepts is an error, not a stack overflow.
constexpr size_t kMaxDepth = 10000;

constexpr std::array<bool, 256> MakePlainTable() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c >= 0x20 && c != '"' && c != '\\';
  return t;
}
constexpr std::array<bool, 256> kPlain = MakePlainTable();

// The first byte at or after `p` that ends a run of plain string bytes: a quote, a backslash
// or a control character.
inline const char* SkipPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(x, control), x));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && kPlain[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Resolves the escapes of a string body that the scanner has already checked.
std::string Unescape(std::string_view body) {
  std::string quoted;
  quoted.reserve(body.size() + 2);
  quoted += '"';
  quoted += body;
  quoted += '"';
  return protocol::DecodeRawString(quoted).value_or(std::string());
}

// Which containers are open, innermost last, one bit per level (set for an object). The
// first 256 levels need no allocation.
class OpenStack {
 public:
  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }
  void Push(bool object) {
    const size_t w = n_ / 64, b = n_ % 64;
    uint64_t& word = Word(w);
    word = object ? (word | (uint64_t{1} << b)) : (word & ~(uint64_t{1} << b));
    ++n_;
  }
  bool TopIsObject() { return (Word((n_ - 1) / 64) >> ((n_ - 1) % 64)) & 1; }
  void Pop() { --n_; }

 private:
  uint64_t& Word(size_t w) {
    if (w < 4) return inline_[w];
    if (more_.size() <= w - 4) more_.resize(w - 3);
    return more_[w - 4];
  }
  uint64_t inline_[4] = {};
  std::vector<uint64_t> more_;
  size_t n_ = 0;
};

// A single pass over one record: syntax first (any syntax error wins), member types second.
// Its own, not protocol/rawjson's: reopening a lane reads every record back, and this checks
// the syntax and the envelope members' types and picks them out in one pass, without the
// list of decoded member names that rawjson builds.
class Scanner {
 public:
  explicit Scanner(std::string_view in) : p_(in.data()), end_(in.data() + in.size()) {}

  Error Envelope(EnvelopeFields& out) {
    if (!Object(out)) return err_;
    return type_err_;
  }

 private:
  bool Object(EnvelopeFields& out) {
    SkipSpace();
    if (p_ == end_) return Eof();
    if (*p_ != '{') {
      const char first = *p_;
      // A decoder leaves a record alone for null: an envelope with nothing set.
      if (first == 'n') return Literal("null") && Trailing();
      if (!Value(0) || !Trailing()) return false;
      type_err_ = base::Errorf("json: cannot unmarshal {} into Go value of type protocol.Envelope",
                               KindOf(first));
      return true;
    }
    ++p_;
    SkipSpace();
    if (p_ == end_) return Eof();
    if (*p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        if (*p_ != '"') return Invalid(*p_, "looking for beginning of object key string");
        bool key_escaped = false;
        std::string_view key;
        if (!String(&key, &key_escaped)) return false;
        SkipSpace();
        if (p_ == end_) return Eof();
        if (*p_ != ':') return Invalid(*p_, "after object key");
        ++p_;
        SkipSpace();
        if (p_ == end_) return Eof();
        std::string decoded_key;
        if (key_escaped) {
          decoded_key = Unescape(key);
          key = decoded_key;
        }
        if (!Member(out, key)) return false;
        SkipSpace();
        if (p_ == end_) return Eof();
        if (*p_ == ',') {
          ++p_;
          SkipSpace();
          if (p_ == end_) return Eof();
          continue;
        }
        if (*p_ == '}') {
          ++p_;
          break;
        }
        return Invalid(*p_, "after object key:value pair");
      }
    }
    return Trailing();
  }

  struct Known {
    std::string_view name;
    EnvelopeFields::Field EnvelopeFields::*field;  // nullptr for the payload
  };

  // The envelope member that `key` names: an exact match, else one that differs in case only.
  static const Known* Match(std::string_view key) {
    static constexpr Known kKnown[] = {
        {"id", &EnvelopeFields::id},
        {"type", &EnvelopeFields::type},
        {"version", &EnvelopeFields::version},
        {"timestamp", &EnvelopeFields::timestamp},
        {"agentId", &EnvelopeFields::agent_id},
        {"harbrixId", &EnvelopeFields::harbrix_id},
        {"payload", nullptr},
    };
    switch (key.size()) {
      case 2:
      case 4:
      case 7:
      case 9:
        break;
      default:
        return nullptr;
    }
    for (const Known& k : kKnown) {
      if (key == k.name) return &k;
    }
    for (const Known& k : kKnown) {
      if (base::EqualFold(key, k.name)) return &k;
    }
    return nullptr;
  }

  // One top-level member; `key` is its decoded name.
  bool Member(EnvelopeFields& out, std::string_view key) {
    const Known* k = Match(key);
    if (k == nullptr || k->field == nullptr) {
      const char* start = p_;
      if (!Value(1)) return false;
      if (k != nullptr) out.payload = std::string_view(start, static_cast<size_t>(p_ - start));
      return true;
    }
    if (*p_ == '"') {
      EnvelopeFields::Field f;
      if (!String(&f.raw, &f.escaped)) return false;
      out.*(k->field) = f;
      return true;
    }
    const char first = *p_;
    if (!Value(1)) return false;
    // A null leaves the member as it was.
    if (first != 'n' && !type_err_) {
      type_err_ = base::Errorf("json: cannot unmarshal {} into field Envelope.{} of type string",
                               KindOf(first), k->name);
    }
    return true;
  }

  static std::string_view KindOf(char first) { return protocol::RawKind({&first, 1}); }

  bool Trailing() {
    SkipSpace();
    if (p_ != end_) return Invalid(*p_, "after top-level value");
    return true;
  }

  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool Eof() {
    err_ = Error::New("unexpected end of JSON input");
    return false;
  }
  bool Invalid(char c, std::string_view context) {
    err_ = base::Errorf("invalid character {} {}", protocol::QuoteChar(c), context);
    return false;
  }

  // A string at p_ (which is at its opening quote). `body` gets the text between the quotes.
  bool String(std::string_view* body, bool* escaped) {
    const char* start = ++p_;
    for (;;) {
      p_ = SkipPlain(p_, end_);
      if (p_ == end_) return Eof();
      const char c = *p_;
      if (c == '"') {
        if (body != nullptr) *body = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c != '\\') return Invalid(c, "in string literal");
      if (escaped != nullptr) *escaped = true;
      ++p_;
      if (Error bad = protocol::SkipStringEscape(p_, end_)) {
        err_ = bad;
        return false;
      }
    }
  }

  bool Literal(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i, ++p_) {
      if (p_ == end_) return Eof();
      if (*p_ != word[i]) {
        return Invalid(*p_, fmt::format("in literal {} (expecting {})", word,
                                        protocol::QuoteChar(word[i]))),
               false;
      }
    }
    return true;
  }

  bool Number() {
    if (*p_ == '-') {
      if (++p_ == end_) return Eof();
    }
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      ++p_;
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    } else {
      return Invalid(*p_, "in numeric literal");
    }
    if (p_ < end_ && *p_ == '.') {
      if (++p_ == end_) return Eof();
      if (!IsDigit(*p_)) return Invalid(*p_, "after decimal point in numeric literal");
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      if (++p_ == end_) return Eof();
      if (*p_ == '+' || *p_ == '-') {
        if (++p_ == end_) return Eof();
      }
      if (!IsDigit(*p_)) return Invalid(*p_, "in exponent of numeric literal");
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    return true;
  }

  // One value of any kind at p_ (whitespace already skipped), inside `depth` containers.
  // Iterative, so hostile nesting costs memory bounded by kMaxDepth rather than stack.
  bool Value(size_t depth) {
    OpenStack open;
    for (;;) {
      // Expecting a value.
      SkipSpace();
      if (p_ == end_) return Eof();
      bool done = true;  // the value ended (a scalar or an empty container)
      switch (*p_) {
        case '{':
        case '[': {
          const char c = *p_++;
          if (depth + open.size() + 1 > kMaxDepth) {
            err_ = Error::New("exceeded max depth");
            return false;
          }
          open.Push(c == '{');
          SkipSpace();
          if (p_ == end_) return Eof();
          if (c == '{') {
            if (*p_ == '}') {
              ++p_;
              open.Pop();
              break;
            }
            if (!Key()) return false;
          } else if (*p_ == ']') {
            ++p_;
            open.Pop();
            break;
          }
          done = false;
          break;
        }
        case '"':
          if (!String(nullptr, nullptr)) return false;
          break;
        case 't':
          if (!Literal("true")) return false;
          break;
        case 'f':
          if (!Literal("false")) return false;
          break;
        case 'n':
          if (!Literal("null")) return false;
          break;
        default:
          if (*p_ != '-' && !IsDigit(*p_)) {
            return Invalid(*p_, "looking for beginning of value");
          }
          if (!Number()) return false;
          break;
      }
      if (!done) continue;
      // After a value: close containers until one expects another element.
      for (;;) {
        if (open.empty()) return true;
        SkipSpace();
        if (p_ == end_) return Eof();
        const char c = *p_;
        if (open.TopIsObject()) {
          if (c == ',') {
            ++p_;
            SkipSpace();
            if (p_ == end_) return Eof();
            if (!Key()) return false;
            break;
          }
          if (c != '}') return Invalid(c, "after object key:value pair");
        } else {
          if (c == ',') {
            ++p_;
            break;
          }
          if (c != ']') return Invalid(c, "after array element");
        }
        ++p_;
        open.Pop();
      }
    }
  }

  // An object key and its colon, at p_ (whitespace already skipped).
  bool Key() {
    if (*p_ != '"') return Invalid(*p_, "looking for beginning of object key string");
    if (!String(nullptr, nullptr)) return false;
    SkipSpace();
    if (p_ == end_) return Eof();
    if (*p_ != ':') return Invalid(*p_, "after object key");
    ++p_;
    return true;
  }

  const char* p_;
  const char* end_;
  Error err_;
  Error type_err_;
};

}  // namespace

std::string RecordHeader(uint32_t n) {
  std::string h(4, '\0');
  h[0] = static_cast<char>(n >> 24);
  h[1] = static_cast<char>(n >> 16);
  h[2] = static_cast<char>(n >> 8);
  h[3] = static_cast<char>(n);
  return h;
}

Error ScanEnvelope(std::string_view record, EnvelopeFields& out) {
  out = EnvelopeFields{};
  return Scanner(record).Envelope(out);
}

std::string DecodeField(const EnvelopeFields::Field& f) {
  if (!f.escaped) return std::string(f.raw);
  return Unescape(f.raw);
}

uint32_t FrameLength(const char* p) {
  const auto* h = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | uint32_t{h[3]};
}

ReadResult ForEachRecord(std::string_view data, const std::string& path,
                         const std::function<void(const RecordInfo&)>& fn) {
  ReadResult out;
  size_t off = 0;
  for (;;) {
    const size_t left = data.size() - off;
    // No bytes, or a length cut short by a crash: a clean end.
    if (left < 4) break;
    const uint32_t n = FrameLength(data.data() + off);
    if (n == 0 || n > kMaxRecord) {
      out.err = Error::WithCause(
          fmt::format("{}: {}: record length {}", kErrCorruptSegment.Message(), path, n),
          kErrCorruptSegment);
      break;
    }
    // A torn last record: keep what came before it.
    if (left - 4 < n) break;
    const std::string_view body = data.substr(off + 4, n);
    EnvelopeFields fields;
    if (Error err = ScanEnvelope(body, fields)) {
      out.err = Error::WithCause(
          fmt::format("{}: {}: {}", kErrCorruptSegment.Message(), path, err.Message()),
          kErrCorruptSegment);
      break;
    }
    fn(RecordInfo{body, fields.id, static_cast<uint32_t>(fields.payload.size()),
                  static_cast<int64_t>(off), fields.type, fields.payload});
    ++out.records;
    off += 4 + n;
    out.good_bytes = off;
  }
  return out;
}

ReadResult ForEachRecordIn(fsutil::RandomAccessFile& file, const std::string& path,
                           const std::function<void(const RecordInfo&)>& fn) {
  return internal::ForEachRecordIn(file, path, fn, internal::kReadWindow);
}

ReadResult internal::ForEachRecordIn(fsutil::RandomAccessFile& file, const std::string& path,
                                     const std::function<void(const RecordInfo&)>& fn,
                                     size_t window) {
  const size_t kWindow = std::max<size_t>(window, 1);
  ReadResult out;
  std::unique_ptr<char[]> buf;
  size_t cap = 0;
  size_t len = 0;   // bytes of the window, from the file offset `pos`
  int64_t pos = 0;  // where the window starts: the next record not yet handed out
  bool eof = false;
  for (;;) {
    // Widen and fill the window until it holds a whole record, or the file ends.
    size_t need = 4;
    if (len >= 4) {
      const uint32_t n = FrameLength(buf.get());
      if (n != 0 && n <= kMaxRecord) need = 4 + size_t{n};
    }
    if (!eof && len < need) {
      const size_t want = std::max(kWindow, need);
      if (cap < want) {
        std::unique_ptr<char[]> bigger(new char[want]);
        if (len > 0) std::memcpy(bigger.get(), buf.get(), len);
        buf = std::move(bigger);
        cap = want;
      }
      auto got = file.ReadAt(pos + static_cast<int64_t>(len), cap - len, buf.get() + len);
      if (!got.ok()) {
        out.err = base::Wrap(got.error(), "read segment {}", path);
        break;
      }
      // A read gives fewer bytes than asked for only at the end of the file.
      if (*got < cap - len) eof = true;
      len += *got;
      continue;
    }
    const ReadResult r =
        ForEachRecord(std::string_view(buf.get(), len), path, [&](const RecordInfo& rec) {
          RecordInfo in_file = rec;
          in_file.offset += pos;
          fn(in_file);
        });
    out.records += r.records;
    out.good_bytes = static_cast<size_t>(pos) + r.good_bytes;
    if (r.err || eof) {
      out.err = r.err;
      break;
    }
    // Keep the start of the record that did not fit for the next fill.
    std::memmove(buf.get(), buf.get() + r.good_bytes, len - r.good_bytes);
    len -= r.good_bytes;
    pos += static_cast<int64_t>(r.good_bytes);
  }
  return out;
}

SegmentRecords ReadRecords(std::string_view data, const std::string& path) {
  SegmentRecords out;
  const ReadResult r =
      ForEachRecord(data, path, [&](const RecordInfo& rec) { out.records.push_back(rec); });
  out.err = r.err;
  out.good_bytes = r.good_bytes;
  return out;
}

std::string SegmentNameAfter(std::string_view newest) {
  if (newest.size() != 26 + kSegmentSuffix.size() || newest.substr(26) != kSegmentSuffix) {
    return "";
  }
  const std::string stem = protocol::NextULID(newest.substr(0, 26));
  if (stem.empty()) return "";
  return stem + std::string(kSegmentSuffix);
}

std::optional<base::SystemTime> TimeFromSegmentName(std::string_view name) {
  if (name.size() < kSegmentSuffix.size() ||
      name.substr(name.size() - kSegmentSuffix.size()) != kSegmentSuffix) {
    return std::nullopt;
  }
  name.remove_suffix(kSegmentSuffix.size());
  if (name.size() != 26) return std::nullopt;
  const std::optional<uint64_t> ms = protocol::ULIDMillis(name);
  if (!ms) return std::nullopt;
  // Fifty bits of milliseconds reach past what the clock's type holds; such a name is
  // simply very far in the future.
  using Ms = std::chrono::milliseconds;
  constexpr auto kMaxMs = static_cast<uint64_t>(
      std::chrono::duration_cast<Ms>(base::SystemTime::duration::max()).count());
  if (*ms > kMaxMs) return base::SystemTime::max();
  return base::SystemTime(
      std::chrono::duration_cast<base::SystemTime::duration>(Ms(static_cast<int64_t>(*ms))));
}

}  // namespace dovevav::spool
