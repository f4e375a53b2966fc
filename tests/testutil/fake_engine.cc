/*
 * Serves HTTP/1.1 on a Unix socket in a fresh temporary directory, with one accepting thread and
 * one more thread for each connection. Serve parses a request, logs it, picks a matching route and
 * runs its handler on the connection's thread, handing it an EngineConn to write the answer
 * through. mu_ guards the routes, the request log, the version text and the connection lists; it
 * is released before a handler runs, so handlers may call back into the engine. Stop raises the
 * stopping flag first, then wakes and joins the threads.
 */
#include "tests/testutil/fake_engine.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace dovevav::testutil {

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Decodes a query component. An escape needs two characters after the '%', so "a%3Db" gives "a=b"
// while a trailing "%4" is copied as it stands.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Reads more bytes into buf; false at the end of the connection.
bool ReadMore(int fd, std::string& buf) {
  char tmp[64 * 1024];
  const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf.append(tmp, static_cast<size_t>(n));
  return true;
}

// Takes exactly n bytes from the front of buf (reading as needed).
bool Take(int fd, std::string& buf, size_t n, std::string& out) {
  while (buf.size() < n) {
    if (!ReadMore(fd, buf)) return false;
  }
  // Appends instead of replacing, which lets Serve gather the chunks of one body in the same
  // string.
  out.append(buf, 0, n);
  buf.erase(0, n);
  return true;
}

// Strips the CRLF and leaves whatever followed it in buf for the next read. False means the
// connection ended before a whole line came.
bool TakeLine(int fd, std::string& buf, std::string& line) {
  size_t pos;
  while ((pos = buf.find("\r\n")) == std::string::npos) {
    if (!ReadMore(fd, buf)) return false;
  }
  line = buf.substr(0, pos);
  buf.erase(0, pos + 2);
  return true;
}

}  // namespace

// The first pair with the key wins, and a key without '=' gives "", the same as an absent one. For
// "t=10&force=1" the first pass cuts at 4 and the next starts at 5; the last pass moves start past
// the end, which stops the loop.
std::string EngineRequest::Query(const std::string& key) const {
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    const std::string pair = query.substr(start, amp - start);
    const size_t eq = pair.find('=');
    if (Unescape(pair.substr(0, eq)) == key) {
      return eq == std::string::npos ? "" : Unescape(pair.substr(eq + 1));
    }
    start = amp + 1;
  }
  return "";
}

void EngineConn::Write(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // send may accept only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished client
    // into an error here instead of a SIGPIPE that would kill the test process.
    const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      close_ = true;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

void EngineConn::Respond(int status, const std::string& body, const std::string& content_type,
                         const std::vector<std::string>& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  // Locks mu_ inside, so no answer may be started by code that already holds it.
  const std::string v = engine_->api_version();
  if (!v.empty()) head += "Api-Version: " + v + "\r\n";
  if (!content_type.empty() && status != 204) head += "Content-Type: " + content_type + "\r\n";
  for (const auto& h : headers) head += h + "\r\n";
  // HTTP ends a 204 or 304 at the blank line after the headers. Other answers need the length
  // because the connection stays open for further requests.
  if (status != 204 && status != 304)
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  Write(head + "\r\n" + (status == 204 ? "" : body));
}

void EngineConn::BeginChunked(int status, const std::string& content_type) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  const std::string v = engine_->api_version();
  if (!v.empty()) head += "Api-Version: " + v + "\r\n";
  head += "Content-Type: " + content_type + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  Write(head);
}

void EngineConn::Chunk(const std::string& data) {
  // A chunk of size zero is the end marker, so writing empty data would finish the answer early.
  if (data.empty()) return;
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  Write(size + data + "\r\n");
}

void EngineConn::EndChunked() { Write("0\r\n\r\n"); }

void EngineConn::Raw(const std::string& bytes) {
  Write(bytes);
  close_ = true;
}

void EngineConn::Sleep(std::chrono::milliseconds d) {
  // The wait gives mu_ up while it sleeps, and Stop's notify ends it early.
  std::unique_lock lock(engine_->mu_);
  engine_->cv_.wait_for(lock, d, [&] { return engine_->stopping(); });
}

void EngineConn::Hang() {
  // Set before waiting, so Serve drops the connection whichever way the wait ends. Bytes that
  // arrive are discarded, and the 20 ms poll bounds how long a stop goes unnoticed.
  close_ = true;
  while (!engine_->stopping()) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      char tmp[4096];
      if (::recv(fd_, tmp, sizeof tmp, 0) <= 0) return;
    }
  }
}

