/*
 * Runs the control plane's HTTPS server: it starts and stops it, routes requests to handlers,
 * serves tarballs, builds command envelopes and picks up frames left in the outgoing directory.
 * Start loads the keys, opens the registry, sets the routes and binds before a thread runs; then
 * one thread listens, httplib's workers handle requests, and another thread may scan for frames
 * and pass them to PushFrame. Stop ends both threads. Injected failures, refusals and stopping_
 * are shared between threads and guarded by mu_.
 */
#include "tools/devplane/server_internal.h"

namespace dovevav::devplane {

using protocol::kEnrollPath;
using protocol::kLogsPath;
using protocol::kMessagesPath;
using protocol::kStreamPath;
using protocol::kTokenRefreshPath;

std::string ErrorJson(std::string_view code, std::string_view message) {
  protocol::ErrorBody body{{std::string(code), std::string(message)}};
  // If marshalling fails, a fixed body of the same shape goes out, so the client still gets JSON,
  // though without the message.
  return protocol::Marshal(body).value_or(R"({"error":{"code":"internal_error","message":""}})");
}

// One server-sent event; data lines split at line feeds so any bytes survive the framing.
std::string SSE(std::string_view event, uint64_t id, std::string_view data) {
  std::string out = "event: ";
  out += event;
  out += "\nid: " + std::to_string(id) + "\n";
  for (const auto& line : base::Split(data, "\n")) {
    out += "data: ";
    out += line;
    out += '\n';
  }
  // The empty line makes the receiver dispatch the event. It joins the data lines with line feeds
  // again, so a two-line text goes out as two data lines and arrives as it was.
  out += '\n';
  return out;
}

// X-HX-Timestamp: decimal seconds, no sign for positive values, no leading zeros.
std::optional<int64_t> ParseTimestamp(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  std::string_view digits = negative ? text.substr(1) : text;
  // At most 18 digits keep v below 10^18, so the sum below cannot overflow. Empty text and a lone
  // minus sign are refused here too.
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

// An empty result means that the type has no record file.
std::string FileFor(std::string_view type) {
  if (type == protocol::kMsgAgentHello) return std::string(kHellosFile);
  if (type == protocol::kMsgAgentHeartbeat) return std::string(kHeartbeatsFile);
  if (type == protocol::kMsgTelemetrySnapshot) return std::string(kTelemetryFile);
  if (type == protocol::kMsgEventRaised) return std::string(kEventsFile);
  if (type == protocol::kMsgCommandProgress) return std::string(kProgressFile);
  if (type == protocol::kMsgCommandResult) return std::string(kResultsFile);
  return "";
}

// Checks a message's payload by its type; nil when it is acceptable.
base::Error CheckPayload(std::string_view type, std::string_view payload) {
  if (protocol::RawKind(payload) != "object") {
    return base::Errorf("{} payload: expected an object, got {}", type,
                        payload.empty() ? std::string_view("nothing") : protocol::RawKind(payload));
  }
  if (type == protocol::kMsgCommandResult) {
    auto r = protocol::ParseMessage<protocol::ResultPayload>(payload);
    if (!r.ok()) return base::Wrap(r.error(), "command.result payload");
    // The id is checked beyond mere decoding because WaitResult finds a command's result by it.
    if (auto err = protocol::ValidateID(protocol::kPrefixCommand, r->CommandID)) {
      return base::Wrap(err, "command.result commandId");
    }
    if (r->Status.empty()) return base::Error::New("command.result status: required");
  } else if (type == protocol::kMsgCommandProgress) {
    auto p = protocol::ParseMessage<protocol::ProgressPayload>(payload);
    if (!p.ok()) return base::Wrap(p.error(), "command.progress payload");
    if (auto err = protocol::ValidateID(protocol::kPrefixCommand, p->CommandID)) {
      return base::Wrap(err, "command.progress commandId");
    }
  } else if (type == protocol::kMsgTelemetrySnapshot) {
    auto s = protocol::ParseMessage<protocol::SnapshotPayload>(payload);
    if (!s.ok()) return base::Wrap(s.error(), "telemetry.snapshot payload");
    if (auto err = s->Validate()) return err;
  } else if (type == protocol::kMsgEventRaised) {
    auto e = protocol::ParseMessage<protocol::EventPayload>(payload);
    if (!e.ok()) return base::Wrap(e.error(), "event.raised payload");
  } else if (type == protocol::kMsgAgentHello) {
    auto h = protocol::ParseMessage<protocol::HelloPayload>(payload);
    if (!h.ok()) return base::Wrap(h.error(), "agent.hello payload");
  } else if (type == protocol::kMsgAgentHeartbeat) {
    auto h = protocol::ParseMessage<protocol::HeartbeatPayload>(payload);
    if (!h.ok()) return base::Wrap(h.error(), "agent.heartbeat payload");
  }
  // A type without a branch above gets here with only the object check done and is accepted.
  return base::Error();
}

void IgnoreSigpipe() {
  // A write to a connection the agent dropped must fail, not end the process.
  struct sigaction current {};
  // Replaces only the default action, so a handler that the host program has installed stays in
  // place. The setting holds for the whole process.
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    signal(SIGPIPE, SIG_IGN);
  }
}

std::string_view EndpointName(Endpoint e) {
  switch (e) {
    case Endpoint::kEnroll:
      return "enroll";
    case Endpoint::kMessages:
      return "messages";
    case Endpoint::kLogs:
      return "logs";
    case Endpoint::kTokenRefresh:
      return "token/refresh";
    case Endpoint::kStream:
      return "stream";
  }
  return "unknown";
}

// Picks the resource key for a command that names none. An application id in the payload wins over
// the type, so applicationId a1 gives "app:a1"; an id that is empty or not a string is ignored.
// Otherwise three types share the system key, and any other type serves as its own key.
std::string DefaultResourceKey(std::string_view type, std::string_view payload) {
  if (auto app = protocol::RawMember(payload, "applicationId"); app.ok() && *app) {
    if (auto id = protocol::DecodeRawString(**app); id && !id->empty()) return "app:" + *id;
  }
  if (type == "system.reboot" || type == "agent.update" || type == "maintenance.run") {
    return std::string(protocol::kSystemResource);
  }
  return std::string(type);
}

base::Result<protocol::CommandEnvelope> BuildCommand(const CommandOrder& order,
                                                     const AgentRecord& agent, base::Clock& clock) {
  // The payload enters the envelope as raw text, so it is checked first: text that is not JSON
  // would spoil the whole envelope.
  const std::string_view payload = protocol::TrimJsonSpace(order.payload);
  if (auto err = protocol::CheckJson(payload)) return base::Wrap(err, "command payload");
  int64_t timeout = order.timeout_seconds;
  // Zero or less means that the order gave no timeout. A type outside the catalogue has no default
  // to fall back on, but an explicit timeout lets it through.
  if (timeout <= 0) {
    auto def = protocol::DefaultTimeoutSeconds(order.type);
    if (!def) {
      return base::Errorf("command type {} is not in the catalogue: give a timeout",
                          base::Quote(order.type));
    }
    timeout = *def;
  }
  const base::SystemTime now = clock.Now();
  protocol::CommandEnvelope env;
  // Assigns the whole base part of env at once, so base fields may be set only after this line;
  // earlier values would be overwritten.
  static_cast<protocol::Envelope&>(env) = protocol::NewEnvelopeRaw(
      order.type, agent.AgentID, agent.HarbrixID, std::string(payload), clock);
  env.Version = order.version;
  env.CommandID =
      order.command_id.empty() ? protocol::NewID(protocol::kPrefixCommand) : order.command_id;
  // Both times come from the same `now`: an expires_in of 600 seconds puts ExpiresAt ten minutes
  // after IssuedAt.
  env.IssuedAt = protocol::FormatTime(now);
  env.ExpiresAt = protocol::FormatTime(
      now + std::chrono::duration_cast<base::SystemTime::duration>(order.expires_in));
  env.TimeoutSeconds = timeout;
  env.ResourceKey =
      order.resource_key.empty() ? DefaultResourceKey(order.type, payload) : order.resource_key;
  env.Attempt = order.attempt;
  return env;
}

// `options` is moved into opts_, so the clock and the logger are read from opts_. This relies on
// opts_ being declared before clock_ and log_, since members are initialised in declaration order.
Server::Server(ServerOptions options, std::string ca_pem, SigningKey key)
    : opts_(std::move(options)),
      clock_(opts_.clock != nullptr ? *opts_.clock : base::RealClock()),
      log_(opts_.logger),
      ca_pem_(std::move(ca_pem)),
      signing_key_(std::move(key)) {}

// Returns a server that is already accepting connections. When a later step fails, `s` is
// destroyed and its destructor runs Stop, which copes with a half-built server and joins the
// threads already started.
base::Result<std::unique_ptr<Server>> Server::Start(ServerOptions options) {
  IgnoreSigpipe();
  auto material = LoadMaterial(options.dir);
  if (!material.ok()) return base::Wrap(material.error(), "load {}", options.dir);
  const std::string dir = options.dir;
  std::unique_ptr<Server> s(new Server(std::move(options), std::move(material->ca_pem),
                                       std::move(material->signing_key)));
  auto registry = Registry::Open(dir, s->clock_);
  if (!registry.ok()) return registry.error();
  s->registry_ = std::move(*registry);
  if (auto err = fsutil::Real().EnsureDir(PathIn(dir, kOutgoingDir), 0700)) return err;

  const std::string cert = PathIn(dir, kServerCertFile), key = PathIn(dir, kServerKeyFile);
  s->http_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  if (!s->http_->is_valid()) {
    return base::Errorf("load the server certificate {} and key {}: TLS setup failed", cert, key);
  }
  s->Routes();
  // Binding on this thread lets a failure come back to the caller, and it settles the port that
  // URL() reports.
  if (auto err = s->Bind()) return err;
  // The threads use the raw pointer, which stays valid when the unique_ptr is moved to the caller,
  // because the object itself stays where it is.
  Server* raw = s.get();
  s->listener_ = std::thread([raw] { raw->http_->listen_after_bind(); });
  while (!s->http_->is_running()) std::this_thread::sleep_for(1ms);
  // An interval of zero or less leaves the scan thread out, and files in the outgoing directory
  // are then not picked up.
  if (s->opts_.outgoing_poll > base::Duration::zero()) {
    s->outgoing_ = std::jthread([raw](std::stop_token st) { raw->OutgoingLoop(st); });
  }
  // Where `deploy` finds the server (the tarball URLs it gives agents name it).
  if (auto err = fsutil::Real().WriteAtomic(PathIn(dir, kServeURLFile), s->URL() + "\n", 0600)) {
    return base::Wrap(err, "record the listen address");
  }
  s->log_.Info("control plane listening", {{"url", s->URL()}, {"dir", dir}});
  return s;
}

base::Error Server::Bind() {
  const std::string& listen = opts_.listen;
  // The last colon separates the port, so an IPv6 host keeps its own: "[::1]:8443" splits into
  // "[::1]" and "8443", and the brackets come off below.
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) {
    return base::Errorf("listen address {}: expected host:port", base::Quote(listen));
  }
  host_ = listen.substr(0, colon);
  if (host_.size() >= 2 && host_.front() == '[' && host_.back() == ']') {
    host_ = host_.substr(1, host_.size() - 2);
  }
  const std::string port_text = listen.substr(colon + 1);
  const auto port = ParseTimestamp(port_text);  // the same digits rule suits a port
  // ParseTimestamp also accepts a minus sign and up to 18 digits, so both ends of the range are
  // tested before the cast to int.
  if (host_.empty() || !port || *port < 0 || *port > 65535) {
    return base::Errorf("listen address {}: expected host:port", base::Quote(listen));
  }
  // Port 0 asks the system for a free port. port_ takes the one it chose, so URL() gives an
  // address that can be reached.
  if (*port == 0) {
    port_ = http_->bind_to_any_port(host_);
    if (port_ <= 0) return base::Errorf("listen on {}: cannot bind", listen);
  } else {
    if (!http_->bind_to_port(host_, static_cast<int>(*port))) {
      return base::Errorf("listen on {}: cannot bind", listen);
    }
    port_ = static_cast<int>(*port);
  }
  return base::Error();
}

