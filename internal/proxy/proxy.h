// Package proxy: the agent's route table and the Caddy reverse proxy it drives.
//
// One Route per application, persisted as routes.json in the router's directory, says which
// host names reach which loopback port. Every accepted change regenerates Caddy's whole
// JSON configuration from the table and loads it through Caddy's admin API (POST /load), so
// Caddy serves exactly what the table says and nothing left over from earlier loads.
//
//   auto router = proxy::Router::New(cfg.ProxyDir());
//   auto up = router->Upsert(ctx, app_id, hostnames, "b", deployment_id, 32768, true);
//   if (!up.ok()) ...                      // Caddy refused: the table is rolled back
//   else if (!up->admin_answered) ...      // stored; Caddy catches up on the next Upsert
//
// Guarantees:
// - A configuration Caddy refuses leaves routes.json with its previous content and revision.
// - Caddy not answering at all is not an error: the table is stored and runs ahead of Caddy
//   until the next successful Upsert pushes every route again. A ping that fails because the
//   caller's context ended is an error (kErrProxyReload) and leaves the table as it was.
// - A save that fails after Caddy took the new configuration pushes the previous table back
//   before the error is returned; only when that push fails too is the save tried again
//   (then success), so Caddy and the result never disagree.
// - Application ids and host names are validated before they reach the file or Caddy; a
//   routes.json that does not parse, or holds entries that would not pass that validation,
//   is reported ("parse proxy routes: ...") and never overwritten.
// - Every admin exchange is bounded by the request limit (15 s) and ends at once when the
//   caller's context is cancelled.
//
// Thread-safety: a Router may be shared. Upsert, Get, Routes, Repair and ReleaseDrained are
// serialised by the router's mutex (read, change, push and save of the table are one step);
// LiveUpstream and InFlight take no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/fsutil/file_system.h"
#include "internal/protocol/names.h"

namespace dovevav::proxy {

// Wrapped by every failure to load a configuration into Caddy ("proxy reload failed").
extern const base::Error kErrProxyReload;
// An application id or host name that may not become a file entry or a Caddy member
// ("invalid proxy route").
extern const base::Error kErrInvalidRoute;

inline constexpr std::string_view kDefaultAdminURL = "http://127.0.0.1:2019";
inline constexpr std::string_view kRoutesFile = "routes.json";

struct Route {
  std::string ApplicationID;
  std::vector<std::string> Hostnames;
  std::string Color;  // "a" or "b"
  std::string DeploymentID;
  int64_t UpstreamPort = 0;  // loopback host port of the live colour
  bool ForceHTTPS = false;   // recorded only; the generated configuration ignores it
  std::string UpdatedAt;     // protocol timestamp

  // "127.0.0.1:<UpstreamPort>": the address Caddy connects to.
  std::string Dial() const;
  bool operator==(const Route&) const = default;
};

// Where Caddy's one server listens. The defaults are production's (":80", ":443", Caddy's
// own HTTP/HTTPS ports); a set-up that must not touch those ports (a test Caddy) lists its
// own addresses and names its HTTP port, which also keeps Caddy's automatic HTTPS (and its
// redirect listener on port 80) off a server that listens only on that port.
struct ListenOptions {
  std::vector<std::string> listen = {":80", ":443"};
  int http_port = 0;   // 0: member omitted (Caddy's default, 80)
  int https_port = 0;  // 0: member omitted (Caddy's default, 443)
};

// Caddy's whole configuration for `routes` (keyed by application id): application ids in
// byte order, routes without host names or without an upstream port left out, members in
// sorted order. `admin_listen`, when not empty, becomes "admin": {"listen": ...} so a load
// keeps Caddy's admin endpoint where the router reaches it (see Router).
base::Json CaddyConfig(const std::map<std::string, Route>& routes, const ListenOptions& listen = {},
                       const std::string& admin_listen = "");

// Nil when `id` is an "app" identifier, else an error wrapping kErrInvalidRoute.
base::Error ValidateApplicationID(std::string_view id);
// True for a DNS name of 1..253 bytes with at least two labels, each
// [a-z0-9]([a-z0-9-]{0,61}[a-z0-9])? after lower-casing: no wildcards, placeholders,
// ports, paths or trailing dot (the one definition the deploy payload also checks).
using protocol::ValidHostname;

struct RouterOptions {
  std::string admin_url = std::string(kDefaultAdminURL);
  // Overall limit of each admin exchange.
  base::Duration request_timeout = std::chrono::seconds(15);
  ListenOptions listen;
  base::Clock* clock = nullptr;  // nullptr: the real clock
  // Where routes.json is kept: the real file system when null; must outlive the router.
  fsutil::FileSystem* fs = nullptr;
  // Whether Upsert holds a replaced upstream so that its requests in flight stay counted
  // (see ReleaseDrained). Off, InFlight never knows, as with a Caddy without the counters.
  bool hold_replaced_upstreams = true;
};

struct UpsertResult {
  bool loaded = false;          // the new configuration runs in Caddy
  bool admin_answered = false;  // Caddy's admin endpoint answered the ping
  int64_t revision = 0;         // the table's revision after the change
};

namespace internal {
struct RouteTable;
}

struct LiveAnswer {
  bool live = false;   // Caddy's running configuration dials the address
  bool known = false;  // the question could be answered at all
};

// Requests Caddy has in flight to one upstream address.
struct InFlightAnswer {
  int64_t requests = 0;
  bool known = false;  // Caddy answered and listed the address
};

// A route whose upstream port moved, as a reconciling pass found it.
struct PortMove {
  std::string ApplicationID;
  int64_t From = 0;  // the port the table routes to
  int64_t To = 0;    // the port the engine publishes now
};

// What Router::Repair found and did.
struct RepairResult {
  bool admin_answered = false;  // GET /config/ answered
  bool differed = false;        // Caddy's running configuration was not the table's
  bool pushed = false;          // the table was loaded into Caddy again
  std::vector<PortMove> moved;  // routes updated to the engine's port
  // Routable applications whose route Caddy's running configuration did not dial.
  std::vector<std::string> missing;
};

class Router {
 public:
  // A router on `dir` (created with mode 0750 when the table is saved).
  static std::unique_ptr<Router> New(std::string dir, RouterOptions options = {});

