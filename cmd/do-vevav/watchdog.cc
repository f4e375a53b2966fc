#include "internal/watchdog/watchdog.h"

#include <iostream>
#include <memory>

#include "cmd/do-vevav/commands.h"
#include "internal/logging/logger.h"
#include "internal/redact/redactor.h"

namespace dovevav::cli {

base::Error Watchdog(const Args& args) {
  base::FlagSet fs("watchdog");
  watchdog::Options opts;
  fs.StringVar(&opts.state_path, "state", std::string(watchdog::kDefaultStatePath),
               "path to update.json");
  fs.StringVar(&opts.binary_path, "binary", std::string(watchdog::kDefaultBinaryPath),
               "path to the installed agent binary (the Debian package installs /usr/bin/do-vevav "
               "and its watchdog unit passes that path)");
  fs.BoolVar(&opts.dry_run, "dry-run", false, "report what would happen without changing anything");
  if (base::Error err = fs.Parse(args)) return err;
  // The watchdog runs on its own, so it has a redactor of its own (empty: it handles no
  // secrets, but well-known secret shapes are still masked).
  opts.logger = logging::New("info", "json", std::cout, std::make_shared<redact::Redactor>());
  return watchdog::Run(opts);
}

}  // namespace dovevav::cli
