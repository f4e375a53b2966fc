/*
 * Reads, checks and writes message envelopes, the command envelopes that extend them, and signed
 * command frames. Each Parse scans the JSON text into raw members and lets a RawReader fill the
 * fields; the payload is kept as raw text and not decoded. ReadEnvelope and WriteEnvelope handle
 * the members both envelope kinds share, so a change there affects both. Parse checks only the
 * kinds of values, and the content rules wait for a separate call to Validate.
 */
#include "internal/protocol/envelope.h"

#include <utility>

#include "internal/base/strings.h"
#include "internal/protocol/ids.h"
#include "internal/protocol/rawjson.h"
#include "internal/protocol/timestamp.h"

namespace dovevav::protocol {

namespace {

// Reads typed members out of a scanned object, recording the first type error.
class RawReader {
 public:
  // Keeps a reference to the members and a view of the record name, so both must outlive the
  // reader.
  RawReader(const std::vector<RawMemberRef>& members, std::string_view record)
      : members_(members), record_(record) {}

  // Returns the reader for chaining. On a missing, null or wrongly typed member `out` keeps its
  // value; the last case also records the error.
  RawReader& Str(std::string_view name, std::string& out) {
    const std::string_view* v =
        Find(name, [](std::string_view raw) { return RawKind(raw) == "string"; });
    if (v == nullptr) return *this;
    if (auto s = DecodeRawString(*v)) {
      out = std::move(*s);
    } else {
      Mismatch(name, RawKind(*v), "string");
    }
    return *this;
  }

  RawReader& Int(std::string_view name, int64_t& out) {
    const std::string_view* v =
        Find(name, [](std::string_view raw) { return DecodeRawInt(raw).has_value(); });
    if (v == nullptr) return *this;
    if (auto i = DecodeRawInt(*v)) {
      out = *i;
    } else if (RawKind(*v) == "number") {
      // A number that does not decode as an integer is reported with its text, other kinds by name
      // only: a string gives "json: cannot unmarshal string into field CommandEnvelope.attempt of
      // type int".
      Mismatch(name, "number " + std::string(*v), "int");
    } else {
      Mismatch(name, RawKind(*v), "int");
    }
    return *this;
  }

  // Keeps the value's bytes, JSON null included: a null payload stays "null".
  RawReader& Raw(std::string_view name, std::string& out) {
    // Bypasses Find, so null is not filtered out and an earlier error does not stop the copy. That
    // does no harm, as the Parse functions return the error and drop the envelope.
    if (const RawMemberRef* m = FindRawMember(members_, name)) out.assign(m->value);
    return *this;
  }

  base::Error Err() const { return err_; }

 private:
  // The value to read into field `name`: the kept member's value (exact name preferred, the
  // last one wins), or nullptr when it is absent or null (both leave the field alone). But
  // every member that names the field, exactly or in another case, must have a kind the
  // field takes, not only the kept one: a JSON decoder stores each of them into the field in
  // turn, and the spool's record checker reads envelopes that way too. So the first member
  // whose value is neither null nor taken by `takes` is returned instead, for the caller to
  // report.
  template <typename Takes>
  const std::string_view* Find(std::string_view name, Takes takes) {
    // Once an error is recorded, later Str and Int calls do nothing, so the first error in reading
    // order survives.
    if (err_) return nullptr;
    // With "attempt":2 and "Attempt":"x" in one object, this returns the "x" value, so Int reports
    // it although the exact name holds a good number.
    for (const auto& m : members_) {
      if (m.value != "null" && base::EqualFold(m.name, name) && !takes(m.value)) return &m.value;
    }
    const RawMemberRef* m = FindRawMember(members_, name);
    if (m == nullptr || m->value == "null") return nullptr;
    return &m->value;
  }
  void Mismatch(std::string_view name, std::string_view got, std::string_view want) {
    err_ = base::Errorf("json: cannot unmarshal {} into field {}.{} of type {}", got, record_, name,
                        want);
  }

