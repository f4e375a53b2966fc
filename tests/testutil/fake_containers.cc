/*
 * Answers a container engine's HTTP API from an in-memory model of containers, images and builds,
 * and runs a real HTTP server for a container started from a known image. Route registers the
 * handlers through On. They typically log the call, look for an injected failure and then change
 * the model under `mu_`. Methods ending in Locked need that mutex held. LaunchLocked starts an
 * app, and DetachLocked hands it back so that it can be stopped after the mutex is released. The
 * counter `seq_` puts app answers, stop requests and a test's marks in one order.
 */
#include "tests/testutil/fake_containers.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/testutil/archives.h"
#include "tests/testutil/http_server.h"

namespace dovevav::testutil {

namespace {

using nlohmann::json;

// CPU 20% of two processors' worth (0.1 of the system delta × 2 CPUs); 100 MiB used of
// which 30 MiB inactive file cache; a 1 GiB limit.
constexpr const char* kDefaultStats =
    R"({"cpu_stats":{"cpu_usage":{"total_usage":200000000},"system_cpu_usage":2000000000,)"
    R"("online_cpus":2},"precpu_stats":{"cpu_usage":{"total_usage":100000000},)"
    R"("system_cpu_usage":1000000000},"memory_stats":{"usage":104857600,"limit":1073741824,)"
    R"("stats":{"inactive_file":31457280}}})";

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must exist, so a "%" with fewer than two characters after it is kept as it is.
    // "a%2Fb" becomes "a/b", and a "+" stays a "+".
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The segment after `prefix` up to the next "/" (or, with `last`, up to the last "/").
std::string Segment(const EngineRequest& r, const std::string& prefix, bool last = false) {
  // The path must start with `prefix`, as the route patterns ensure. "/containers/web/json" gives
  // "web"; with `last`, "/images/team/app:1/json" gives "team/app:1". Without a further slash the
  // whole rest is taken. Unescaping comes after the cut, so that an encoded slash cannot end the
  // segment.
  const std::string rest = r.api_path.substr(prefix.size());
  return Unescape(rest.substr(0, last ? rest.rfind('/') : rest.find('/')));
}

json Message(const std::string& m) { return json{{"message", m}}; }

std::string Hex(const unsigned char* p, size_t n) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

// UTC in whole seconds; the fraction is literal zeros. Two starts within one second therefore get
// equal times, and `seq_` is what orders events.
std::string Now() {
  char buf[64];
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000000000Z", &tm);
  return buf;
}

// A container added without an id answers to one made from its name: "web" has "id-web". Code that
// shows or compares ids goes through here.
std::string IdOf(const FakeContainer& c) { return c.id.empty() ? "id-" + c.name : c.id; }

// "8080/tcp" -> 8080; 0 when not a port.
int PortOf(const std::string& key) {
  // stoi throws on text without a leading number and on one too large for an int, and both become
  // 0. Text without a "/" works too, which HandleCreate uses for host ports.
  try {
    return std::stoi(key.substr(0, key.find('/')));
  } catch (const std::exception&) {
    return 0;
  }
}

json InspectJson(const FakeContainer& c) {
  json state = {{"Status", c.state},
                {"Running", c.state == "running"},
                {"ExitCode", c.exit_code},
                {"StartedAt", c.started_at},
                {"FinishedAt", "0001-01-01T00:00:00Z"},
                {"OOMKilled", false},
                {"Restarting", false}};
  // The key is left out altogether when no health is set, so a client can tell "no health check"
  // from a status.
  if (c.health) state["Health"] = {{"Status", *c.health}, {"FailingStreak", 0}};
  json ports = json::object();
  // Exposed ports come first with null, then published ones overwrite the same key with their
  // binding. A port that is exposed and published thus shows the binding.
  for (int p : c.exposed_ports) ports[std::to_string(p) + "/tcp"] = nullptr;
  // A reported host port replaces the real one in this answer only; `published` keeps the port the
  // app listens on.
  for (const auto& [cport, hport] : c.published) {
    ports[std::to_string(cport) + "/tcp"] =
        json::array({{{"HostIp", "127.0.0.1"},
                      {"HostPort", c.reported_host_port.value_or(std::to_string(hport))}}});
  }
  return {{"Id", IdOf(c)},
          {"Name", "/" + c.name},
          {"Image", c.image_id},
          {"State", state},
          {"RestartCount", c.restart_count},
          {"Config", {{"Image", c.image}, {"Labels", c.labels}, {"Env", c.env}}},
          {"HostConfig",
           {{"Memory", c.memory_limit},
            {"NanoCpus", 0},
            {"RestartPolicy", {{"Name", c.restart_policy}, {"MaximumRetryCount", 0}}}}},
          {"NetworkSettings", {{"Ports", ports}}}};
}

// The label filters of a list request ({"label":["k=v", "k"]} or {"label":{"k=v":true}}).
std::vector<std::string> LabelFilters(const std::string& filters) {
  std::vector<std::string> out;
  if (filters.empty()) return out;
  // Parsing without exceptions gives a discarded value on bad input, which is not an object.
  // Malformed filters thus act like no filters, and everything matches.
  const json f = json::parse(filters, nullptr, false);
  if (!f.is_object() || !f.contains("label")) return out;
  const json& l = f["label"];
  if (l.is_array()) {
    for (const auto& v : l) {
      if (v.is_string()) out.push_back(v.get<std::string>());
    }
  } else if (l.is_object()) {
    // In the object form just the keys count, so {"k=v":false} filters as well.
    for (auto it = l.begin(); it != l.end(); ++it) out.push_back(it.key());
  }
  return out;
}

bool Matches(const std::map<std::string, std::string>& labels, const std::string& filter) {
  // Splits at the first "=": "env=prod" asks for that value, "env" for the key with whatever
  // value, and "env=" for an empty value. Without "=", substr(0, npos) is the whole filter.
  const size_t eq = filter.find('=');
  auto it = labels.find(filter.substr(0, eq));
  if (it == labels.end()) return false;
  return eq == std::string::npos || it->second == filter.substr(eq + 1);
}

// Used for the labels and build arguments of a build. Empty or malformed text gives an empty map,
// and values that are not strings, such as a null build argument, are dropped.
std::map<std::string, std::string> StringMap(const std::string& text) {
  std::map<std::string, std::string> out;
  const json j = json::parse(text.empty() ? "{}" : text, nullptr, false);
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

}  // namespace

// Shared by a run and its server's handler, and kept when the server goes, so the counts add up
// over restarts. The fields are atomic because app threads update them without taking `mu_`.
struct FakeContainers::Counters {
  std::atomic<int64_t> served{0};
  std::atomic<int64_t> failed{0};
  std::atomic<uint64_t> last_answer{0};
  std::atomic<uint64_t> stop_requested{0};
  std::atomic<int> port{0};
};

// One run of a container's app: an HTTP server answering every path the same way.
class FakeContainers::AppServer {
 public:
  // On `pinned` when it is not 0; port() is 0 when that port cannot be bound.
  AppServer(const FakeAppBehaviour& b, std::shared_ptr<Counters> counters,
            std::atomic<uint64_t>* seq, int pinned) {
    // The behaviour is captured by value, so a server keeps the one it was launched with. `seq` is
    // a plain pointer into the owning FakeContainers, which must stop its servers before it goes.
    auto answer = [b, counters, seq](const httplib::Request&, httplib::Response& res) {
      if (b.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(b.delay_ms));
      // An unhealthy app answers 503 whatever status and body are configured.
      res.status = b.healthy ? b.status : 503;
      res.set_content(b.healthy ? b.body : "unhealthy", "text/html; charset=utf-8");
      counters->served.fetch_add(1);
      if (res.status >= 400) counters->failed.fetch_add(1);
      // The stamp is taken as the handler finishes, before the response is sent. It can be
      // compared with `stop_requested` and with Mark().
      counters->last_answer.store(++*seq);
    };
    auto& s = http_.server();
    s.Get(".*", answer);
    s.Post(".*", answer);
    s.Put(".*", answer);
    s.Delete(".*", answer);
    s.Patch(".*", answer);
    s.Options(".*", answer);
    if (pinned == 0) {
      http_.Start();
    } else if (!http_.StartOn(pinned)) {
      failed_ = true;
    }
  }
  // 0 is how LaunchLocked learns that the port could not be bound.
  int port() const { return failed_ ? 0 : http_.port(); }
  // Closes the listener; returns once the requests in flight were answered.
  void Stop() { http_.Stop(); }

