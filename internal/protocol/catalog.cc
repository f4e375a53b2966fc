/*
 * Serves the protocol's fixed catalogues from function-local statics and checks outgoing codes and
 * kinds against them. Each table is built on the first call that needs it, and callers get a const
 * reference to the one shared copy. The timeout map is derived from the command type table, so a
 * type and its default are edited in one place. The normalisers search the string lists and fall
 * back to "unknown", so a string must be listed here before it can pass through unchanged.
 */
#include "internal/protocol/catalog.h"

#include <algorithm>
#include <set>

namespace dovevav::protocol {

const std::vector<CommandTypeInfo>& CommandTypes() {
  // The type names are views of string literals, so they stay valid however long a caller keeps
  // them. The rows marked true are the types that have a kCmd constant in the header.
  static const std::vector<CommandTypeInfo> kTypes = {
      {"application.deploy", 900, true},     {"application.restart", 180, true},
      {"container.start", 120, true},        {"container.stop", 120, true},
      {"container.remove", 120, true},       {"logs.read", 60, false},
      {"logs.follow", 3600, false},          {"domain.configure", 300, false},
      {"proxy.configure", 180, false},       {"postgres.create", 600, false},
      {"postgres.control", 180, false},      {"storage.create", 600, false},
      {"storage.bucket.create", 120, false}, {"secrets.sync", 60, false},
      {"maintenance.run", 3600, false},      {"system.reboot", 900, false},
      {"health.check", 120, true},           {"agent.update", 600, false},
      {"config.update", 30, true},           {"telemetry.request", 60, true},
  };
  return kTypes;
}

const std::map<std::string, int64_t, std::less<>>& CommandTimeouts() {
  // The map is allocated once and never deleted, so the returned reference stays usable even while
  // other statics are destroyed at exit.
  static const auto* kTimeouts = [] {
    auto* m = new std::map<std::string, int64_t, std::less<>>();
    // emplace keeps the first entry for a key, so if a type were listed twice the earlier row's
    // timeout would win.
    for (const auto& t : CommandTypes()) m->emplace(std::string(t.type), t.default_timeout_seconds);
    return m;
  }();
  return *kTimeouts;
}

std::optional<int64_t> DefaultTimeoutSeconds(std::string_view type) {
  const auto& m = CommandTimeouts();
  // The map's transparent comparator (std::less<>) lets find take the string_view directly,
  // without building a std::string. For example, "config.update" gives 30.
  if (auto it = m.find(type); it != m.end()) return it->second;
  return std::nullopt;
}

const std::vector<std::string>& KnownEventKinds() {
  static const std::vector<std::string> kKinds = {
      "container_crashed",
      "container_restart_loop",
      "disk_pressure",
      "inode_pressure",
      "memory_pressure",
      "health_check_failed",
      "postgres_unhealthy",
      "storage_unhealthy",
      "proxy_unhealthy",
      "certificate_expiring",
      "certificate_renewal_failed",
      "reboot_required",
      "security_updates_available",
      "docker_unavailable",
      "clock_skew",
      "spool_overflow",
      "deploy_recovered",
  };
  return kKinds;
}

const std::vector<std::string>& KnownErrorCodes() {
  static const std::vector<std::string> kCodes = {
      "invalid_payload",
      "unsupported_command",
      "command_expired",
      "resource_busy",
      "docker_unavailable",
      "image_build_failed",
      "source_fetch_failed",
      "health_check_failed",
      "timeout",
      "insufficient_disk",
      "insufficient_memory",
      "port_conflict",
      "dns_not_resolving",
      "tls_issuance_failed",
      "proxy_reload_failed",
      "postgres_start_failed",
      "postgres_already_exists",
      "storage_start_failed",
      "bucket_already_exists",
      "secret_decrypt_failed",
      "package_manager_failed",
      "reboot_failed",
      "update_verification_failed",
      "agent_restarted",
      "cancelled",
      "internal_error",
      "unknown",
      "stale_revision",
  };
  return kCodes;
}

const std::vector<std::string>& DefaultCapabilities() {
  static const std::vector<std::string> kCaps = {"docker", "compose",     "caddy",      "postgres",
                                                 "minio",  "maintenance", "logs.follow"};
  return kCaps;
}

namespace {
bool Contains(const std::vector<std::string>& list, std::string_view v) {
  // A linear scan with exact, case-sensitive comparison, so "Timeout" does not match "timeout".
  return std::find(list.begin(), list.end(), v) != list.end();
}
}  // namespace

std::string NormalizeErrorCode(std::string_view code) {
  // "unknown" is itself in the error code list, so normalising twice gives the same result. An
  // event kind such as "disk_pressure" is not an error code and becomes "unknown" here.
  return Contains(KnownErrorCodes(), code) ? std::string(code) : std::string(kCodeUnknown);
}

std::string NormalizeEventKind(std::string_view kind) {
  // Unlike the error codes, the event kind list has no "unknown" entry; the fallback is a value
  // outside the catalogue.
  return Contains(KnownEventKinds(), kind) ? std::string(kind) : std::string("unknown");
}

bool IsExclusiveResource(std::string_view resource_key) { return resource_key == kSystemResource; }

}  // namespace dovevav::protocol
