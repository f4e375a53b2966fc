// Envelopes and the control plane's messages on arbitrary bytes: a parsed envelope marshals
// to JSON that parses back to the same envelope with its payload bytes untouched, and a
// message record decodes, encodes, decodes again to the same record and encodes to the same
// bytes. The first byte picks the reader (its value modulo the number of readers, in the
// order of kReaders: 0 the envelope, 1 HelloPayload, ... 21 TokenRefreshResponse), the rest
// is the text, so each input is spent on one decoder. New readers go at the end of kReaders:
// the seeds name theirs by position (scripts/fuzz-seed.sh writes the byte).
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/base/strings.h"
#include "internal/protocol/envelope.h"
#include "internal/protocol/messages.h"
#include "internal/protocol/rawjson.h"

namespace {

using namespace dovevav;
using fuzz::Check;

void EnvelopeRoundTrip(std::string_view text) {
  auto env = protocol::Envelope::Parse(text);
  if (!env.ok()) return;
  (void)env->Validate();
  const std::string out = env->Marshal();
  Check(protocol::CheckJson(out).ok(), "a marshalled envelope is not JSON");
  auto back = protocol::Envelope::Parse(out);
  Check(back.ok(), "a marshalled envelope does not parse");
  Check(back->Payload == (env->Payload.empty() ? "null" : env->Payload),
        "the payload's bytes changed");
  // Texts that are not UTF-8 are written with U+FFFD, so they may change once, never twice.
  Check(back->Marshal() == out, "marshal -> parse -> marshal is not stable");
  if (base::ValidUTF8(text)) {
    back->Payload = env->Payload.empty() ? "" : back->Payload;
    Check(*back == *env, "parse -> marshal -> parse changed the envelope");
  }
}

template <typename T>
void MessageRoundTrip(std::string_view text, bool compare = true) {
  auto first = protocol::ParseMessage<T>(text);
  if (!first.ok()) return;
  auto wire = protocol::Marshal(*first);
  if (!wire.ok()) return;  // a non-finite number inside a raw value cannot be written
  auto second = protocol::ParseMessage<T>(*wire);
  Check(second.ok(), "a marshalled message does not parse");
  if (compare) Check(*second == *first, "decode -> encode -> decode changed the message");
  auto again = protocol::Marshal(*second);
  Check(again.ok() && *again == *wire, "encode is not stable");
}

using Reader = void (*)(std::string_view);

template <typename T>
void Compared(std::string_view text) {
  MessageRoundTrip<T>(text, true);
}
// The token is written masked, so these only go through once.
template <typename T>
void Masked(std::string_view text) {
  MessageRoundTrip<T>(text, false);
}

constexpr Reader kReaders[] = {
    EnvelopeRoundTrip,
    Compared<protocol::HelloPayload>,
    Compared<protocol::NegotiatedConf>,
    Compared<protocol::HelloAck>,
    Compared<protocol::HeartbeatPayload>,
    Compared<protocol::EventPayload>,
    Compared<protocol::ProgressPayload>,
    Compared<protocol::CommandError>,
    Compared<protocol::StepResult>,
    Compared<protocol::ResultPayload>,
    Compared<protocol::RejectedEntry>,
    Compared<protocol::BatchResponse>,
    Compared<protocol::StreamClose>,
    Compared<protocol::CommandCancel>,
    Compared<protocol::ResultAck>,
    Compared<protocol::HostFact>,
    Compared<protocol::EnrollPayload>,
    Compared<protocol::EnrollRequest>,
    Compared<protocol::ErrorBodyDetail>,
    Compared<protocol::ErrorBody>,
    Masked<protocol::EnrollResponse>,
    Masked<protocol::TokenRefreshResponse>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  kReaders[data[0] % std::size(kReaders)](text);
  return 0;
}
