// Feeds arbitrary bytes to the command payload decoders and checks their promises: a
// decoded record encodes to JSON that decodes back to the same record and re-encodes to the
// same bytes, validation and the command decoders never crash and fail only with
// "invalid_payload: ...", and the deploy payload's redacted view masks the tarball token and
// every secret environment entry and carries no sealed value anywhere.
//
// The first byte picks the payload (its value modulo the number of payloads, in the order of
// kPayloads: 0 restart, 1 container, 2 health check, 3 health result target, 4 telemetry
// request, 5 configuration update, 6 deploy); the rest is its text. New payloads go at the
// end: the seeds name theirs by position (scripts/fuzz-seed.sh writes the byte).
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

void Restart(std::string_view text) {
  CheckRoundTrip<protocol::RestartPayload>(text);
  CheckDecoderResult(protocol::DecodeRestartPayload(text));
}

void Container(std::string_view text) {
  CheckRoundTrip<protocol::ContainerPayload>(text);
  CheckDecoderResult(protocol::DecodeContainerPayload("container.stop", text));
}

void HealthCheck(std::string_view text) {
  CheckRoundTrip<protocol::HealthCheckPayload>(text);
  CheckDecoderResult(protocol::DecodeHealthCheckPayload(text));
}

void HealthResultTarget(std::string_view text) {
  CheckRoundTrip<protocol::HealthResultTarget>(text);
}

void TelemetryRequest(std::string_view text) {
  CheckRoundTrip<protocol::TelemetryRequestPayload>(text);
  CheckDecoderResult(protocol::DecodeTelemetryRequestPayload(text));
}

void ConfigUpdate(std::string_view text) {
  CheckDecoderResult(protocol::DecodeConfigUpdatePayload(text));
}

void Deploy(std::string_view text) {
  CheckRoundTrip<protocol::DeployPayload>(text);
  CheckDecoderResult(protocol::DecodeDeployPayload(text));
  if (auto p = protocol::ParseMessage<protocol::DeployPayload>(text); p.ok()) {
    (void)p->Validate();
    CheckRedacted(*p);
  }
}

using Reader = void (*)(std::string_view);
constexpr Reader kPayloads[] = {
    Restart, Container, HealthCheck, HealthResultTarget, TelemetryRequest, ConfigUpdate, Deploy,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  kPayloads[data[0] % std::size(kPayloads)](text);
  return 0;
}
