/*
 * Converts secrets to and from JSON. A Secret is read as its real text but written as the mask, so
 * writing one and reading it back loses the text. SecretValue goes both ways through one field
 * table, and checking it is a separate call to Validate.
 */
#include "internal/protocol/secret.h"

#include "internal/protocol/jsonutil.h"

namespace dovevav::protocol {

const base::Error kErrMalformedSecretValue = base::Error::Sentinel("malformed SecretValue");

base::OrderedJson ToJson(const Secret&) { return std::string(kSecretMask); }

base::Error FromJson(const base::Json& j, Secret& out) {
  // A JSON null is not a string either, so it fails here and leaves out unchanged.
  if (!j.is_string()) {
    return base::Errorf("json: cannot unmarshal {} into Go value of type protocol.Secret",
                        base::JsonTypeName(j));
  }
  out = Secret(j.get<std::string>());
  return {};
}

base::Error SecretValue::Validate() const {
  if (V != 1 || Alg != kSealedSecretAlgorithm || CT.empty()) return kErrMalformedSecretValue;
  return {};
}

namespace {

using base::Field;
using base::JsonRecord;

constexpr auto kSecretValue =
    JsonRecord<SecretValue>("protocol.SecretValue", Field("v", &SecretValue::V),
                            Field("alg", &SecretValue::Alg), Field("ct", &SecretValue::CT));

}  // namespace

base::OrderedJson ToJson(const SecretValue& v) { return kSecretValue.Write(v); }
base::Error FromJson(const base::Json& j, SecretValue& out) { return kSecretValue.Read(j, out); }

}  // namespace dovevav::protocol
