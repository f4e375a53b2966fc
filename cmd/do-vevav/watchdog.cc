#include "cmd/do-vevav/commands.h"

namespace dovevav::cli {

namespace {

struct WatchdogOptions {
  std::string state_path;
  std::string binary_path;
  bool dry_run = false;
};

// The rollback itself is not part of this build yet; failing loudly keeps a timer-driven
// watchdog from reporting a rollback check that never happened.
base::Error RunWatchdog(const WatchdogOptions& opts) {
  return base::Errorf("watchdog: not available in this build");
}

}  // namespace

base::Error Watchdog(const Args& args) {
  base::FlagSet fs("watchdog");
  WatchdogOptions opts;
  fs.StringVar(&opts.state_path, "state", "/var/lib/do-vevav/state/update.json",
               "path to update.json");
  fs.StringVar(&opts.binary_path, "binary", "/usr/local/bin/do-vevav",
               "path to the installed agent binary");
  fs.BoolVar(&opts.dry_run, "dry-run", false,
             "report what would happen without changing anything");
  if (base::Error err = fs.Parse(args)) return err;
  return RunWatchdog(opts);
}

}  // namespace dovevav::cli
