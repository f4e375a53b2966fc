// Envelopes and the control plane's messages on arbitrary bytes: a parsed envelope marshals
// to JSON that parses back to the same envelope with its payload bytes untouched, and every
// message record decodes, encodes, decodes again to the same record and encodes to the same
// bytes.
#include <cstdint>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dovevav::protocol;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  EnvelopeRoundTrip(text);
  MessageRoundTrip<HelloPayload>(text);
  MessageRoundTrip<NegotiatedConf>(text);
  MessageRoundTrip<HelloAck>(text);
  MessageRoundTrip<HeartbeatPayload>(text);
  MessageRoundTrip<EventPayload>(text);
  MessageRoundTrip<ProgressPayload>(text);
  MessageRoundTrip<CommandError>(text);
  MessageRoundTrip<StepResult>(text);
  MessageRoundTrip<ResultPayload>(text);
  MessageRoundTrip<RejectedEntry>(text);
  MessageRoundTrip<BatchResponse>(text);
  MessageRoundTrip<StreamClose>(text);
  MessageRoundTrip<CommandCancel>(text);
  MessageRoundTrip<ResultAck>(text);
  MessageRoundTrip<HostFact>(text);
  MessageRoundTrip<EnrollPayload>(text);
  MessageRoundTrip<EnrollRequest>(text);
  MessageRoundTrip<ErrorBodyDetail>(text);
  MessageRoundTrip<ErrorBody>(text);
  // The token is written masked, so these only go through once.
  MessageRoundTrip<EnrollResponse>(text, false);
  MessageRoundTrip<TokenRefreshResponse>(text, false);
  return 0;
}
