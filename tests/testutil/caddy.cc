/*
 * Runs a real Caddy as a child process: finds the binary, writes a minimal configuration, spawns
 * it, polls its admin port and ends it by signal. Start and Restart both go through Spawn, which
 * reads the configuration Start wrote, so directory and ports stay the same across restarts. The
 * shared state is `pid_`, positive while there is a child still to be reaped.
 */
#include "tests/testutil/caddy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/testutil/http_server.h"

extern char** environ;

namespace dovevav::testutil {
namespace {

using namespace std::chrono_literals;

std::string FindCaddy() {
  for (const char* p : {"/usr/bin/caddy", "/usr/local/bin/caddy"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// Caddy opens its admin listener once the initial configuration is running. (A request
// would not do: Caddy answers /config/ with a chunked body and an ETag trailer, which
// cpp-httplib's client does not parse.)
bool AdminListening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr = LoopbackAddress(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::unique_ptr<CaddyProcess> CaddyProcess::Start(std::string* why_not) {
  const std::string bin = FindCaddy();
  if (bin.empty()) {
    *why_not = "caddy is not installed";
    return nullptr;
  }
  // The constructor is private, so std::make_unique cannot be used.
  std::unique_ptr<CaddyProcess> c(new CaddyProcess());
  for (const char* d : {"/home", "/data", "/config"}) ::mkdir((c->dir_.path() + d).c_str(), 0700);
  const std::string config = c->dir_.Join("initial.json");
  WriteFile(config,
            "{\"admin\":{\"listen\":\"127.0.0.1:" + std::to_string(c->admin_port()) + "\"}}\n");

  // Returning destroys `c`, whose destructor stops a child that was started but never answered.
  if (!c->Spawn(why_not)) return nullptr;
  return c;
}

CaddyProcess::~CaddyProcess() { Stop(); }

void CaddyProcess::Stop() {
  // Makes repeated calls harmless, and keeps -1 away from kill(), where it would signal every
  // process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  int status = 0;
  // WNOHANG gives 0 while the child runs. Its pid (now reaped) or an error ends the loop.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  // Once reaped, the number may be given to another process, so it must not be signalled again.
  pid_ = -1;
}

bool CaddyProcess::Spawn(std::string* why_not) {
  const std::string bin = FindCaddy();
  const std::string config = dir_.Join("initial.json");
  std::vector<std::string> args = {bin, "run", "--config", config};
  std::vector<std::string> env = {"HOME=" + dir_.Join("home"), "XDG_DATA_HOME=" + dir_.Join("data"),
                                  "XDG_CONFIG_HOME=" + dir_.Join("config"),
                                  "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  // The pointers refer to the strings in `args` and `env`, which must not change until the spawn.
  // The child gets just this environment, nothing inherited.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string log = dir_.Join("caddy.log");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Appending keeps the output of earlier runs, so Log() spans a Restart. The actions run in
  // order: stderr can copy descriptor 1 only once it is the log.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  const int rc = ::posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself, and the pid is unspecified after a failure, hence
  // the reset.
  if (rc != 0) {
    pid_ = -1;
    *why_not = "cannot start caddy: " + std::string(strerror(rc));
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!AdminListening(admin_port())) {
    int status = 0;
    // A child that dies early is reported at once instead of after the 15 seconds. This call has
    // reaped it, so `pid_` is cleared.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *why_not = "caddy exited at start: " + Log();
      return false;
    }
    // `pid_` stays set here, so that a later Stop() still ends the silent child.
    if (std::chrono::steady_clock::now() > deadline) {
      *why_not = "caddy's admin endpoint did not answer: " + Log();
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool CaddyProcess::Restart(std::string* why_not) {
  // Returns only once the old process is reaped, so the polling in Spawn cannot mistake its
  // listener for the new one.
  Stop();
  return Spawn(why_not);
}

std::pair<int, std::string> CaddyProcess::Get(const std::string& host,
                                              const std::string& path) const {
  // Attempts 0 to 3 make at most four requests, each with a new client and so a new connection.
  for (int attempt = 0;; ++attempt) {
    httplib::Client c("127.0.0.1", http_port());
    c.set_connection_timeout(2);
    c.set_read_timeout(5);
    const auto started = std::chrono::steady_clock::now();
    auto res = c.Get(path, {{"Host", host}});
    if (res) return {res->status, res->body};
    // The read timeout is 5 seconds, so a read or write error within one second cannot be that
    // timeout.
    const bool reset =
        (res.error() == httplib::Error::Read || res.error() == httplib::Error::Write) &&
        std::chrono::steady_clock::now() - started < std::chrono::seconds(1);
    if (!reset || attempt == 3) return {-1, ""};
    // The last attempt returns before this line, so one call adds at most three.
    ++resets_;
  }
}

std::string CaddyProcess::AdminURL() const {
  return "http://127.0.0.1:" + std::to_string(admin_port());
}

std::string CaddyProcess::Log() const { return ReadFileOrEmpty(dir_.Join("caddy.log")); }

}  // namespace dovevav::testutil
