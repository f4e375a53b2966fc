// Feeds arbitrary bytes to every command payload decoder and checks their promises: a
// decoded record encodes to JSON that decodes back to the same record and re-encodes to the
// same bytes, validation and the command decoders never crash and fail only with
// "invalid_payload: ...", and the deploy payload's redacted view masks the tarball token and
// every secret environment entry and carries no sealed value anywhere.
//
//   cmake --build build-fuzz --target payloads_fuzz && build-fuzz/fuzz/payloads_fuzz
//   -max_total_time=60
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/protocol/command_payloads.h"
#include "internal/protocol/deploy_payload.h"
#include "internal/protocol/messages.h"

namespace {

using namespace dovevav;

void Check(bool ok) {
  if (!ok) std::abort();
}

template <typename T>
void CheckDecoderResult(const base::Result<T>& r) {
  if (!r.ok()) Check(base::HasPrefix(r.error().Message(), "invalid_payload: "));
}

// decode -> encode -> decode gives the same record and the same bytes.
template <typename T>
void CheckRoundTrip(std::string_view text) {
  auto first = protocol::ParseMessage<T>(text);
  if (!first.ok()) return;
  auto wire = base::DumpCompact(protocol::ToJson(*first));
  if (!wire.ok()) return;  // a non-finite number inside a raw value cannot be written
  auto second = protocol::ParseMessage<T>(*wire);
  Check(second.ok());
  Check(*second == *first);
  auto again = base::DumpCompact(protocol::ToJson(*second));
  Check(again.ok() && *again == *wire);
}

// No member of the redacted view may hold an object that is not one of the view's own
// sections (a SecretValue is an object with "v", "alg" and "ct").
void CheckNoSealedValue(const base::OrderedJson& v) {
  if (v.is_object()) {
    Check(!v.contains("ct") && !v.contains("alg"));
  }
  if (v.is_structured()) {
    for (const auto& e : v) CheckNoSealedValue(e);
  }
}

void CheckRedacted(const protocol::DeployPayload& p) {
  const base::OrderedJson r = p.Redact();
  Check(r["source"]["tarballToken"] == "***");
  const auto& env = r["environment"];
  Check(env.size() == p.Environment.size());
  for (size_t i = 0; i < p.Environment.size(); ++i) {
    const auto& e = p.Environment[i];
    Check(env[i]["value"].is_string());
    if (e.Secret || !e.Value.is_string()) {
      Check(env[i]["value"] == "***");
    } else {
      Check(env[i]["value"].get<std::string>() == e.Value.get<std::string>());
    }
  }
  CheckNoSealedValue(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dovevav::protocol;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  CheckRoundTrip<RestartPayload>(text);
  CheckRoundTrip<ContainerPayload>(text);
  CheckRoundTrip<HealthCheckPayload>(text);
  CheckRoundTrip<HealthResultTarget>(text);
  CheckRoundTrip<TelemetryRequestPayload>(text);
  CheckRoundTrip<DeployPayload>(text);

  CheckDecoderResult(DecodeRestartPayload(text));
  CheckDecoderResult(DecodeContainerPayload("container.stop", text));
  CheckDecoderResult(DecodeHealthCheckPayload(text));
  CheckDecoderResult(DecodeTelemetryRequestPayload(text));
  CheckDecoderResult(DecodeConfigUpdatePayload(text));
  CheckDecoderResult(DecodeDeployPayload(text));

  if (auto p = ParseMessage<DeployPayload>(text); p.ok()) {
    (void)p->Validate();
    CheckRedacted(*p);
  }
  return 0;
}