 private:
  HttpServer http_;
  bool failed_ = false;
};

FakeContainers::FakeContainers(FakeEngine& engine) : engine_(engine) { Route(); }

FakeContainers::~FakeContainers() {
  // The engine stops first because its handlers capture `this` and could otherwise start apps
  // during the teardown. The apps follow while `seq_` still exists, and outside the lock, since
  // stopping waits for requests in flight.
  engine_.Stop();
  std::map<std::string, Run> runs;
  {
    std::lock_guard lock(mu_);
    runs.swap(runs_);
  }
  for (auto& [name, run] : runs) {
    if (run.server) run.server->Stop();
  }
}

// The container is taken as it is: no app is launched even when its state is "running", and the
// name is not checked for duplicates.
void FakeContainers::Add(FakeContainer c) {
  std::lock_guard lock(mu_);
  containers_.push_back(std::move(c));
}

bool FakeContainers::Has(const std::string& name) const { return Get(name).has_value(); }

// Matches the exact name only, unlike FindLocked, and returns a copy that later requests do not
// change.
std::optional<FakeContainer> FakeContainers::Get(const std::string& name) const {
  std::lock_guard lock(mu_);
  for (const auto& c : containers_) {
    if (c.name == name) return c;
  }
  return std::nullopt;
}

std::vector<std::string> FakeContainers::Names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& c : containers_) out.push_back(c.name);
  return out;
}

std::string FakeContainers::AddImage(const std::string& tag, FakeAppBehaviour behaviour,
                                     std::map<std::string, std::string> labels) {
  std::lock_guard lock(mu_);
  return StoreImageLocked(tag, std::move(behaviour), std::move(labels));
}

std::optional<FakeImage> FakeContainers::GetImage(const std::string& ref) const {
  std::lock_guard lock(mu_);
  const FakeImage* img = FindImageLocked(ref);
  if (img == nullptr) return std::nullopt;
  return *img;
}

void FakeContainers::SetBehaviour(const std::string& ref, FakeAppBehaviour behaviour) {
  std::lock_guard lock(mu_);
  // An unknown reference is ignored. An app already running keeps its old behaviour until the
  // container is launched again.
  if (FakeImage* img = FindImageLocked(ref)) img->behaviour = std::move(behaviour);
}

void FakeContainers::Unpin(const std::string& name) {
  std::lock_guard lock(mu_);
  // Takes effect at the next launch, which then picks a moving port. The running app stays where
  // it is.
  if (FakeContainer* c = FindLocked(name)) c->pinned.clear();
}

