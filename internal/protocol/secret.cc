#include "internal/protocol/secret.h"

#include "internal/protocol/jsonutil.h"

namespace dovevav::protocol {

const base::Error kMalformedSecretValue = base::Error::Sentinel("malformed SecretValue");

base::OrderedJson ToJson(const Secret&) { return std::string(kSecretMask); }

base::Error FromJson(const base::Json& j, Secret& out) {
  if (!j.is_string()) {
    return base::Errorf("json: cannot unmarshal {} into Go value of type protocol.Secret",
                        base::JsonTypeName(j));
  }
  out = Secret(j.get<std::string>());
  return {};
}

base::Error SecretValue::Validate() const {
  if (V != 1 || Alg != kSealedSecretAlgorithm || CT.empty()) return kMalformedSecretValue;
  return {};
}

base::OrderedJson ToJson(const SecretValue& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["v"] = v.V;
  j["alg"] = v.Alg;
  j["ct"] = v.CT;
  return j;
}

base::Error FromJson(const base::Json& j, SecretValue& out) {
  if (!j.is_object()) return NotAnObject(j, "SecretValue");
  FieldReader r(j, "SecretValue");
  r.Get("v", out.V).Get("alg", out.Alg).Get("ct", out.CT);
  return r.Err();
}

}  // namespace dovevav::protocol
