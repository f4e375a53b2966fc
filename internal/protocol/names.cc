/*
 * Formats the names the agent gives to containers, compose projects, images and volume
 * directories, and decides whether such names, host names, environment keys, paths and URLs are
 * acceptable. The formatting functions check nothing, so their arguments have to be valid already.
 * The predicates answer false instead of reporting a reason. ContainerRole is the centre of the
 * container part: both ValidContainerName and ApplicationIDFromContainer rest on its pattern
 * table. The patterns and the download host list are built on first use and then only read.
 */
#include "internal/protocol/names.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "internal/base/build_info.h"
#include "internal/base/strings.h"

namespace dovevav::protocol {

namespace {

// Patterns compiled once (a function-local static is initialised thread-safely) and matched
// against the whole text, byte by byte: input that is not UTF-8 simply does not match.
class Pattern {
 public:
  explicit Pattern(std::string_view expr) : re_(Compile(expr)) {}
  bool Matches(std::string_view text) const {
    return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *re_);
  }

 private:
  // Latin-1 makes one byte one character, so the repeat counts in the patterns are byte counts. An
  // expression that does not compile is not logged and matches nothing, so a typing mistake shows
  // up as names being refused.
  static std::unique_ptr<RE2> Compile(std::string_view expr) {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    opts.set_log_errors(false);
    return std::make_unique<RE2>(re2::StringPiece(expr.data(), expr.size()), opts);
  }
  // RE2 can be neither copied nor moved; holding it by pointer keeps Pattern movable.
  std::unique_ptr<RE2> re_;
};

struct RolePattern {
  std::string_view role;
  Pattern pattern;
};

struct RolePatternTable {
  // A new role needs a larger array bound as well as an entry. The index is required for
  // application containers and optional for the other roles.
  RolePattern entries[4] = {
      {kRoleApplication,
       Pattern(R"(app-app_[0-9A-HJKMNP-TV-Z]{26}-[ab](-[a-z0-9][a-z0-9_-]{0,30})?-\d+)")},
      {kRolePostgres, Pattern(R"(postgres-db_[0-9A-HJKMNP-TV-Z]{26}(-\d+)?)")},
      {kRoleStorage, Pattern(R"((minio|storage)(-[a-z0-9][a-z0-9_-]{0,30})?(-\d+)?)")},
      {kRoleProxy, Pattern(R"(caddy(-\d+)?)")},
  };
};

// In matching order: the first pattern that matches gives the role.
const RolePatternTable& RolePatterns() {
  // The table is never freed, so code that still runs while statics are destroyed at exit can use
  // it.
  static const auto* const table = new RolePatternTable();
  return *table;
}

const Pattern& VolumeNamePattern() {
  static const auto* const p = new Pattern("[a-z0-9][a-z0-9_-]{0,62}");
  return *p;
}
// At most 1 + 61 + 1 = 63 characters, with no hyphen at either end; the optional group lets a
// single character pass. Callers must lower-case the label first.
const Pattern& HostLabelPattern() {
  static const auto* const p = new Pattern("[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?");
  return *p;
}
const Pattern& EnvKeyPattern() {
  static const auto* const p = new Pattern("[A-Z_][A-Z0-9_]{0,127}");
  return *p;
}

// The download allow-list, lower-cased once.
const std::vector<std::string>& FetchHosts() {
  static const auto* const hosts = [] {
    auto* v = new std::vector<std::string>();
    for (const auto& h : base::Split(base::kFetchHosts, ",")) {
      std::string host = base::ToLower(base::TrimSpace(h));
      // Blank entries, such as one left by a trailing comma, are dropped, so an empty list allows
      // no host at all.
      if (!host.empty()) v->push_back(std::move(host));
    }
    return v;
  }();
  return *hosts;
}

// Compares whole segments: "/data/../x" is caught, while "/data/..x" is not.
bool HasDotDotSegment(std::string_view path) {
  for (const auto& seg : base::Split(path, "/")) {
    if (seg == "..") return true;
  }
  return false;
}

}  // namespace

// ContainerRole recognises the result only if the identifier carries its own "app_" prefix, the
// colour is "a" or "b" and the index is not negative.
std::string AppContainerName(std::string_view application_id, std::string_view color,
                             int64_t index) {
  return fmt::format("app-{}-{}-{}", application_id, color, index);
}

