// A model of a container engine served through a FakeEngine, complete enough to run a
// blue/green deploy against: images (built from a tar context or added directly),
// containers (created, started, stopped, restarted, removed, listed by label, inspected,
// sampled) and build-cache pruning all act on one in-memory state.
//
// Images. A build (POST /build) reads its tar context (plain or gzip) and stores an image
// under the tag with the build's labels and a fresh id ("sha256:<64 hex>"). The context must
// hold the Dockerfile (the "dockerfile" parameter, else "Dockerfile"), as engines require.
// What the image's containers do comes from the context: they serve the content of
// "index.html" on every path, and an optional "fake-app.json" ({"status": N, "delayMs": N,
// "healthy": false, "exitOnStart": true, "hostPort": "text"}) sets the answer's status, a
// delay before each answer, 503 on every path, a container that exits as soon as it starts,
// or the host port text inspection reports instead of the server's (a broken engine). Image
// inspection resolves a tag (":latest" assumed when none), an id or an id prefix; unknown
// references answer 404 {"message":"No such image: <ref>"}.
//
// Containers. Creation keeps the name, image, labels (the image's, overridden by the
// request's), env, the exposed port and the whole request JSON; a taken name answers 409, an
// unknown image 404. Starting a container whose image is known launches a loopback HTTP/1.1
// server (127.0.0.1, ephemeral port) for it and publishes that port as the 127.0.0.1
// binding of each port in HostConfig.PortBindings, shown by inspection under
// NetworkSettings.Ports as engines do. As with Docker, a binding that names no host port gets
// a new ephemeral port at every start and restart, and one that names a host port keeps it:
// the server binds that port, and a start that finds it taken answers 500 "... Bind for
// 127.0.0.1:<port> failed: port is already allocated" and leaves the container stopped. Stopping
// closes the listener, lets requests in flight finish (idle keep-alive connections are closed, as a
// graceful server does), clears the bindings and leaves the container "exited". Removing a running
// container needs force (409 otherwise). Containers added with Add run no server and keep the
// bindings given. Containers are addressed by name, id or id prefix; unknown ones answer 404
// {"message":"No such container: <ref>"}. Starting a running container or stopping a stopped one
// answers 204 (engines answer 304 Not Modified).
//
// The restart policy of creation (HostConfig.RestartPolicy.Name) can be changed by POST
// /containers/{id}/update and is shown by inspection; RestartEngine applies it the way
// Docker does when its daemon restarts.
//
// Every state-changing call is recorded as text before it is answered (failed ones too):
// "build <tag>", "create <name>", "start <name>", "stop <name> t=10", "restart <name> t=10",
// "update <name> restart=no", "remove <name> force=1 v=0", "prune <label filter>",
// "remove_image <ref>"; containers by name whatever the client used. Paths the model does
// not serve answer 404 {"message":"page not found"}; routes a test adds to the engine
// afterwards win over the model's.
//
// Thread-safe: handlers run on the engine's connection threads and the app servers' own.
// The destructor stops the engine (its routes point into this model) and then every app
// server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/testutil/fake_engine.h"

namespace dovevav::testutil {

// What a container of an image does when it runs.
struct FakeAppBehaviour {
  std::string body;  // served on every path
  int status = 200;
  int delay_ms = 0;                      // before each answer
  bool healthy = true;                   // false: 503 on every path
  bool exit_on_start = false;            // starts, then exits at once with code 1 (no server)
  std::optional<std::string> host_port;  // reported by inspection instead of the server's
};

struct FakeImage {
  std::string id;  // "sha256:<64 hex>"
  std::vector<std::string> tags;
  std::map<std::string, std::string> labels;
  FakeAppBehaviour behaviour;
};

// One build request as the engine received it.
struct FakeBuild {
  std::string tag;
  std::string dockerfile;  // the parameter as sent ("" when absent)
  std::string target;
  int64_t memory = 0;
  bool no_cache = false;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> build_args;
  std::map<std::string, std::string> files;  // the context's regular files: path -> content
};

struct FakeContainer {
  std::string name;
  std::string id;  // "" for "id-<name>"
  std::string image = "hx-local/app:1";
  std::string state = "running";  // engine state: running, exited, created, ...
  std::map<std::string, std::string> labels;
  std::optional<std::string> health;  // the engine's health status; none without
  int exit_code = 0;
  int restart_count = 0;
  std::string started_at = "2026-01-02T03:04:05.678901234Z";
  int64_t memory_limit = 0;  // HostConfig.Memory
  // 127.0.0.1 bindings: container port -> host port.
  std::map<int, int> published;
  // When set, inspection reports this text as every binding's host port.
  std::optional<std::string> reported_host_port;
  // The stats sample's raw JSON; "" for a small default sample.
  std::string stats;
  // Set by creation through the API:
  std::vector<std::string> env;
  std::vector<int> exposed_ports;  // ExposedPorts ("8080/tcp" -> 8080)
  std::vector<int> port_bindings;  // container ports of HostConfig.PortBindings
  // The host port each binding names (container port -> host port); unnamed ones are absent.
  std::map<int, int> pinned;
  std::string restart_policy = "no";  // HostConfig.RestartPolicy.Name
  bool manually_stopped = false;      // stopped through the API since its last start
  std::string create_request;         // the request body as sent
  std::string image_id;               // the image it was created from
};

// The answers of one container's app server, over all its runs. Sequence numbers order
// events across the whole model (see FakeContainers::Mark).
struct FakeAppCounts {
  int64_t served = 0;           // answers written, any status
  int64_t failed = 0;           // of which status >= 400
  uint64_t last_answer = 0;     // sequence number of the last answer; 0 when none
  uint64_t stop_requested = 0;  // of the last stop, restart or removal ending a run; 0 if none
  int port = 0;                 // the last run's port; 0 when never started
};

class FakeContainers {
 public:
  // Installs the engine routes on `engine`, which must outlive this model.
  explicit FakeContainers(FakeEngine& engine);
  ~FakeContainers();
  FakeContainers(const FakeContainers&) = delete;
  FakeContainers& operator=(const FakeContainers&) = delete;