  const std::vector<RawMemberRef>& members_;
  std::string_view record_;
  base::Error err_;
};

// The order of the calls decides which type error is reported first, whatever the order of the
// members in the JSON.
void ReadEnvelope(RawReader& r, Envelope& env) {
  r.Str("id", env.ID)
      .Str("type", env.Type)
      .Str("version", env.Version)
      .Str("timestamp", env.Timestamp)
      .Str("agentId", env.AgentID)
      .Str("harbrixId", env.HarbrixID)
      .Raw("payload", env.Payload);
}

void WriteEnvelope(ObjectWriter& w, const Envelope& env) {
  w.String("id", env.ID)
      .String("type", env.Type)
      .String("version", env.Version)
      .String("timestamp", env.Timestamp);
  // Empty identifiers are left out rather than written as "". Reading the result gives empty
  // strings again, as a missing member leaves the field alone.
  if (!env.AgentID.empty()) w.String("agentId", env.AgentID);
  if (!env.HarbrixID.empty()) w.String("harbrixId", env.HarbrixID);
  // The payload goes out as it stands, so it must already be valid JSON text.
  w.Raw("payload", env.Payload);
}

// One or more ASCII digits, a point, one or more digits.
bool IsMajorMinor(std::string_view v) {
  // Finds the first point only; a second one fails the digit test below. "10.2" passes, while
  // "1.", ".5" and "1.0.0" do not.
  const size_t dot = v.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == v.size()) return false;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i == dot) continue;
    if (v[i] < '0' || v[i] > '9') return false;
  }
  return true;
}

}  // namespace

base::Result<Envelope> Envelope::Parse(std::string_view json) {
  auto members = RawMembers(json, "protocol.Envelope");
  if (!members.ok()) return members.error();
  Envelope env;
  RawReader r(*members, "Envelope");
  ReadEnvelope(r, env);
  // A missing member is no error here; a missing id, for example, is left for Validate to refuse.
  if (auto err = r.Err(); err) return err;
  return env;
}

std::string Envelope::Marshal() const {
  std::string out;
  // Room for the payload plus an estimate for the rest; the string still grows if 256 bytes are
  // too few.
  out.reserve(Payload.size() + 256);
  ObjectWriter w(out);
  WriteEnvelope(w, *this);
  w.Close();
  return out;
}

base::Error Envelope::Validate() const {
  if (auto err = ValidateID(kPrefixMessage, ID); err) return base::Wrap(err, "envelope id");
  if (Type.empty() || Type.size() > 64) {
    return base::Errorf("envelope type {}: must be 1..64 characters", base::Quote(Type));
  }
  if (!IsMajorMinor(Version)) {
    return base::Errorf("envelope version {}: expected <major>.<minor>", base::Quote(Version));
  }
  if (auto t = ParseTime(Timestamp); !t.ok()) return base::Wrap(t.error(), "envelope timestamp");
  // Empty identifiers pass at this level and are checked only when set. CommandEnvelope::Validate
  // is stricter and requires both.
  if (!AgentID.empty()) {
    if (auto err = ValidateID(kPrefixAgent, AgentID); err) {
      return base::Wrap(err, "envelope agentId");
    }
  }
  if (!HarbrixID.empty()) {
    if (auto err = ValidateID(kPrefixHost, HarbrixID); err) {
      return base::Wrap(err, "envelope harbrixId");
    }
  }
  return {};
}

base::Result<CommandEnvelope> CommandEnvelope::Parse(std::string_view json) {
  auto members = RawMembers(json, "protocol.CommandEnvelope");
  if (!members.ok()) return members.error();
  CommandEnvelope env;
  RawReader r(*members, "CommandEnvelope");
  // The shared and the command members go through one reader, so an error in the shared part also
  // stops the reads below.
  ReadEnvelope(r, env);
  r.Str("commandId", env.CommandID)
      .Str("issuedAt", env.IssuedAt)
      .Str("expiresAt", env.ExpiresAt)
      .Int("timeoutSeconds", env.TimeoutSeconds)
      .Str("resourceKey", env.ResourceKey)
      .Int("attempt", env.Attempt);
  if (auto err = r.Err(); err) return err;
  return env;
}

std::string CommandEnvelope::Marshal() const {
  std::string out;
  out.reserve(Payload.size() + 512);
  ObjectWriter w(out);
  WriteEnvelope(w, *this);
  w.String("commandId", CommandID)
      .String("issuedAt", IssuedAt)
      .String("expiresAt", ExpiresAt)
      .Int("timeoutSeconds", TimeoutSeconds)
      .String("resourceKey", ResourceKey)
      .Int("attempt", Attempt);
  w.Close();
  return out;
}

