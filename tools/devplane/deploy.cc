/*
 * Turns a JSON deployment description into the payload an agent accepts and hands it over as a
 * command. PrepareDeploy validates the description, finds the agent, fills in defaults, stores the
 * source as a tarball, and seals the download token and the secrets to the agent's encryption key.
 * It then runs the finished payload through the protocol's decoder, and only after that allows the
 * token and saves the payload. Deploy wraps the result in a CommandOrder for HandOverCommand.
 */
#include "tools/devplane/deploy.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/fsutil/file_system.h"
#include "internal/identity/identity.h"
#include "internal/protocol/catalog.h"
#include "internal/protocol/deploy_payload.h"
#include "internal/protocol/ids.h"
#include "internal/protocol/names.h"
#include "tools/devplane/handoff.h"
#include "tools/devplane/server.h"
#include "tools/devplane/state.h"

namespace dovevav::devplane {
namespace {

using base::OrderedJson;

// The description's members; anything else is refused, so a misspelt "secrets" can never
// send a secret as a plain variable.
const std::set<std::string, std::less<>> kDescriptionKeys = {
    "applicationId", "deploymentId",  "source",     "repository", "ref",
    "commitSha",     "hostnames",     "forceHttps", "port",       "replicas",
    "command",       "restartPolicy", "resources",  "volumes",    "build",
    "healthCheck",   "strategy",      "env",        "secrets",    "timeoutSeconds"};

// `given`'s members over `defaults` (both objects).
base::Result<OrderedJson> Merge(OrderedJson defaults, const OrderedJson& d, const char* key) {
  // A missing member and an explicit null both mean the defaults alone.
  auto it = d.find(key);
  if (it == d.end() || it->is_null()) return defaults;
  if (!it->is_object()) return base::Errorf("description {}: expected an object", key);
  // The merge is one level deep: "healthCheck" with only "retries" 5 keeps the default type and
  // path, while an "expectStatus" of [204] replaces [200] whole. Members without a default are
  // copied too and left to the decoder.
  for (const auto& [k, v] : it->items()) defaults[k] = v;
  return defaults;
}

// Absent and null give `def`, but an empty string counts as given and is returned as it is.
base::Result<std::string> String(const OrderedJson& d, const char* key, std::string def = "") {
  auto it = d.find(key);
  if (it == d.end() || it->is_null()) return def;
  if (!it->is_string()) return base::Errorf("description {}: expected a string", key);
  return it->get<std::string>();
}

// A member passed through as it is (the agent's decoder checks its type).
OrderedJson Member(const OrderedJson& d, const char* key, OrderedJson def) {
  auto it = d.find(key);
  return it == d.end() || it->is_null() ? def : *it;
}

// The string members of the object `key` (env or secrets). Errors name keys, never values.
base::Result<std::vector<std::pair<std::string, std::string>>> StringMap(const OrderedJson& d,
                                                                         const char* key) {
  // A vector keeps the entries in the description's order.
  std::vector<std::pair<std::string, std::string>> out;
  auto it = d.find(key);
  if (it == d.end() || it->is_null()) return out;
  if (!it->is_object()) return base::Errorf("description {}: expected an object", key);
  for (const auto& [k, v] : it->items()) {
    // No conversion is made: a port in "env" must be written "8080", not 8080.
    if (!v.is_string()) return base::Errorf("description {}.{}: expected a string", key, k);
    out.emplace_back(k, v.get<std::string>());
  }
  return out;
}

base::Result<identity::PublicKey> EncryptionKey(const AgentRecord& agent) {
  auto raw = base::DecodeBase64(agent.EncryptionPublicKey);
  identity::PublicKey key{};
  // The size must match before the memcpy below, which copies a full key's worth of bytes.
  if (!raw.ok() || raw->size() != key.size()) {
    return base::Errorf("agent {} has no usable encryption public key", agent.AgentID);
  }
  std::memcpy(key.data(), raw->data(), key.size());
  return key;
}

// "/src/web/" gives "web", and a name ending in kTarballSuffix loses that ending. The result names
// the default repository only.
std::string BaseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base::HasSuffix(name, kTarballSuffix)) name.resize(name.size() - kTarballSuffix.size());
  return name;
}

}  // namespace

