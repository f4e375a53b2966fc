// Generated Dockerfiles for the framework build strategies ("nextjs", "nodejs", "python",
// "fastapi"). Each template runs the application as an unprivileged user and tolerates a
// missing lock or requirements file. Pure functions; safe from any thread.
#pragma once

#include <string>

#include "internal/base/result.h"

namespace dovevav::source {

// The name of the generated file inside the build context.
inline constexpr char kGeneratedDockerfile[] = "Dockerfile.do-vevav";

// The Dockerfile text for `strategy` with the container port filled in.
base::Result<std::string> DockerfileFor(const std::string& strategy, int port);

// Writes DockerfileFor's text to <context_dir>/Dockerfile.do-vevav (mode 0640, created or
// truncated, replacing a file of that name) and gives "Dockerfile.do-vevav".
base::Result<std::string> WriteGeneratedDockerfile(const std::string& context_dir,
                                                   const std::string& strategy, int port);

}  // namespace dovevav::source
