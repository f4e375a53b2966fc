// The build step's inputs and outputs that need no engine: the Dockerfile the build uses
// (generated for the framework strategies, the application's own for "dockerfile"), the
// engine's build options (tag, labels, cache, memory), and the build log as a failed result
// may carry it (redacted, its tail only).
//
// Thread-safe: pure functions except the generated Dockerfile's write into the build context.
#pragma once

#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/deploy/start.h"
#include "internal/docker/client.h"
#include "internal/protocol/deploy_payload.h"
#include "internal/source/beneath.h"
#include "internal/source/source.h"

namespace dovevav::redact {
class Redactor;
}

namespace dovevav::deploy {

// The strategy that builds from the application's own Dockerfile.
inline constexpr std::string_view kStrategyDockerfile = "dockerfile";
// The longest build log a result carries, in bytes (before the leading "…").
inline constexpr size_t kBuildLogTailBytes = 4000;

// <sourceRoot>/<lexically cleaned build context>: the context's name in messages. It is never
// opened as a path (OpenBuildContext opens it).
std::string ContextDir(const protocol::DeployPayload& p, const std::string& source_root);

// The build context, open, and its name in messages.
struct BuildContext {
  source::Fd fd;
  std::string dir;  // ContextDir
};

// Opens the build context beneath the unpacked tree at `source_root` through no symbolic
// link: "buildContext \"x\": runs through a symbolic link", "...: leaves the source tree",
// "...: not a directory in the source tree".
base::Result<BuildContext> OpenBuildContext(const protocol::DeployPayload& p,
                                            const std::string& source_root);

// The Dockerfile name for the build, relative to the context. For any strategy but
// "dockerfile" the generated file is written into the context first. For "dockerfile":
// build.dockerfilePath ("Dockerfile" when absent or empty), which must stay inside the
// context ("dockerfilePath \"x\": <join error>", "...: leaves the build context"), run
// through no symbolic link ("...: runs through a symbolic link") and be a regular file there
// ("...: not present in the build context").
base::Result<std::string> ResolveDockerfile(const protocol::DeployPayload& p,
                                            const BuildContext& context);

// The labels of the built image.
docker::Labels BuildLabels(const protocol::DeployPayload& p, const std::string& command_id);

// The engine's build options: the image reference as tag, the Dockerfile, target stage,
// build arguments, build labels, no-cache when the cache is off, memory twice the runtime's.
docker::BuildOptions BuildOptionsFor(const protocol::DeployPayload& p, const std::string& image_ref,
                                     const std::string& command_id, const std::string& dockerfile);

// The build log for a failed result: redacted (when a redactor is given), then, when longer
// than kBuildLogTailBytes, its last bytes after "…". The cut never splits a UTF-8 sequence
// (the tail may then be a few bytes shorter), so the text stays valid for JSON.
std::string BuildLogTail(const std::string& log, const redact::Redactor* redactor);

struct BuildOutcome {
  std::string ImageDigest;              // the image id, on success
  std::optional<StepFailure> Failure;   // a failure the deploy reports
  std::optional<std::string> BuildLog;  // with an engine-reported failure: BuildLogTail
  bool Cancelled = false;               // the context ended during the build: no result of its own
};

// Builds `image_ref` from the unpacked source: the context opened and the Dockerfile resolved
// (failure "invalid_payload" with its error, final), the context streamed to the engine
// (bounded by `ctx`), then the
// image inspected. An engine failure is "image_build_failed" with the redacted error text
// (final) and the redacted log tail when the engine sent a log; the failed inspection is
// "image_build_failed" "the built image could not be inspected" (retryable). The context is
// packed by the source helper of `transport` (null: the installed one).
BuildOutcome BuildImage(const base::Context& ctx, docker::Client& engine,
                        const protocol::DeployPayload& p, const std::string& source_root,
                        const std::string& image_ref, const std::string& command_id,
                        const redact::Redactor* redactor,
                        const source::Transport* transport = nullptr);
// Only the inspection, for an image that was already present.
BuildOutcome InspectBuiltImage(const base::Context& ctx, docker::Client& engine,
                               const std::string& image_ref);

}  // namespace dovevav::deploy