Server::~Server() { Stop(); }

void Server::Stop() {
  {
    // A repeated call returns here once the listener has been joined, so the destructor can follow
    // an explicit Stop. The lock is released before the joins: running handlers take mu_ in Inject
    // and Refuse, and the listener thread does not end before they do.
    std::lock_guard lock(mu_);
    if (stopping_ && !listener_.joinable()) return;
    stopping_ = true;
  }
  // Wakes the waits that test stopping_, so they end now and not at their timeouts.
  cv_.notify_all();
  if (outgoing_.joinable()) {
    outgoing_.request_stop();
    outgoing_.join();
  }
  // If Start failed early there is no listener and perhaps no http_ either, so the pointer is used
  // only behind this test.
  if (listener_.joinable()) {
    http_->stop();
    listener_.join();
    log_.Info("control plane stopped", {{"url", URL()}});
  }
}

std::string Server::URL() const {
  // A colon in the host marks an IPv6 address, which needs back the brackets that Bind removed, or
  // its colons would run into the port.
  const bool v6 = host_.find(':') != std::string::npos;
  return "https://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

void Server::Routes() {
  // httplib keeps a worker on a connection for as long as it stays open, so 32 also limits how
  // many connections are served at once.
  http_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  http_->set_payload_max_length(kMaxBody);
  http_->set_keep_alive_max_count(1000);
  // Stream frames and responses are small writes; without this, Nagle's algorithm holds each
  // one back until the agent's delayed acknowledgement (about 40 ms).
  http_->set_tcp_nodelay(true);
  auto wrap = [this](auto fn) {
    return
        [this, fn](const httplib::Request& req, httplib::Response& res) { (this->*fn)(req, res); };
  };
  http_->Post(std::string(kEnrollPath), wrap(&Server::HandleEnroll));
  http_->Post(std::string(kMessagesPath),
              [this](const httplib::Request& req, httplib::Response& res) {
                HandleBatch(Endpoint::kMessages, req, res);
              });
  http_->Post(std::string(kLogsPath), [this](const httplib::Request& req, httplib::Response& res) {
    HandleBatch(Endpoint::kLogs, req, res);
  });
  http_->Post(std::string(kTokenRefreshPath), wrap(&Server::HandleRefresh));
  http_->Get(std::string(kStreamPath), wrap(&Server::HandleStream));
  http_->Get(R"(/tarballs/(.*))", wrap(&Server::HandleTarball));
  http_->set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    // httplib calls this for error responses that a handler wrote itself as well; a body already
    // set, such as the one from Refuse, must stay.
    if (!res.body.empty()) return;
    if (res.status == 404) {
      res.set_content(ErrorJson("not_found", "no such endpoint: " + req.method + " " + req.path),
                      "application/json");
    } else if (res.status == 413) {
      res.set_content(ErrorJson("request_too_large", "request body is too large"),
                      "application/json");
    } else {
      res.set_content(ErrorJson("bad_request", "the request could not be read"),
                      "application/json");
    }
  });
  http_->set_exception_handler([this](const httplib::Request& req, httplib::Response& res,
                                      std::exception_ptr ep) {
    std::string what = "unknown exception";
    try {
      // Rethrowing is the way to reach the text behind an exception_ptr. That text goes to the log
      // only, and the client gets a general message.
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    log_.Error("request failed", {{"path", req.path}, {"error", what}});
    res.status = 500;
    res.set_content(ErrorJson("internal_error", "the control plane failed to handle the request"),
                    "application/json");
  });
}