std::vector<FakeImage> FakeContainers::Images() const {
  std::lock_guard lock(mu_);
  return images_;
}

// Listing by label and removal by reference, as engines do: a tag shared with others is only
// untagged, an image a container uses is refused with 409.
void FakeContainers::RouteImageRemoval() {
  On("GET", "/images/json", [this](const EngineRequest& r, EngineConn& conn) {
    const std::vector<std::string> filters = LabelFilters(r.Query("filters"));
    json list = json::array();
    std::lock_guard lock(mu_);
    for (const auto& img : images_) {
      // An image must match every filter, so an empty list lets all images through.
      if (!std::all_of(filters.begin(), filters.end(),
                       [&](const std::string& f) { return Matches(img.labels, f); })) {
        continue;
      }
      list.push_back({{"Id", img.id}, {"RepoTags", img.tags}, {"Labels", img.labels}});
    }
    conn.Respond(200, list.dump());
  });
  On("DELETE", "/images/.+", [this](const EngineRequest& r, EngineConn& conn) {
    const std::string ref = Unescape(r.api_path.substr(sizeof("/images/") - 1));
    std::lock_guard lock(mu_);
    calls_.push_back("remove_image " + ref);
    FakeImage* img = FindImageLocked(ref);
    if (img == nullptr) {
      conn.Respond(404, Message("No such image: " + ref).dump());
      return;
    }
    auto tag = std::find(img->tags.begin(), img->tags.end(), ref);
    // The tag is removed alone only while others remain. The last one goes on to the in-use check
    // and takes the image with it.
    if (tag != img->tags.end() && img->tags.size() > 1) {
      img->tags.erase(tag);
      conn.Respond(200, json::array({{{"Untagged", ref}}}).dump());
      return;
    }
    // A container in any state blocks the removal, a stopped one too, since it needs the image to
    // start again.
    for (const auto& c : containers_) {
      if (c.image_id == img->id) {
        conn.Respond(409, Message("conflict: unable to remove repository reference \"" + ref +
                                  "\" (must force) - container " + IdOf(c) +
                                  " is using its referenced image")
                              .dump());
        return;
      }
    }
    // Copied because `img` points into `images_` and no longer refers to this image after the
    // erase. The index comes from the pointer's distance to the start of the vector.
    const std::string id = img->id;
    images_.erase(images_.begin() + (img - images_.data()));
    conn.Respond(200, json::array({{{"Untagged", ref}}, {{"Deleted", id}}}).dump());
  });
}

std::vector<FakeBuild> FakeContainers::Builds() const {
  std::lock_guard lock(mu_);
  return builds_;
}

void FakeContainers::Fail(const std::string& op, const std::string& name, int status,
                          const std::string& message) {
  std::lock_guard lock(mu_);
  // A second call for the same pair replaces the first. Lookups do not use the entry up, so it
  // applies to each matching request that follows.
  failures_[{op, name}] = {status, message};
}

void FakeContainers::FailBuildStream(const std::string& tag, const std::string& error,
                                     int log_lines) {
  std::lock_guard lock(mu_);
  // Unlike Fail("build", ...), which answers with an error status, this lets the build begin with
  // status 200 and reports the error inside the stream.
  build_stream_failures_[tag] = {error, log_lines};
}

void FakeContainers::set_down(bool down) { down_.store(down); }

void FakeContainers::set_stats_delay(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  stats_delay_ = d;
}

std::vector<std::string> FakeContainers::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int FakeContainers::MaxConcurrentStats() const {
  std::lock_guard lock(mu_);
  return stats_max_;
}

FakeAppCounts FakeContainers::AppCounts(const std::string& name) const {
  std::lock_guard lock(mu_);
  FakeAppCounts out;
  // Looks in `runs_`, not in the containers, so the counts can still be read after a container is
  // removed. A name that was never launched gives the defaults. The fields are loaded one by one
  // and may not belong to the same instant.
  auto it = runs_.find(name);
  if (it == runs_.end()) return out;
  const Counters& c = *it->second.counters;
  out.served = c.served.load();
  out.failed = c.failed.load();
  out.last_answer = c.last_answer.load();
  out.stop_requested = c.stop_requested.load();
  out.port = c.port.load();
  return out;
}

// Draws from the same counter as the app stamps. If this returns 7 and `last_answer` later reads 8
// or more, the app has answered since the mark.
uint64_t FakeContainers::Mark() { return ++seq_; }

FakeContainer* FakeContainers::FindLocked(const std::string& ref) {
  // The cast is sound because this overload is called on an object that is not const.
  return const_cast<FakeContainer*>(std::as_const(*this).FindLocked(ref));
}

const FakeContainer* FakeContainers::FindLocked(const std::string& ref) const {
  if (ref.empty()) return nullptr;
  const FakeContainer* by_prefix = nullptr;
  int prefixed = 0;
  for (const auto& c : containers_) {
    // An exact name or id wins even when earlier containers matched by prefix.
    if (c.name == ref || IdOf(c) == ref) return &c;
    // Only a stored id can be shortened; one derived from the name has to be given in full.
    if (!c.id.empty() && c.id.compare(0, ref.size(), ref) == 0) {
      by_prefix = &c;
      ++prefixed;
    }
  }
  // With the ids "ab12" and "ab34", "ab1" finds the first, while "ab" is ambiguous and finds
  // nothing.
  return prefixed == 1 ? by_prefix : nullptr;
}

