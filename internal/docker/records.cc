/*
 * Converts between the engine's JSON and the record structs. The encoders build ordered objects
 * member by member, so the order of the assignments is the order on the wire. The decoders check
 * the document's kind, then read fields through a JsonReader, which gathers failures until Err is
 * asked at the end; Nested opens inner objects and carries their errors outward. A failed decode
 * can leave the record partly filled, so callers must not use it then.
 */
#include "internal/docker/records.h"

#include <charconv>
#include <limits>

#include "internal/base/strings.h"

namespace dovevav::docker {

using base::Json;
using base::JsonReader;
using base::OrderedJson;

namespace {

// std::map iterates in key order, which gives the sorted keys in the output.
OrderedJson StringMap(const std::map<std::string, std::string>& m) {
  OrderedJson o = OrderedJson::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

OrderedJson Bindings(const std::map<std::string, std::vector<PortBinding>>& m) {
  OrderedJson o = OrderedJson::object();
  for (const auto& [port, list] : m) {
    OrderedJson a = OrderedJson::array();
    for (const auto& b : list) {
      OrderedJson e = OrderedJson::object();
      e["HostIp"] = b.HostIP;
      e["HostPort"] = b.HostPort;
      a.push_back(std::move(e));
    }
    o[port] = std::move(a);
  }
  return o;
}

// Shared by creation and update, so both write a policy alike. Name is sent even when empty.
OrderedJson RestartPolicyJson(const RestartPolicy& p) {
  OrderedJson rp = OrderedJson::object();
  rp["Name"] = p.Name;
  if (p.MaximumRetryCount != 0) rp["MaximumRetryCount"] = p.MaximumRetryCount;
  return rp;
}

OrderedJson HostConfigJson(const HostConfig& h) {
  OrderedJson o = OrderedJson::object();
  if (!h.Binds.empty()) o["Binds"] = h.Binds;
  if (!h.PortBindings.empty()) o["PortBindings"] = Bindings(h.PortBindings);
  o["RestartPolicy"] = RestartPolicyJson(h.RestartPolicy);
  if (h.Memory != 0) o["Memory"] = h.Memory;
  if (h.NanoCPUs != 0) o["NanoCpus"] = h.NanoCPUs;
  if (!h.SecurityOpt.empty()) o["SecurityOpt"] = h.SecurityOpt;
  // Tests for presence, not value: an explicit false is sent, while an unset Init is left to the
  // engine.
  if (h.Init) o["Init"] = *h.Init;
  if (h.LogConfig) {
    OrderedJson lc = OrderedJson::object();
    lc["Type"] = h.LogConfig->Type;
    lc["Config"] = StringMap(h.LogConfig->Config);
    o["LogConfig"] = std::move(lc);
  }
  if (!h.NetworkMode.empty()) o["NetworkMode"] = h.NetworkMode;
  return o;
}

// Reads a nested object member with its own reader; a non-object is a type mismatch.
template <typename F>
void Nested(JsonReader& r, std::string_view name, const std::string& record, F&& read) {
  const Json* v = r.Member(name);
  // A missing or null member leaves the record's defaults. After an earlier failure nothing more
  // is read, so the first error is the one reported.
  if (v == nullptr || v->is_null() || !r.Err().ok()) return;
  if (!v->is_object()) {
    r.Fail(base::Errorf("json: cannot unmarshal {} into field {}.{} of type object",
                        base::JsonTypeName(*v), record, name));
    return;
  }
  // The path grows with each level: "Health" read inside "Inspect.State" reports its fields under
  // "Inspect.State.Health".
  JsonReader inner(*v, record + "." + std::string(name));
  read(inner);
  r.Fail(inner.Err());
}

base::Error NotObject(const Json& j, std::string_view record) {
  return base::Errorf("json: cannot unmarshal {} into value of type docker.{}",
                      base::JsonTypeName(j), record);
}

// Port names are keys not known beforehand, so this walks the object itself instead of asking for
// members by name.
void ReadBindings(JsonReader& r, std::string_view name, const std::string& record,
                  std::map<std::string, std::vector<PortBinding>>& out) {
  Nested(r, name, record, [&](JsonReader& m) {
    // The dereference relies on Nested, which runs this only after finding the member to be an
    // object.
    const Json& obj = *r.Member(name);
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      std::vector<PortBinding> list;
      if (it.value().is_array()) {
        for (const auto& e : it.value()) {
          // Elements that are not objects are skipped without an error, unlike a port whose value
          // has the wrong type.
          if (!e.is_object()) continue;
          PortBinding b;
          JsonReader br(e, "PortBinding");
          br.Get("HostIp", b.HostIP).Get("HostPort", b.HostPort);
          // Leaves the lambda and so the loop; ports read before this one stay in out.
          if (auto err = br.Err()) return m.Fail(err);
          list.push_back(std::move(b));
        }
      } else if (!it.value().is_null()) {
        return m.Fail(base::Errorf("json: cannot unmarshal {} into field {}.{} of type array",
                                   base::JsonTypeName(it.value()), record, name));
      }
      // A null value is stored as an empty list, which Inspect::HostPort reports as not published.
      out[it.key()] = std::move(list);
    }
  });
}

// Serves both CPU samples; name selects the member and also forms the error path, such as
// "Stats.precpu_stats".
void ReadCPU(JsonReader& r, std::string_view name, CPUStats& out) {
  Nested(r, name, "Stats", [&](JsonReader& c) {
    Nested(c, "cpu_usage", "Stats." + std::string(name),
           [&](JsonReader& u) { u.Get("total_usage", out.cpu_usage.total_usage); });
    c.Get("system_cpu_usage", out.system_cpu_usage).Get("online_cpus", out.online_cpus);
  });
}

}  // namespace

std::string EncodeRestartPolicyUpdate(const RestartPolicy& p) {
  OrderedJson o = OrderedJson::object();
  o["RestartPolicy"] = RestartPolicyJson(p);
  return o.dump();
}

base::Result<std::string> EncodeCreateConfig(const CreateConfig& c) {
  OrderedJson o = OrderedJson::object();
  o["Image"] = c.Image;
  if (!c.Cmd.empty()) o["Cmd"] = c.Cmd;
  if (!c.Env.empty()) o["Env"] = c.Env;
  if (!c.Labels.empty()) o["Labels"] = StringMap(c.Labels);
  if (!c.ExposedPorts.empty()) {
    // The map sorts the ports and merges duplicates: "8080/tcp", "53/udp", "8080/tcp" yields
    // "53/udp", then "8080/tcp". The stored 0 is not used.
    std::map<std::string, int> sorted;
    for (const auto& p : c.ExposedPorts) sorted[p] = 0;
    OrderedJson ports = OrderedJson::object();
    for (const auto& [p, unused] : sorted) ports[p] = OrderedJson::object();
    o["ExposedPorts"] = std::move(ports);
  }
  // Once a healthcheck is given, its five members are all sent, zeros included.
  if (c.Healthcheck) {
    OrderedJson h = OrderedJson::object();
    h["Test"] = c.Healthcheck->Test;
    h["Interval"] = c.Healthcheck->Interval;
    h["Timeout"] = c.Healthcheck->Timeout;
    h["StartPeriod"] = c.Healthcheck->StartPeriod;
    h["Retries"] = c.Healthcheck->Retries;
    o["Healthcheck"] = std::move(h);
  }
  if (c.HostConfig) o["HostConfig"] = HostConfigJson(*c.HostConfig);
  // An explicit 0 is sent; only an unset value is left out.
  if (c.StopTimeout) o["StopTimeout"] = *c.StopTimeout;
  if (!c.NetworkingConfig.is_null() && !c.NetworkingConfig.empty()) {
    auto dumped = base::DumpCompact(c.NetworkingConfig);  // sorted keys
    if (!dumped.ok()) return dumped.error();
    // Going through text turns the Json into an OrderedJson, and parsing keeps the sorted order of
    // the dump.
    o["NetworkingConfig"] = OrderedJson::parse(*dumped);
  }
  return base::DumpCompact(o);
}

std::string Container::Name() const {
  // The empty check is needed because substr(1) throws on an empty string. Otherwise the first
  // character is dropped whatever it is: "/web" gives "web".
  if (Names.empty() || Names[0].empty()) return "";
  return Names[0].substr(1);
}

// Only the "/tcp" key is looked up, so a port published for udp alone counts as not published.
base::Result<int> Inspect::HostPort(int container_port) const {
  const std::string key = std::to_string(container_port) + "/tcp";
  auto it = NetworkSettings.Ports.find(key);
  if (it == NetworkSettings.Ports.end() || it->second.empty()) {
    return base::Errorf("container port {} is not published", key);
  }
  const PortBinding* pick = &it->second.front();
  for (const auto& b : it->second) {
    if (b.HostIP == "127.0.0.1" || b.HostIP.empty()) {
      pick = &b;
      break;
    }
  }
  const std::string& s = pick->HostPort;
  int port = 0;
  // from_chars stops at the first character that is no digit, hence the check of end: "80a" is
  // refused. A number too large for int sets ec and gets the same message.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() ||
      (s.size() > 1 && s[0] == '+')) {
    return base::Errorf("strconv.Atoi: parsing {}: invalid syntax", base::Quote(s));
  }
  // An engine that reports 0 (not yet bound) or a negative port has not published anything a
  // route could reach.
  if (port < 1 || port > 65535) {
    return base::Errorf("container port {} has host port {}: not in 1..65535", key, base::Quote(s));
  }
  return port;
}

