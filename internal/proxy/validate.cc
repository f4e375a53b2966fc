#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/protocol/ids.h"
#include "internal/proxy/proxy.h"

namespace dovevav::proxy {

const base::Error kErrInvalidRoute = base::Error::Sentinel("invalid proxy route");

namespace {

bool IsLabelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// ^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$
bool ValidLabel(std::string_view l) {
  if (l.empty() || l.size() > 63) return false;
  if (l.front() == '-' || l.back() == '-') return false;
  for (char c : l) {
    if (!IsLabelChar(c)) return false;
  }
  return true;
}

}  // namespace

base::Error ValidateApplicationID(std::string_view id) {
  if (auto err = protocol::ValidateID(protocol::kPrefixApplication, id)) {
    return base::Error::WithCause(fmt::format("{}: {}", kErrInvalidRoute.Message(), err.Message()),
                                  kErrInvalidRoute);
  }
  return {};
}

bool ValidHostname(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  // Characters that would make the name a path, a port, a pattern or a Caddy placeholder.
  if (name.find_first_of("/:?#@ \t\n\\*\"'{}") != std::string_view::npos) return false;
  const std::vector<std::string> labels = base::Split(base::ToLower(name), ".");
  if (labels.size() < 2) return false;
  for (const auto& l : labels) {
    if (!ValidLabel(l)) return false;
  }
  return true;
}

}  // namespace dovevav::proxy