// --- request handling ------------------------------------------------------------------

bool Server::Inject(Endpoint e, httplib::Response& res) {
  std::shared_ptr<Failure> f;
  {
    std::lock_guard lock(mu_);
    auto& list = failures_[e];
    if (list.empty()) return false;
    // The shared pointer keeps the entry alive after it leaves the list, so it can be read without
    // the lock below. With a count of 2, the first request lowers it to 1 and the second to 0,
    // which removes it.
    f = list.front();
    if (--f->remaining <= 0) list.pop_front();
  }
  res.status = f->status;
  // A negative value means no Retry-After header; 0 is sent as it is.
  if (f->retry_after >= 0) res.set_header("Retry-After", std::to_string(f->retry_after));
  res.set_content(
      f->body.empty() ? ErrorJson("injected_failure", "failure injected by the test") : f->body,
      "application/json");
  log_.Info("injected failure", {{"endpoint", EndpointName(e)}, {"status", f->status}});
  return true;
}

void Server::Refuse(Endpoint e, httplib::Response& res, int status, std::string code,
                    std::string message, const std::string& agent_id) {
  res.status = status;
  res.set_content(ErrorJson(code, message), "application/json");
  log_.Warn("request refused", {{"endpoint", EndpointName(e)},
                                {"status", status},
                                {"code", code},
                                {"agentId", agent_id},
                                {"error", message}});
  // The strings are moved last, after the body and the log have used them. The lock covers the
  // list only, not the logging.
  std::lock_guard lock(mu_);
  refusals_.push_back(Refusal{e, status, std::move(code), std::move(message)});
}

