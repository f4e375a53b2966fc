// Feeds arbitrary bytes to the exact-bytes JSON scanner and the readers built on it, and
// checks the scanner's promises: returned spans lie inside the input and are themselves
// valid JSON, a document the member walker accepts is valid as a whole, a parsed envelope
// marshals to JSON that parses back to the same envelope, and the record readers never crash.
//
// The first byte picks the reader (its value modulo the number of readers, in the order of
// kReaders: 0 the scanner, 1 the command envelope, 2 the signed frame, 3 the result, 4 the
// event, 5 the snapshot);
// the rest is the text. New readers go at the end: the seeds name theirs by position
// (scripts/fuzz-seed.sh writes the byte).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "internal/protocol/envelope.h"
#include "internal/protocol/messages.h"
#include "internal/protocol/rawjson.h"
#include "internal/protocol/timestamp.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckSpan(std::string_view outer, std::string_view span) {
  Check(span.data() >= outer.data());
  Check(span.data() + span.size() <= outer.data() + outer.size());
  Check(dovevav::protocol::CheckJson(span).ok());
}

using namespace dovevav::protocol;

void Scanner(std::string_view text) {
  const bool valid = CheckJson(text).ok();

  if (auto members = RawMembers(text); members.ok()) {
    Check(valid);
    for (const auto& m : *members) {
      CheckSpan(text, m.value);
      (void)DecodeRawString(m.value);
      (void)DecodeRawInt(m.value);
    }
  }
  if (auto elems = RawElements(text); elems.ok()) {
    Check(valid);
    for (auto e : *elems) CheckSpan(text, e);
  }
  (void)RawMember(text, "data");
  (void)DecodeRawString(text);
  (void)ParseTime(text);
}

void Envelope(std::string_view text) {
  if (auto env = CommandEnvelope::Parse(text); env.ok()) {
    (void)env->Validate();
    const std::string out = env->Marshal();
    Check(CheckJson(out).ok());
    auto back = CommandEnvelope::Parse(out);
    Check(back.ok());
    // Text members may be normalised (invalid UTF-8 becomes U+FFFD), but only once.
    Check(back->Marshal() == out);
    Check(back->Payload == (env->Payload.empty() ? "null" : env->Payload));
  }
}

void Frame(std::string_view text) { (void)SignedCommandFrame::Parse(text); }

// The record readers built on nlohmann::json behind the scanner's depth check.
void Result(std::string_view text) {
  if (auto r = ParseMessage<ResultPayload>(text); r.ok()) (void)Marshal(*r);
}

void Event(std::string_view text) {
  if (auto e = ParseMessage<EventPayload>(text); e.ok()) (void)Marshal(*e);
}

void Snapshot(std::string_view text) {
  if (auto s = ParseMessage<SnapshotPayload>(text); s.ok()) (void)s->Validate();
}

using Reader = void (*)(std::string_view);
constexpr Reader kReaders[] = {Scanner, Envelope, Frame, Result, Event, Snapshot};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  kReaders[data[0] % std::size(kReaders)](text);
  return 0;
}
