// do-vevav-source: the source helper the agent starts for one deploy step (see
// internal/source/helper.h for the exchange). "fetch" downloads and unpacks a source
// tarball; "pack" writes the build context open at descriptor 3 to standard output as a tar
// stream. A process of its own, so that the archive code is never mapped in the agent and a
// hostile archive that finds a fault ends here. It reads its request from standard input
// only: the bearer token is never on a command line or in an environment.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/source/pack.h"
#include "internal/source/source.h"

namespace dovevav::source_helper {
namespace {

constexpr size_t kMaxRequestBytes = size_t{1} << 20;
constexpr int kContextFd = 3;

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int Fail(std::string_view text) {
  (void)WriteAll(STDERR_FILENO, std::string(text) + "\n");
  return 1;
}

base::Result<base::Json> ReadRequest() {
  std::string in;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errorf("read the request: {}", base::ErrnoError(errno).Message());
    if (n == 0) break;
    in.append(buf, static_cast<size_t>(n));
    if (in.size() > kMaxRequestBytes) return base::Errorf("the request is too large");
  }
  auto j = base::ParseJson(in);
  if (!j.ok()) return base::Wrap(j.error(), "read the request");
  if (!j->is_object()) return base::Errorf("read the request: not an object");
  return j;
}

std::string Dump(const base::Json& j) {
  return j.dump(-1, ' ', false, base::Json::error_handler_t::replace) + "\n";
}

int Fetch(const base::Json& j) {
  source::FetchRequest req;
  source::Transport transport;
  base::JsonReader r(j, "request");
  r.Get("url", req.URL);
  r.Get("token", req.Token);
  r.Get("expectedSha256", req.ExpectedSHA256);
  r.Get("dir", req.Dir);
  r.Get("userAgent", req.UserAgent);
  r.Get("rootCaPem", transport.root_ca_pem);
  r.Get("resolve", transport.resolve);
  if (base::Error err = r.Err()) return Fail(err.Message());
  source::Fetcher fetcher;
  fetcher.SetTransport(std::move(transport));
  auto got = fetcher.Fetch(base::Context::Background(), req);
  if (!got.ok()) {
    (void)WriteAll(STDOUT_FILENO, Dump(base::Json{{"error", got.error().Message()}}));
    return 1;
  }
  const bool written =
      WriteAll(STDOUT_FILENO, Dump(base::Json{{"root", got->Root},
                                              {"sha256", got->SHA256},
                                              {"compressedBytes", got->CompressedBytes},
                                              {"unpackedBytes", got->UnpackedBytes},
                                              {"files", got->Files}}));
  return written ? 0 : 1;
}

int Pack(const base::Json& j) {
  std::string dir;
  base::JsonReader r(j, "request");
  r.Get("dir", dir);
  if (base::Error err = r.Err()) return Fail(err.Message());
  std::unique_ptr<source::Stream> tar =
      source::PackDirectory(base::Context::Background(), kContextFd, dir);
  ::close(kContextFd);  // the stream holds its own
  char buf[65536];
  for (;;) {
    auto n = tar->Read(buf, sizeof buf);
    if (!n.ok()) return Fail(n.error().Message());
    if (*n == 0) return 0;
    if (!WriteAll(STDOUT_FILENO, std::string_view(buf, *n))) return 1;  // the agent went away
  }
}

int Main(int argc, char** argv) {
  const std::string_view job = argc == 2 ? argv[1] : "";
  if (job != "fetch" && job != "pack") {
    (void)Fail("usage: do-vevav-source fetch|pack (started by do-vevav, request on stdin)");
    return 2;
  }
  auto req = ReadRequest();
  if (!req.ok()) return Fail(req.error().Message());
  return job == "fetch" ? Fetch(*req) : Pack(*req);
}

}  // namespace
}  // namespace dovevav::source_helper

int main(int argc, char** argv) { return dovevav::source_helper::Main(argc, argv); }