FakeImage* FakeContainers::FindImageLocked(const std::string& ref) {
  return const_cast<FakeImage*>(std::as_const(*this).FindImageLocked(ref));
}

const FakeImage* FakeContainers::FindImageLocked(const std::string& ref) const {
  if (ref.empty()) return nullptr;
  const size_t slash = ref.rfind('/');
  // Only a colon after the last slash starts a tag. In "localhost:5000/app" the colon belongs to
  // the port, so the reference becomes "localhost:5000/app:latest".
  const bool tagged = ref.find(':', slash == std::string::npos ? 0 : slash) != std::string::npos;
  const std::string tag = tagged ? ref : ref + ":latest";
  const std::string id = ref.compare(0, 7, "sha256:") == 0 ? ref : "sha256:" + ref;
  for (const auto& img : images_) {
    if (std::find(img.tags.begin(), img.tags.end(), tag) != img.tags.end()) return &img;
    if (img.id == id) return &img;
  }
  // A second pass, so that an exact tag or id of a later image wins over a prefix of an earlier
  // one. Under four characters no prefix is tried. If several images match, the first stored is
  // taken, unlike for containers.
  for (const auto& img : images_) {
    if (ref.size() >= 4 && img.id.compare(0, id.size(), id) == 0) return &img;
  }
  return nullptr;
}

std::optional<std::pair<int, std::string>> FakeContainers::FailureLocked(
    const std::string& op, const std::string& name) const {
  // A failure set for the name itself comes before one for "*". Operations without a name pass "",
  // which "*" covers as well.
  for (const std::string& n : {name, std::string("*")}) {
    auto f = failures_.find({op, n});
    if (f != failures_.end()) return f->second;
  }
  return std::nullopt;
}

std::string FakeContainers::NewIdLocked(const std::string& seed) {
  // The running number makes ids differ even for equal seeds, so a container created again under
  // its old name gets a new id. The same sequence of calls gives the same ids in every test run.
  const std::string input = seed + "#" + std::to_string(++ids_);
  unsigned char md[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), md);
  return Hex(md, sizeof md);
}

std::string FakeContainers::StoreImageLocked(const std::string& tag, FakeAppBehaviour behaviour,
                                             std::map<std::string, std::string> labels) {
  const size_t slash = tag.rfind('/');
  const bool tagged = tag.find(':', slash == std::string::npos ? 0 : slash) != std::string::npos;
  const std::string full = tagged ? tag : tag + ":latest";
  // A tag names one image at a time, so it is taken from its former owner. That image stays in the
  // list untagged and can be found by id, which containers created from it rely on.
  for (auto& img : images_) {
    img.tags.erase(std::remove(img.tags.begin(), img.tags.end(), full), img.tags.end());
  }
  FakeImage img;
  img.id = "sha256:" + NewIdLocked("image " + full);
  img.tags = {full};
  img.labels = std::move(labels);
  img.behaviour = std::move(behaviour);
  // The vector may reallocate here, so pointers from FindImageLocked must not be kept across this
  // call.
  images_.push_back(img);
  return img.id;
}

std::string FakeContainers::LaunchLocked(FakeContainer& c) {
  // The id comes first, so a restart runs the image the container was created from even after its
  // tag has moved to a newer build.
  const FakeImage* img = FindImageLocked(c.image_id.empty() ? c.image : c.image_id);
  if (img == nullptr) return "";  // a container added as it is: no app to run
  Run& run = runs_[c.name];
  if (!run.counters) run.counters = std::make_shared<Counters>();
  // The launch itself succeeds, hence the empty error: the caller answers as for a normal start,
  // and the exit shows only in the container's state.
  if (img->behaviour.exit_on_start) {
    c.state = "exited";
    c.exit_code = 1;
    c.published.clear();
    return "";
  }
  // One server stands behind all bindings of a container, so just the first pinned port is used. 0
  // means no pin.
  const int pinned = c.pinned.empty() ? 0 : c.pinned.begin()->second;
  auto server = std::make_unique<AppServer>(img->behaviour, run.counters, &seq_, pinned);
  // An unpinned port always moves, so that a test sees what Docker may do at any restart.
  for (int tries = 0; pinned == 0 && tries < 8 && server->port() == run.counters->port.load();
       ++tries) {
    // The new server is built before the old one is destroyed, so the old port is still taken and
    // cannot be handed out again.
    server = std::make_unique<AppServer>(img->behaviour, run.counters, &seq_, 0);
  }
  // Cleared before the bind check, so that a container that failed to start shows no stale ports.
  c.published.clear();
  if (server->port() == 0) {
    c.state = "exited";
    c.exit_code = 128;
    return "driver failed programming external connectivity on endpoint " + c.name +
           ": Bind for 127.0.0.1:" + std::to_string(pinned) + " failed: port is already allocated";
  }
  run.server = std::move(server);
  run.counters->port.store(run.server->port());
  // All bound container ports map to the same host port, that of the single server.
  for (int p : c.port_bindings) c.published[p] = run.server->port();
  c.reported_host_port = img->behaviour.host_port;
  return "";
}

