// How LiveUpstream reads Caddy's running configuration (the body of GET /config/). Exposed
// for the fuzz target and the package's tests; callers use Router::LiveUpstream.
//
// Thread-safe (pure function; a LiveConfig is read-only once made).
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/json.h"

namespace dovevav::proxy::internal {

// Caddy's running configuration, read once for any number of upstreams: a repair asks about
// every route, and reading the document is the whole cost of each question.
class LiveConfig {
 public:
  // `config` must outlive the reader.
  explicit LiveConfig(std::string_view config);
  // The same for a caller that has already parsed `config`: `doc` is the document it holds,
  // or null when it is not a JSON document. Only `config` must outlive the reader.
  LiveConfig(std::string_view config, const base::Json* doc);

  // Whether the configuration dials `dial`: some object in the document has a member "dial"
  // whose value is exactly the string `dial`. A body that is not a JSON document (cut short
  // at the read limit, say) is searched for the text "dial":"<dial>" (or with a space after
  // the colon) instead.
  bool Dials(std::string_view dial) const;

 private:
  // Fills dials_ from the document.
  void Collect(const base::Json& doc);

  std::string_view text_;
  // Every dial of the document; none when the body is not a JSON document.
  std::optional<std::set<std::string, std::less<>>> dials_;
};

// LiveConfig(config).Dials(dial).
bool ConfigDials(std::string_view config, std::string_view dial);

}  // namespace dovevav::proxy::internal