base::Error CommandEnvelope::Validate() const {
  // The qualified name is needed: a plain Validate() would call this method again without end.
  if (auto err = Envelope::Validate(); err) return err;
  if (auto err = ValidateID(kPrefixCommand, CommandID); err) {
    return base::Wrap(err, "command envelope commandId");
  }
  // Both times are checked for format only. They are not compared with each other or with the
  // clock, so an expired command still passes.
  if (auto t = ParseTime(IssuedAt); !t.ok()) {
    return base::Wrap(t.error(), "command envelope issuedAt");
  }
  if (auto t = ParseTime(ExpiresAt); !t.ok()) {
    return base::Wrap(t.error(), "command envelope expiresAt");
  }
  if (TimeoutSeconds < 5 || TimeoutSeconds > 7200) {
    return base::Errorf("command envelope timeoutSeconds {}: out of range 5..7200", TimeoutSeconds);
  }
  if (ResourceKey.empty() || ResourceKey.size() > 128) {
    return base::Errorf("command envelope resourceKey {}: must be 1..128 characters",
                        base::Quote(ResourceKey));
  }
  if (Attempt < 1) return base::Errorf("command envelope attempt {}: must be >= 1", Attempt);
  // The form of both identifiers was already checked by Envelope::Validate when they were set, so
  // only their presence is left to test.
  if (AgentID.empty()) return base::Error::New("command envelope agentId: required");
  if (HarbrixID.empty()) return base::Error::New("command envelope harbrixId: required");
  return {};
}

// Parses the text on each call, so it also works before Validate and returns an error for a bad
// timestamp.
base::Result<base::SystemTime> CommandEnvelope::ExpiresAtTime() const {
  return ParseTime(ExpiresAt);
}

// Only unpacks the two strings. Env stays undecoded text, and Sig is not verified at this point.
base::Result<SignedCommandFrame> SignedCommandFrame::Parse(std::string_view json) {
  auto members = RawMembers(json, "protocol.SignedCommandFrame");
  if (!members.ok()) return members.error();
  SignedCommandFrame f;
  RawReader r(*members, "SignedCommandFrame");
  r.Str("sig", f.Sig).Str("env", f.Env);
  if (auto err = r.Err(); err) return err;
  return f;
}

std::string SignedCommandFrame::Marshal() const {
  std::string out;
  ObjectWriter w(out);
  w.String("sig", Sig).String("env", Env);
  w.Close();
  return out;
}

// Each call draws a new message id and takes the time from the given clock. The result is not
// validated, and the payload must already be JSON text.
Envelope NewEnvelopeRaw(std::string_view type, std::string_view agent_id,
                        std::string_view harbrix_id, std::string payload, base::Clock& clock) {
  Envelope env;
  env.ID = NewID(kPrefixMessage);
  env.Type = std::string(type);
  env.Version = "1.0";
  env.Timestamp = FormatTime(clock.Now());
  env.AgentID = std::string(agent_id);
  env.HarbrixID = std::string(harbrix_id);
  env.Payload = std::move(payload);
  return env;
}

base::Result<Envelope> NewEnvelope(std::string_view type, std::string_view agent_id,
                                   std::string_view harbrix_id, const base::OrderedJson& payload,
                                   base::Clock& clock) {
  // Serialising can fail, so it comes first; no envelope is built in that case, and the error
  // names the message type.
  auto bytes = MarshalJson(payload);
  if (!bytes.ok()) return base::Wrap(bytes.error(), "marshal {} payload", type);
  return NewEnvelopeRaw(type, agent_id, harbrix_id, std::move(*bytes), clock);
}

std::string MarshalBatch(std::string_view batch_id, const std::vector<std::string>& envelopes) {
  // Allows 64 bytes for the wrapper and batch id, plus one comma per envelope: lengths 10 and 20
  // reserve 64 + 11 + 21 = 96.
  size_t size = 64;
  for (const auto& e : envelopes) size += e.size() + 1;
  std::string out;
  out.reserve(size);
  out += "{\"batchId\":";
  AppendJsonString(out, batch_id);
  out += ",\"messages\":[";
  for (size_t i = 0; i < envelopes.size(); ++i) {
    if (i > 0) out += ',';
    // An empty entry becomes null, because nothing between two commas would break the array. Other
    // entries are inserted unchanged and must each be complete JSON.
    out += envelopes[i].empty() ? std::string_view("null") : std::string_view(envelopes[i]);
  }
  out += "]}";
  return out;
}

}  // namespace dovevav::protocol
