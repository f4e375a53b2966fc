#include "internal/proxy/route_table.h"

#include <cerrno>

#include "internal/base/strings.h"
#include "internal/fsutil/fsutil.h"

namespace dovevav::proxy::internal {
namespace {

// JSON keys, written once for reading and writing.
constexpr const char* kKeyApplicationID = "applicationId";
constexpr const char* kKeyHostnames = "hostnames";
constexpr const char* kKeyColor = "color";
constexpr const char* kKeyDeploymentID = "deploymentId";
constexpr const char* kKeyUpstreamPort = "upstreamPort";
constexpr const char* kKeyForceHTTPS = "forceHttps";
constexpr const char* kKeyUpdatedAt = "updatedAt";
constexpr const char* kKeyRevision = "revision";
constexpr const char* kKeyRoutes = "routes";
constexpr const char* kKeyAppliedAt = "appliedAt";

constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0640;

base::OrderedJson RouteJson(const Route& r) {
  base::OrderedJson j = base::OrderedJson::object();
  j[kKeyApplicationID] = r.ApplicationID;
  j[kKeyHostnames] = r.Hostnames;  // an empty list stays []
  j[kKeyColor] = r.Color;
  j[kKeyDeploymentID] = r.DeploymentID;
  j[kKeyUpstreamPort] = r.UpstreamPort;
  j[kKeyForceHTTPS] = r.ForceHTTPS;
  j[kKeyUpdatedAt] = r.UpdatedAt;
  return j;
}

base::Result<Route> ParseRoute(const std::string& key, const base::Json& v) {
  if (!v.is_object()) {
    return base::Errorf("route {}: json: cannot unmarshal {} into Go value of type Route",
                        base::Quote(key), base::JsonTypeName(v));
  }
  Route r;
  base::JsonReader rd(v, "Route");
  rd.Get(kKeyApplicationID, r.ApplicationID)
      .Get(kKeyHostnames, r.Hostnames)
      .Get(kKeyColor, r.Color)
      .Get(kKeyDeploymentID, r.DeploymentID)
      .Get(kKeyUpstreamPort, r.UpstreamPort)
      .Get(kKeyForceHTTPS, r.ForceHTTPS)
      .Get(kKeyUpdatedAt, r.UpdatedAt);
  if (auto err = rd.Err()) return base::Wrap(err, "route {}", base::Quote(key));
  if (auto err = ValidateApplicationID(key)) return err;
  if (r.ApplicationID.empty()) r.ApplicationID = key;
  if (r.ApplicationID != key) {
    return base::Errorf("route {}: applicationId {} does not match its key", base::Quote(key),
                        base::Quote(r.ApplicationID));
  }
  for (size_t i = 0; i < r.Hostnames.size(); ++i) {
    if (!ValidHostname(r.Hostnames[i])) {
      return base::Errorf("route {}: hostnames[{}] {}: not a valid hostname", base::Quote(key), i,
                          base::Quote(r.Hostnames[i]));
    }
  }
  return r;
}

}  // namespace

base::OrderedJson RouteTableJson(const RouteTable& table) {
  base::OrderedJson routes = base::OrderedJson::object();
  for (const auto& [id, r] : table.routes) routes[id] = RouteJson(r);  // std::map: sorted
  base::OrderedJson j = base::OrderedJson::object();
  j[kKeyRevision] = table.revision;
  j[kKeyRoutes] = std::move(routes);
  if (!table.applied_at.empty()) j[kKeyAppliedAt] = table.applied_at;
  return j;
}

base::Result<RouteTable> ParseRouteTable(std::string_view text) {
  auto doc = base::ParseJson(text);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) {
    return base::Errorf("json: cannot unmarshal {} into Go value of type routeTable",
                        base::JsonTypeName(*doc));
  }
  RouteTable t;
  base::JsonReader rd(*doc, "routeTable");
  rd.Get(kKeyRevision, t.revision).Get(kKeyAppliedAt, t.applied_at);
  if (auto err = rd.Err()) return err;
  if (t.revision < 0) return base::Errorf("revision {}: negative", t.revision);
  const base::Json* routes = rd.Member(kKeyRoutes);
  if (routes == nullptr || routes->is_null()) return t;  // a file without routes: none
  if (!routes->is_object()) {
    return base::Errorf("json: cannot unmarshal {} into field routeTable.routes of type map",
                        base::JsonTypeName(*routes));
  }
  for (auto it = routes->begin(); it != routes->end(); ++it) {
    auto r = ParseRoute(it.key(), it.value());
    if (!r.ok()) return r.error();
    t.routes[it.key()] = std::move(*r);
  }
  return t;
}

base::Result<RouteTable> ReadRouteTable(const std::string& path) {
  auto text = fsutil::ReadFile(path);
  if (!text.ok()) {
    if (base::IsErrno(text.error(), ENOENT)) return RouteTable{};
    return base::Wrap(text.error(), "read proxy routes");
  }
  auto t = ParseRouteTable(*text);
  if (!t.ok()) return base::Wrap(t.error(), "parse proxy routes");
  return t;
}

base::Error WriteRouteTable(const std::string& dir, const std::string& path,
                            const RouteTable& table) {
  if (auto err = fsutil::EnsureDir(dir, kDirMode)) return err;
  return fsutil::WriteJsonAtomic(path, RouteTableJson(table), kFileMode);
}

}  // namespace dovevav::proxy::internal
