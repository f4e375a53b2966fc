#include "internal/source/helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "internal/base/fd.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

#ifndef DOVEVAV_SOURCE_HELPER
#define DOVEVAV_SOURCE_HELPER "/usr/lib/do-vevav/do-vevav-source"
#endif

namespace dovevav::source {

const char* const kHelperPath = DOVEVAV_SOURCE_HELPER;

namespace {

using base::Error;
using base::Fd;

// The helper's own limit is the fetch's 600 seconds; past this one it is killed.
constexpr auto kFetchKillAfter = std::chrono::seconds(630);
constexpr size_t kMaxAnswerBytes = 65536;
constexpr size_t kMaxErrTailBytes = 4096;
constexpr int kContextFd = 3;

Error FetchFail(const std::string& text) {
  return Error::WithCause(kErrSourceFetch.Message() + ": " + text, kErrSourceFetch);
}

std::string ErrnoText(int e) { return base::ErrnoError(e).Message(); }

// What the kernel reported of an ended child, as words ("" for a clean exit).
std::string StatusText(int status) {
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    return code == 0 ? "" : "exited with status " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "ended with wait status " + std::to_string(status);
}

// Descriptors the child keeps, by their numbers in the parent.
struct ChildFds {
  int in = -1, out = -1, err = -1, pass = -1, report = -1;
};

// The child between fork and exec: only async-signal-safe calls. Every descriptor is first
// moved above the standard ones so that no dup2 overwrites one still to be moved.
[[noreturn]] void ExecChild(const char* path, char* const argv[], ChildFds fds, pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the parent thread is gone already
  sigset_t none;
  ::sigemptyset(&none);
  // The forked child has one thread, so the process-wide mask is this thread's.
  ::sigprocmask(SIG_SETMASK, &none, nullptr);  // NOLINT(concurrency-mt-unsafe)
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  int src[4] = {fds.in, fds.out, fds.err, fds.pass};
  for (int& fd : src) {
    if (fd >= 0) fd = ::fcntl(fd, F_DUPFD, 10);
  }
  const int report = ::fcntl(fds.report, F_DUPFD, 10);
  for (int target = 0; target < 4; ++target) {
    if (src[target] >= 0) ::dup2(src[target], target);
  }
  const int slot = fds.pass >= 0 ? kContextFd + 1 : kContextFd;
  ::dup2(report, slot);
  ::fcntl(slot, F_SETFD, FD_CLOEXEC);
  if (::close_range(slot + 1, ~0U, 0) != 0) {
    for (int fd = slot + 1; fd < 65536; ++fd) ::close(fd);
  }
  char* const envp[] = {nullptr};
  ::execve(path, argv, envp);
  const int e = errno;
  (void)!::write(slot, &e, sizeof e);
  ::_exit(127);
}

// One run of the helper: its standard descriptors, and its end. The child is killed when
// the watched context ends, and killed and reaped when this object goes.
class Child {
 public:
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    Kill();
    (void)Reap();
  }

  // Starts `path` with the argument `job`; `pass_fd` (>= 0) becomes its descriptor 3.
  static base::Result<std::unique_ptr<Child>> Start(const std::string& path, const char* job,
                                                    int pass_fd) {
    int in[2], out[2], err[2], report[2];
    // Standard input is a socket so that writing to a child that died fails with EPIPE
    // (MSG_NOSIGNAL) instead of raising SIGPIPE in the agent.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
      return base::ErrnoError(errno);
    Fd in_r(in[0]), in_w(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) return base::ErrnoError(errno);
    Fd out_r(out[0]), out_w(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return base::ErrnoError(errno);
    Fd err_r(err[0]), err_w(err[1]);
    if (::pipe2(report, O_CLOEXEC) != 0) return base::ErrnoError(errno);
    Fd report_r(report[0]), report_w(report[1]);
    std::string arg0 = path, arg1 = job;
    char* const argv[] = {arg0.data(), arg1.data(), nullptr};
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return base::ErrnoError(errno);
    if (pid == 0) {
      ExecChild(path.c_str(), argv, {in_r.get(), out_w.get(), err_w.get(), pass_fd, report_w.get()},
                parent);
    }
    std::unique_ptr<Child> c(new Child(pid));
    report_w.reset();
    in_r.reset();
    out_w.reset();
    err_w.reset();
    int e = 0;
    ssize_t got;
    do {
      got = ::read(report_r.get(), &e, sizeof e);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof e)) return base::ErrnoError(e);  // reaped by ~Child
    c->in_ = std::move(in_w);
    c->out_ = std::move(out_r);
    c->err_ = std::move(err_r);
    return c;
  }

