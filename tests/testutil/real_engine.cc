/*
 * Runs a private podman or dockerd as a child process and talks to its HTTP API over a Unix socket
 * with libcurl. A start checks the needed binaries and root rights, writes configuration into a
 * fresh temporary directory, spawns the engine with its output in engine.log and pings it until it
 * answers. The directory ties everything together: it holds the socket, log and storage, and its
 * path is what teardown searches for in process command lines and mount points.
 */
#include "tests/testutil/real_engine.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/testutil/archives.h"

namespace dovevav::testutil {

namespace {

using namespace std::chrono_literals;

bool Executable(const std::string& p) { return ::access(p.c_str(), X_OK) == 0; }

// Uses TMPDIR when it is set and not empty, else /tmp. mkdtemp fills in the X's in place and
// creates the directory for its owner alone, hence the chmod that follows. Returns "" on failure.
std::string MakeTempDir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return "";
  ::chmod(tmpl.c_str(), 0755);
  return tmpl;
}

// The temporary stream closes at the end of the statement, so the content is written out before an
// engine is spawned to read it.
void Write(const std::string& path, const std::string& content) { std::ofstream(path) << content; }

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The parent gets the child's pid, or -1 when fork fails. The child never returns: it becomes the
// program or exits with 127. Its own process group keeps a Ctrl-C meant for the test from reaching
// the engine.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& log) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setpgid(0, 0);
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  const int null = ::open("/dev/null", O_RDONLY);
  ::dup2(null, 0);
  // putenv keeps the pointer instead of copying the string; env stays alive until execv has taken
  // the environment over.
  for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  // Returning anything but the full byte count would make curl abort the transfer.
  return size * n;
}

// The busybox-static root file system as a tar archive.
std::string BusyboxRootfs() {
  std::vector<tar::Entry> entries;
  for (const char* d : {"bin", "etc", "tmp", "proc", "sys", "dev", "www"}) {
    entries.push_back(tar::Dir(d));
  }
  entries.push_back(tar::File("bin/busybox", Slurp("/bin/busybox"), 0755));
  // Busybox picks its applet from the name it is called by, so links to the one binary provide all
  // the tools.
  for (const char* tool : {"sh", "sleep", "httpd", "echo", "cat", "true", "wget"}) {
    entries.push_back(tar::Symlink(std::string("bin/") + tool, "busybox"));
  }
  entries.push_back(tar::File("etc/passwd", "root:x:0:0:root:/:/bin/sh\n"));
  entries.push_back(tar::File("www/index.html", "hello from busybox\n"));
  return tar::Tar(entries);
}

}  // namespace

int RealEngine::Request(const std::string& method, const std::string& target,
                        const std::string& body, const std::string& content_type,
                        std::string* response) {
  CURL* e = curl_easy_init();
  // The host name is never resolved, because the connection goes to the Unix socket; it only fills
  // the Host header.
  const std::string url = "http://docker" + target;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, socket_.c_str());
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(e, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_slist* h = nullptr;
  h = curl_slist_append(h, ("Content-Type: " + content_type).c_str());
  // An empty value removes the header, so curl does not wait for a "100 Continue" before it sends
  // a large body.
  h = curl_slist_append(h, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
  if (method == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    // The explicit size matters because a tar body contains NUL bytes. curl does not copy the
    // body, which must live until the transfer ends.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  std::string sink;
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Collect);
  // Collect needs a string in every case, so an unwanted body goes to sink. A given response is
  // appended to, not cleared.
  curl_easy_setopt(e, CURLOPT_WRITEDATA, response ? response : &sink);
  long status = 0;
  // An HTTP error such as 404 still counts as a completed transfer and yields its status; 0 is
  // left for failures of the transfer itself.
  if (curl_easy_perform(e) == CURLE_OK) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(h);
  curl_easy_cleanup(e);
  return static_cast<int>(status);
}

bool RealEngine::WaitReady(std::string* why) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Request("GET", "/_ping", "", "text/plain", nullptr) == 200) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has reaped the child, so its pid may be reused; clearing it keeps Cleanup from
      // signalling a stranger.
      pid_ = -1;
      *why = name_ + " exited at start-up: " + Slurp(dir_ + "/engine.log").substr(0, 2000);
      return false;
    }
    std::this_thread::sleep_for(100ms);
  }
  *why = name_ +
         " did not answer its ping within 30 s: " + Slurp(dir_ + "/engine.log").substr(0, 2000);
  return false;
}

