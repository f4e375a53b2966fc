// Names of the objects the agent manages (containers, compose projects, images, volume
// directories) and the predicates that check names arriving from the control plane: managed
// container names, host names, environment keys, mount paths, volume names and source
// download URLs. Every package that checks one of these calls the definition here.
//
// Managed container names, first matching pattern giving the role:
//   application  app-app_<ULID>-<a|b>[-<segment>]-<n>
//   postgres     postgres-db_<ULID>[-<n>]
//   storage      minio|storage [-<segment>][-<n>]
//   proxy        caddy[-<n>]
//
// Pure functions over constant tables and patterns compiled once; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dovevav::protocol {

// The two colours of a blue/green application.
inline constexpr std::string_view kColorA = "a";
inline constexpr std::string_view kColorB = "b";

// Roles of managed containers (ContainerRole).
inline constexpr std::string_view kRoleApplication = "application";
inline constexpr std::string_view kRolePostgres = "postgres";
inline constexpr std::string_view kRoleStorage = "storage";
inline constexpr std::string_view kRoleProxy = "proxy";
inline constexpr std::string_view kRoleUnknown = "unknown";

// Mount paths must equal one of these roots or lie beneath one.
inline constexpr std::string_view kMountRoots[] = {"/data", "/var/lib/harbrix"};
// Environment (and build-argument) keys that are never passed to a container or a build.
inline constexpr std::string_view kDeniedEnvKeys[] = {
    "LD_PRELOAD",  "LD_LIBRARY_PATH",   "PATH",
    "DOCKER_HOST", "DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH"};

// "app-<applicationId>-<colour>-<index>"
std::string AppContainerName(std::string_view application_id, std::string_view color,
                             int64_t index);
// "app-<applicationId>-<colour>"
std::string ComposeProjectName(std::string_view application_id, std::string_view color);
// "postgres-<databaseId>"
std::string PostgresContainerName(std::string_view database_id);
// "hx-local/<applicationId in lower case>:<tag>"
std::string ImageRef(std::string_view application_id, std::string_view tag);
// "<dataDir>/volumes/<applicationId>/<volume>"
std::string AppVolumePath(std::string_view data_dir, std::string_view application_id,
                          std::string_view volume);

// The role of a container by its name: kRoleApplication, kRolePostgres, kRoleStorage,
// kRoleProxy or kRoleUnknown.
std::string_view ContainerRole(std::string_view name);
// For an application container, its "app_..." identifier (30 characters); otherwise "".
std::string ApplicationIDFromContainer(std::string_view name);

// 1..128 bytes, no slash, blank, tab, line feed or backslash, and a managed role.
bool ValidContainerName(std::string_view name);
// A DNS name of 1..253 bytes with at least two labels, each [a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?
// after lower-casing: no wildcards, placeholders, ports, paths, user information or trailing
// dot.
bool ValidHostname(std::string_view name);
// [A-Z_][A-Z0-9_]{0,127} and not one of kDeniedEnvKeys.
bool ValidEnvKey(std::string_view key);
// Absolute, at most 256 bytes, no ".." segment, and a mount root or beneath one ("/database"
// is not beneath "/data").
bool ValidMountPath(std::string_view path);
// [a-z0-9][a-z0-9_-]{0,62}
bool ValidVolumeName(std::string_view name);
// An "https://" URL without user information whose host (port dropped, compared in lower
// case) is on the build-time download allow-list (DOVEVAV_FETCH_HOSTS).
bool ValidFetchURL(std::string_view url);

}  // namespace dovevav::protocol