  // Replaces the admin endpoint's base URL. When it differs from kDefaultAdminURL, the
  // pushed configuration carries "admin": {"listen": "<host:port of the URL>"}: a load
  // without an admin member moves Caddy's endpoint back to its default and the router
  // would lose it after the first push.
  void SetAdminURL(std::string url);
  std::string AdminURL() const;
  // <dir>/routes.json
  std::string RoutesPath() const;

  // Stores the application's route (UpdatedAt = now, revision + 1) and loads the whole
  // table into Caddy. Errors: invalid input (kErrInvalidRoute, nothing written); an
  // unreadable table ("read proxy routes: ..." / "parse proxy routes: ..."); Caddy refusing
  // the configuration (wraps kErrProxyReload; the table is rolled back); a failed save.
  base::Result<UpsertResult> Upsert(const base::Context& ctx, const std::string& application_id,
                                    const std::vector<std::string>& hostnames,
                                    const std::string& color, const std::string& deployment_id,
                                    int64_t upstream_port, bool force_https);

  // The stored route (nullopt when there is none); an error when the table cannot be read.
  base::Result<std::optional<Route>> Get(const std::string& application_id);

  // Whether Caddy's running configuration dials `dial` ("127.0.0.1:<port>"). The routes
  // that only keep a drained upstream counted (below) are not looked at.
  LiveAnswer LiveUpstream(const base::Context& ctx, const std::string& dial) const;

  // Every stored route, by application id.
  base::Result<std::map<std::string, Route>> Routes();

  // Brings Caddy in line with the table: applies each move whose route still has its
  // `From` port and whose application `busy` does not name (revision + 1, saved even when
  // Caddy is down), then reads Caddy's running configuration and loads the table again
  // when it differs from what the table generates or a route moved; the route Caddy runs
  // for an application `busy` names is loaded again as Caddy runs it (its deploy owns it,
  // and may have switched it without saving the table yet). Caddy not answering is
  // no error (admin_answered false); a refused load is (wraps kErrProxyReload). With no
  // route stored Caddy is not asked at all: it is not the agent's until the first Upsert.
  base::Result<RepairResult> Repair(const base::Context& ctx, const std::vector<PortMove>& moves,
                                    const std::function<bool(const std::string&)>& busy);

  // Caddy forgets an upstream's request counter as soon as no configuration dials it, and a
  // request it is still proxying there is then invisible. While an application's old
  // upstream is held, every load carries it in a route that matches no request, so
  // /reverse_proxy/upstreams keeps counting the requests still in flight to it. Upsert
  // holds the replaced upstream when a route's port changes; ReleaseDrained loads the table
  // without the hold, which goes once Caddy has accepted a load without it. A release whose
  // load failed is returned (for logging) and left to the next load of any kind: a later
  // ReleaseDrained, an Upsert or a Repair.
  base::Error ReleaseDrained(const base::Context& ctx, const std::string& application_id);
  // num_requests of `dial` in Caddy's /reverse_proxy/upstreams.
  InFlightAnswer InFlight(const base::Context& ctx, const std::string& dial) const;

 private:
  using Table = internal::RouteTable;
  Router(std::string dir, RouterOptions options);
  // Ping, push, save; `loaded`/`admin_answered` as in UpsertResult.
  base::Error Apply(const base::Context& ctx, Table& table, const Table& before, UpsertResult& out)
      REQUIRES(mu_);
  // After a push of `table` whose save failed: pushes `before` back (true), or else saves
  // `table` once more (false when that save worked: Caddy and the file agree on `table`).
  bool Unpush(const base::Context& ctx, const std::string& admin_url, const Table& table,
              const Table& before) REQUIRES(mu_);
  base::Error Ping(const base::Context& ctx, const std::string& admin_url) const;
  base::Error Push(const base::Context& ctx, const std::string& admin_url, const Table& table)
      REQUIRES(mu_);
  base::Error PushDocument(const base::Context& ctx, const std::string& admin_url,
                           const base::Json& config) REQUIRES(mu_);
  // The document Push loads: the table's configuration with the held drain routes.
  base::Json Generate(const Table& table, const std::string& admin_url) const REQUIRES(mu_);

  const std::string dir_;
  const RouterOptions options_;
  base::Clock& clock_;
  fsutil::FileSystem& fs_;
  mutable base::Mutex url_mu_;  // LiveUpstream reads admin_url_ without mu_
  std::string admin_url_ GUARDED_BY(url_mu_);
  base::Mutex mu_;  // serialises Upsert, Get, Repair and ReleaseDrained
  std::map<std::string, std::string> drained_ GUARDED_BY(mu_);  // application id -> held dial
  // Holds of drained_ being released: left out of every load, forgotten once one is taken.
  std::set<std::string> released_ GUARDED_BY(mu_);
};

}  // namespace dovevav::proxy
