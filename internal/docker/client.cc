/*
 * Turns engine operations into HTTP exchanges on the connection pool and their answers into
 * records. Most methods fill a Call and hand it to Do, which puts the negotiated version before
 * the path, runs the exchange and sorts the outcome into unreachable engine, refusal or success
 * body; Decode then builds the typed result. Ping and the version negotiation go to the pool
 * directly because their paths carry no version, and BuildImage does so because it uploads from a
 * reader and parses the answer while it arrives. The negotiated minor version is kept in
 * api_minor_, so that later requests skip the ping.
 */
#include "internal/docker/client.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "internal/base/strings.h"
#include "internal/docker/build_stream.h"
#include "internal/docker/decode.h"
#include "internal/docker/pool.h"
#include "internal/fsutil/file_system.h"

namespace dovevav::docker {

const base::Error kErrUnavailable = base::Error::Sentinel("docker daemon is unavailable");

namespace {

using namespace std::chrono_literals;

// A decoded answer larger than this is refused rather than held in memory.
constexpr size_t kMaxDecodedBody = 64 << 20;
// Error bodies: requests without a body read the JSON message from this much...
constexpr size_t kErrorBodyShort = 4096;
// ...requests with a body or a stream read this much, falling back to the plain text.
constexpr size_t kErrorBodyLong = 8192;

// These two are the numeric forms of kAPIVersion and kMinAPIVersion and must change together with
// them: the checks compare these numbers, while TooOld prints the string.
constexpr int kMaxMinor = 43;
constexpr int kMinMinor = 40;

// The wrapped cause is the sentinel, not the transport error, so that base::Is(err,
// kErrUnavailable) holds, as HasImage needs. The transport error survives as text in the message.
base::Error Unavailable(const std::string& detail, const base::Error& cause) {
  return base::Error::WithCause(
      fmt::format("{}: {}: {}", kErrUnavailable.Message(), detail, cause.Message()),
      kErrUnavailable);
}

// "1.41" → 41; major versions above 1 count as newer than anything we speak.
std::optional<int> ParseMinor(std::string_view v) {
  v = base::TrimSpace(v);
  const size_t dot = v.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  int major = 0, minor = 0;
  auto [p1, e1] = std::from_chars(v.data(), v.data() + dot, major);
  auto [p2, e2] = std::from_chars(v.data() + dot + 1, v.data() + v.size(), minor);
  // Both halves must be numbers up to their last character: "1.41.2" stops at the second dot and
  // "1." has no digits after it, so both give nullopt. from_chars accepts a minus sign, hence the
  // tests for negative values.
  if (e1 != std::errc() || p1 != v.data() + dot || e2 != std::errc() || p2 != v.data() + v.size() ||
      dot == 0 || major < 0 || minor < 0) {
    return std::nullopt;
  }
  if (major > 1) return kMaxMinor;
  // 0 lies below kMinMinor, so the callers refuse such an engine as too old; nullopt would instead
  // mean that no version was named.
  if (major < 1) return 0;
  return minor;
}

std::string Version(int minor) { return fmt::format("1.{}", minor); }

// Wraps the same sentinel as a failed connection, so callers that test for kErrUnavailable treat
// an engine refused for its age like one that cannot be reached.
base::Error TooOld(int minor) {
  return base::Error::WithCause(
      fmt::format("{}: engine API version {} is older than {}, the oldest this agent supports",
                  kErrUnavailable.Message(), Version(minor), kMinAPIVersion),
      kErrUnavailable);
}

// The "message" of a JSON error body, or "".
std::string JsonMessage(const std::string& body) {
  // Anything but a JSON object gives "", which lets Do (with long_errors) and BuildImage fall back
  // to the plain text of the body.
  auto j = internal::DecodeFirst(body);
  if (!j.ok() || !j->is_object()) return "";
  std::string msg;
  base::JsonReader r(*j, "errorBody");
  r.Get("message", msg);
  return r.Err().ok() ? msg : "";
}

// The engine takes filters as a JSON object of lists: {"app=x", "tier"} becomes
// {"label":["app=x","tier"]}. EncodeQuery escapes the text afterwards.
std::string JsonFilters(const std::vector<std::string>& filters) {
  base::Json f = base::Json::object();
  f["label"] = filters;
  auto s = base::DumpCompact(f);
  return s.ok() ? *s : std::string();
}

// GET /_ping; the answer's API-Version header names the engine's API.
Exchange PingExchange(base::Duration timeout) {
  // The path has no version prefix, so the request can be sent before a version is known. Callers
  // read the status and api_version of the result, not the body, so hardly any of it is kept.
  Exchange ex;
  ex.method = "GET";
  ex.target = "/_ping";
  ex.timeout = timeout;
  ex.keep = ex.keep_error = 64;
  return ex;
}

}  // namespace

// One versioned request, filled by a method and sent by Do. Do takes it by reference to leave the
// full target behind, which the caller passes to Decode for its error text. If negotiation fails,
// target stays empty, but Decode then returns the earlier error without using it.
struct Client::Call {
  Call(std::string m, std::string p) : method(std::move(m)), path(std::move(p)) {}
  std::string method;
  std::string path;  // below the version prefix
  std::map<std::string, std::string> query;
  std::optional<std::string> body;  // JSON
  bool decode = false;              // keep the whole answer
  bool long_errors = false;         // 8 KiB error bodies with the text as fallback
  base::Duration extra_timeout{0};  // added to the request limit (stop grace periods)
  std::string target;               // set by Do: the versioned path and query