std::unique_ptr<RealEngine> RealEngine::StartPodman(std::string* why) {
  for (const char* bin : {"/usr/bin/podman", "/usr/sbin/runc", "/usr/bin/conmon",
                          "/usr/bin/tini-static", "/usr/bin/slirp4netns", "/bin/busybox"}) {
    if (!Executable(bin)) {
      *why = std::string("missing ") + bin;
      return nullptr;
    }
  }
  if (::geteuid() != 0) {
    *why = "podman conformance runs as root";
    return nullptr;
  }
  std::unique_ptr<RealEngine> e(new RealEngine());
  e->name_ = "podman";
  e->dir_ = MakeTempDir("hx-podman");
  if (e->dir_.empty()) {
    *why = "cannot create a temporary directory";
    return nullptr;
  }
  const std::string& d = e->dir_;
  for (const char* sub : {"root", "runroot", "tmp", "cni", "cni-plugins"}) {
    std::filesystem::create_directories(d + "/" + sub);
  }
  // crun refuses hybrid cgroup hierarchies; runc runs on either.
  Write(d + "/containers.conf",
        "[containers]\n"
        "default_ulimits = [\"nofile=20000:20000\", \"nproc=32768:32768\"]\n"
        "init_path = \"/usr/bin/tini-static\"\n"
        "[engine]\n"
        "runtime = \"runc\"\n"
        "init_path = \"/usr/bin/tini-static\"\n"
        "cgroup_manager = \"cgroupfs\"\n"
        "events_logger = \"file\"\n"
        "events_logfile_path = \"" +
            d +
            "/events.log\"\n"
            "[network]\n"
            "network_backend = \"cni\"\n"
            "cni_plugin_dirs = [\"" +
            d +
            "/cni-plugins\"]\n"
            "network_config_dir = \"" +
            d + "/cni\"\n");
  Write(d + "/storage.conf", "[storage]\ndriver = \"vfs\"\ngraphroot = \"" + d +
                                 "/root\"\nrunroot = \"" + d + "/runroot\"\n");
  // Pulls from these registries fail instead of reaching the network; tests get their image
  // through ImportBusybox.
  Write(d + "/registries.conf",
        "unqualified-search-registries = []\n"
        "[[registry]]\nlocation = \"docker.io\"\nblocked = true\n"
        "[[registry]]\nlocation = \"quay.io\"\nblocked = true\n");
  e->socket_ = d + "/podman.sock";
  // --time=0 keeps the service from exiting when idle. The environment variables point it at the
  // files written above rather than the system's configuration.
  e->pid_ = Spawn({"/usr/bin/podman", "--root", d + "/root", "--runroot", d + "/runroot",
                   "--tmpdir", d + "/tmp", "system", "service", "--time=0", "unix://" + e->socket_},
                  {"CONTAINERS_CONF=" + d + "/containers.conf",
                   "CONTAINERS_STORAGE_CONF=" + d + "/storage.conf",
                   "CONTAINERS_REGISTRIES_CONF=" + d + "/registries.conf", "TMPDIR=" + d + "/tmp"},
                  d + "/engine.log");
  // Returning nullptr destroys e, whose destructor stops a half-started engine and removes its
  // directory.
  if (e->pid_ < 0 || !e->WaitReady(why)) return nullptr;
  return e;
}

