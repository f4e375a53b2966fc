/*
 * Turns the route table into JSON and back, and reads and writes it as a file. Record descriptions
 * map struct fields to JSON members, and two codecs add the checks that plain field reading lacks.
 * Reading goes from file text to a JSON document to the table, and the first bad value fails the
 * whole read, so callers get a complete table or an error. There is no locking here; the Router
 * methods that call these functions hold their own mutex across a read and the write that follows
 * it.
 */
#include "internal/proxy/route_table.h"

#include <cerrno>

#include "internal/base/json_record.h"
#include "internal/base/strings.h"

namespace dovevav::proxy::internal {
namespace {

constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0640;

constexpr auto kRoute = base::JsonRecord<Route>(
    "proxy.Route", base::Field("applicationId", &Route::ApplicationID),
    base::Field("hostnames", &Route::Hostnames),  // an empty list stays []
    base::Field("color", &Route::Color), base::Field("deploymentId", &Route::DeploymentID),
    base::Field("upstreamPort", &Route::UpstreamPort),
    base::Field("forceHttps", &Route::ForceHTTPS), base::Field("updatedAt", &Route::UpdatedAt));

base::Result<Route> ParseRoute(const std::string& key, const base::Json& v) {
  if (!v.is_object()) {
    return base::Errorf("route {}: json: cannot unmarshal {} into Go value of type Route",
                        base::Quote(key), base::JsonTypeName(v));
  }
  Route r;
  if (auto err = kRoute.Read(v, r)) return base::Wrap(err, "route {}", base::Quote(key));
  // The key is checked before it may stand in for a missing applicationId below, so an invalid key
  // never becomes a route's id.
  if (auto err = ValidateApplicationID(key)) return err;
  if (r.ApplicationID.empty()) r.ApplicationID = key;
  if (r.ApplicationID != key) {
    return base::Errorf("route {}: applicationId {} does not match its key", base::Quote(key),
                        base::Quote(r.ApplicationID));
  }
  // Upsert applies the same host name test before it stores a route. The port gets no range check
  // here, so code that uses a loaded route has to test for zero or less itself, as Pass does.
  for (size_t i = 0; i < r.Hostnames.size(); ++i) {
    if (!ValidHostname(r.Hostnames[i])) {
      return base::Errorf("route {}: hostnames[{}] {}: not a valid hostname", base::Quote(key), i,
                          base::Quote(r.Hostnames[i]));
    }
  }
  return r;
}

// A revision is never below zero: the table only ever counts up from an empty one.
struct RevisionCodec {
  base::Error Read(const base::Json& v, int64_t& out, const base::FieldRef& f) const {
    if (base::Error err = base::ValueCodec<int64_t>().Read(v, out, f)) return err;
    // Zero passes, being the revision of an empty table; -1 fails with "revision -1: negative". By
    // then out already holds the bad value, which does no harm because ParseRouteTable drops its
    // table on an error.
    if (out < 0) return base::Errorf("revision {}: negative", out);
    return {};
  }
  base::OrderedJson Write(int64_t v) const { return v; }
  bool Empty(int64_t v) const { return v == 0; }
};

// The routes by application id (sorted as std::map keeps them). Every entry is checked as
// it is read: the key must be an application id its route agrees with.
struct RoutesCodec {
  using Routes = std::map<std::string, Route>;
  base::Error Read(const base::Json& v, Routes& out, const base::FieldRef& f) const {
    if (!v.is_object()) return f.Mismatch(base::JsonTypeName(v), "map");
    // Filled on the side and moved into out only after the last entry passed, so a failure leaves
    // out as it was.
    Routes routes;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto r = ParseRoute(it.key(), it.value());
      if (!r.ok()) return r.error();
      routes[it.key()] = std::move(*r);
    }
    out = std::move(routes);
    return {};
  }
  base::OrderedJson Write(const Routes& routes) const {
    base::OrderedJson j = base::OrderedJson::object();
    for (const auto& [id, r] : routes) j[id] = kRoute.Write(r);
    return j;
  }
  bool Empty(const Routes& routes) const { return routes.empty(); }
};

// kNever keeps revision and routes in the file even at 0 and {}, whatever the codecs' Empty says;
// only appliedAt can be left out.
constexpr auto kRouteTable = base::JsonRecord<RouteTable>(
    "proxy.routeTable",
    base::Field("revision", &RouteTable::revision, base::Omit::kNever, RevisionCodec{}),
    base::Field("routes", &RouteTable::routes, base::Omit::kNever, RoutesCodec{}),
    base::Field("appliedAt", &RouteTable::applied_at, base::Omit::kEmpty));

}  // namespace

base::OrderedJson RouteTableJson(const RouteTable& table) { return kRouteTable.Write(table); }

base::Result<RouteTable> ParseRouteTable(std::string_view text) {
  auto doc = base::ParseJson(text);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) {
    return base::Errorf("json: cannot unmarshal {} into Go value of type routeTable",
                        base::JsonTypeName(*doc));
  }
  RouteTable t;
  if (auto err = kRouteTable.Read(*doc, t)) return err;
  return t;
}

base::Result<RouteTable> ReadRouteTable(fsutil::FileSystem& fs, const std::string& path) {
  auto text = fs.ReadFile(path);
  if (!text.ok()) {
    // Only a missing file counts as an empty table. If, say, a permission error did too, the next
    // Upsert would save a table holding just its own route and lose the others.
    if (base::IsErrno(text.error(), ENOENT)) return RouteTable{};
    return base::Wrap(text.error(), "read proxy routes");
  }
  auto t = ParseRouteTable(*text);
  if (!t.ok()) return base::Wrap(t.error(), "parse proxy routes");
  return t;
}

base::Error WriteRouteTable(fsutil::FileSystem& fs, const std::string& dir, const std::string& path,
                            const RouteTable& table) {
  // The directory has to exist before the file can be written into it, which matters on the first
  // save.
  if (auto err = fs.EnsureDir(dir, kDirMode)) return err;
  return fs.WriteJsonAtomic(path, RouteTableJson(table), kFileMode);
}

}  // namespace dovevav::proxy::internal
