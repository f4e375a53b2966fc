/*
 * Frees what earlier deployments of an application leave on the engine. RemoveSupersededImages
 * deletes images that belong neither to the live deployment nor to a retained one, and
 * ExpireRetained removes a retained colour once its time is over. Both take their decisions from
 * the application's saved state, which links them: when ExpireRetained clears
 * PreviousRetainedUntil, the previous deployment's image loses its protection in the next
 * RemoveSupersededImages. Both work on a context detached from the caller's cancellation but
 * bounded by kImageCleanupTimeout, and failures are logged, not returned as errors.
 */
#include "internal/deploy/images.h"

#include <algorithm>
#include <set>
#include <vector>

#include "internal/base/crash_point.h"
#include "internal/base/strings.h"
#include "internal/deploy/retire.h"
#include "internal/docker/labels.h"
#include "internal/protocol/names.h"
#include "internal/protocol/timestamp.h"

namespace dovevav::deploy {

namespace {

constexpr std::string_view kDefaultRegistry = "docker.io/";

std::string AppLabel(const std::string& application_id) {
  return std::string(docker::kLabelApplicationID) + "=" + application_id;
}

// The references to remove: the application's tags outside `keep`, and the ids of its
// images that no tag names any more.
std::vector<std::string> Superseded(const std::vector<docker::ImageSummary>& images,
                                    const std::string& application_id,
                                    const std::set<std::string>& keep) {
  // With an empty deployment id this is the start that the application's own references share;
  // tags outside it are left alone.
  const std::string prefix = protocol::ImageRef(application_id, "");
  std::vector<std::string> out;
  for (const auto& im : images) {
    auto label = im.Labels.find(docker::kLabelApplicationID);
    // Checks the label again on each image, whatever the engine's filter let through.
    if (label == im.Labels.end() || label->second != application_id) continue;
    bool tagged = false;
    for (const auto& tag : im.RepoTags) {
      // Docker's placeholder for an untagged image. It does not count as a tag, so such an image
      // is removed by id below.
      if (tag == "<none>:<none>") continue;
      tagged = true;
      // Podman names the default registry in every tag it reports.
      const std::string name = base::HasPrefix(tag, kDefaultRegistry)
                                   ? tag.substr(std::string_view(kDefaultRegistry).size())
                                   : tag;
      // Compared without the registry, but collected as the engine reported it, so that the
      // removal names a tag the engine knows.
      if (base::HasPrefix(name, prefix) && keep.count(name) == 0) out.push_back(tag);
    }
    // An image with any real tag, even a foreign one, is not removed by id.
    if (!tagged && !im.ID.empty()) out.push_back(im.ID);
  }
  return out;
}

}  // namespace

void RemoveSupersededImages(const base::Context& ctx, docker::Client& engine, appstate::Store& apps,
                            const std::string& application_id, const command::Logger& log) {
  auto [c, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kImageCleanupTimeout);
  auto st = apps.Load(application_id);
  if (!st.ok()) {
    log.Warn("superseded images kept: the state did not load", {{"error", st.error()}});
    cancel();
    return;
  }
  std::set<std::string> keep;
  if (!st->ActiveDeploymentID.empty()) {
    keep.insert(protocol::ImageRef(application_id, st->ActiveDeploymentID));
  }
  // The previous deployment counts only while its retention is recorded. With d3 live and d2
  // retained, d1's image goes; once the retention is cleared, d2's goes too.
  if (!st->PreviousDeploymentID.empty() && !st->PreviousRetainedUntil.empty()) {
    keep.insert(protocol::ImageRef(application_id, st->PreviousDeploymentID));
  }
  // Without a live deployment there is nothing to tell superseded images by.
  if (keep.empty()) {
    cancel();
    return;
  }
  auto images = engine.ListImagesByLabel(c, {AppLabel(application_id)});
  if (!images.ok()) {
    log.Warn("superseded images kept: the images did not list", {{"error", images.error()}});
    cancel();
    return;
  }
  base::CrashPoint("deploy.images_listed");
  for (const auto& ref : Superseded(*images, application_id, keep)) {
    // One image that cannot be removed, for example because a container still uses it, does not
    // stop the rest.
    if (base::Error err = engine.RemoveImage(c, ref)) {
      log.Info("a superseded image stays", {{"image", ref}, {"error", err}});
    } else {
      log.Info("removed a superseded image", {{"image", ref}});
    }
  }
  cancel();
}

// Returns true only after the containers are gone and the state update succeeded; false covers
// both "nothing due" and "failed, try again later".
bool ExpireRetained(const base::Context& ctx, docker::Client& engine, appstate::Store& apps,
                    const std::string& application_id, base::SystemTime now,
                    const command::Logger& log) {
  auto st = apps.Load(application_id);
  // A deploy in flight may have started the retained colour again, so nothing is removed while
  // Pending is set.
  if (!st.ok() || st->Pending || st->PreviousRetainedUntil.empty()) return false;
  auto until = protocol::ParseTime(st->PreviousRetainedUntil);
  // The retention includes its last instant, and a date that does not parse keeps the colour.
  if (!until.ok() || now <= *until) return false;
  const std::string color = st->PreviousColor;
  const std::string deployment = st->PreviousDeploymentID;
  // Kept as text so that the update below can tell whether the record still holds the same
  // retention.
  const std::string until_text = st->PreviousRetainedUntil;
  auto [c, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kImageCleanupTimeout);
  // Starts true so that a record without a usable colour or deployment skips the removal and still
  // has its date cleared.
  bool removed_all = true;
  // The live colour is never the retained one; a record that says so is not acted on.
  if (!color.empty() && color != st->ActiveColor && !deployment.empty()) {
    // The deployment label is needed besides the colour, because colours are reused: without it,
    // another deployment's containers of that colour would match.
    auto listed = engine.ListByLabel(
        c, {AppLabel(application_id), std::string(docker::kLabelColor) + "=" + color,
            std::string(docker::kLabelDeploymentID) + "=" + deployment});
    if (!listed.ok()) {
      log.Warn("retained colour kept: its containers did not list", {{"error", listed.error()}});
      cancel();
      return false;
    }
    std::vector<std::string> names;
    for (const auto& ct : *listed) names.push_back(ct.Name().empty() ? ct.ID : ct.Name());
    for (const auto& f : RemoveContainers(c, engine, names)) {
      removed_all = false;
      log.Warn("could not remove a retained container",
               {{"container", f.Container}, {"error", f.Error}});
    }
    // The image goes only after its containers, and not when the live deployment has the same id
    // and so the same image reference.
    if (removed_all && deployment != st->ActiveDeploymentID) {
      const std::string ref = protocol::ImageRef(application_id, deployment);
      if (base::Error err = engine.RemoveImage(c, ref)) {
        log.Info("the retained deployment's image stays", {{"image", ref}, {"error", err}});
      }
    }
  }
  cancel();
  // The date stays in the state, so a later call finds the retention still expired and tries the
  // remaining containers again.
  if (!removed_all) return false;
  auto saved = apps.Update(application_id, [&](appstate::State& s) {
    // The state may have changed during the removal; a deploy now pending or a newer retention
    // date is left as it is.
    if (s.Pending || s.PreviousRetainedUntil != until_text) return;
    s.PreviousRetainedUntil.clear();
    s.PreviousHostPort = 0;
  });
  if (!saved.ok()) {
    log.Warn("could not record the end of the retention", {{"error", saved.error()}});
    return false;
  }
  log.Info("retention ended: the retained colour is removed",
           {{"applicationId", application_id}, {"color", color}, {"deploymentId", deployment}});
  return true;
}

}  // namespace dovevav::deploy