  void Add(FakeContainer c);
  bool Has(const std::string& name) const;
  std::optional<FakeContainer> Get(const std::string& name) const;
  // Container names in engine list order.
  std::vector<std::string> Names() const;

  // An image as if built; returns its id. The tag moves from any image that held it.
  std::string AddImage(const std::string& tag, FakeAppBehaviour behaviour = {},
                       std::map<std::string, std::string> labels = {});
  std::optional<FakeImage> GetImage(const std::string& ref) const;
  // Changes what an image's containers do from their next start.
  void SetBehaviour(const std::string& ref, FakeAppBehaviour behaviour);
  // Forgets the host ports a container's creation named, as for one created without them:
  // its port then moves at every start, as Docker moves an unpinned one.
  void Unpin(const std::string& name);
  std::vector<FakeBuild> Builds() const;
  // Every image, untagged ones (a tag moved to a newer build) included.
  std::vector<FakeImage> Images() const;

  // From now on every `op` on `name` answers `status` with {"message": message}. Ops and
  // their names: "create" (container name), "start", "stop", "restart", "update", "remove",
  // "inspect", "stats" (container name as the client sent it), "build" (tag),
  // "image_inspect" (reference as sent), "list" and "prune" (""). The name "*" matches any.
  void Fail(const std::string& op, const std::string& name, int status, const std::string& message);
  // The build of `tag` answers 200 and streams `log_lines` progress lines, then reports
  // `error` the way engines report a failed step.
  void FailBuildStream(const std::string& tag, const std::string& error, int log_lines);
  // While down, every engine request (ping included) is answered by closing the connection.
  void set_down(bool down);
  // A daemon restart: every running container stops, then a container starts again when
  // its restart policy is "always", "unless-stopped" and it was not stopped through the API,
  // or "on-failure" and it was running.
  void RestartEngine();
  // Each stats answer waits this long first.
  void set_stats_delay(std::chrono::milliseconds d);

  std::vector<std::string> Calls() const;
  // The most stats requests that were being answered at one time.
  int MaxConcurrentStats() const;

  // The app server answers of a container (zeros when it never ran).
  FakeAppCounts AppCounts(const std::string& name) const;
  // The next number of the model's event sequence, for a test to place its own moments
  // among the answers and stops.
  uint64_t Mark();

 private:
  struct Counters;
  class AppServer;
  struct Run {
    std::shared_ptr<Counters> counters;
    std::unique_ptr<AppServer> server;
  };

  void Route();
  void On(const std::string& method, const std::string& path, EngineHandler h);
  // Under mu_: the container a reference names, or nullptr.
  FakeContainer* FindLocked(const std::string& ref);
  const FakeContainer* FindLocked(const std::string& ref) const;
  FakeImage* FindImageLocked(const std::string& ref);
  const FakeImage* FindImageLocked(const std::string& ref) const;
  std::optional<std::pair<int, std::string>> FailureLocked(const std::string& op,
                                                           const std::string& name) const;
  std::string StoreImageLocked(const std::string& tag, FakeAppBehaviour behaviour,
                               std::map<std::string, std::string> labels);
  std::string NewIdLocked(const std::string& seed);
  // Starts the container's app server when its image is known (or lets it exit at once).
  // The engine's error text when its pinned port cannot be bound; "" otherwise.
  std::string LaunchLocked(FakeContainer& c);
  // Takes the container's server out (to be stopped without the lock held).
  std::unique_ptr<AppServer> DetachLocked(FakeContainer& c);
  void RouteImageRemoval();
  void HandleBuild(const EngineRequest& r, EngineConn& conn);
  void HandleCreate(const EngineRequest& r, EngineConn& conn);
  void HandleList(const EngineRequest& r, EngineConn& conn);

  FakeEngine& engine_;
  std::atomic<bool> down_{false};
  std::atomic<uint64_t> seq_{0};
  mutable std::mutex mu_;
  std::vector<FakeContainer> containers_;  // engine list order
  std::vector<FakeImage> images_;
  std::vector<FakeBuild> builds_;
  std::map<std::string, Run> runs_;  // by container name
  uint64_t ids_ = 0;
  std::map<std::pair<std::string, std::string>, std::pair<int, std::string>> failures_;
  std::map<std::string, std::pair<std::string, int>> build_stream_failures_;
  std::chrono::milliseconds stats_delay_{0};
  std::vector<std::string> calls_;
  int stats_now_ = 0;
  int stats_max_ = 0;
};

}  // namespace dovevav::testutil
