#include "internal/deploy/build.h"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "internal/base/error.h"
#include "internal/redact/redactor.h"
#include "internal/source/source.h"
#include "internal/source/templates.h"

namespace dovevav::deploy {

std::string ContextDir(const protocol::DeployPayload& p, const std::string& source_root) {
  std::string rel = std::filesystem::path(p.Build.Context()).lexically_normal().string();
  while (rel.size() > 1 && rel.back() == '/') rel.pop_back();
  if (rel.empty() || rel == ".") return source_root;
  return source_root + "/" + rel;
}

base::Result<std::string> ResolveDockerfile(const protocol::DeployPayload& p,
                                            const std::string& source_root) {
  const std::string dir = ContextDir(p, source_root);
  if (p.Build.Strategy != kStrategyDockerfile) {
    return source::WriteGeneratedDockerfile(dir, p.Build.Strategy,
                                            static_cast<int>(p.Runtime.Port));
  }
  std::string name = p.Build.DockerfilePath.value_or("");
  if (name.empty()) name = "Dockerfile";
  auto path = source::SafeJoin(dir, name);
  if (!path.ok()) return base::Wrap(path.error(), "dockerfilePath \"{}\"", name);
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    return base::Error::New(
        fmt::format("dockerfilePath \"{}\": not present in the build context", name));
  }
  return name;
}

docker::Labels BuildLabels(const protocol::DeployPayload& p, const std::string& command_id) {
  return docker::Labels{
      {"hx.managed", "true"},
      {"hx.templateVersion", "1"},
      {"hx.applicationId", p.ApplicationID},
      {"hx.deploymentId", p.DeploymentID},
      {"hx.commandId", command_id},
      {"hx.commitSha", p.Source.CommitSha},
      {"hx.buildStrategy", p.Build.Strategy},
  };
}

docker::BuildOptions BuildOptionsFor(const protocol::DeployPayload& p,
                                     const std::string& image_ref, const std::string& command_id,
                                     const std::string& dockerfile) {
  docker::BuildOptions o;
  o.tag = image_ref;
  o.dockerfile = dockerfile;
  o.target = p.Build.TargetStage.value_or("");
  o.build_args = p.Build.BuildArgs;
  o.labels = BuildLabels(p, command_id);
  o.no_cache = !p.Build.CacheEnabled();
  o.memory = 2 * p.Runtime.Resources.MemoryLimitBytes;
  return o;
}

std::string BuildLogTail(const std::string& log, const redact::Redactor* redactor) {
  std::string text = redactor ? redactor->Line(log) : log;
  if (text.size() <= kBuildLogTailBytes) return text;
  size_t start = text.size() - kBuildLogTailBytes;
  // Step past continuation bytes so the tail starts on a whole character.
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    ++start;
  }
  return "\xE2\x80\xA6" + text.substr(start);
}

}  // namespace dovevav::deploy