  // Kills the child once `ctx` ends.
  void Watch(const base::Context& ctx) {
    watch_ = ctx.OnDone([this] { Kill(); });
  }

  void Kill() {
    if (!reaped_.load()) ::kill(pid_, SIGKILL);
  }

  // Writes all of `data` to the child's standard input and closes it.
  Error Send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = ::send(in_.get(), data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Errorf("write to it: {}", ErrnoText(errno));
      off += static_cast<size_t>(n);
    }
    in_.reset();
    return Error();
  }

  // Reads the child's standard output into `buf` (0 at its end), keeping the tail of its
  // standard error on the way.
  base::Result<size_t> ReadOut(char* buf, size_t n) {
    while (out_.get() >= 0) {
      pollfd p[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
      const int r = ::poll(p, err_.get() >= 0 ? 2 : 1, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::Errorf("poll: {}", ErrnoText(errno));
      if (p[1].revents != 0 && err_.get() >= 0) ReadErr();
      if (p[0].revents == 0) continue;
      const ssize_t k = ::read(out_.get(), buf, n);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return base::Errorf("read its output: {}", ErrnoText(errno));
      if (k > 0) return static_cast<size_t>(k);
      out_.reset();
    }
    return size_t{0};
  }

  // Waits for the child's end once its output has ended: nil for a clean exit.
  Error Finish() {
    out_.reset();
    while (err_.get() >= 0) ReadErr();
    return Reap();
  }

  // The exit status of a child that exited, -1 for one killed or not yet reaped.
  int ExitCode() const { return exit_code_; }

  // The last non-empty line the child wrote to its standard error ("" for none).
  std::string LastErrLine() const {
    std::string t = err_tail_;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    const size_t nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
  }

 private:
  explicit Child(pid_t pid) : pid_(pid) {}

  void ReadErr() {
    char buf[4096];
    const ssize_t k = ::read(err_.get(), buf, sizeof buf);
    if (k < 0 && errno == EINTR) return;
    if (k <= 0) {
      err_.reset();
      return;
    }
    err_tail_.append(buf, static_cast<size_t>(k));
    if (err_tail_.size() > kMaxErrTailBytes) {
      err_tail_.erase(0, err_tail_.size() - kMaxErrTailBytes);
    }
  }

  Error Reap() {
    watch_.Reset();  // no kill from the context once this returns
    if (reaped_.load()) return status_;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    reaped_.store(true);
    if (r < 0) {
      status_ = base::Errorf("wait: {}", ErrnoText(errno));
      return status_;
    }
    if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
    if (std::string text = StatusText(status); !text.empty()) status_ = Error::New(text);
    return status_;
  }

  pid_t pid_;
  std::atomic<bool> reaped_{false};
  Error status_;
  int exit_code_ = -1;
  base::Registration watch_;
  Fd in_, out_, err_;
  std::string err_tail_;
};

std::string HelperOrDefault(const std::string& helper) {
  return helper.empty() ? std::string(kHelperPath) : helper;
}

std::string Dump(const base::Json& j) {
  return j.dump(-1, ' ', false, base::Json::error_handler_t::replace);
}

// Why a helper that gave no answer failed: its status and the last line it wrote to
// standard error.
std::string NoAnswer(const std::string& path, const Error& status, const Child& child) {
  std::string text =
      "source helper " + path + " " + (status ? status.Message() : std::string("gave no answer"));
  if (std::string line = child.LastErrLine(); !line.empty()) text += ": " + line;
  return text;
}

// The result in a helper's answer line, or why it is not one.
base::Result<Result> ParseAnswer(const std::string& path, const std::string& out) {
  const Error garbage = FetchFail("source helper " + path + " gave an unreadable answer");
  if (out.empty() || out.back() != '\n' || out.find('\n') != out.size() - 1) return garbage;
  auto j = base::ParseJson(out);
  if (!j.ok() || !j->is_object()) return garbage;
  if (const base::Json* e = base::FindMember(*j, "error")) {
    if (!e->is_string()) return garbage;
    std::string text = e->get<std::string>();
    const std::string prefix = kErrSourceFetch.Message() + ": ";
    if (!base::HasPrefix(text, prefix)) text = prefix + text;
    return Error::WithCause(std::move(text), kErrSourceFetch);
  }
  Result r;
  base::JsonReader reader(*j, "answer");
  reader.Get("root", r.Root);
  reader.Get("sha256", r.SHA256);
  reader.Get("compressedBytes", r.CompressedBytes);
  reader.Get("unpackedBytes", r.UnpackedBytes);
  reader.Get("files", r.Files);
  if (Error err = reader.Err(); err || r.Root.empty()) return garbage;
  return r;
}

std::string FetchRequestJson(const FetchRequest& req, const Transport& t) {
  return Dump(base::Json{{"url", req.URL},
                         {"token", req.Token},
                         {"expectedSha256", req.ExpectedSHA256},
                         {"dir", req.Dir},
                         {"userAgent", req.UserAgent},
                         {"rootCaPem", t.root_ca_pem},
                         {"resolve", t.resolve}});
}

}  // namespace

base::Result<Result> FetchInHelper(const base::Context& parent, const FetchRequest& req,
                                   const Transport& transport) {
  const std::string path = HelperOrDefault(transport.helper);
  auto [ctx, cancel] = base::WithTimeout(parent, kFetchKillAfter);
  auto started = Child::Start(path, "fetch", -1);
  if (!started.ok()) {
    return FetchFail(fmt::format("start source helper {}: {}", path, started.error().Message()));
  }
  Child& child = **started;
  child.Watch(ctx);
  (void)child.Send(FetchRequestJson(req, transport));  // a child that died says so below
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = child.ReadOut(buf, sizeof buf);
    if (!n.ok()) return FetchFail("source helper " + path + ": " + n.error().Message());
    if (*n == 0) break;
    out.append(buf, *n);
    if (out.size() > kMaxAnswerBytes) {
      child.Kill();
      return FetchFail("source helper " + path + " gave an unreadable answer");
    }
  }
  const Error status = child.Finish();
  if (parent.Done()) return FetchFail(parent.Err().Message());
  if (ctx.Done()) return FetchFail("source helper " + path + " ran past the time limit");
  if (out.empty()) return FetchFail(NoAnswer(path, status, child));
  auto answer = ParseAnswer(path, out);
  if (answer.ok() && status) return FetchFail(NoAnswer(path, status, child));
  return answer;
}

