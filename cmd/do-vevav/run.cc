#include "cmd/do-vevav/commands.h"
#include "internal/config/config.h"

namespace dovevav::cli {

namespace {

struct RunOptions {
  std::string config_path;
  std::string enrollment_token_path;
  std::string log_format;
};

// The agent's start-up sequence and main loop are not part of this build yet; saying so
// (exit status 1) keeps a service manager from mistaking an idle process for a running agent.
base::Error RunAgent(const RunOptions& opts) {
  return base::Errorf("run: not available in this build");
}

}  // namespace

base::Error Run(const Args& args) {
  base::FlagSet fs("run");
  RunOptions opts;
  fs.StringVar(&opts.config_path, "config", config::kDefaultConfigPath, "path to config.json");
  fs.StringVar(&opts.enrollment_token_path, "enrollment-token", "/etc/do-vevav/enrollment.token",
               "path to the one-time enrollment token");
  fs.StringVar(&opts.log_format, "log-format", "json", "log format: json or text");
  if (base::Error err = fs.Parse(args)) return err;
  return RunAgent(opts);
}

}  // namespace dovevav::cli