void FakeContainers::RestartEngine() {
  // Collected here so that the servers are stopped after the lock is released, as stopping waits
  // for requests in flight.
  std::vector<std::unique_ptr<AppServer>> old;
  // Names rather than pointers, because containers may be added or removed while the lock is
  // released.
  std::vector<std::string> revive;
  {
    std::lock_guard lock(mu_);
    for (auto& c : containers_) {
      // Read before the state changes, since "on-failure" below depends on it.
      const bool was_running = c.state == "running";
      if (auto server = DetachLocked(c)) old.push_back(std::move(server));
      if (was_running) c.state = "exited";
      // "always" brings back even a container stopped by hand, "unless-stopped" does not, and
      // "on-failure" revives only one that was running.
      const bool again = c.restart_policy == "always" ||
                         (c.restart_policy == "unless-stopped" && !c.manually_stopped) ||
                         (c.restart_policy == "on-failure" && was_running);
      if (again) revive.push_back(c.name);
    }
  }
  for (auto& server : old) server->Stop();
  std::lock_guard lock(mu_);
  for (const std::string& name : revive) {
    FakeContainer* c = FindLocked(name);
    if (c == nullptr) continue;
    // Set before the launch, because LaunchLocked may overwrite it with "exited". That state is
    // the only trace of a failed launch here, as its error text is dropped.
    c->state = "running";
    c->exit_code = 0;
    c->started_at = Now();
    (void)LaunchLocked(*c);
  }
}

std::unique_ptr<FakeContainers::AppServer> FakeContainers::DetachLocked(FakeContainer& c) {
  auto it = runs_.find(c.name);
  // The pointer is left null by the move below, so a second call finds nothing and keeps the first
  // stop's stamp.
  if (it == runs_.end() || !it->second.server) return nullptr;
  // Stamped before the server stops. Requests in flight are then answered with higher numbers,
  // which shows a test that the app still replied after the stop was asked for.
  it->second.counters->stop_requested.store(++seq_);
  // Only ports that a launch filled in are withdrawn. A container without bindings, such as one
  // added by hand, keeps what it was given.
  if (!c.port_bindings.empty()) c.published.clear();
  return std::move(it->second.server);
}

void FakeContainers::On(const std::string& method, const std::string& path, EngineHandler h) {
  engine_.Handle(method, path, [this, h = std::move(h)](const EngineRequest& r, EngineConn& conn) {
    // Checked per request, so going down and coming back need no new routes. The reply is empty
    // rather than an HTTP error, and `h` neither runs nor logs a call.
    if (down_.load()) {
      conn.Raw("");
      return;
    }
    h(r, conn);
  });
}

