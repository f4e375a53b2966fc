// An in-process container engine for tests: a small HTTP/1.1 server on a unix socket in a
// temporary directory, answering with scripted handlers. Handlers see each parsed request
// and write whatever they like through the connection: a whole response, a chunked stream
// piece by piece, raw bytes followed by a close (a truncated answer), a delay, or a hang
// until the client goes away. Requests are recorded in arrival order.
//
// GET /_ping answers 200 "OK" with the "Api-Version" header (api_version(), "1.43" unless
// changed; no header when empty) unless a handler for "/_ping" is added. Any request
// without a handler gets 404 {"message":"page not found"}.
//
// Thread-safe: handlers run on one thread per connection; Handle may be called while
// serving. The destructor closes every connection and ends hanging handlers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace dovevav::testutil {

struct EngineRequest {
  std::string method;
  std::string target;    // as sent: path and query
  std::string path;      // without the query
  std::string query;     // raw, without "?"
  std::string version;   // "1.43" from a "/v1.43/..." path; "" for unversioned paths
  std::string api_path;  // path without the version prefix ("/containers/json")
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;                            // de-chunked
  // The decoded value of one query parameter ("" when absent).
  std::string Query(const std::string& key) const;
};

class EngineConn {
 public:
  // A complete response (Content-Length framing). `headers` are extra header lines.
  void Respond(int status, const std::string& body,
               const std::string& content_type = "application/json",
               const std::vector<std::string>& headers = {});
  // A chunked response: the head, then any number of chunks, then the terminator.
  void BeginChunked(int status, const std::string& content_type = "application/json");
  void Chunk(const std::string& data);
  void EndChunked();
  // Bytes as they are, then the connection is closed after the handler returns.
  void Raw(const std::string& bytes);
  void CloseAfter() { close_ = true; }
  // Waits up to `d`, or less when the engine is being stopped.
  void Sleep(std::chrono::milliseconds d);
  // Answers nothing until the client closes the connection or the engine is stopped.
  void Hang();

  bool closing() const { return close_; }

 private:
  friend class FakeEngine;
  EngineConn(int fd, class FakeEngine* engine) : fd_(fd), engine_(engine) {}
  void Write(const std::string& bytes);
  int fd_;
  class FakeEngine* engine_;
  bool close_ = false;
};

using EngineHandler = std::function<void(const EngineRequest&, EngineConn&)>;

class FakeEngine {
 public:
  FakeEngine();
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  const std::string& socket() const { return socket_; }

  // Routes requests whose method matches and whose api_path matches the regular expression
  // (ECMAScript, whole path). Later routes win over earlier ones.
  void Handle(const std::string& method, const std::string& path_regex, EngineHandler h);
  // A fixed JSON answer.
  void Reply(const std::string& method, const std::string& path_regex, int status,
             const std::string& body);

  void set_api_version(std::string v);
  std::string api_version() const;

  std::vector<EngineRequest> Requests() const;
  void ClearRequests();
  // Connections accepted so far.
  int Connections() const { return connections_.load(); }
  // Time spent answering requests so far (from a request read in full to its handler's
  // return, summed over connections): the engine's own share of a client's wall time.
  std::chrono::nanoseconds AnswerTime() const {
    return std::chrono::nanoseconds(answer_nanos_.load());
  }

  // Closes the listener and every connection; hanging and sleeping handlers return.
  void Stop();

 private:
  friend class EngineConn;
  void AcceptLoop();
  void Serve(int fd);
  bool stopping() const { return stopping_.load(); }

  struct Route {
    std::string method;
    std::regex path;
    EngineHandler handler;
  };

  std::string dir_;
  std::string socket_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int64_t> answer_nanos_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Route> routes_;
  std::vector<EngineRequest> requests_;
  std::string api_version_ = "1.43";
  std::vector<int> conn_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace dovevav::testutil
