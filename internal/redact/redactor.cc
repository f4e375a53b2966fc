#include "internal/redact/redactor.h"

#include <re2/re2.h>

#include <array>
#include <cstring>

#include "internal/redact/automaton.h"

namespace dovevav::redact {

namespace {

// A well-known secret shape: the literal every match begins with (so a text without it is
// not searched at all) and the pattern itself.
struct FixedPattern {
  std::string_view literal;
  std::string_view pattern;
};

// Applied in this order, each to the result of the one before. The prefixes are the ones
// the issuers publish for their tokens.
constexpr std::array<FixedPattern, 7> kFixedPatterns = {{
    {"sk-", R"(sk-[A-Za-z0-9_-]{8,})"},                 // API secret key
    {"ghp_", R"(ghp_[A-Za-z0-9]{8,})"},                 // GitHub classic personal access token
    {"github_pat_", R"(github_pat_[A-Za-z0-9_]{8,})"},  // GitHub fine-grained token
    {"gho_", R"(gho_[A-Za-z0-9]{8,})"},                 // GitHub OAuth access token
    {"postgres", R"(postgres(?:ql)?://[^\s:/@]+:[^\s@]+@)"},  // PostgreSQL URL credentials
    {"AKIA", R"(AKIA[A-Z0-9]{16})"},                          // AWS access key id
    {"eyJ", R"(eyJ[A-Za-z0-9_-]{10,}\.)"},  // a JSON Web Token segment: base64url "{\""
}};

class FixedPatterns {
 public:
  FixedPatterns() {
    RE2::Options opts;
    // Bytes, not runes: every class is ASCII or the complement of ASCII characters, so the
    // matches are the same as over UTF-8, and invalid UTF-8 needs no special case.
    opts.set_encoding(RE2::Options::EncodingLatin1);
    opts.set_log_errors(false);
    for (size_t i = 0; i < kFixedPatterns.size(); ++i) {
      const std::string_view pat = kFixedPatterns[i].pattern;
      res_[i] = std::make_unique<RE2>(re2::StringPiece(pat.data(), pat.size()), opts);
      const std::string_view lit = kFixedPatterns[i].literal;
      bigrams_[Bigram(lit.data())] = true;
    }
  }

  // Bit i set when the literal of pattern i occurs in `text`.
  unsigned Present(std::string_view text) const {
    constexpr unsigned kAll = (1u << kFixedPatterns.size()) - 1;
    unsigned found = 0;
    const char* p = text.data();
    const size_t n = text.size();
    for (size_t i = 0; i + 1 < n; ++i) {
      if (!bigrams_[Bigram(p + i)]) continue;
      for (size_t k = 0; k < kFixedPatterns.size(); ++k) {
        const std::string_view lit = kFixedPatterns[k].literal;
        if ((found >> k) & 1 || lit.size() > n - i) continue;
        if (std::memcmp(p + i, lit.data(), lit.size()) == 0) found |= 1u << k;
      }
      if (found == kAll) break;
    }
    return found;
  }

  const RE2& Pattern(size_t i) const { return *res_[i]; }

 private:
  static uint16_t Bigram(const char* p) {
    return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | static_cast<uint8_t>(p[1]) << 8);
  }
  std::array<std::unique_ptr<RE2>, kFixedPatterns.size()> res_;
  std::array<bool, 65536> bigrams_{};
};

const FixedPatterns& Patterns() {
  static const FixedPatterns* const patterns = new FixedPatterns();
  return *patterns;
}

// Compiled at load time, so that no log line pays for it and a bad pattern shows at once.
[[maybe_unused]] const FixedPatterns& kPatternsAtStartup = Patterns();

}  // namespace

std::vector<Span> MergeSpans(std::vector<Span> spans) {
  // The automaton reports spans by end position, so starts are nearly sorted already and an
  // insertion sort is close to linear.
  for (size_t i = 1; i < spans.size(); ++i) {
    const Span s = spans[i];
    size_t j = i;
    while (j > 0 && spans[j - 1].start > s.start) {
      spans[j] = spans[j - 1];
      --j;
    }
    spans[j] = s;
  }
  std::vector<Span> merged;
  for (const Span& s : spans) {
    if (merged.empty() || s.start > merged.back().end) {
      merged.push_back(s);
    } else {
      merged.back().end = std::max(merged.back().end, s.end);
    }
  }
  return merged;
}

Redactor::Redactor() = default;
Redactor::~Redactor() = default;

template <typename It>
void Redactor::AddRange(It first, It last) {
  base::WriterLock lock(mu_);
  for (; first != last; ++first) {
    std::string_view v(*first);
    if (v.size() < kMinValueLen) continue;
    if (values_.emplace(v).second) compiled_ = false;
  }
}

void Redactor::Add(std::initializer_list<std::string_view> values) {
  AddRange(values.begin(), values.end());
}

void Redactor::Add(const std::vector<std::string>& values) {
  AddRange(values.begin(), values.end());
}

size_t Redactor::Size() const {
  base::ReaderLock lock(mu_);
  return values_.size();
}

void Redactor::ScanKnown(std::string_view text, std::vector<Span>& spans) const {
  {
    base::ReaderLock lock(mu_);
    if (compiled_ || values_.empty()) {
      if (nodes_ != nullptr && !values_.empty()) nodes_->Scan(text, spans);
      return;
    }
  }
  // Upgrade: the first scan after new values rebuilds; any others wait, then find it done.
  {
    base::WriterLock write(mu_);
    if (!compiled_) {
      std::vector<std::string_view> values(values_.begin(), values_.end());
      nodes_ = std::make_unique<const Automaton>(values);
      compiled_ = true;
    }
  }
  base::ReaderLock lock(mu_);
  if (nodes_ == nullptr || values_.empty()) return;
  nodes_->Scan(text, spans);
}

std::vector<Span> Redactor::KnownSpans(std::string_view text) const {
  std::vector<Span> spans;
  ScanKnown(text, spans);
  return MergeSpans(std::move(spans));
}

std::optional<std::string> Redactor::LineIfChanged(std::string_view text) const {
  if (text.empty()) return std::nullopt;
  std::optional<std::string> out;

  const std::vector<Span> spans = KnownSpans(text);
  if (!spans.empty()) {
    std::string s;
    s.reserve(text.size());
    size_t at = 0;
    for (const Span& span : spans) {
      s.append(text.substr(at, span.start - at));
      s.append(kMask);
      at = span.end;
    }
    s.append(text.substr(at));
    out = std::move(s);
  }

  const FixedPatterns& fixed = Patterns();
  const unsigned present = fixed.Present(out ? std::string_view(*out) : text);
  for (size_t i = 0; i < kFixedPatterns.size(); ++i) {
    if (((present >> i) & 1) == 0) continue;
    const RE2& re = fixed.Pattern(i);
    if (!out) {
      if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re)) continue;
      out = std::string(text);
    }
    RE2::GlobalReplace(&*out, re, re2::StringPiece(kMask.data(), kMask.size()));
  }
  return out;
}

std::string Redactor::Line(std::string text) const {
  if (auto changed = LineIfChanged(text)) return std::move(*changed);
  return text;
}

}  // namespace dovevav::redact
