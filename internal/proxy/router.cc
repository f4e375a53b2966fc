#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/crash_point.h"
#include "internal/base/strings.h"
#include "internal/httpc/exchange.h"
#include "internal/protocol/timestamp.h"
#include "internal/proxy/live_config.h"
#include "internal/proxy/proxy.h"
#include "internal/proxy/route_table.h"

namespace dovevav::proxy {

const base::Error kErrProxyReload = base::Error::Sentinel("proxy reload failed");

namespace {

constexpr size_t kPingBodyLimit = 1 << 20;    // read and discarded
constexpr size_t kLoadAnswerLimit = 8192;     // quoted in the error
constexpr size_t kConfigBodyLimit = 4194304;  // searched by LiveUpstream, compared by Repair
constexpr size_t kUpstreamsBodyLimit = 1 << 20;
// Routes that only keep a drained upstream in Caddy's pool: they match no request (a "not"
// of the empty matcher set, which matches everything) and are skipped by LiveUpstream.
constexpr std::string_view kDrainRoutePrefix = "hx-drain-";

// "%w: <cause>": the text of the push failure, wrapping kErrProxyReload only.
base::Error ReloadError(const std::string& detail) {
  return base::Error::WithCause(fmt::format("{}: {}", kErrProxyReload.Message(), detail),
                                kErrProxyReload);
}

// The "host:port" Caddy's admin endpoint must keep listening on for `url` to reach it, or ""
// for the default endpoint (Caddy's own default) and for URLs that name no such address.
std::string AdminListenFor(const std::string& url) {
  if (url == kDefaultAdminURL) return "";
  constexpr std::string_view kScheme = "http://";
  if (!base::HasPrefix(url, kScheme)) return "";
  std::string hostport = url.substr(kScheme.size());
  hostport = hostport.substr(0, hostport.find('/'));
  if (hostport.empty() || hostport.find(':') == std::string::npos) return "";
  return hostport;
}

constexpr std::string_view kAppRoutePrefix = "hx-app-";

// The application a route of a Caddy configuration document serves ("" for other routes).
std::string RouteApplication(const base::Json& route) {
  if (!route.is_object()) return "";
  auto id = route.find("@id");
  if (id == route.end() || !id->is_string()) return "";
  const std::string& text = id->get_ref<const std::string&>();
  return base::HasPrefix(text, kAppRoutePrefix) ? text.substr(kAppRoutePrefix.size()) : "";
}

// Puts into `want` the routes Caddy runs now (`running`) for applications a deploy owns: a
// pass that loads the table must not undo a switch such a deploy made and has not saved yet.
void KeepBusyRoutes(base::Json& want, const base::Json& running,
                    const std::function<bool(const std::string&)>& busy) {
  if (!busy) return;
  const base::Json* from = &running;
  base::Json* to = &want;
  for (const char* key : {"apps", "http", "servers", "hx", "routes"}) {
    if (!from->is_object() || !from->contains(key) || !to->is_object() || !to->contains(key)) {
      return;
    }
    from = &(*from)[key];
    to = &(*to)[key];
  }
  if (!from->is_array() || !to->is_array()) return;
  for (const base::Json& r : *from) {
    const std::string id = RouteApplication(r);
    if (id.empty() || !busy(id)) continue;
    auto same = std::find_if(to->begin(), to->end(),
                             [&](const base::Json& w) { return RouteApplication(w) == id; });
    if (same != to->end()) {
      *same = r;
    } else {
      to->insert(to->empty() ? to->end() : to->begin(), r);
    }
  }
}

std::string TrimSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

std::unique_ptr<Router> Router::New(std::string dir, RouterOptions options) {
  return std::unique_ptr<Router>(new Router(std::move(dir), std::move(options)));
}

Router::Router(std::string dir, RouterOptions options)
    : dir_(std::move(dir)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : base::RealClock()),
      fs_(fsutil::OrReal(options_.fs)),
      admin_url_(TrimSlashes(options_.admin_url)) {}

void Router::SetAdminURL(std::string url) {
  base::MutexLock lock(url_mu_);
  admin_url_ = TrimSlashes(std::move(url));
}

std::string Router::AdminURL() const {
  base::MutexLock lock(url_mu_);
  return admin_url_;
}

std::string Router::RoutesPath() const { return dir_ + "/" + std::string(kRoutesFile); }

base::Result<UpsertResult> Router::Upsert(const base::Context& ctx,
                                          const std::string& application_id,
                                          const std::vector<std::string>& hostnames,
                                          const std::string& color,
                                          const std::string& deployment_id, int64_t upstream_port,
                                          bool force_https) {
  if (auto err = ValidateApplicationID(application_id)) return err;
  for (size_t i = 0; i < hostnames.size(); ++i) {
    if (!ValidHostname(hostnames[i])) {
      return base::Error::WithCause(
          fmt::format("{}: {} hostnames[{}] {}: not a valid hostname", kErrInvalidRoute.Message(),
                      application_id, i, base::Quote(hostnames[i])),
          kErrInvalidRoute);
    }
  }
  // The configuration leaves a route without a port out, so storing one would report a
  // promotion that serves nothing.
  if (upstream_port < 1 || upstream_port > 65535) {
    return base::Error::WithCause(
        fmt::format("{}: {} upstreamPort {}: out of range 1..65535", kErrInvalidRoute.Message(),
                    application_id, upstream_port),
        kErrInvalidRoute);
  }

  base::MutexLock lock(mu_);
  auto loaded = internal::ReadRouteTable(fs_, RoutesPath());
  if (!loaded.ok()) return loaded.error();
  Table table = std::move(*loaded);
  const Table before = table;

  Route& r = table.routes[application_id];
  r.ApplicationID = application_id;
  r.Hostnames = hostnames;
  r.Color = color;
  r.DeploymentID = deployment_id;
  r.UpstreamPort = upstream_port;
  r.ForceHTTPS = force_https;
  r.UpdatedAt = protocol::FormatTime(clock_.Now());
  table.revision++;

  // The replaced upstream stays counted by Caddy while requests to it may be in flight.
  const auto held = drained_.find(application_id);
  const std::optional<std::string> held_before =
      held == drained_.end() ? std::nullopt : std::optional<std::string>(held->second);
  const bool released_before = released_.count(application_id) != 0;
  auto old = before.routes.find(application_id);
  if (options_.hold_replaced_upstreams && old != before.routes.end() &&
      old->second.UpstreamPort > 0 && old->second.UpstreamPort != upstream_port) {
    drained_[application_id] = old->second.Dial();
    released_.erase(application_id);
  }

  UpsertResult out;
  if (auto err = Apply(ctx, table, before, out)) {
    // Back to the previous content: the route as it was (or none), the revision and the
    // load time. Saving it again is best effort: the failed apply left the file as it was.
    (void)internal::WriteRouteTable(fs_, dir_, RoutesPath(), before);
    if (held_before) {
      drained_[application_id] = *held_before;
      if (released_before) released_.insert(application_id);
    } else {
      drained_.erase(application_id);
    }
    return err;
  }
  out.revision = table.revision;
  return out;
}

base::Error Router::Apply(const base::Context& ctx, Table& table, const Table& before,
                          UpsertResult& out) {
  const std::string admin_url = AdminURL();
  base::Error ping = Ping(ctx, admin_url);
  // The caller's own cancel or deadline says nothing about Caddy: saving the table as if
  // Caddy were down would report a promotion that nobody pushed.
  if (ping && ctx.Done()) return ReloadError(ping.Message());
  const bool answered = !ping;
  bool pushed = false;
  if (answered) {
    if (auto err = Push(ctx, admin_url, table)) {
      out.loaded = false;
      out.admin_answered = true;
      return err;
    }
    pushed = true;
    base::CrashPoint("proxy.pushed");
    table.applied_at = protocol::FormatTime(clock_.Now());
  }
  // Saved also when Caddy did not answer: the table then runs ahead of Caddy.
  if (auto err = internal::WriteRouteTable(fs_, dir_, RoutesPath(), table)) {
    if (pushed && !Unpush(ctx, admin_url, table, before)) {
      out.loaded = true;
      out.admin_answered = true;
      return {};
    }
    return err;
  }
  out.loaded = pushed;
  out.admin_answered = answered;
  return {};
}

bool Router::Unpush(const base::Context& ctx, const std::string& admin_url, const Table& table,
                    const Table& before) {
  // Caddy already runs `table`: what it serves and what the caller is told must agree, so
  // either Caddy goes back to the stored table or the new one is stored after all.
  const base::Context detached = base::WithoutCancel(ctx);
  if (base::Error err = Push(detached, admin_url, before); !err) return true;
  base::Error saved = internal::WriteRouteTable(fs_, dir_, RoutesPath(), table);
  return !saved.ok();
}

base::Error Router::Ping(const base::Context& ctx, const std::string& admin_url) const {
  httpc::Request req{"GET", admin_url + "/config/", std::nullopt, kPingBodyLimit,
                     options_.request_timeout};
  auto resp = httpc::Exchange(ctx, req);
  if (!resp.ok()) return resp.error();
  if (resp->status < 200 || resp->status > 299) {
    return base::Errorf("caddy admin returned HTTP {}", resp->status);
  }
  return {};
}

base::Json Router::Generate(const Table& table, const std::string& admin_url) const {
  base::Json doc = CaddyConfig(table.routes, options_.listen, AdminListenFor(admin_url));
  base::Json& routes = doc["apps"]["http"]["servers"]["hx"]["routes"];
  base::Json held = base::Json::array();
  for (const auto& [id, dial] : drained_) {
    if (released_.count(id) != 0) continue;
    auto it = table.routes.find(id);
    if (it != table.routes.end() && it->second.Dial() == dial) continue;
    base::Json handler = {{"handler", "reverse_proxy"},
                          {"upstreams", base::Json::array({{{"dial", dial}}})}};
    base::Json never = {{"not", base::Json::array({base::Json::object()})}};
    held.push_back({{"@id", std::string(kDrainRoutePrefix) + id},
                    {"handle", base::Json::array({handler})},
                    {"match", base::Json::array({never})},
                    {"terminal", true}});
  }
  // Before the catch-all 404, which is last.
  const auto at = routes.empty() ? routes.end() : routes.end() - 1;
  routes.insert(at, held.begin(), held.end());
  return doc;
}

base::Error Router::Push(const base::Context& ctx, const std::string& admin_url,
                         const Table& table) {
  return PushDocument(ctx, admin_url, Generate(table, admin_url));
}

base::Error Router::PushDocument(const base::Context& ctx, const std::string& admin_url,
                                 const base::Json& config) {
  auto doc = base::DumpCompact(config);
  if (!doc.ok()) return ReloadError("marshal configuration: " + doc.error().Message());
  httpc::Request req{"POST", admin_url + "/load", std::move(*doc), kLoadAnswerLimit,
                     options_.request_timeout};
  auto resp = httpc::Exchange(ctx, req);
  if (!resp.ok()) return ReloadError(resp.error().Message());
  if (resp->status < 200 || resp->status > 299) {
    return ReloadError(
        fmt::format("caddy answered HTTP {}: {}", resp->status, base::TrimSpace(resp->body)));
  }
  // Every document leaves the released holds out: Caddy no longer runs them.
  for (const std::string& id : released_) drained_.erase(id);
  released_.clear();
  return {};
}

base::Result<std::optional<Route>> Router::Get(const std::string& application_id) {
  base::MutexLock lock(mu_);
  auto table = internal::ReadRouteTable(fs_, RoutesPath());
  if (!table.ok()) return table.error();
  auto it = table->routes.find(application_id);
  if (it == table->routes.end()) return std::optional<Route>();
  return std::optional<Route>(it->second);
}

base::Result<std::map<std::string, Route>> Router::Routes() {
  base::MutexLock lock(mu_);
  auto table = internal::ReadRouteTable(fs_, RoutesPath());
  if (!table.ok()) return table.error();
  return std::move(table->routes);
}

base::Result<RepairResult> Router::Repair(const base::Context& ctx,
                                          const std::vector<PortMove>& moves,
                                          const std::function<bool(const std::string&)>& busy) {
  base::MutexLock lock(mu_);
  auto loaded = internal::ReadRouteTable(fs_, RoutesPath());
  if (!loaded.ok()) return loaded.error();
  Table table = std::move(*loaded);
  RepairResult out;
  // An agent that never routed anything has not taken Caddy over: whatever it runs is the
  // operator's, and the first deploy's Upsert is what replaces it.
  if (table.routes.empty()) return out;
  for (const PortMove& m : moves) {
    auto it = table.routes.find(m.ApplicationID);
    // A deploy may have moved the route since the caller looked: its word wins.
    if (it == table.routes.end() || it->second.UpstreamPort != m.From) continue;
    if (m.To < 1 || m.To > 65535 || (busy && busy(m.ApplicationID))) continue;
    it->second.UpstreamPort = m.To;
    it->second.UpdatedAt = protocol::FormatTime(clock_.Now());
    out.moved.push_back(m);
  }
  if (!out.moved.empty()) table.revision++;

  const std::string admin_url = AdminURL();
  httpc::Request req{"GET", admin_url + "/config/", std::nullopt, kConfigBodyLimit,
                     options_.request_timeout};
  auto resp = httpc::Exchange(ctx, req);
  base::Json want;
  if (resp.ok() && resp->status >= 200 && resp->status <= 299) {
    out.admin_answered = true;
    auto running = base::ParseJson(resp->body);
    want = Generate(table, admin_url);
    if (running.ok()) KeepBusyRoutes(want, *running, busy);
    out.differed = !running.ok() || *running != want;
    if (out.differed) {
      const internal::LiveConfig live(resp->body, running.ok() ? &*running : nullptr);
      for (const auto& [id, r] : table.routes) {
        if (r.Hostnames.empty() || r.UpstreamPort <= 0) continue;
        if (!live.Dials(r.Dial())) out.missing.push_back(id);
      }
    }
  }
  if (out.admin_answered && (out.differed || !out.moved.empty())) {
    if (auto err = PushDocument(ctx, admin_url, want)) return err;
    out.pushed = true;
    table.applied_at = protocol::FormatTime(clock_.Now());
  }
  if (out.pushed || !out.moved.empty()) {
    if (auto err = internal::WriteRouteTable(fs_, dir_, RoutesPath(), table)) return err;
  }
  return out;
}

base::Error Router::ReleaseDrained(const base::Context& ctx, const std::string& application_id) {
  base::MutexLock lock(mu_);
  if (drained_.count(application_id) == 0) return {};
  released_.insert(application_id);
  auto table = internal::ReadRouteTable(fs_, RoutesPath());
  if (!table.ok()) return table.error();
  const std::string admin_url = AdminURL();
  if (auto err = Ping(ctx, admin_url)) return err;
  return Push(ctx, admin_url, *table);
}

InFlightAnswer Router::InFlight(const base::Context& ctx, const std::string& dial) const {
  httpc::Request req{"GET", AdminURL() + "/reverse_proxy/upstreams", std::nullopt,
                     kUpstreamsBodyLimit, options_.request_timeout};
  auto resp = httpc::Exchange(ctx, req);
  if (!resp.ok() || resp->status < 200 || resp->status > 299) return {};
  auto doc = base::ParseJson(resp->body);
  if (!doc.ok() || !doc->is_array()) return {};
  for (const auto& u : *doc) {
    if (!u.is_object()) continue;
    auto addr = u.find("address");
    auto n = u.find("num_requests");
    if (addr == u.end() || !addr->is_string() || *addr != dial) continue;
    if (n == u.end() || !n->is_number_integer()) return {};
    return {n->get<int64_t>(), true};
  }
  return {};
}

LiveAnswer Router::LiveUpstream(const base::Context& ctx, const std::string& dial) const {
  httpc::Request req{"GET", AdminURL() + "/config/", std::nullopt, kConfigBodyLimit,
                     options_.request_timeout};
  auto resp = httpc::Exchange(ctx, req);
  if (!resp.ok() || resp->status < 200 || resp->status > 299) return {};
  return {internal::ConfigDials(resp->body, dial), true};
}

internal::LiveConfig::LiveConfig(std::string_view config) : text_(config) {
  auto doc = base::ParseJson(config);
  if (doc.ok()) Collect(*doc);
}

internal::LiveConfig::LiveConfig(std::string_view config, const base::Json* doc) : text_(config) {
  if (doc != nullptr) Collect(*doc);
}

void internal::LiveConfig::Collect(const base::Json& doc) {
  // A walk of the document, not a text search: a text holding "dial" (a key with an escaped
  // quote, say) is no dial. Iterative, so a deeply nested document cannot exhaust the stack.
  auto& dials = dials_.emplace();
  std::vector<const base::Json*> pending{&doc};
  while (!pending.empty()) {
    const base::Json& v = *pending.back();
    pending.pop_back();
    if (v.is_object()) {
      auto id = v.find("@id");
      if (id != v.end() && id->is_string() &&
          base::HasPrefix(id->get_ref<const std::string&>(), kDrainRoutePrefix)) {
        continue;
      }
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (it.key() == "dial" && it.value().is_string()) {
          dials.insert(it.value().get_ref<const std::string&>());
        }
        if (it.value().is_structured()) pending.push_back(&it.value());
      }
    } else if (v.is_array()) {
      for (const auto& e : v) {
        if (e.is_structured()) pending.push_back(&e);
      }
    }
  }
}

bool internal::LiveConfig::Dials(std::string_view dial) const {
  if (dials_) return dials_->find(dial) != dials_->end();
  // Cut short at the read limit (or not JSON at all): look for the member as Caddy writes
  // it, which is all a partial document allows.
  const std::string compact = fmt::format("\"dial\":\"{}\"", dial);
  const std::string spaced = fmt::format("\"dial\": \"{}\"", dial);
  return text_.find(compact) != std::string_view::npos ||
         text_.find(spaced) != std::string_view::npos;
}

bool internal::ConfigDials(std::string_view config, std::string_view dial) {
  return LiveConfig(config).Dials(dial);
}

}  // namespace dovevav::proxy
