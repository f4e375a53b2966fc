// The redactor with known secrets taken from the input, on text built around them (whole
// secrets, their beginnings and ends, overlaps, arbitrary bytes between). Checked: no known
// secret survives in the output, every occurrence in the input lies inside a reported span,
// and LineIfChanged agrees with Line.
//
// Secrets hold no '*' here: a secret sharing bytes with the mask ("***redacted***") can be
// re-formed by the mask and the text beside it, which is no leak of the secret's bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/redact/redactor.h"

namespace {

using namespace dovevav;
using fuzz::Check;

// The text is scanned three times per input (Line, KnownSpans, LineIfChanged); a kilobyte
// holds a score of secrets with their pieces and overlaps, and a longer text only repeats
// that at the cost of runs.
constexpr size_t kMaxText = 1024;

bool Covered(const std::vector<redact::Span>& spans, size_t start, size_t end) {
  return std::any_of(spans.begin(), spans.end(),
                     [&](const redact::Span& s) { return s.start <= start && end <= s.end; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider p(data, size);
  std::vector<std::string> secrets;
  const int n = p.ConsumeIntegralInRange<int>(1, 4);
  for (int i = 0; i < n; ++i) {
    std::string s = p.ConsumeRandomLengthString(48);
    std::replace(s.begin(), s.end(), '*', '#');
    if (s.size() < redact::kMinValueLen || s == "redacted") s = "s3cr3t-value-" + std::to_string(i);
    secrets.push_back(std::move(s));
  }
  std::string text;
  while (p.remaining_bytes() > 0 && text.size() < kMaxText) {
    const std::string& s = secrets[p.ConsumeIntegralInRange<size_t>(0, secrets.size() - 1)];
    switch (p.ConsumeIntegralInRange<int>(0, 4)) {
      case 0:
        text += s;
        break;
      case 1:  // a beginning
        text += s.substr(0, p.ConsumeIntegralInRange<size_t>(0, s.size()));
        break;
      case 2:  // an end
        text += s.substr(p.ConsumeIntegralInRange<size_t>(0, s.size()));
        break;
      case 3:  // the secret overlapping itself
        text += s.substr(0, s.size() / 2) + s;
        break;
      default:
        text += p.ConsumeRandomLengthString(32);
        break;
    }
  }

  redact::Redactor r;
  r.Add(secrets);
  const std::string out = r.Line(text);
  for (const auto& s : secrets) {
    Check(out.find(s) == std::string::npos, "a known secret survived redaction");
  }
  const auto spans = r.KnownSpans(text);
  for (const auto& s : secrets) {
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) {
      Check(Covered(spans, at, at + s.size()), "an occurrence of a secret is outside every span");
    }
  }
  const auto changed = r.LineIfChanged(text);
  Check(changed ? *changed == out : out == text, "LineIfChanged disagrees with Line");
  return 0;
}