FakeEngine::FakeEngine() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/fake-engine-XXXXXX";
  // mkdtemp rewrites the X's in place, so tmpl holds the real directory name afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  socket_ = dir_ + "/docker.sock";
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("fake engine: cannot listen on " + socket_);
  }
  // Started last because the loop polls both the listening socket and the wake pipe.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeEngine::~FakeEngine() {
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void FakeEngine::Stop() {
  // Lets the destructor follow an explicit Stop: only the first call joins the threads and closes
  // the descriptors.
  if (stopping_.exchange(true)) return;
  (void)!::write(wake_[1], "x", 1);
  // Joined before the thread list is taken, so no connection can be added behind it.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Wakes threads blocked in recv; each descriptor is still closed by its own Serve.
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
    cv_.notify_all();
  }
  // Joined without mu_, which every Serve needs once more before it returns.
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::unlink(socket_.c_str());
}

void FakeEngine::Handle(const std::string& method, const std::string& path_regex, EngineHandler h) {
  std::lock_guard lock(mu_);
  routes_.push_back({method, std::regex(path_regex), std::move(h)});
}

void FakeEngine::Reply(const std::string& method, const std::string& path_regex, int status,
                       const std::string& body) {
  Handle(method, path_regex,
         [status, body](const EngineRequest&, EngineConn& c) { c.Respond(status, body); });
}

void FakeEngine::set_api_version(std::string v) {
  std::lock_guard lock(mu_);
  api_version_ = std::move(v);
}

std::string FakeEngine::api_version() const {
  std::lock_guard lock(mu_);
  return api_version_;
}

std::vector<EngineRequest> FakeEngine::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeEngine::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void FakeEngine::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0 || stopping()) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.fetch_add(1);
    std::lock_guard lock(mu_);
    if (stopping()) {
      ::close(fd);
      return;
    }
    // Descriptor and thread are added under one lock, so Serve cannot try to remove the descriptor
    // before it is listed.
    conn_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FakeEngine::Serve(int fd) {
  // Outlives a single request: bytes read past the end of one belong to the next.
  std::string buf;
  EngineConn conn(fd, this);
  while (!stopping() && !conn.closing()) {
    EngineRequest req;
    std::string line;
    if (!TakeLine(fd, buf, line)) break;
    if (line.empty()) continue;
    const size_t sp1 = line.find(' ');
    // The target lies between the first and last space: "GET /_ping HTTP/1.1" has them at 3 and
    // 10, giving six characters from 4.
    const size_t sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) break;
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    bool ok = true;
    while ((ok = TakeLine(fd, buf, line)) && !line.empty()) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      // Lower-case names make lookups independent of the client's spelling; a repeated header
      // keeps its last value.
      req.headers[Lower(line.substr(0, colon))] = value;
    }
    if (!ok) break;
    // Indexing adds an empty entry to the recorded headers when the client sent none.
    if (Lower(req.headers["transfer-encoding"]) == "chunked") {
      for (;;) {
        if (!(ok = TakeLine(fd, buf, line))) break;
        // The size is hexadecimal, so "1a" asks for 26 bytes, followed by a CRLF that is taken
        // separately.
        const size_t n = std::stoul(line, nullptr, 16);
        if (n == 0) {
          ok = TakeLine(fd, buf, line);
          break;
        }
        std::string crlf;
        if (!(ok = Take(fd, buf, n, req.body) && Take(fd, buf, 2, crlf))) break;
      }
    } else if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
      ok = Take(fd, buf, std::stoul(it->second), req.body);
    }
    if (!ok) break;
    const size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    req.api_path = req.path;
    if (req.path.size() > 2 && req.path.compare(0, 2, "/v") == 0) {
      const size_t slash = req.path.find('/', 2);
      // The dot must come before the second slash: "/v1.43/containers/json" splits into "1.43" and
      // "/containers/json", while "/volumes/create" stays whole.
      if (slash != std::string::npos && req.path.find('.') < slash) {
        req.version = req.path.substr(2, slash - 2);
        req.api_path = req.path.substr(slash);
      }
    }
    EngineHandler handler;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      // Searched from the newest, so a route added later overrides an earlier one for the same
      // path.
      for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
        if (it->method == req.method && std::regex_match(req.api_path, it->path)) {
          // Copied so that it can run after the lock is released, even if routes_ grows meanwhile.
          handler = it->handler;
          break;
        }
      }
    }
    const auto answer_start = std::chrono::steady_clock::now();
    if (handler) {
      handler(req, conn);
    } else if (req.method == "GET" && req.path == "/_ping") {
      conn.Respond(200, "OK", "text/plain; charset=utf-8");
    } else {
      conn.Respond(404, R"({"message":"page not found"})");
    }
    // Counts the whole time in the handler, deliberate sleeps included.
    answer_nanos_ += std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now() - answer_start)
                         .count();
  }
  std::lock_guard lock(mu_);
  // Unlisted before it is closed, both under mu_, so Stop cannot shut down a descriptor number
  // that has since been reused.
  conn_fds_.erase(std::remove(conn_fds_.begin(), conn_fds_.end(), fd), conn_fds_.end());
  ::close(fd);
}

}  // namespace dovevav::testutil
