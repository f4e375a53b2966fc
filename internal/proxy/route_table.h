// The route table's file: routes.json, its JSON form, and the one place it is written.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/fsutil/file_system.h"
#include "internal/proxy/proxy.h"

namespace dovevav::proxy::internal {

struct RouteTable {
  int64_t revision = 0;
  std::map<std::string, Route> routes;  // by application id
  std::string applied_at;               // last successful load into Caddy; "" until then
};

// The file's document: "revision", "routes" (sorted by id), "appliedAt" (omitted while empty).
base::OrderedJson RouteTableJson(const RouteTable& table);
// Parses routes.json. Wrong shapes, entries keyed by something other than an "app" id, an
// "applicationId" that disagrees with its key and invalid host names are errors: the file is
// the agent's record and is never silently replaced by a guess.
base::Result<RouteTable> ParseRouteTable(std::string_view text);

// Reads `path`; a missing file is the empty table. Errors: "read proxy routes: ..." and
// "parse proxy routes: ...".
base::Result<RouteTable> ReadRouteTable(fsutil::FileSystem& fs, const std::string& path);
// Creates `dir` (0750) and replaces `path` atomically (0640).
base::Error WriteRouteTable(fsutil::FileSystem& fs, const std::string& dir, const std::string& path,
                            const RouteTable& table);

}  // namespace dovevav::proxy::internal
