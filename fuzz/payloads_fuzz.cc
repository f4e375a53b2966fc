// Feeds arbitrary bytes to the command payload decoders and checks their promises: a
// decoded record encodes to JSON that decodes back to the same record and re-encodes to the
// same bytes, validation and the command decoders never crash and fail only with
// "invalid_payload: ...", and the deploy payload's redacted view masks the tarball token and
// every secret environment entry and carries no sealed value anywhere.
//
// The first byte picks one decoder (its value modulo the number of decoders, in the order of
// kPayloads: 0 the restart record, 1 the restart command decoder, 2 the container record,
// 3 its decoder, 4 the health check record, 5 its decoder, 6 the health result target,
// 7 the telemetry request record, 8 its decoder, 9 the configuration update decoder, 10 the
// deploy record with its redacted view, 11 the deploy decoder); the rest is the text. New
// decoders go at the end: the seeds name theirs by position (scripts/fuzz-seed.sh).
//
//   cmake --build build-fuzz --target payloads_fuzz && build-fuzz/fuzz/payloads_fuzz
//   -max_total_time=60
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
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
void CheckRoundTrip(const base::Result<T>& first) {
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

template <typename T>
void Record(std::string_view text) {
  CheckRoundTrip(protocol::ParseMessage<T>(text));
}

template <auto Decode>
void Decoder(std::string_view text) {
  CheckDecoderResult(Decode(text));
}

base::Result<protocol::ContainerPayload> DecodeStop(std::string_view text) {
  return protocol::DecodeContainerPayload("container.stop", text);
}

void DeployRecord(std::string_view text) {
  auto p = protocol::ParseMessage<protocol::DeployPayload>(text);
  CheckRoundTrip(p);
  if (p.ok()) {
    (void)p->Validate();
    CheckRedacted(*p);
  }
}

using Reader = void (*)(std::string_view);
constexpr Reader kPayloads[] = {
    Record<protocol::RestartPayload>,
    Decoder<protocol::DecodeRestartPayload>,
    Record<protocol::ContainerPayload>,
    Decoder<DecodeStop>,
    Record<protocol::HealthCheckPayload>,
    Decoder<protocol::DecodeHealthCheckPayload>,
    Record<protocol::HealthResultTarget>,
    Record<protocol::TelemetryRequestPayload>,
    Decoder<protocol::DecodeTelemetryRequestPayload>,
    Decoder<protocol::DecodeConfigUpdatePayload>,
    DeployRecord,
    Decoder<protocol::DecodeDeployPayload>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  kPayloads[data[0] % std::size(kPayloads)](text);
  return 0;
}
