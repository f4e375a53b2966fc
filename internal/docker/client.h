// Package docker: the client of the local container engine's HTTP API (Docker Engine API, or
// an engine that speaks it, such as podman's service), over the engine's unix socket.
//
// Every request goes to the socket whatever host it names, as plain HTTP/1.1 with the host
// name "docker" and no proxy. Connections are dialled with a 5-second limit and kept idle for
// reuse; every request but an image build is bounded to 30 seconds; a build is bounded only
// by its caller's context. Cancelling the context ends a request at once, whatever it was
// waiting for. Response bodies are read in full only when decoded; otherwise at most 32 KiB
// are drained for the connection's sake, and error bodies are kept only up to 4 or 8 KiB.
//
// API version: the engine's highest version is read once from the ping's "Api-Version"
// header (or GET /version), and every versioned path uses min(kAPIVersion, the engine's).
// Engines older than kMinAPIVersion are refused (an error that wraps kErrUnavailable and
// names both versions). Hosts whose engine stops at 1.41 (Debian 12's own) thus work.
//
// Failures: anything that keeps a request from reaching the engine or getting its answer
// wraps the shared kErrUnavailable; engine refusals read "docker <method> <path>: HTTP
// <status>: <message>". The client never retries and never logs.
//
// Thread-safe: any number of threads may use one Client at once. Besides the connection pool,
// its only state is the negotiated version, learned once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/docker/records.h"

namespace dovevav::docker {

// Every failure to reach the engine ("docker daemon is unavailable").
extern const base::Error kErrUnavailable;

// The API version this client speaks at most, and the oldest one whose fields it relies on
// (build-cache pruning by label, build targets, NanoCpus, Init, online_cpus).
inline constexpr const char* kAPIVersion = "1.43";
inline constexpr const char* kMinAPIVersion = "1.40";

// The engine's socket when none is given.
inline constexpr const char* kDefaultSocket = "/var/run/docker.sock";

struct ClientOptions {
  std::string socket;  // "" means kDefaultSocket
  base::Duration dial_timeout = std::chrono::seconds(5);
  base::Duration request_timeout = std::chrono::seconds(30);  // 0: none
  // Idle connections kept for reuse.
  size_t max_idle_connections = 8;
};

// Supplies a request body in pieces: up to n bytes into buf, 0 at the end. Called on the
// requesting thread; a reader that may block should itself end when the build's context does.
using BodyReader = std::function<base::Result<size_t>(char* buf, size_t n)>;

struct BuildOptions {
  std::string tag;
  std::string dockerfile;  // path inside the context; "" for the engine's default
  std::string target;      // stage; "" for the last
  std::map<std::string, std::string> build_args;
  std::map<std::string, std::string> labels;
  bool no_cache = false;
  int64_t memory = 0;  // bytes; 0 for no limit
};

// One image as the engine lists it.
struct ImageSummary {
  std::string ID;                     // "Id"
  std::vector<std::string> RepoTags;  // "RepoTags" (none for an untagged image)
  docker::Labels Labels;              // "Labels"
};

class Client {
 public:
  // A client of the engine at options.socket. Nothing is dialled until the first request.
  static base::Result<std::unique_ptr<Client>> New(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& Socket() const { return socket_; }

  // GET /_ping; success only for HTTP 200. Also learns the engine's API version.
  base::Error Ping(const base::Context& ctx);
  // The version used in request paths ("1.43", or the engine's when lower), negotiated on
  // first use.
  base::Result<std::string> APIVersion(const base::Context& ctx);

  // Every container, stopped ones included.
  base::Result<std::vector<Container>> List(const base::Context& ctx);
  // Containers carrying every label filter ("key" or "key=value"); no filters: List.
  base::Result<std::vector<Container>> ListByLabel(const base::Context& ctx,
                                                   const std::vector<std::string>& filters);
  base::Result<docker::Inspect> Inspect(const base::Context& ctx, const std::string& id);
  base::Error Start(const base::Context& ctx, const std::string& id);
  // Negative grace seconds are sent as 0.
  base::Error Stop(const base::Context& ctx, const std::string& id, int grace_seconds);
  base::Error Restart(const base::Context& ctx, const std::string& id, int grace_seconds);
  // POST /containers/{id}/update with only the restart policy: what the engine does when
  // the container exits or the engine itself restarts, without recreating it.
  base::Error UpdateRestartPolicy(const base::Context& ctx, const std::string& id,
                                  const RestartPolicy& policy);
  // One sample; the engine reads twice so that precpu_stats is filled.
  base::Result<Stats> StatsOnce(const base::Context& ctx, const std::string& id);
  // The new container's id.
  base::Result<std::string> CreateContainer(const base::Context& ctx, const std::string& name,
                                            const CreateConfig& config);
  // A container that is already gone (HTTP 404) counts as removed.
  base::Error RemoveContainer(const base::Context& ctx, const std::string& id, bool force,
                              bool remove_volumes);
  // Builds from a tar stream. With an engine-reported failure the result (its log) comes
  // back through `partial` when given, and the error reads "image build failed: <text>".
  base::Result<BuildResult> BuildImage(const base::Context& ctx, BodyReader context_tar,
                                       const BuildOptions& options, BuildResult* partial = nullptr);
  base::Result<ImageInspect> InspectImage(const base::Context& ctx, const std::string& ref);
  // True when the image exists; an unavailable engine is an error, any other failure false.
  base::Result<bool> HasImage(const base::Context& ctx, const std::string& ref);
  // POST /build/prune with one label filter.
  base::Error PruneBuildCache(const base::Context& ctx, const std::string& label_filter);

  // Images and the disk they hold.
  // GET /images/json: the images carrying every label filter ("key" or "key=value").
  base::Result<std::vector<ImageSummary>> ListImagesByLabel(
      const base::Context& ctx, const std::vector<std::string>& filters);
  // DELETE /images/<ref>, not forced: an image a container still uses is refused (HTTP 409)
  // and stays; a reference that is already gone (HTTP 404) counts as removed. A tag shared
  // with another tag only goes away itself.
  base::Error RemoveImage(const base::Context& ctx, const std::string& ref);

  class Pool;

 private:
  struct Call;
  Client(ClientOptions options, std::unique_ptr<Pool> pool);
  // Sends a versioned request and returns the success body (decoded by the caller).
  base::Result<std::string> Do(const base::Context& ctx, Call& call);
  base::Result<std::string> VersionPrefix(const base::Context& ctx);

  const ClientOptions options_;
  const std::string socket_;
  std::unique_ptr<Pool> pool_;
  // The negotiated minor version of API 1.x; 0 until known.
  std::atomic<int> api_minor_{0};
};

// Creates the directory and its missing ancestors with `mode` (no engine request):
// "create volume directory <path>: <cause>" on failure.
base::Error EnsureHostDir(const std::string& path, unsigned mode);

// True when the error's text contains "HTTP 404".
bool IsNotFound(const base::Error& err);

// Percent-encodes one path segment (Go's url.PathEscape) and a query (keys in ascending
// order, Go's url.Values.Encode).
std::string PathEscape(std::string_view segment);
std::string EncodeQuery(const std::map<std::string, std::string>& query);

}  // namespace dovevav::docker