void FakeContainers::Route() {
  // Paths the model does not serve (installed first, so every later route wins over them).
  for (const char* method : {"GET", "HEAD", "POST", "PUT", "DELETE"}) {
    On(method, ".*", [](const EngineRequest&, EngineConn& conn) {
      conn.Respond(404, Message("page not found").dump());
    });
  }
  On("GET", "/_ping", [](const EngineRequest&, EngineConn& conn) {
    conn.Respond(200, "OK", "text/plain; charset=utf-8");
  });

  // Answers an injected failure or a missing container; true when it did.
  auto refused = [this](const std::string& op, const std::string& ref, EngineConn& conn) {
    std::lock_guard lock(mu_);
    const FakeContainer* c = FindLocked(ref);
    // Looked up by name first, then by the reference as sent, so a failure set for "web" also hits
    // a request that uses its id. It comes before the missing-container check, so absent
    // containers can fail in a chosen way too.
    auto f = FailureLocked(op, c != nullptr ? c->name : ref);
    if (!f && c != nullptr) f = FailureLocked(op, ref);
    if (f) {
      conn.Respond(f->first, Message(f->second).dump());
      return true;
    }
    if (c != nullptr) return false;
    conn.Respond(404, Message("No such container: " + ref).dump());
    return true;
  };
  // The name of the container a reference names, else the reference.
  auto name_of = [this](const std::string& ref) {
    // Takes the mutex itself, so handlers call it before locking. It lets the call log show names
    // even when a client sends ids.
    std::lock_guard lock(mu_);
    const FakeContainer* c = FindLocked(ref);
    return c != nullptr ? c->name : ref;
  };

  On("GET", "/containers/json",
     [this](const EngineRequest& r, EngineConn& conn) { HandleList(r, conn); });

  On("POST", "/containers/create",
     [this](const EngineRequest& r, EngineConn& conn) { HandleCreate(r, conn); });

  On("GET", "/containers/[^/]+/json", [this, refused](const EngineRequest& r, EngineConn& conn) {
    const std::string ref = Segment(r, "/containers/");
    if (refused("inspect", ref, conn)) return;
    std::lock_guard lock(mu_);
    const FakeContainer* c = FindLocked(ref);  // may have gone since
    if (c == nullptr) {
      conn.Respond(404, Message("No such container: " + ref).dump());
      return;
    }
    conn.Respond(200, InspectJson(*c).dump());
  });

  On("GET", "/containers/[^/]+/stats", [this, refused](const EngineRequest& r, EngineConn& conn) {
    const std::string ref = Segment(r, "/containers/");
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mu_);
      delay = stats_delay_;
      // Counts the requests now inside the delay and keeps the peak for MaxConcurrentStats().
      stats_max_ = std::max(stats_max_, ++stats_now_);
    }
    // Sleeps with the mutex released; otherwise requests would queue on it and the peak could
    // never exceed 1.
    if (delay.count() > 0) conn.Sleep(delay);
    {
      std::lock_guard lock(mu_);
      --stats_now_;
    }
    // Checked after the delay, so an injected failure is as slow as a normal answer.
    if (refused("stats", ref, conn)) return;
    std::string body;
    {
      std::lock_guard lock(mu_);
      if (const FakeContainer* c = FindLocked(ref)) body = c->stats;
    }
    conn.Respond(200, body.empty() ? kDefaultStats : body);
  });

  On("POST", "/containers/[^/]+/(start|stop|restart)",
     [this, refused, name_of](const EngineRequest& r, EngineConn& conn) {
       const std::string ref = Segment(r, "/containers/");
       const std::string op = r.api_path.substr(r.api_path.rfind('/') + 1);
       {
         const std::string name = name_of(ref);
         std::lock_guard lock(mu_);
         // Logged before the failure check, so refused calls appear too, as "start web" or "stop
         // web t=10".
         calls_.push_back(op + " " + name + (op == "start" ? "" : " t=" + r.Query("t")));
       }
       if (refused(op, ref, conn)) return;
       std::unique_ptr<AppServer> old;
       {
         std::lock_guard lock(mu_);
         FakeContainer* c = FindLocked(ref);
         // Starting a running container must leave its app alone, so nothing is detached then.
         // Stop and restart always detach.
         if (c != nullptr && (op != "start" || c->state != "running")) old = DetachLocked(*c);
       }
       if (old) old->Stop();  // in-flight requests finish first, as with a graceful stop
       std::lock_guard lock(mu_);
       // Looked up again because the list may have changed while the lock was released, which
       // makes the earlier pointer unusable.
       FakeContainer* c = FindLocked(ref);
       if (c == nullptr) {  // removed meanwhile
         conn.Respond(404, Message("No such container: " + ref).dump());
         return;
       }
       if (op == "stop") {
         // A zero timeout means an immediate kill, reported as 137 (128 + signal 9). A container
         // that had already ended keeps its exit code.
         if (c->state == "running") c->exit_code = r.Query("t") == "0" ? 137 : 0;
         c->state = "exited";
         c->manually_stopped = true;
       } else if (op == "restart" || c->state != "running") {
         if (op == "restart") ++c->restart_count;
         c->state = "running";
         c->exit_code = 0;
         c->started_at = Now();
         c->manually_stopped = false;
         // On failure LaunchLocked has already set the container to "exited", so the 500 and a
         // later inspect agree.
         if (std::string err = LaunchLocked(*c); !err.empty()) {
           conn.Respond(500, Message(err).dump());
           return;
         }
       }
       conn.Respond(204, "");
     });

  On("POST", "/containers/[^/]+/update",
     [this, refused, name_of](const EngineRequest& r, EngineConn& conn) {
       const std::string ref = Segment(r, "/containers/");
       const json body = json::parse(r.body, nullptr, false);
       std::string policy;
       // A malformed body or a missing policy leaves `policy` empty. The call is then logged as
       // "restart=" and succeeds without changing the container.
       if (body.is_object() && body.contains("RestartPolicy") &&
           body["RestartPolicy"].is_object()) {
         policy = body["RestartPolicy"].value("Name", "");
       }
       {
         const std::string name = name_of(ref);
         std::lock_guard lock(mu_);
         calls_.push_back("update " + name + " restart=" + policy);
       }
       if (refused("update", ref, conn)) return;
       std::lock_guard lock(mu_);
       FakeContainer* c = FindLocked(ref);
       if (c == nullptr) {
         conn.Respond(404, Message("No such container: " + ref).dump());
         return;
       }
       if (!policy.empty()) c->restart_policy = policy;
       conn.Respond(200, R"({"Warnings":[]})");
     });

  On("DELETE", "/containers/[^/]+",
     [this, refused, name_of](const EngineRequest& r, EngineConn& conn) {
       const std::string ref = Segment(r, "/containers/");
       {
         const std::string name = name_of(ref);
         std::lock_guard lock(mu_);
         calls_.push_back("remove " + name + " force=" + r.Query("force") + " v=" + r.Query("v"));
       }
       if (refused("remove", ref, conn)) return;
       std::unique_ptr<AppServer> old;
       {
         std::lock_guard lock(mu_);
         FakeContainer* found = FindLocked(ref);
         if (found == nullptr) {
           conn.Respond(404, Message("No such container: " + ref).dump());
           return;
         }
         FakeContainer& c = *found;
         // Only the exact value "1" forces. The check precedes the detach, so a refused removal
         // leaves the app serving.
         if (c.state == "running" && r.Query("force") != "1") {
           conn.Respond(409, Message("cannot remove a running container " + c.name +
                                     ": stop the container before removing or force "
                                     "remove")
                                 .dump());
           return;
         }
         old = DetachLocked(c);
       }
       if (old) old->Stop();
       std::lock_guard lock(mu_);
       const FakeContainer* gone = FindLocked(ref);
       // Compares addresses because names need not be unique. If the container vanished while its
       // app was stopping, `gone` is null, nothing matches and the answer is still 204. Its entry
       // in `runs_` stays for AppCounts.
       auto it = std::find_if(containers_.begin(), containers_.end(),
                              [&](const FakeContainer& c) { return &c == gone; });
       if (it != containers_.end()) containers_.erase(it);
       conn.Respond(204, "");
     });

  On("GET", "/images/.+/json", [this](const EngineRequest& r, EngineConn& conn) {
    const std::string ref = Segment(r, "/images/", true);
    std::lock_guard lock(mu_);
    if (auto f = FailureLocked("image_inspect", ref)) {
      conn.Respond(f->first, Message(f->second).dump());
      return;
    }
    const FakeImage* img = FindImageLocked(ref);
    if (img == nullptr) {
      conn.Respond(404, Message("No such image: " + ref).dump());
      return;
    }
    conn.Respond(200, json{{"Id", img->id},
                           {"RepoTags", img->tags},
                           {"RepoDigests", json::array()},
                           {"Created", "2026-01-02T03:04:05.000000000Z"},
                           {"Size", static_cast<int64_t>(img->behaviour.body.size())},
                           {"Config", {{"Labels", img->labels}}}}
                          .dump());
  });

  RouteImageRemoval();

  On("POST", "/build", [this](const EngineRequest& r, EngineConn& conn) { HandleBuild(r, conn); });

  On("POST", "/build/prune", [this](const EngineRequest& r, EngineConn& conn) {
    std::lock_guard lock(mu_);
    std::string filter;
    for (const auto& l : LabelFilters(r.Query("filters")))
      filter += (filter.empty() ? "" : ",") + l;
    // Several label filters are joined by commas, so {"label":["a=1","b"]} is logged as "prune
    // a=1,b".
    calls_.push_back("prune " + filter);
    if (auto f = FailureLocked("prune", "")) {
      conn.Respond(f->first, Message(f->second).dump());
      return;
    }
    conn.Respond(200, R"({"CachesDeleted":null,"SpaceReclaimed":0})");
  });
}

