// Generated Dockerfiles for the framework build strategies ("nextjs", "nodejs", "python",
// "fastapi"). Each template runs the application as an unprivileged user and tolerates a
// missing lock or requirements file. Safe from any thread.
#pragma once

#include <string>

#include "internal/base/result.h"

namespace dovevav::source {

// The name of the generated file inside the build context.
inline constexpr char kGeneratedDockerfile[] = "Dockerfile.do-vevav";

// The Dockerfile text for `strategy` with the container port filled in.
base::Result<std::string> DockerfileFor(const std::string& strategy, int port);

// Writes DockerfileFor's text to Dockerfile.do-vevav in the directory open at `context_fd`
// (mode 0640, replacing a file or link of that name, never writing through a link) and gives
// "Dockerfile.do-vevav". `context_dir` names the directory in messages.
base::Result<std::string> WriteGeneratedDockerfile(int context_fd, const std::string& context_dir,
                                                   const std::string& strategy, int port);

}  // namespace dovevav::source
