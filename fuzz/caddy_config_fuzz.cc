// The reader of Caddy's running configuration behind Router::LiveUpstream and the repair,
// which answers whether Caddy dials an upstream address (read once, asked for many). The first byte
// picks the input's use:
//   0: routes built from the input (ids, host names, ports) through the configuration the
//      router itself loads into Caddy: every route's upstream is found, and a port no route
//      has is not;
//   else: the rest as a JSON document, written compactly as Caddy writes it: the reader must
//      answer as a walk of the document does (some object has "dial" equal to the address).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/base/json.h"
#include "internal/proxy/live_config.h"
#include "internal/proxy/proxy.h"

namespace {

using namespace dovevav;
using fuzz::Check;

bool WalkDials(const base::Json& v, const std::string& dial) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "dial" && it.value().is_string() && it.value().get<std::string>() == dial) {
        return true;
      }
      if (WalkDials(it.value(), dial)) return true;
    }
  } else if (v.is_array()) {
    for (const auto& e : v) {
      if (WalkDials(e, dial)) return true;
    }
  }
  return false;
}

void Routes(FuzzedDataProvider& p) {
  std::map<std::string, proxy::Route> routes;
  std::set<int64_t> ports;
  while (p.remaining_bytes() > 0 && routes.size() < 8) {
    proxy::Route r;
    r.ApplicationID = "app_" + p.ConsumeRandomLengthString(26);
    const int hosts = p.ConsumeIntegralInRange<int>(1, 3);
    for (int i = 0; i < hosts; ++i) {
      // A valid name: the router refuses others before they reach Caddy.
      std::string label;
      for (char c : p.ConsumeRandomLengthString(20)) {
        label += "abcdefghijklmnopqrstuvwxyz0123456789"[static_cast<uint8_t>(c) % 36];
      }
      r.Hostnames.push_back((label.empty() ? "x" : label) + ".example.com");
    }
    r.Color = p.ConsumeBool() ? "a" : "b";
    r.DeploymentID = p.ConsumeRandomLengthString(30);
    r.UpstreamPort = p.ConsumeIntegralInRange<int64_t>(1, 65535);
    routes[r.ApplicationID] = r;
  }
  for (const auto& [id, r] : routes) ports.insert(r.UpstreamPort);
  auto text = base::DumpCompact(proxy::CaddyConfig(routes, {}, "127.0.0.1:2019"));
  if (!text.ok()) return;  // a host name that is not UTF-8 cannot be written
  const proxy::internal::LiveConfig live(*text);
  for (const auto& [id, r] : routes) {
    Check(live.Dials(r.Dial()), "a route's upstream was not found");
  }
  int64_t absent = 1;
  while (ports.count(absent) != 0) ++absent;
  proxy::Route other;
  other.UpstreamPort = absent;
  Check(!live.Dials(other.Dial()), "an upstream no route has was found");
}

void Document(std::string_view in, uint16_t port) {
  auto doc = base::ParseJson(in);
  if (!doc.ok()) {
    (void)proxy::internal::ConfigDials(in, "127.0.0.1:8080");
    return;
  }
  auto text = base::DumpCompact(*doc);
  if (!text.ok()) return;
  const proxy::internal::LiveConfig live(*text);
  for (const std::string& dial :
       {std::string("127.0.0.1:8080"), "127.0.0.1:" + std::to_string(port)}) {
    Check(live.Dials(dial) == WalkDials(*doc, dial),
          "the configuration reader and a walk of the document disagree");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  if (data[0] % 2 == 0) {
    FuzzedDataProvider p(data + 1, size - 1);
    Routes(p);
  } else {
    const uint16_t port = static_cast<uint16_t>(data[1] | data[2] << 8);
    Document(std::string_view(reinterpret_cast<const char*>(data) + 3, size - 3), port);
  }
  return 0;
}
