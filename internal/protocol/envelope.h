// Envelopes: every message exchanged with the control plane travels in an Envelope; every
// command is a CommandEnvelope (the envelope's members plus the command's own, in one flat
// JSON object), signed and wrapped in a SignedCommandFrame.
//
// An envelope's payload is kept as the exact bytes received or produced: Parse stores the
// payload's span verbatim and Marshal splices it back, so parse -> store -> send is byte-
// identical inside the payload (white space and member order included). The other members
// are written compactly in the documented order.
//
// Thread-safe: plain values; the functions keep no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/result.h"

namespace dovevav::protocol {

struct Envelope {
  std::string ID;         // "msg_" + ULID
  std::string Type;       // message type, 1..64 bytes
  std::string Version;    // "<major>.<minor>"
  std::string Timestamp;  // FormatTime form
  std::string AgentID;    // "agt_" + ULID; omitted from JSON when empty
  std::string HarbrixID;  // "hx_" + ULID; omitted from JSON when empty
  // The payload's exact JSON bytes. Must hold one JSON value (Parse and NewEnvelope guarantee
  // it); empty means none and is written as null.
  std::string Payload;

  // Reads an envelope leniently (unknown members ignored, names matched without regard to
  // case, null leaves a member empty). The payload's bytes are kept exactly.
  static base::Result<Envelope> Parse(std::string_view json);

  // Compact JSON: id, type, version, timestamp, agentId?, harbrixId?, payload.
  std::string Marshal() const;

  // The envelope rules in their fixed order; the first failure is returned. The payload is
  // not examined.
  base::Error Validate() const;

  bool operator==(const Envelope&) const = default;
};

struct CommandEnvelope : Envelope {
  std::string CommandID;       // "cmd_" + ULID
  std::string IssuedAt;        // timestamp
  std::string ExpiresAt;       // timestamp; judged by the executor, not here
  int64_t TimeoutSeconds = 0;  // 5..7200
  std::string ResourceKey;     // 1..128 bytes
  int64_t Attempt = 0;         // >= 1

  static base::Result<CommandEnvelope> Parse(std::string_view json);

  // The envelope's members, then commandId, issuedAt, expiresAt, timeoutSeconds,
  // resourceKey, attempt.
  std::string Marshal() const;

  // Envelope::Validate (its error unchanged), then the command rules in order.
  base::Error Validate() const;

  // ParseTime of ExpiresAt.
  base::Result<base::SystemTime> ExpiresAtTime() const;

  bool operator==(const CommandEnvelope&) const = default;
};

// The data of a "command" frame: the signature and the signed envelope bytes, both encoded.
struct SignedCommandFrame {
  std::string Sig;  // standard base64 with padding of the 64-byte Ed25519 signature
  std::string Env;  // base64url without padding of the exact CommandEnvelope bytes signed

  static base::Result<SignedCommandFrame> Parse(std::string_view json);
  // {"sig":...,"env":...}
  std::string Marshal() const;

  bool operator==(const SignedCommandFrame&) const = default;
};

// A complete envelope around an already serialised payload (one JSON value). Used by
// NewEnvelope and by callers that hold payload bytes.
Envelope NewEnvelopeRaw(std::string_view type, std::string_view agent_id,
                        std::string_view harbrix_id, std::string payload,
                        base::Clock& clock = base::RealClock());

// A complete envelope: fresh "msg" id, version "1.0", the clock's current time, and the
// payload serialised once. Fails only when the payload cannot be serialised:
// "marshal <type> payload: <cause>".
base::Result<Envelope> NewEnvelope(std::string_view type, std::string_view agent_id,
                                   std::string_view harbrix_id, const base::OrderedJson& payload,
                                   base::Clock& clock = base::RealClock());

// The same for any record with a ToJson overload in this package.
template <typename T, typename = std::enable_if_t<!std::is_same_v<T, base::OrderedJson> &&
                                                  !std::is_same_v<T, base::Json>>>
base::Result<Envelope> NewEnvelope(std::string_view type, std::string_view agent_id,
                                   std::string_view harbrix_id, const T& payload,
                                   base::Clock& clock = base::RealClock()) {
  return NewEnvelope(type, agent_id, harbrix_id, base::OrderedJson(ToJson(payload)), clock);
}

// Batch bodies: {"batchId":"<id>","messages":[<envelope>,...]} from already marshalled
// envelopes, spliced in as they are.
std::string MarshalBatch(std::string_view batch_id, const std::vector<std::string>& envelopes);

}  // namespace dovevav::protocol