base::Result<PreparedDeploy> PrepareDeploy(const std::string& dir, const DeployOrder& order) {
  // Comes first, so nothing is read or stored if the state directory fails the check.
  if (auto err = CheckPrivateDir(dir)) return err;
  auto text = fsutil::Real().ReadFile(order.description_path);
  if (!text.ok()) return base::Wrap(text.error(), "read description");
  auto parsed = base::ParseOrderedJson(*text);
  // Valid JSON that is not an object, such as an array, is refused with the same message as a
  // syntax error.
  if (!parsed.ok() || !parsed->is_object()) {
    return base::Errorf("description {}: expected one JSON object", order.description_path);
  }
  const OrderedJson& d = *parsed;
  for (const auto& [k, v] : d.items()) {
    if (kDescriptionKeys.count(k) == 0)
      return base::Errorf("description: unknown member {}", base::Quote(k));
  }

  PreparedDeploy out;
  auto agent = FindAgent(dir, order.agent_id);
  if (!agent.ok()) return agent.error();
  out.agent = std::move(*agent);
  // Fetched early, since both the download token and the secrets are sealed to it; an agent
  // without a usable key stops the deployment before the source is stored.
  auto key = EncryptionKey(out.agent);
  if (!key.ok()) return key.error();

  // An explicit URL wins over the one `serve` recorded. Trailing slashes are stripped afterwards
  // because the tarball path adds its own.
  std::string url = order.url;
  if (url.empty()) {
    auto recorded = fsutil::Real().ReadFile(PathIn(dir, kServeURLFile));
    if (!recorded.ok()) {
      return base::Errorf("{} not found: start `serve` first or give --url",
                          PathIn(dir, kServeURLFile));
    }
    url = std::string(base::TrimSpace(*recorded));
  }
  while (!url.empty() && url.back() == '/') url.pop_back();

  auto app = String(d, "applicationId");
  if (!app.ok()) return app.error();
  // Without an id in the description each run is a new deployment. With one, a later run replaces
  // the payload file saved under that id.
  auto dep = String(d, "deploymentId", protocol::NewID(protocol::kPrefixDeployment));
  if (!dep.ok()) return dep.error();
  out.deployment_id = *dep;
  auto source = String(d, "source");
  if (!source.ok()) return source.error();
  // The front() call below needs a non-empty string.
  if (source->empty())
    return base::Error::New("description source: a directory or .tar.gz file is required");
  std::string source_path = *source;
  // A relative source is resolved against the description's directory, not the working directory:
  // "web" in "conf/app.json" becomes "conf/web". If the description's path has no slash the two
  // are the same, and the source stays as written.
  if (source_path.front() != '/') {
    const size_t slash = order.description_path.rfind('/');
    if (slash != std::string::npos) {
      source_path = order.description_path.substr(0, slash + 1) + source_path;
    }
  }
  // For a source of "conf/web" the default is "devplane/web".
  auto repository = String(d, "repository", "devplane/" + BaseName(source_path));
  if (!repository.ok()) return repository.error();
  auto ref = String(d, "ref", "devplane");
  if (!ref.ok()) return ref.error();
  auto commit = String(d, "commitSha");
  if (!commit.ok()) return commit.error();
  auto env = StringMap(d, "env");
  if (!env.ok()) return env.error();
  auto secrets = StringMap(d, "secrets");
  if (!secrets.ok()) return secrets.error();
  if (auto t = d.find("timeoutSeconds"); t != d.end() && !t->is_null()) {
    // Zero, negatives, fractions and quoted numbers are all refused. When the member is absent,
    // out.timeout_seconds keeps its initial value.
    if (!t->is_number_integer() || t->get<int64_t>() < 1) {
      return base::Error::New("description timeoutSeconds: expected a positive integer");
    }
    out.timeout_seconds = t->get<int64_t>();
  }

  OrderedJson build_defaults = {{"strategy", "dockerfile"}};
  auto build = Merge(build_defaults, d, "build");
  if (!build.ok()) return build.error();
  // These apply member by member, so a description can change one setting without repeating the
  // rest.
  OrderedJson health_defaults = {{"type", "http"},        {"path", "/"},
                                 {"expectStatus", {200}}, {"intervalSeconds", 5},
                                 {"timeoutSeconds", 3},   {"startPeriodSeconds", 0},
                                 {"retries", 3},          {"gracePeriodSeconds", 60}};
  auto health = Merge(health_defaults, d, "healthCheck");
  if (!health.ok()) return health.error();
  OrderedJson strategy_defaults = {{"kind", "blue_green"}};
  auto strategy = Merge(strategy_defaults, d, "strategy");
  if (!strategy.ok()) return strategy.error();
  // 512 << 20 is 536870912 bytes, or 512 MiB.
  OrderedJson resource_defaults = {{"cpuLimit", 1}, {"memoryLimitBytes", int64_t{512} << 20}};
  auto resources = Merge(resource_defaults, d, "resources");
  if (!resources.ok()) return resources.error();

  // The source, its token and the secrets.
  auto stored = StoreTarball(dir, source_path);
  if (!stored.ok()) return stored.error();
  out.tarball = std::move(*stored);
  // Each deployment gets its own token. The clear text stays in this local until AllowTarballToken
  // needs it; the payload carries only the sealed form.
  const std::string token = NewToken("hxt_");
  auto sealed_token = identity::SealSecret(*key, token);
  if (!sealed_token.ok()) return base::Wrap(sealed_token.error(), "seal the download token");

  // Plain variables come first, then secrets. The "secret" flag says whether "value" is the text
  // itself or a sealed object.
  OrderedJson environment = OrderedJson::array();
  for (const auto& [k, v] : *env) {
    environment.push_back(OrderedJson{{"key", k}, {"secret", false}, {"value", v}});
  }
  for (const auto& [k, v] : *secrets) {
    auto sealed = identity::SealSecret(*key, v);
    // Names the key but not its value, as errors may be shown or logged.
    if (!sealed.ok()) return base::Wrap(sealed.error(), "seal secret {}", k);
    environment.push_back(
        OrderedJson{{"key", k}, {"secret", true}, {"value", protocol::ToJson(*sealed)}});
  }

  OrderedJson p;
  p["applicationId"] = *app;
  p["deploymentId"] = *dep;
  // Without a commitSha the first 40 characters of the tarball's digest take its place, the length
  // of a Git commit id, so unchanged content keeps the same value. The URL is built from the
  // digest too, and expectedSha256 states what the download must hash to.
  p["source"] = OrderedJson{
      {"kind", protocol::kSourceGithubTarball},
      {"repository", *repository},
      {"ref", *ref},
      {"commitSha", commit->empty() ? out.tarball.sha256.substr(0, 40) : *commit},
      {"tarballUrl", url + "/tarballs/" + out.tarball.sha256 + std::string(kTarballSuffix)},
      {"tarballToken", protocol::ToJson(*sealed_token)},
      {"tarballExpiresAt", ""},
      {"expectedSha256", out.tarball.sha256}};
  p["build"] = *build;
  // Values from the description go in with whatever type they have; DecodeDeployPayload below is
  // what judges them.
  p["runtime"] = OrderedJson{{"command", Member(d, "command", OrderedJson::array())},
                             {"port", Member(d, "port", 0)},
                             {"replicas", Member(d, "replicas", 1)},
                             {"resources", *resources},
                             {"restartPolicy", Member(d, "restartPolicy", "unless-stopped")},
                             {"volumes", Member(d, "volumes", OrderedJson::array())}};
  p["environment"] = environment;
  p["healthCheck"] = *health;
  p["routing"] = OrderedJson{{"hostnames", Member(d, "hostnames", OrderedJson::array())}};
  // Copied only when present; otherwise the member is left out of the payload and no default is
  // set here.
  if (auto f = d.find("forceHttps"); f != d.end()) p["routing"]["forceHttps"] = *f;
  p["strategy"] = *strategy;
  auto json = base::DumpCompact(p);
  if (!json.ok()) return json.error();
  out.payload = std::move(*json);

  // What the agent would refuse is refused here, with the agent's own words.
  auto decoded = protocol::DecodeDeployPayload(out.payload);
  if (!decoded.ok()) {
    std::string hint;
    // The decoder's message stands alone unless the URL itself would be refused; then the hint
    // says how to get the host accepted.
    if (!protocol::ValidFetchURL(url + "/")) {
      hint = fmt::format(
          " (the host of {} must be on the download allow-list DOVEVAV_FETCH_HOSTS "
          "of this tool and of the agent: build both with it, or give --url)",
          url);
    }
    return base::Errorf("{}{}", decoded.error().Message(), hint);
  }

  // The token may fetch the tarball once it is recorded; the payload holds it only sealed.
  if (auto err = AllowTarballToken(dir, out.tarball.sha256, token)) return err;
  const std::string deployments = PathIn(dir, kDeploymentsDir);
  // The saved payload shows plain variables in clear, though secrets only sealed, so the directory
  // and file are open to their owner alone.
  if (auto err = fsutil::Real().EnsureDir(deployments, 0700)) return err;
  if (auto err = fsutil::Real().WriteAtomic(PathIn(deployments, *dep + ".json"), out.payload + "\n",
                                            0600)) {
    return err;
  }
  return out;
}

base::Result<protocol::CommandEnvelope> Deploy(const std::string& dir, const DeployOrder& order) {
  // Once this succeeds the tarball is stored and its token allowed, so the agent can fetch the
  // source as soon as the command reaches it.
  auto prepared = PrepareDeploy(dir, order);
  if (!prepared.ok()) return prepared.error();
  CommandOrder command;
  // Taken from the record that was found, whose key sealed the secrets, so the command goes to the
  // agent able to open them.
  command.agent_id = prepared->agent.AgentID;
  command.type = std::string(protocol::kCmdApplicationDeploy);
  command.payload = prepared->payload;
  command.timeout_seconds = prepared->timeout_seconds;
  return HandOverCommand(dir, command, /*forge=*/false);
}

}  // namespace dovevav::devplane
