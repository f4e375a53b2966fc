/*
 * Restarts the service by running systemctl as a child process and waiting for it. The child's
 * stdout and stderr share one pipe, which is read to its end before the exit status is collected.
 * Success is silent; on failure the captured output becomes part of the error text.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/strings.h"
#include "internal/watchdog/watchdog.h"

extern char** environ;

namespace dovevav::watchdog {

namespace {

constexpr const char* kSystemctl = "/usr/bin/systemctl";

// Why the child failed, in the words Go's os/exec uses ("exit status 1", "signal: killed").
base::Error ExitError(int status) {
  if (WIFEXITED(status)) return base::Errorf("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc (>= 2.32) keeps strsignal's buffer per thread.
    std::string name = ::strsignal(WTERMSIG(status));
    // Lower-cases the first letter only, so SIGKILL's "Killed" is reported as "signal: killed".
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return base::Errorf("signal: {}", name);
  }
  return base::Errorf("exit status unknown ({})", status);
}

// Runs `program` with `args`, stdin from /dev/null, stdout and stderr together into `out`.
base::Error RunCombined(const std::string& program, const std::vector<std::string>& args,
                        std::string& out) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the new program; the dup2 copies on 1 and 2 do not
  // inherit the flag and stay open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Wrap(base::ErrnoError(errno), "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Does not search PATH, so program has to be a path. The error number is the return value, not
  // errno.
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent's write end has to be closed before the read loop: while it is open, read would
  // never report the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return base::Wrap(base::ErrnoError(rc), "fork/exec {}", program);
  }
  // Drained before waitpid, because a child that fills the pipe blocks until someone reads and
  // would never exit.
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Wrap(base::ErrnoError(errno), "wait");
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return base::Error();
  return ExitError(status);
}

}  // namespace

base::Error RestartWith(const std::string& systemctl) {
  std::string out;
  // A failed restart reads like "systemctl restart do-vevav: exit status 1: <output>", with the
  // original error kept as the cause.
  if (base::Error err = RunCombined(systemctl, {"restart", "do-vevav"}, out)) {
    return base::Error::WithCause(
        fmt::format("systemctl restart do-vevav: {}: {}", err.Message(), out), err);
  }
  return base::Error();
}

base::Error systemctlRestart() { return RestartWith(kSystemctl); }

}  // namespace dovevav::watchdog
