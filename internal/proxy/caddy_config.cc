#include <fmt/format.h>

#include "internal/proxy/proxy.h"

namespace dovevav::proxy {

std::string Route::Dial() const { return fmt::format("127.0.0.1:{}", UpstreamPort); }

base::Json CaddyConfig(const std::map<std::string, Route>& routes, const ListenOptions& listen,
                       const std::string& admin_listen) {
  // base::Json keeps members in sorted order ("@id", "handle", "match", "terminal"), and the
  // std::map walks application ids in byte order.
  base::Json list = base::Json::array();
  for (const auto& [id, r] : routes) {
    if (r.Hostnames.empty() || r.UpstreamPort <= 0) continue;
    base::Json upstream = {{"dial", r.Dial()}};
    base::Json handler = {{"handler", "reverse_proxy"},
                          {"upstreams", base::Json::array({upstream})}};
    base::Json match = {{"host", r.Hostnames}};
    list.push_back({{"@id", "hx-app-" + id},
                    {"handle", base::Json::array({handler})},
                    {"match", base::Json::array({match})},
                    {"terminal", true}});
  }
  // Last, a host no route names gets a 404: without it Caddy answers an empty 200, and a route
  // that went missing would look healthy to every monitor probing its host.
  base::Json not_found = {{"handler", "static_response"}, {"status_code", 404}};
  list.push_back(
      {{"@id", "hx-fallback"}, {"handle", base::Json::array({not_found})}, {"terminal", true}});
  base::Json server = {{"listen", listen.listen}, {"routes", std::move(list)}};
  base::Json http = {{"servers", {{"hx", std::move(server)}}}};
  if (listen.http_port > 0) http["http_port"] = listen.http_port;
  if (listen.https_port > 0) http["https_port"] = listen.https_port;
  base::Json doc = {{"apps", {{"http", std::move(http)}}}};
  if (!admin_listen.empty()) doc["admin"] = {{"listen", admin_listen}};
  return doc;
}

}  // namespace dovevav::proxy