std::string ComposeProjectName(std::string_view application_id, std::string_view color) {
  return fmt::format("app-{}-{}", application_id, color);
}

std::string PostgresContainerName(std::string_view database_id) {
  return fmt::format("postgres-{}", database_id);
}

// Image repository names must be lower case, hence the conversion; the tag keeps its case.
std::string ImageRef(std::string_view application_id, std::string_view tag) {
  return fmt::format("hx-local/{}:{}", base::ToLower(application_id), tag);
}

// The parts are joined as given. ValidVolumeName admits neither dot nor slash, so a volume name
// that passed it stays a single path component.
std::string AppVolumePath(std::string_view data_dir, std::string_view application_id,
                          std::string_view volume) {
  return fmt::format("{}/volumes/{}/{}", data_dir, application_id, volume);
}

std::string_view ContainerRole(std::string_view name) {
  for (const auto& rp : RolePatterns().entries) {
    if (rp.pattern.Matches(name)) return rp.role;
  }
  return kRoleUnknown;
}

std::string ApplicationIDFromContainer(std::string_view name) {
  // The role check also makes the substr below valid: a matching name has at least 4 + 30 + 2 + 2
  // = 38 bytes.
  if (ContainerRole(name) != kRoleApplication) return "";
  // "app-" then "app_" and the 26-character body.
  return std::string(name.substr(4, 30));
}

bool ValidContainerName(std::string_view name) {
  // The patterns put no limit on the digits of an index, so the length needs its own bound.
  if (name.empty() || name.size() > 128) return false;
  if (name.find_first_of("/ \t\n\\") != std::string_view::npos) return false;
  return ContainerRole(name) != kRoleUnknown;
}

bool ValidHostname(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  // Characters that would make the name a path, a port, user information, a pattern or a
  // proxy placeholder.
  if (name.find_first_of("/:?#@ \t\n\\*\"'{}") != std::string_view::npos) return false;
  // Lower-casing serves the check only; the caller's text keeps its case. A trailing dot leaves an
  // empty label, which the label pattern refuses.
  const std::vector<std::string> labels = base::Split(base::ToLower(name), ".");
  if (labels.size() < 2) return false;
  return std::all_of(labels.begin(), labels.end(),
                     [](const std::string& l) { return HostLabelPattern().Matches(l); });
}

bool ValidEnvKey(std::string_view key) {
  if (!EnvKeyPattern().Matches(key)) return false;
  // An exact comparison is enough, because the pattern has already refused lower-case spellings.
  return std::find(std::begin(kDeniedEnvKeys), std::end(kDeniedEnvKeys), key) ==
         std::end(kDeniedEnvKeys);
}

bool ValidMountPath(std::string_view path) {
  if (!base::HasPrefix(path, "/") || path.size() > 256 || HasDotDotSegment(path)) return false;
  // A bind is "source:target[:options]"; the engine would read the rest as options.
  if (path.find_first_of(":,") != std::string_view::npos) return false;
  for (std::string_view root : kMountRoots) {
    if (path == root) return true;
    // Equality was handled above, so a path with this prefix is longer than the root and the index
    // is in range. For "/data" the byte at index 5 must be a slash.
    if (base::HasPrefix(path, root) && path[root.size()] == '/') return true;
  }
  return false;
}

bool ValidVolumeName(std::string_view name) { return VolumeNamePattern().Matches(name); }

bool ValidFetchURL(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= 7 || !base::HasPrefix(url, kScheme)) return false;
  std::string_view host = url.substr(kScheme.size());
  // The authority is cut out first, so an '@' in the path or query does not count as user
  // information. The '@' test must come before the port is dropped, or "user:pw@host" would shrink
  // to "user" and hide it. "host:8443/a@b" becomes "host:8443" and then "host".
  host = host.substr(0, host.find_first_of("/?#"));
  if (host.find('@') != std::string_view::npos) return false;
  host = host.substr(0, host.find(':'));
  if (host.empty()) return false;
  const std::string lower = base::ToLower(host);
  const auto& allowed = FetchHosts();
  // Whole names are compared, so a subdomain needs its own entry in the list.
  return std::find(allowed.begin(), allowed.end(), lower) != allowed.end();
}

}  // namespace dovevav::protocol