std::unique_ptr<RealEngine> RealEngine::StartDockerd(std::string* why) {
  for (const char* bin :
       {"/usr/sbin/dockerd", "/usr/bin/containerd", "/usr/sbin/runc", "/bin/busybox"}) {
    if (!Executable(bin)) {
      *why = std::string("missing ") + bin;
      return nullptr;
    }
  }
  if (::geteuid() != 0) {
    *why = "dockerd conformance runs as root";
    return nullptr;
  }
  std::unique_ptr<RealEngine> e(new RealEngine());
  e->name_ = "dockerd";
  e->dir_ = MakeTempDir("hx-dockerd");
  if (e->dir_.empty()) {
    *why = "cannot create a temporary directory";
    return nullptr;
  }
  const std::string& d = e->dir_;
  e->socket_ = d + "/docker.sock";
  // Naming an empty configuration explicitly keeps dockerd from reading the system's default
  // daemon.json.
  Write(d + "/daemon.json", "{}");
  e->pid_ = Spawn({"/usr/sbin/dockerd", "--host", "unix://" + e->socket_, "--data-root",
                   d + "/data", "--exec-root", d + "/exec", "--pidfile", d + "/docker.pid",
                   "--bridge=none", "--iptables=false", "--ip-masq=false", "--ip6tables=false",
                   "--storage-driver=vfs", "--config-file", d + "/daemon.json"},
                  {}, d + "/engine.log");
  if (e->pid_ < 0 || !e->WaitReady(why)) return nullptr;
  return e;
}

std::string RealEngine::ImportBusybox(const std::string& repo, const std::string& tag) {
  std::string resp;
  // fromSrc=- tells the engine that the request body is the archive. repo and tag enter the query
  // unescaped, so they must not contain characters that need URL encoding.
  const int status = Request("POST", "/v1.41/images/create?fromSrc=-&repo=" + repo + "&tag=" + tag,
                             BusyboxRootfs(), "application/x-tar", &resp);
  if (status != 200) return "import returned HTTP " + std::to_string(status) + ": " + resp;
  return "";
}

// The order matters: containers are deleted while the API still answers, then the engine ends,
// then leftover helpers and mounts go, and the directory comes last so that the removal does not
// run into live mounts.
void RealEngine::Cleanup() {
  if (pid_ > 0) {
    std::string list;
    if (Request("GET", "/v1.41/containers/json?all=1", "", "application/json", &list) == 200) {
      // With exceptions turned off, a malformed reply becomes a discarded value that is no array,
      // so the loop is skipped and nothing throws inside the destructor.
      auto j = nlohmann::json::parse(list, nullptr, false);
      if (j.is_array()) {
        for (const auto& c : j) {
          if (c.contains("Id") && c["Id"].is_string()) {
            Request("DELETE", "/v1.41/containers/" + c["Id"].get<std::string>() + "?force=1&v=1",
                    "", "application/json", nullptr);
          }
        }
      }
    }
    ::kill(pid_, SIGTERM);
    // Allows 200 waits of 50 ms, about 10 s, for an orderly exit before SIGKILL.
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // Helpers the engine left behind (conmon, shims, slirp4netns) name our directory.
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* ent = ::readdir(proc)) {
      const pid_t p = static_cast<pid_t>(std::atoi(ent->d_name));
      // Entries of /proc that are not processes, such as "self", convert to 0 and are skipped
      // together with pid 1.
      if (p <= 1 || p == ::getpid()) continue;
      std::string cmd = Slurp(std::string("/proc/") + ent->d_name + "/cmdline");
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      if (cmd.find(dir_ + "/") != std::string::npos) ::kill(p, SIGKILL);
    }
    ::closedir(proc);
  }
  // Mounts under our directory, deepest first.
  std::vector<std::string> mounts;
  std::istringstream m(Slurp("/proc/self/mounts"));
  for (std::string line; std::getline(m, line);) {
    std::istringstream f(line);
    std::string dev, point;
    f >> dev >> point;
    if (point.rfind(dir_ + "/", 0) == 0) mounts.push_back(point);
  }
  // Sorting through reverse iterators gives descending order, and a path sorts after its own
  // prefix, so a mount at root/a comes before the one at root.
  std::sort(mounts.rbegin(), mounts.rend());
  for (const auto& p : mounts) ::umount2(p.c_str(), MNT_DETACH);
  std::error_code ec;
  // The error_code overload reports a failed removal in ec instead of throwing from the
  // destructor.
  std::filesystem::remove_all(dir_, ec);
}

RealEngine::~RealEngine() { Cleanup(); }

}  // namespace dovevav::testutil