void FakeContainers::HandleList(const EngineRequest& r, EngineConn& conn) {
  const std::vector<std::string> filters = LabelFilters(r.Query("filters"));
  const bool all = r.Query("all") == "1" || r.Query("all") == "true";
  json list = json::array();
  {
    std::lock_guard lock(mu_);
    if (auto f = FailureLocked("list", "")) {
      conn.Respond(f->first, Message(f->second).dump());
      return;
    }
    for (const auto& c : containers_) {
      // Without `all`, only running containers are listed; created and exited ones are left out.
      if (!all && c.state != "running") continue;
      if (!std::all_of(filters.begin(), filters.end(),
                       [&](const std::string& f) { return Matches(c.labels, f); })) {
        continue;
      }
      list.push_back({{"Id", IdOf(c)},
                      {"Names", {"/" + c.name}},
                      {"Image", c.image},
                      {"ImageID", c.image_id},
                      {"State", c.state},
                      {"Status", c.state},
                      {"Labels", c.labels},
                      {"Created", 1700000000}});
    }
  }
  conn.Respond(200, list.dump());
}

void FakeContainers::HandleCreate(const EngineRequest& r, EngineConn& conn) {
  // Held for the whole handler, so checking the name and adding the container are one step and two
  // creates cannot both claim it.
  std::lock_guard lock(mu_);
  std::string name = r.Query("name");
  // Uses the number NewIdLocked will draw for this container: with `ids_` at 4 the name is
  // "fake-5".
  if (name.empty()) name = "fake-" + std::to_string(ids_ + 1);
  calls_.push_back("create " + name);
  if (auto f = FailureLocked("create", name)) {
    conn.Respond(f->first, Message(f->second).dump());
    return;
  }
  const json body = json::parse(r.body, nullptr, false);
  // Unparsable text is not an object, and a missing image defaults to null, which is not a string,
  // so both get the 400.
  if (!body.is_object() || !body.value("Image", json()).is_string()) {
    conn.Respond(400, Message("config cannot be empty in order to create a container").dump());
    return;
  }
  // FindLocked also matches ids and their prefixes, so the name is compared again. A new name that
  // happens to begin another container's id is no conflict.
  if (const FakeContainer* taken = FindLocked(name); taken != nullptr && taken->name == name) {
    conn.Respond(409, Message("Conflict. The container name \"/" + name +
                              "\" is already in use by container \"" + IdOf(*taken) +
                              "\". You have to remove (or rename) that container to be able "
                              "to reuse that name.")
                          .dump());
    return;
  }
  FakeContainer c;
  c.name = name;
  c.image = body["Image"].get<std::string>();
  const FakeImage* img = FindImageLocked(c.image);
  if (img == nullptr) {
    conn.Respond(404, Message("No such image: " + c.image).dump());
    return;
  }
  c.image_id = img->id;
  // The image's labels are the base, and labels in the request override those with the same key.
  c.labels = img->labels;
  if (body.contains("Labels") && body["Labels"].is_object()) {
    for (auto it = body["Labels"].begin(); it != body["Labels"].end(); ++it) {
      if (it.value().is_string()) c.labels[it.key()] = it.value().get<std::string>();
    }
  }
  if (body.contains("Env") && body["Env"].is_array()) {
    for (const auto& e : body["Env"]) {
      if (e.is_string()) c.env.push_back(e.get<std::string>());
    }
  }
  if (body.contains("ExposedPorts") && body["ExposedPorts"].is_object()) {
    for (auto it = body["ExposedPorts"].begin(); it != body["ExposedPorts"].end(); ++it) {
      if (int p = PortOf(it.key())) c.exposed_ports.push_back(p);
    }
  }
  const json host = body.value("HostConfig", json::object());
  // An explicit null in the request is returned as null, not replaced by the default, so the type
  // is checked as well.
  if (host.is_object()) {
    if (host.contains("PortBindings") && host["PortBindings"].is_object()) {
      for (auto it = host["PortBindings"].begin(); it != host["PortBindings"].end(); ++it) {
        const int p = PortOf(it.key());
        if (p == 0) continue;
        // Recorded even without a host port; the app then gets a moving one.
        // {"8080/tcp":[{"HostPort":"18080"}]} binds 8080 and pins it to 18080, while "" or "0"
        // gives no pin. Only the first element of the list is read.
        c.port_bindings.push_back(p);
        if (!it.value().is_array() || it.value().empty() || !it.value()[0].is_object()) continue;
        if (int host_port = PortOf(it.value()[0].value("HostPort", ""))) c.pinned[p] = host_port;
      }
    }
    if (host.contains("RestartPolicy") && host["RestartPolicy"].is_object()) {
      c.restart_policy = host["RestartPolicy"].value("Name", "no");
      if (c.restart_policy.empty()) c.restart_policy = "no";
    }
    if (host.contains("Memory") && host["Memory"].is_number_integer()) {
      c.memory_limit = host["Memory"].get<int64_t>();
    }
  }
  c.id = NewIdLocked("container " + name);
  // No app runs yet; it is launched by the start request.
  c.state = "created";
  c.started_at = "0001-01-01T00:00:00Z";
  c.create_request = r.body;
  // Copied because `c` is moved into the list before the answer is written.
  const std::string id = c.id;
  runs_.erase(name);  // a new container under an old name starts its counts afresh
  containers_.push_back(std::move(c));
  conn.Respond(201, json{{"Id", id}, {"Warnings", json::array()}}.dump());
}

