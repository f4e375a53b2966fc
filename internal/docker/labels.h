// The labels the agent puts on the containers it manages and reads back from them (in
// telemetry, in the commands that select an application's containers, in the deploy).
//
// Thread-safe (constants).
#pragma once

namespace dovevav::docker {

// "true" marks a container as managed whatever its name.
inline constexpr const char* kLabelManaged = "hx.managed";
inline constexpr const char* kLabelApplicationID = "hx.applicationId";
inline constexpr const char* kLabelDeploymentID = "hx.deploymentId";
inline constexpr const char* kLabelCommandID = "hx.commandId";
inline constexpr const char* kLabelColor = "hx.color";

}  // namespace dovevav::docker