  // POST /containers/<id>/<action>?t=<grace>: the engine answers once the container has had
  // its grace period to stop, so the request may take that much longer.
  static Call Graceful(const std::string& id, const char* action, int grace_seconds);
};

// Escapes "/" as well, so an image reference stays one path segment: "repo/app:1" becomes
// "repo%2Fapp:1".
std::string PathEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would be invalid for isalnum and would index kHex out of
  // range. Bytes above 127 are escaped singly: 0xC3 becomes "%C3".
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::strchr("-_.~$&+:=@", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Client::Call Client::Call::Graceful(const std::string& id, const char* action, int grace_seconds) {
  // The clamped value goes both to the engine and into the time limit: -5 sends t=0 and adds
  // nothing, while 60 sends t=60 and stretches the default 30 seconds to 90.
  const int t = std::max(grace_seconds, 0);
  Call c("POST", "/containers/" + PathEscape(id) + "/" + action);
  c.query = {{"t", std::to_string(t)}};
  c.extra_timeout = std::chrono::seconds(t);
  return c;
}

// Keeps fewer characters than PathEscape, since "&", "=" and "+" have a meaning of their own in a
// query: the value "app=x y" becomes "app%3Dx+y".
std::string EncodeQuery(const std::map<std::string, std::string>& query) {
  static const char* kHex = "0123456789ABCDEF";
  auto esc = [](std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [k, v] : query) {  // std::map: keys ascending
    // An earlier pair has left at least its "=" in out, so an empty out marks the first pair, even
    // when keys or values are empty.
    if (!out.empty()) out += '&';
    out += esc(k) + "=" + esc(v);
  }
  return out;
}

base::Result<std::unique_ptr<Client>> Client::New(ClientOptions options) {
  if (options.socket.empty()) options.socket = kDefaultSocket;
  // The pool takes its settings here, before options is moved into the client below.
  auto pool =
      std::make_unique<Pool>(options.socket, options.dial_timeout, options.max_idle_connections);
  return std::unique_ptr<Client>(new Client(std::move(options), std::move(pool)));
}

// socket_ is copied from the member options_, not from the parameter, which has been moved from by
// then. This depends on options_ being declared before socket_.
Client::Client(ClientOptions options, std::unique_ptr<Pool> pool)
    : options_(std::move(options)), socket_(options_.socket), pool_(std::move(pool)) {}

Client::~Client() = default;

base::Error Client::Ping(const base::Context& ctx) {
  ExchangeResult r = pool_->Run(ctx, PingExchange(options_.request_timeout));
  // Status 0 means that no HTTP answer arrived; r.err then holds the reason.
  if (r.status == 0) return Unavailable("GET /_ping", r.err);
  if (r.status != 200) {
    return base::Error::WithCause(
        fmt::format("{}: ping returned HTTP {}", kErrUnavailable.Message(), r.status),
        kErrUnavailable);
  }
  // An answer without a readable version still counts as a successful ping; VersionPrefix settles
  // the version later, on the first versioned request.
  if (auto minor = ParseMinor(r.api_version)) {
    if (*minor < kMinMinor) return TooOld(*minor);
    // A version already in use is left alone. The value stored lies between kMinMinor and
    // kMaxMinor, so 0 can stand for "not known yet".
    if (api_minor_.load() == 0) api_minor_.store(std::min(*minor, kMaxMinor));
  }
  return base::Error();
}

base::Result<std::string> Client::APIVersion(const base::Context& ctx) {
  auto prefix = VersionPrefix(ctx);
  if (!prefix.ok()) return prefix.error();
  return prefix->substr(2);  // "/v1.41" → "1.41"
}

// Takes no lock: threads that arrive before the version is known may each ping and store what they
// learned. Failures store nothing, so the next call negotiates again.
base::Result<std::string> Client::VersionPrefix(const base::Context& ctx) {
  if (const int known = api_minor_.load(); known != 0) return "/v" + Version(known);
  ExchangeResult r = pool_->Run(ctx, PingExchange(options_.request_timeout));
  if (r.status == 0) return Unavailable("GET /_ping", r.err);
  std::optional<int> minor = ParseMinor(r.api_version);
  // The status counts only when no readable version came with it: an engine that answers the ping
  // with an error but names its version can still be negotiated with.
  if (!minor) {
    if (r.status != 200) {
      return base::Error::WithCause(
          fmt::format("{}: ping returned HTTP {}", kErrUnavailable.Message(), r.status),
          kErrUnavailable);
    }
    // No header: ask for the version document; an engine that names none gets our own.
    Exchange ver;
    ver.method = "GET";
    ver.target = "/version";
    ver.timeout = options_.request_timeout;
    ver.keep = size_t{64} * 1024;
    ver.keep_error = 64;
    ExchangeResult v = pool_->Run(ctx, ver);
    if (v.status == 0) return Unavailable("GET /version", v.err);
    std::string text;
    // A refused or unreadable version document is not an error: text then holds no version, and
    // ParseMinor's nullopt becomes kMaxMinor below.
    if (v.status >= 200 && v.status <= 299) {
      if (auto j = internal::DecodeFirst(v.body); j.ok() && j->is_object()) {
        base::JsonReader(*j, "version").Get("ApiVersion", text);
      }
    }
    minor = ParseMinor(text).value_or(kMaxMinor);
  }
  // Checked before the store, so a version that is too old is not remembered. An engine at 1.39 is
  // refused, 1.41 gives "/v1.41", and 1.47 is lowered to "/v1.43".
  if (*minor < kMinMinor) return TooOld(*minor);
  const int use = std::min(*minor, kMaxMinor);
  api_minor_.store(use);
  return "/v" + Version(use);
}

// Returns the body for calls with decode set and an empty string for other successes, so callers
// that need no answer look at the error alone.
base::Result<std::string> Client::Do(const base::Context& ctx, Call& call) {
  auto prefix = VersionPrefix(ctx);
  if (!prefix.ok()) return prefix.error();
  call.target = *prefix + call.path;
  if (!call.query.empty()) call.target += "?" + EncodeQuery(call.query);

  Exchange ex;
  ex.method = call.method;
  ex.target = call.target;
  ex.body = call.body;
  if (call.body) ex.content_type = "application/json";
  // A request_timeout of 0 means no limit and must stay 0: adding a 10-second grace period to it
  // would create a 10-second limit.
  ex.timeout = options_.request_timeout > 0ns ? options_.request_timeout + call.extra_timeout
                                              : base::Duration(0);
  ex.keep = call.decode ? kMaxDecodedBody : 0;
  ex.keep_error = call.long_errors ? kErrorBodyLong : kErrorBodyShort;
  ExchangeResult r = pool_->Run(ctx, ex);
  if (r.status == 0) {
    return Unavailable(fmt::format("{} {}", call.method, call.target), r.err);
  }
  // 304 Not Modified: a container started that was running, or stopped that was not: it is
  // in the state asked for.
  if (r.status == 304 && !call.decode) return std::string();
  // The wording "HTTP <status>" in the error below is what IsNotFound searches for, so the two
  // must change together.
  if (r.status < 200 || r.status > 299) {
    std::string msg = JsonMessage(r.body);
    if (msg.empty() && call.long_errors) msg = std::string(base::TrimSpace(r.body));
    return base::Errorf("docker {} {}: HTTP {}: {}", call.method, call.target, r.status, msg);
  }
  if (!call.decode) return std::string();  // drained (or given up) by the exchange
  // A status together with an error means that the answer began but could not be read to its end.
  // Calls that do not decode have returned above, as their success status is enough.
  if (r.err) return base::Wrap(r.err, "decode docker response {}", call.target);
  // With no error, an incomplete body has run past ex.keep (64 << 20 = 67108864 bytes). It is
  // refused here so that a cut answer is not decoded.
  if (!r.body_complete) {
    return base::Errorf("decode docker response {}: answer larger than {} bytes", call.target,
                        kMaxDecodedBody);
  }
  return std::move(r.body);
}

namespace {

// Passes an error from Do through unchanged, so callers can hand over its result without checking
// it first.
template <typename T>
base::Result<T> Decode(const base::Result<std::string>& body, const std::string& target) {
  if (!body.ok()) return body.error();
  return internal::DecodeBody<T>(*body, target);
}

}  // namespace

base::Result<std::vector<Container>> Client::List(const base::Context& ctx) {
  return ListByLabel(ctx, {});
}

base::Result<std::vector<Container>> Client::ListByLabel(const base::Context& ctx,
                                                         const std::vector<std::string>& filters) {
  Call c("GET", "/containers/json");
  // Without "all" the engine would list running containers only.
  c.query = {{"all", "1"}};
  c.decode = true;
  if (!filters.empty()) c.query["filters"] = JsonFilters(filters);
  auto body = Do(ctx, c);
  return Decode<std::vector<Container>>(body, c.target);
}

base::Result<docker::Inspect> Client::Inspect(const base::Context& ctx, const std::string& id) {
  Call c("GET", "/containers/" + PathEscape(id) + "/json");
  c.decode = true;
  auto body = Do(ctx, c);
  return Decode<docker::Inspect>(body, c.target);
}

base::Error Client::Start(const base::Context& ctx, const std::string& id) {
  Call c("POST", "/containers/" + PathEscape(id) + "/start");
  return Do(ctx, c).error();
}

base::Error Client::Stop(const base::Context& ctx, const std::string& id, int grace_seconds) {
  Call c = Call::Graceful(id, "stop", grace_seconds);
  return Do(ctx, c).error();
}

base::Error Client::Restart(const base::Context& ctx, const std::string& id, int grace_seconds) {
  Call c = Call::Graceful(id, "restart", grace_seconds);
  return Do(ctx, c).error();
}

base::Error Client::UpdateRestartPolicy(const base::Context& ctx, const std::string& id,
                                        const RestartPolicy& policy) {
  Call c("POST", "/containers/" + PathEscape(id) + "/update");
  c.body = EncodeRestartPolicyUpdate(policy);
  return Do(ctx, c).error();
}

base::Result<Stats> Client::StatsOnce(const base::Context& ctx, const std::string& id) {
  Call c("GET", "/containers/" + PathEscape(id) + "/stats");
  // With streaming on, the engine would keep sending samples and the answer would not end before
  // the time limit.
  c.query = {{"stream", "false"}, {"one-shot", "false"}};
  c.decode = true;
  auto body = Do(ctx, c);
  return Decode<Stats>(body, c.target);
}

base::Result<std::string> Client::CreateContainer(const base::Context& ctx, const std::string& name,
                                                  const CreateConfig& config) {
  Call c("POST", "/containers/create");
  c.query = {{"name", name}};
  c.decode = true;
  c.long_errors = true;
  // An encoding failure returns before anything is sent. The versioned target is not set at that
  // point, so the message names the bare path.
  auto encoded = EncodeCreateConfig(config);
  if (!encoded.ok()) {
    return base::Wrap(encoded.error(), "marshal docker request {}", c.path);
  }
  c.body = std::move(*encoded);
  auto body = Do(ctx, c);
  auto resp = Decode<CreateResponse>(body, c.target);
  if (!resp.ok()) return resp.error();
  return resp->ID;
}

base::Error Client::RemoveContainer(const base::Context& ctx, const std::string& id, bool force,
                                    bool remove_volumes) {
  Call c("DELETE", "/containers/" + PathEscape(id));
  c.query = {{"force", force ? "1" : "0"}, {"v", remove_volumes ? "1" : "0"}};
  c.long_errors = true;
  base::Error err = Do(ctx, c).error();
  if (IsNotFound(err)) return base::Error();
  return err;
}

base::Result<ImageInspect> Client::InspectImage(const base::Context& ctx, const std::string& ref) {
  Call c("GET", "/images/" + PathEscape(ref) + "/json");
  c.decode = true;
  auto body = Do(ctx, c);
  return Decode<ImageInspect>(body, c.target);
}

base::Result<bool> Client::HasImage(const base::Context& ctx, const std::string& ref) {
  auto r = InspectImage(ctx, ref);
  if (r.ok()) return true;
  // Must come before the final return: otherwise an engine that is down or too old would look like
  // one that lacks the image.
  if (base::Is(r.error(), kErrUnavailable)) return r.error();
  return false;
}

base::Error Client::PruneBuildCache(const base::Context& ctx, const std::string& label_filter) {
  Call c("POST", "/build/prune");
  c.query = {{"filters", JsonFilters({label_filter})}};
  c.long_errors = true;
  return Do(ctx, c).error();
}

// ---- Images and the disk they hold ----

base::Result<std::vector<ImageSummary>> Client::ListImagesByLabel(
    const base::Context& ctx, const std::vector<std::string>& filters) {
  Call c("GET", "/images/json");
  c.decode = true;
  if (!filters.empty()) c.query["filters"] = JsonFilters(filters);
  auto body = Do(ctx, c);
  if (!body.ok()) return body.error();
  // Read field by field so that one odd entry does not fail the whole list: entries that are not
  // objects are skipped, and a field of another type, such as a null RepoTags or Labels, leaves
  // its member empty.
  auto parsed = base::ParseJson(*body);
  if (!parsed.ok() || !parsed->is_array()) {
    return base::Errorf("docker GET /images/json: the answer is not a list");
  }
  std::vector<ImageSummary> out;
  for (const base::Json& item : *parsed) {
    if (!item.is_object()) continue;
    ImageSummary im;
    if (auto id = item.find("Id"); id != item.end() && id->is_string()) im.ID = *id;
    if (auto tags = item.find("RepoTags"); tags != item.end() && tags->is_array()) {
      for (const base::Json& t : *tags) {
        if (t.is_string()) im.RepoTags.push_back(t.get<std::string>());
      }
    }
    if (auto labels = item.find("Labels"); labels != item.end() && labels->is_object()) {
      for (const auto& [k, v] : labels->items()) {
        if (v.is_string()) im.Labels[k] = v.get<std::string>();
      }
    }
    out.push_back(std::move(im));
  }
  return out;
}

base::Error Client::RemoveImage(const base::Context& ctx, const std::string& ref) {
  Call c("DELETE", "/images/" + PathEscape(ref));
  c.long_errors = true;
  base::Error err = Do(ctx, c).error();
  if (IsNotFound(err)) return base::Error();
  return err;
}

base::Result<BuildResult> Client::BuildImage(const base::Context& ctx, BodyReader context_tar,
                                             const BuildOptions& o, BuildResult* partial) {
  // rm and forcerm have the engine remove the intermediate containers, after a failed build too.
  // The options below are sent only when set, which leaves the engine's defaults in force
  // otherwise.
  std::map<std::string, std::string> query = {{"forcerm", "1"}, {"rm", "1"}, {"t", o.tag}};
  if (!o.build_args.empty()) {
    auto s = base::DumpCompact(base::Json(o.build_args));
    if (!s.ok()) return base::Wrap(s.error(), "marshal build args");
    query["buildargs"] = *s;
  }
  if (!o.labels.empty()) {
    auto s = base::DumpCompact(base::Json(o.labels));
    if (!s.ok()) return base::Wrap(s.error(), "marshal build labels");
    query["labels"] = *s;
  }
  if (!o.dockerfile.empty()) query["dockerfile"] = o.dockerfile;
  if (o.memory > 0) query["memory"] = std::to_string(o.memory);
  if (o.no_cache) query["nocache"] = "1";
  if (!o.target.empty()) query["target"] = o.target;

  // Settled before the upload, so an engine that is down or too old is reported without reading
  // any of the tar.
  auto prefix = VersionPrefix(ctx);
  if (!prefix.ok()) return prefix.error();
  BuildStreamReader reader;
  Exchange ex;
  ex.method = "POST";
  ex.target = *prefix + "/build?" + EncodeQuery(query);
  ex.upload = std::move(context_tar);
  ex.content_type = "application/x-tar";
  ex.keep_error = kErrorBodyLong;
  // The sink holds a reference to reader, which therefore has to live until Run returns.
  ex.sink = [&reader](std::string_view data) { return reader.Feed(data); };
  ExchangeResult r = pool_->Run(ctx, ex);
  if (r.status == 0) return Unavailable("POST /build", r.err);
  if (r.status < 200 || r.status > 299) {
    std::string msg = JsonMessage(r.body);
    if (msg.empty()) msg = std::string(base::TrimSpace(r.body));
    return base::Errorf("docker POST /build: HTTP {}: {}", r.status, msg);
  }
  if (r.err) return base::Wrap(r.err, "read build stream");
  // Must run before BuildError and Result are read: a last line without a line feed is parsed only
  // here and may carry the error, and the log gets its final cut.
  if (auto err = reader.Finish()) return base::Wrap(err, "read build stream");
  // A success status does not mean that the image was built: the engine sends it before the
  // outcome is known and reports a failing step as a record in the stream.
  if (!reader.BuildError().empty()) {
    if (partial != nullptr) *partial = reader.Result();
    return base::Errorf("image build failed: {}", reader.BuildError());
  }
  return reader.Result();
}

base::Error EnsureHostDir(const std::string& path, unsigned mode) {
  return base::Wrap(fsutil::Real().EnsureDir(path, static_cast<mode_t>(mode)),
                    "create volume directory {}", path);
}

bool IsNotFound(const base::Error& err) {
  return err && err.Message().find("HTTP 404") != std::string::npos;
}

// Accepts a body with data after its first JSON value: {"a":1}{"b":2} yields {"a":1}. When no
// first value can be read either, the error from parsing the whole body is returned.
base::Result<base::Json> internal::DecodeFirst(const std::string& body) {
  auto whole = base::ParseJson(body);
  if (whole.ok()) return whole;
  if (auto first = base::ParseFirstJson(body); first.ok()) return first;
  return whole.error();
}

}  // namespace dovevav::docker