void FakeContainers::HandleBuild(const EngineRequest& r, EngineConn& conn) {
  FakeBuild b;
  b.tag = r.Query("t");
  b.dockerfile = r.Query("dockerfile");
  b.target = r.Query("target");
  b.memory = std::strtoll(r.Query("memory").c_str(), nullptr, 10);
  b.no_cache = r.Query("nocache") == "1" || r.Query("nocache") == "true";
  b.labels = StringMap(r.Query("labels"));
  b.build_args = StringMap(r.Query("buildargs"));
  // Unpacked before the lock is taken, so a large context does not hold up other requests.
  const auto entries = tar::Read(r.body);
  if (entries) {
    for (const auto& e : *entries) {
      if (e.kind == tar::Entry::kFile) b.files[e.name] = e.body;
    }
  }
  // A unique_lock, because the success path releases it before streaming its answer.
  std::unique_lock lock(mu_);
  calls_.push_back("build " + b.tag);
  // Recorded before the checks, so Builds() also shows builds that were refused. An unreadable
  // context appears with no files.
  builds_.push_back(b);
  if (auto f = FailureLocked("build", b.tag)) {
    conn.Respond(f->first, Message(f->second).dump());
    return;
  }
  if (!entries) {
    conn.Respond(400, Message("failed to read build context: not a tar archive").dump());
    return;
  }
  const std::string dockerfile = b.dockerfile.empty() ? "Dockerfile" : b.dockerfile;
  // The file only has to exist. Its instructions are not run; the app is shaped by the files read
  // below.
  if (b.files.count(dockerfile) == 0) {
    conn.Respond(500, Message("Cannot locate specified Dockerfile: " + dockerfile).dump());
    return;
  }
  auto line = [](const json& j) { return j.dump() + "\r\n"; };
  // By now the status is 200, so the error travels as the last message of the stream. A client has
  // to read to the end to learn that the build failed.
  auto stream_error = [&](const std::string& error, int log_lines) {
    conn.BeginChunked(200);
    for (int i = 0; i < log_lines; ++i) {
      conn.Chunk(line({{"stream", "Step " + std::to_string(i + 1) + " : RUN make part-" +
                                      std::to_string(i) + " " + std::string(64, 'x') + "\n"}}));
    }
    conn.Chunk(line({{"errorDetail", {{"code", 1}, {"message", error}}}, {"error", error}}));
    conn.EndChunked();
  };
  // The key is the tag exactly as the request sent it, with no ":latest" added.
  if (auto s = build_stream_failures_.find(b.tag); s != build_stream_failures_.end()) {
    stream_error(s->second.first, s->second.second);
    return;
  }
  FakeAppBehaviour behaviour;
  // The page becomes the body the app serves, so a test can tell from an answer which build is
  // running.
  if (auto it = b.files.find("index.html"); it != b.files.end()) behaviour.body = it->second;
  if (auto it = b.files.find("fake-app.json"); it != b.files.end()) {
    const json app = json::parse(it->second, nullptr, false);
    if (!app.is_object()) {
      stream_error("fake-app.json: not a JSON object", 1);
      return;
    }
    // Missing keys keep the defaults: {"status":500,"delayMs":200} gives a healthy app that
    // answers 500 after 200 ms.
    behaviour.status = app.value("status", 200);
    behaviour.delay_ms = app.value("delayMs", 0);
    behaviour.healthy = app.value("healthy", true);
    behaviour.exit_on_start = app.value("exitOnStart", false);
    if (app.contains("hostPort") && app["hostPort"].is_string()) {
      behaviour.host_port = app["hostPort"].get<std::string>();
    }
  }
  // Stored before the success messages go out, so a client that has read them can create a
  // container from the tag at once.
  const std::string id = StoreImageLocked(b.tag, behaviour, b.labels);
  lock.unlock();
  conn.BeginChunked(200);
  conn.Chunk(line({{"stream", "Step 1/2 : FROM scratch\n"}}));
  conn.Chunk(line({{"stream", "Step 2/2 : COPY . /app\n"}}));
  conn.Chunk(line({{"aux", {{"ID", id}}}}));
  // Skips the seven characters of "sha256:" and shows the first twelve digits, the usual short id.
  conn.Chunk(line({{"stream", "Successfully built " + id.substr(7, 12) + "\n"}}));
  conn.Chunk(line({{"stream", "Successfully tagged " + b.tag + "\n"}}));
  conn.EndChunked();
}

}  // namespace dovevav::testutil
