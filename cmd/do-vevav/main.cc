// do-vevav: the host agent. Dispatch looks only at the first argument; everything after it
// belongs to the chosen subcommand's flags.
#include <cstdio>
#include <string>
#include <string_view>

#include "cmd/do-vevav/commands.h"
#include "internal/base/build_info.h"
#include "internal/base/strings.h"

namespace dovevav::cli {
namespace {

constexpr std::string_view kUsage =
    "do-vevav \u2014 Harbrix agent\n"
    "\n"
    "Usage:\n"
    "  do-vevav run       --config PATH   Run the agent (the systemd unit's ExecStart)\n"
    "  do-vevav watchdog  --state PATH    Roll back a failed agent update; runs as root\n"
    "  do-vevav selftest  --config PATH   Verify a freshly installed binary can start\n"
    "  do-vevav version                   Print the agent version\n";

void WriteErr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Maps a subcommand's outcome to the process's exit status.
int Finish(const base::Error& err) {
  if (!err) return 0;
  if (base::Is(err, base::kErrHelp)) return 0;
  if (base::IsFlagError(err)) return 2;  // the flag set has already explained itself
  WriteErr("do-vevav: " + err.Message() + "\n");
  return 1;
}

int Main(int argc, char** argv) {
  if (argc < 2) {
    WriteErr(kUsage);
    return 2;
  }
  const std::string cmd = argv[1];
  const Args rest(argv + 2, argv + argc);
  if (cmd == "run") return Finish(Run(rest));
  if (cmd == "watchdog") return Finish(Watchdog(rest));
  if (cmd == "selftest" || cmd == "--selftest") return Finish(Selftest(rest));
  if (cmd == "version" || cmd == "-v" || cmd == "--version") {
    std::printf("%s\n", base::kAgentVersion);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    WriteErr(kUsage);
    return 0;
  }
  WriteErr("do-vevav: unknown subcommand " + base::Quote(cmd) + "\n\n");
  WriteErr(kUsage);
  return 2;
}

}  // namespace
}  // namespace dovevav::cli

int main(int argc, char** argv) { return dovevav::cli::Main(argc, argv); }