// With usage 500 and inactive_file 120 the result is 380; with a cache of 600 the difference is
// -100 and the result 0. "cache" is consulted only when "inactive_file" is absent, not when it is
// 0.
int64_t Stats::MemoryUsed() const {
  int64_t cache = 0;
  if (auto it = memory_stats.stats.find("inactive_file"); it != memory_stats.stats.end()) {
    cache = it->second;
  } else if (auto c = memory_stats.stats.find("cache"); c != memory_stats.stats.end()) {
    cache = c->second;
  }
  // The engine's numbers are read as sent: a difference that does not fit saturates rather
  // than wrapping.
  int64_t used = 0;
  if (__builtin_sub_overflow(memory_stats.usage, cache, &used)) {
    // Subtracting a negative cache can only overflow upwards, hence the maximum; subtracting a
    // positive one only downwards, hence 0.
    used = cache < 0 ? std::numeric_limits<int64_t>::max() : 0;
  }
  return used < 0 ? 0 : used;
}

base::Error FromJson(const Json& j, Container& out) {
  if (!j.is_object()) return NotObject(j, "Container");
  JsonReader r(j, "Container");
  r.Get("Id", out.ID).Get("Names", out.Names).Get("Image", out.Image).Get("State", out.State);
  r.Get("Status", out.Status).Get("Labels", out.Labels).Get("Created", out.Created);
  return r.Err();
}

