/*
 * Loads the configuration, creates the directories it names, then prints one confirming line; the
 * first step to fail ends the run with its error.
 */
#include <cstdio>

#include "cmd/do-vevav/commands.h"
#include "internal/base/build_info.h"
#include "internal/config/config.h"

namespace dovevav::cli {

base::Error Selftest(const Args& args) {
  base::FlagSet fs("selftest");
  std::string* config_path = fs.String("config", config::kDefaultConfigPath, "path to config.json");
  if (base::Error err = fs.Parse(args)) return err;

  auto cfg = config::Load(*config_path);
  if (!cfg.ok()) return base::Wrap(cfg.error(), "selftest");
  if (base::Error err = cfg->EnsureDirs()) return base::Wrap(err, "selftest");

  std::printf("do-vevav %s selftest ok (protocol %s, state %s)\n", base::kAgentVersion,
              cfg->ProtocolVersion.c_str(), cfg->StateDir.c_str());
  // Output to a pipe or file is buffered, so a failed write may surface only here; unchecked, the
  // exit status could be 0 with the line lost.
  if (std::fflush(stdout) != 0) return base::Errorf("selftest: write standard output");
  return base::Error();
}

}  // namespace dovevav::cli
