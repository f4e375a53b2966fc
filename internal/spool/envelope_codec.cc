/*
 * Turns envelopes into record bodies and back. Encoding trims the payload and marshals the result;
 * decoding scans the body into views and copies those into an envelope, which is left empty if the
 * scan fails.
 */
#include "internal/spool/envelope_codec.h"

#include "internal/protocol/rawjson.h"

namespace dovevav::spool {

std::string EncodeEnvelope(const protocol::Envelope& env) {
  const std::string_view trimmed = protocol::TrimJsonSpace(env.Payload);
  // Equal sizes mean nothing was trimmed, so the envelope need not be copied.
  if (trimmed.size() == env.Payload.size()) return env.Marshal();
  protocol::Envelope copy = env;
  copy.Payload = std::string(trimmed);
  return copy.Marshal();
}

protocol::Envelope DecodeEnvelope(std::string_view body) {
  EnvelopeFields f;
  protocol::Envelope env;
  // Bodies reach here only after the same check passed when they were read or appended.
  if (auto err = ScanEnvelope(body, f)) return env;
  return EnvelopeFromFields(f);
}

protocol::Envelope EnvelopeFromFields(const EnvelopeFields& f) {
  protocol::Envelope env;
  env.ID = DecodeField(f.id);
  env.Type = DecodeField(f.type);
  env.Version = DecodeField(f.version);
  env.Timestamp = DecodeField(f.timestamp);
  env.AgentID = DecodeField(f.agent_id);
  env.HarbrixID = DecodeField(f.harbrix_id);
  env.Payload = std::string(f.payload);
  return env;
}

}  // namespace dovevav::spool