namespace {

class HelperStream : public Stream {
 public:
  HelperStream(const base::Context& ctx, std::string path, std::string dir,
               base::Result<std::unique_ptr<Child>> child)
      : ctx_(ctx), path_(std::move(path)), dir_(std::move(dir)) {
    if (!child.ok()) {
      end_ = Fail("start source helper " + path_ + ": " + child.error().Message());
      return;
    }
    child_ = std::move(*child);
    child_->Watch(ctx_);
    if (Error err = child_->Send(Dump(base::Json{{"dir", dir_}}))) {
      (void)err;  // a child that died says so at the end of its output
    }
  }
  ~HelperStream() override { (void)Close(); }

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (end_) return *end_;
    auto got = child_->ReadOut(buf, n);
    if (got.ok() && *got > 0) return got;
    if (!got.ok()) {
      child_->Kill();
      end_ = Fail("source helper " + path_ + ": " + got.error().Message());
    }
    const Error status = child_->Finish();
    if (end_) return *end_;
    if (ctx_.Done()) {
      end_ = ctx_.Err();
    } else if (status) {
      // The helper's own failure is the last line it wrote; anything else is named here.
      const std::string line = child_->LastErrLine();
      end_ = child_->ExitCode() == 1 && !line.empty()
                 ? Error::New(line)
                 : Fail("source helper " + path_ + " " + status.Message() +
                        (line.empty() ? "" : ": " + line));
    } else {
      end_ = base::Result<size_t>(size_t{0});
    }
    return *end_;
  }

  Error Close() override {
    if (child_) {
      child_->Kill();
      child_.reset();
    }
    if (!end_) end_ = Fail("closed");
    return Error();
  }

 private:
  Error Fail(const std::string& text) const {
    return base::Errorf("pack build context {}: {}", dir_, text);
  }

  base::Context ctx_;
  std::string path_;
  std::string dir_;
  std::unique_ptr<Child> child_;
  std::optional<base::Result<size_t>> end_;
};

}  // namespace

std::unique_ptr<Stream> PackInHelper(const base::Context& ctx, int dir_fd, const std::string& dir,
                                     const std::string& helper) {
  const std::string path = HelperOrDefault(helper);
  return std::make_unique<HelperStream>(ctx, path, dir, Child::Start(path, "pack", dir_fd));
}

}  // namespace dovevav::source