void Server::HandleTarball(const httplib::Request& req, httplib::Response& res) {
  const std::string name = req.matches.size() > 1 ? std::string(req.matches[1]) : "";
  auto refuse = [&](int status, std::string_view code, std::string_view message) {
    res.status = status;
    res.set_content(ErrorJson(code, message), "application/json");
    log_.Warn("tarball request refused", {{"status", status}, {"code", code}});
  };
  // Has to come first, because the hash is cut from the first 64 characters and the name becomes
  // part of a path further down.
  if (!ValidTarballName(name)) return refuse(404, "not_found", "no such tarball");
  const std::string sha = name.substr(0, 64);
  const std::string auth = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  const std::string token = base::HasPrefix(auth, kBearer) ? auth.substr(kBearer.size()) : "";
  if (!TarballTokenAllowed(opts_.dir, sha, token)) {
    res.set_header("WWW-Authenticate", "Bearer");
    return refuse(401, "unauthorized", "a valid bearer token for this tarball is required");
  }
  const std::string path = PathIn(PathIn(opts_.dir, kTarballsDir), name);
  // O_NOFOLLOW makes open fail if the name is a symbolic link, and fstat looks at the file just
  // opened, not at the path again. Anything but a regular file gets the same 404 as a missing one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return refuse(404, "not_found", "no such tarball");
  }
  // The provider runs after this function has returned, so it shares ownership of the descriptor,
  // which is closed when the last copy goes. std::function needs a copyable callable, which rules
  // out a unique_ptr.
  auto file = std::shared_ptr<int>(new int(fd), [](int* f) {
    ::close(*f);
    delete f;
  });
  log_.Info("tarball served", {{"sha256", sha}, {"bytes", static_cast<int64_t>(st.st_size)}});
  res.set_content_provider(static_cast<size_t>(st.st_size), "application/gzip",
                           [file](size_t offset, size_t length, httplib::DataSink& sink) {
                             char buf[64 << 10];
                             // Sends at most 64 KiB per call; httplib calls again with the next
                             // offset until the announced size is reached.
                             const ssize_t n = ::pread(*file, buf, std::min(length, sizeof buf),
                                                       static_cast<off_t>(offset));
                             if (n <= 0)
                               return false;  // the file shrank or failed: end the response short
                             return sink.write(buf, static_cast<size_t>(n));
                           });
}

