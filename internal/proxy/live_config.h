// How LiveUpstream reads Caddy's running configuration (the body of GET /config/). Exposed
// for the fuzz target and the package's tests; callers use Router::LiveUpstream.
//
// Thread-safe (pure function).
#pragma once

#include <string_view>

namespace dovevav::proxy::internal {

// Whether `config` dials `dial`: some object in the document has a member "dial" whose
// value is exactly the string `dial`. A body that is not a JSON document (cut short at the
// read limit, say) is searched for the text "dial":"<dial>" (or with a space after the
// colon) instead.
bool ConfigDials(std::string_view config, std::string_view dial);

}  // namespace dovevav::proxy::internal
