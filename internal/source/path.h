// Lexical path handling for archive entries, shared by SafeJoin and the extractor.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace dovevav::source::internal {

using Components = std::vector<std::string>;

// Applies the entry-name rules and gives the target's components below the root (empty
// for the root itself). Errors are the ones SafeJoin returns.
base::Result<Components> EntryComponents(const std::string& name);

// Resolves `rel` (split on "/", "." dropped, ".." going up) against `base`, both relative to
// the root. nullopt when the result would leave the root.
std::optional<Components> Resolve(Components base, std::string_view rel);

// The components joined with "/" ("" for none).
std::string JoinComponents(const Components& c);

}  // namespace dovevav::source::internal