// --- frames handed over by `send` ------------------------------------------------------------

void Server::OutgoingLoop(std::stop_token stop) {
  // Nobody notifies this pair; it only makes a sleep that a stop request cuts short. The predicate
  // is false throughout, so a spurious wake-up goes back to waiting until the interval is over.
  std::mutex m;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    ScanOutgoing();
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, opts_.outgoing_poll, [] { return false; });
  }
}

void Server::ScanOutgoing() {
  const std::string dir = PathIn(opts_.dir, kOutgoingDir);
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* ent = ::readdir(d)) {
      const std::string name = ent->d_name;
      if (base::HasSuffix(name, ".json")) names.push_back(name);
    }
    ::closedir(d);
  }
  // readdir promises no order, so sorting makes the frames go out in the order of their file
  // names.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string path = PathIn(dir, name);
    auto text = fsutil::Real().ReadFile(path);
    if (!text.ok()) continue;  // gone already
    base::Error err;
    std::string agent_id, event, data;
    if (auto members = protocol::RawMembers(*text, "outgoing frame"); !members.ok()) {
      err = members.error();
    } else {
      // Gives an empty string for a member that is missing or not a string, and the test below
      // then rejects the frame.
      auto str = [&](std::string_view key) -> std::string {
        const auto* m = protocol::FindRawMember(*members, key);
        return m ? protocol::DecodeRawString(m->value).value_or("") : "";
      };
      agent_id = str("agentId");
      event = str("event");
      const auto* d = protocol::FindRawMember(*members, "data");
      if (agent_id.empty() || event.empty() || d == nullptr) {
        err = base::Error::New("expected agentId, event and data");
      } else {
        // Copied as raw JSON text, not decoded and written anew, so the bytes reach PushFrame as
        // they stand in the file.
        data = std::string(d->value);
      }
    }
    if (err) {
      log_.Error("ignoring malformed outgoing frame", {{"file", path}, {"error", err}});
      // The new name no longer ends in .json, so later scans pass the bad file by and do not
      // report it again.
      std::rename(path.c_str(), (path + ".bad").c_str());
      continue;
    }
    ::unlink(path.c_str());
    // With the file already gone, the next scan does not hand out the same frame a second time.
    log_.Info("outgoing frame picked up",
              {{"file", name}, {"agentId", agent_id}, {"event", event}});
    PushFrame(agent_id, std::move(event), std::move(data));
  }
}

}  // namespace dovevav::devplane
