// Envelopes to record bodies and back.
//
// A record body is Envelope::Marshal() of the appended envelope, with white space around the
// payload trimmed first, so that Marshal() of the envelope decoded from a record written here
// gives back the record's bytes exactly: a message is re-sent byte for byte.
//
// Thread-safe (pure functions).
#pragma once

#include <string>
#include <string_view>

#include "internal/protocol/envelope.h"
#include "internal/spool/record.h"

namespace dovevav::spool {

// The record body for `env`.
std::string EncodeEnvelope(const protocol::Envelope& env);

// The envelope held by a record body that ScanEnvelope accepted.
protocol::Envelope DecodeEnvelope(std::string_view body);

// The envelope whose members ScanEnvelope found.
protocol::Envelope EnvelopeFromFields(const EnvelopeFields& f);

}  // namespace dovevav::spool
