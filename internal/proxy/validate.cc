/*
 * Checks an application ID with the shared protocol validator and wraps any failure in
 * kErrInvalidRoute, both messages joined; an empty error means the ID passed.
 */
#include <fmt/format.h>

#include "internal/protocol/ids.h"
#include "internal/proxy/proxy.h"

namespace dovevav::proxy {

const base::Error kErrInvalidRoute = base::Error::Sentinel("invalid proxy route");

base::Error ValidateApplicationID(std::string_view id) {
  if (auto err = protocol::ValidateID(protocol::kPrefixApplication, id)) {
    return base::Error::WithCause(fmt::format("{}: {}", kErrInvalidRoute.Message(), err.Message()),
                                  kErrInvalidRoute);
  }
  return {};
}

}  // namespace dovevav::proxy