// The output is cleared first, then filled in array order. A bad element ends the decode and
// leaves the earlier ones in out.
base::Error FromJson(const Json& j, std::vector<Container>& out) {
  if (!j.is_array()) {
    return base::Errorf("json: cannot unmarshal {} into value of type []docker.Container",
                        base::JsonTypeName(j));
  }
  out.clear();
  out.reserve(j.size());
  for (const auto& e : j) {
    Container c;
    // A null element becomes a default Container, so the count and positions match the array.
    if (!e.is_null()) {
      if (auto err = FromJson(e, c)) return err;
    }
    out.push_back(std::move(c));
  }
  return base::Error();
}

base::Error FromJson(const Json& j, Inspect& out) {
  if (!j.is_object()) return NotObject(j, "Inspect");
  JsonReader r(j, "Inspect");
  r.Get("Id", out.ID).Get("Name", out.Name).Get("RestartCount", out.RestartCount);
  Nested(r, "State", "Inspect", [&](JsonReader& s) {
    auto& st = out.State;
    s.Get("Status", st.Status).Get("Running", st.Running).Get("ExitCode", st.ExitCode);
    s.Get("StartedAt", st.StartedAt).Get("FinishedAt", st.FinishedAt);
    s.Get("OOMKilled", st.OOMKilled).Get("Restarting", st.Restarting);
    Nested(s, "Health", "Inspect.State", [&](JsonReader& h) {
      // Filled apart and then assigned, so st.Health is set only when a Health object was present.
      Health health;
      h.Get("Status", health.Status).Get("FailingStreak", health.FailingStreak);
      st.Health = std::move(health);
    });
  });
  Nested(r, "Config", "Inspect",
         [&](JsonReader& c) { c.Get("Image", out.Config.Image).Get("Labels", out.Config.Labels); });
  Nested(r, "HostConfig", "Inspect", [&](JsonReader& h) {
    h.Get("Memory", out.HostConfig.Memory).Get("NanoCpus", out.HostConfig.NanoCPUs);
    Nested(h, "RestartPolicy", "Inspect.HostConfig", [&](JsonReader& p) {
      auto& rp = out.HostConfig.RestartPolicy;
      p.Get("Name", rp.Name).Get("MaximumRetryCount", rp.MaximumRetryCount);
    });
  });
  Nested(r, "NetworkSettings", "Inspect", [&](JsonReader& n) {
    ReadBindings(n, "Ports", "Inspect.NetworkSettings", out.NetworkSettings.Ports);
  });
  return r.Err();
}

