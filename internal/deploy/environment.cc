/*
 * Walks the payload's entries once and stops at the first that fails, so the caller gets either
 * the complete list or one failure, never a partial list.
 */
#include "internal/deploy/environment.h"

#include "internal/identity/identity.h"
#include "internal/protocol/catalog.h"

namespace dovevav::deploy {

std::variant<std::vector<appenv::Var>, StepFailure> ResolveEnvironment(
    const protocol::DeployPayload& p, const identity::Identity* identity) {
  auto invalid = [](const base::Error& err) {
    return StepFailure{std::string(protocol::kCodeInvalidPayload), err.Message(), false};
  };
  auto undecryptable = [](std::string message) {
    return StepFailure{std::string(protocol::kCodeSecretDecryptFailed), std::move(message), false};
  };
  std::vector<appenv::Var> vars;
  for (const auto& e : p.Environment) {
    if (e.Secret) {
      auto sealed = e.SealedValue();
      // The sealed value's form is checked before the identity, so a malformed one is reported as
      // invalid_payload even on an agent without a key.
      if (!sealed.ok()) return invalid(sealed.error());
      if (!identity) return undecryptable("no agent encryption key is configured");
      auto opened = identity->OpenSecret(*sealed);
      if (!opened.ok()) {
        // Names the variable only; the error from opening it is dropped.
        return undecryptable("environment variable " + e.Key +
                             " did not open with this agent's key");
      }
      // Plain values are wrapped in Secret as well, so the last field is what tells the two kinds
      // apart.
      vars.push_back(appenv::Var{e.Key, protocol::Secret(std::move(*opened)), true});
    } else {
      auto plain = e.PlainValue();
      if (!plain.ok()) return invalid(plain.error());
      vars.push_back(appenv::Var{e.Key, protocol::Secret(std::move(*plain)), false});
    }
  }
  return vars;
}

}  // namespace dovevav::deploy