// A section that is missing or null keeps its zeros, so a caller cannot tell it from a sample of
// zeros.
base::Error FromJson(const Json& j, Stats& out) {
  if (!j.is_object()) return NotObject(j, "Stats");
  JsonReader r(j, "Stats");
  ReadCPU(r, "cpu_stats", out.cpu_stats);
  ReadCPU(r, "precpu_stats", out.precpu_stats);
  Nested(r, "memory_stats", "Stats", [&](JsonReader& m) {
    auto& ms = out.memory_stats;
    m.Get("usage", ms.usage).Get("limit", ms.limit).Get("stats", ms.stats);
  });
  return r.Err();
}

base::Error FromJson(const Json& j, ImageInspect& out) {
  if (!j.is_object()) return NotObject(j, "ImageInspect");
  JsonReader r(j, "ImageInspect");
  r.Get("Id", out.ID).Get("RepoTags", out.RepoTags).Get("RepoDigests", out.RepoDigests);
  r.Get("Created", out.Created).Get("Size", out.Size);
  Nested(r, "Config", "ImageInspect", [&](JsonReader& c) { c.Get("Labels", out.Config.Labels); });
  // Must follow the Config read above, as it copies what was read there.
  out.Labels = out.Config.Labels;
  return r.Err();
}

base::Error FromJson(const Json& j, CreateResponse& out) {
  if (!j.is_object()) return NotObject(j, "CreateResponse");
  JsonReader r(j, "CreateResponse");
  r.Get("Id", out.ID).Get("Warnings", out.Warnings);
  return r.Err();
}

base::Error FromJson(const Json& j, BuildStreamLine& out) {
  if (!j.is_object()) return NotObject(j, "BuildStreamLine");
  JsonReader r(j, "BuildStreamLine");
  r.Get("stream", out.stream).Get("error", out.error);
  Nested(r, "aux", "BuildStreamLine", [&](JsonReader& a) {
    // An "aux" object without an ID still sets aux_id, to an empty string, so presence tells of
    // the object and not of an ID.
    std::string id;
    a.Get("ID", id);
    out.aux_id = std::move(id);
  });
  Nested(r, "errorDetail", "BuildStreamLine", [&](JsonReader& e) {
    // Likewise set whenever an "errorDetail" object arrives, even one without a message.
    std::string msg;
    e.Get("message", msg);
    out.error_detail_message = std::move(msg);
  });
  return r.Err();
}

}  // namespace dovevav::docker
