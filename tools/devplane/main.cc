// do-vevav-devplane: a control plane for development. It speaks the agent protocol from the
// control plane's side over HTTPS on loopback, so an agent can be enrolled, connected and
// given signed commands on one machine.
#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/fsutil/file_system.h"
#include "internal/logging/logger.h"
#include "internal/protocol/deploy_payload.h"
#include "internal/protocol/ids.h"
#include "internal/protocol/messages.h"
#include "internal/protocol/rawjson.h"
#include "internal/redact/redactor.h"
#include "tools/devplane/agents.h"
#include "tools/devplane/deploy.h"
#include "tools/devplane/handoff.h"
#include "tools/devplane/server.h"
#include "tools/devplane/state.h"

namespace dovevav::devplane {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Goes to standard error for help, for a missing or unknown subcommand and, through Usage, for a
// wrong number of positional arguments.
constexpr std::string_view kUsage =
    "do-vevav-devplane \u2014 development control plane for do-vevav\n"
    "\n"
    "Usage:\n"
    "  do-vevav-devplane init   DIR                        Create the CA, server certificate,\n"
    "                                                      signing key and an enrollment token\n"
    "  do-vevav-devplane serve  DIR [--listen HOST:PORT]   Serve the agent API over HTTPS\n"
    "  do-vevav-devplane send   DIR TYPE [PAYLOAD.json]    Sign a command and hand it to the\n"
    "                           [--wait] [--follow] ...    running server\n"
    "  do-vevav-devplane deploy DIR DESCRIPTION.json       Deploy an application: pack its\n"
    "                           [--agent ID] [--follow]    source, seal its secrets, send\n"
    "                           [--timeout S] [--url URL]  application.deploy\n"
    "  do-vevav-devplane status DIR                        Show what the agent last reported\n";

void WriteErr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Flags may stand before, between and after the positional arguments.
base::Error ParseArgs(base::FlagSet& fs, Args args, Args& positional) {
  // Each round parses the flags up to the next positional argument, moves that one to `positional`
  // and goes on with the rest, while the flag values collect in `fs`. For DIR --wait TYPE the
  // first round takes DIR, the second reads --wait and takes TYPE, and the third finds nothing
  // left and returns.
  for (;;) {
    if (auto err = fs.Parse(args)) return err;
    args = fs.Args();
    if (args.empty()) return base::Error();
    positional.push_back(args.front());
    args.erase(args.begin());
  }
}

// Accepts decimal digits only, so a sign, a space, a unit as in 10s and empty text are refused.
// Send also uses it for the attempt number.
base::Result<int64_t> ParseSeconds(std::string_view name, const std::string& text) {
  int64_t v = 0;
  // At most nine digits: the largest value, 999999999, cannot overflow the sum below, and as a
  // duration it still fits in 64 bits when counted in nanoseconds (about 10^18).
  if (text.empty() || text.size() > 9)
    return base::Errorf("--{} {}: expected seconds", name, base::Quote(text));
  for (char c : text) {
    if (c < '0' || c > '9')
      return base::Errorf("--{} {}: expected seconds", name, base::Quote(text));
    v = v * 10 + (c - '0');
  }
  return v;
}

// Prints the help text first and returns the reason as the error, so Finish writes the reason
// last, below the help. `what` is an argument and not the format, so braces in it would print as
// they are.
base::Error Usage(std::string_view what) {
  WriteErr(kUsage);
  return base::Errorf("{}", what);
}

// --- init ----------------------------------------------------------------------------------

base::Error Init(const Args& args) {
  base::FlagSet fs("init");
  Args pos;
  if (auto err = ParseArgs(fs, args, pos)) return err;
  if (pos.size() != 1) return Usage("init: expected DIR");
  const std::string& dir = pos[0];
  auto report = InitDir(dir);
  if (!report.ok()) return base::Wrap(report.error(), "init {}", dir);
  std::printf("control plane directory %s\n", dir.c_str());
  // An empty list means that a repeated run found everything in place; the key and the paths below
  // are printed in both cases.
  if (report->created.empty()) {
    std::printf("already initialised; nothing was replaced\n");
  } else {
    std::printf("created %s\n", base::Join(report->created, ", ").c_str());
  }
  std::printf("\nThe agent must be built to trust this control plane's signing key:\n");
  std::printf("DOVEVAV_TRUSTED_KEYS=%s\n", report->trusted_key.c_str());
  std::printf("\nIts one-time enrollment token is in %s (copy it to the agent's token file);\n",
              PathIn(dir, kEnrollmentTokenFile).c_str());
  std::printf("the agent must trust the CA certificate %s.\n", PathIn(dir, kCACertFile).c_str());
  // printf may only fill the buffer, so a failed write, for instance to a full disk, can show up
  // as late as this flush. Checking it keeps init from reporting success after lost output.
  return std::fflush(stdout) == 0 ? base::Error() : base::Error::New("write standard output");
}

// --- serve ---------------------------------------------------------------------------------

base::Error Serve(const Args& args) {
  base::FlagSet fs("serve");
  std::string* listen = fs.String("listen", "127.0.0.1:8443", "address to listen on (HOST:PORT)");
  std::string* ping = fs.String("ping-seconds", "15", "seconds between pings on an idle stream");
  std::string* poll = fs.String("long-poll-seconds", "20", "seconds a long poll waits for frames");
  std::string* ttl = fs.String("token-ttl-seconds", "86400", "lifetime of bearer tokens");
  std::string* heartbeat =
      fs.String("heartbeat-seconds", "0", "heartbeat interval to negotiate (0: the agent's own)");
  std::string* telemetry =
      fs.String("telemetry-seconds", "0", "telemetry interval to negotiate (0: the agent's own)");
  std::string* level = fs.String("log-level", "info", "debug, info, warn or error");
  std::string* format = fs.String("log-format", "json", "json or text");
  Args pos;
  if (auto err = ParseArgs(fs, args, pos)) return err;
  if (pos.size() != 1) return Usage("serve: expected DIR");

  ServerOptions opts;
  opts.dir = pos[0];
  opts.listen = *listen;
  // Pairs each flag's name and text with the option it fills, so the three durations share one
  // conversion and one form of error.
  for (auto [name, text, out] : {std::tuple<std::string_view, std::string*, base::Duration*>{
                                     "ping-seconds", ping, &opts.ping_interval},
                                 {"long-poll-seconds", poll, &opts.long_poll_wait},
                                 {"token-ttl-seconds", ttl, &opts.token_ttl}}) {
    auto s = ParseSeconds(name, *text);
    if (!s.ok()) return s.error();
    *out = std::chrono::seconds(*s);
  }
  auto hb = ParseSeconds("heartbeat-seconds", *heartbeat);
  if (!hb.ok()) return hb.error();
  auto tm = ParseSeconds("telemetry-seconds", *telemetry);
  if (!tm.ok()) return tm.error();
  opts.negotiated.HeartbeatIntervalSeconds = *hb;
  opts.negotiated.TelemetryIntervalSeconds = *tm;
  // ParseSeconds already excludes negative numbers, so zero is what these two checks catch. A long
  // poll of zero seconds is let through.
  if (opts.ping_interval <= base::Duration::zero())
    return base::Error::New("--ping-seconds must be positive");
  if (opts.token_ttl <= base::Duration::zero())
    return base::Error::New("--token-ttl-seconds must be positive");
  opts.logger = logging::New(*level, *format, std::cout, std::make_shared<redact::Redactor>());

  // The server's threads inherit this mask, so the signals reach only the wait below.
  sigset_t signals;
  // Must happen before Start creates a thread. A blocked signal stays pending until sigwait takes
  // it; with its default action it would end the process at once and skip Stop.
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Copied before the options are moved into Start, since opts.logger must not be relied on after
  // that.
  logging::Logger log = opts.logger;
  auto server = Server::Start(std::move(opts));
  if (!server.ok()) return base::Wrap(server.error(), "serve");
  int sig = 0;
  // The main thread sleeps here for the life of the server; the work runs on the threads that
  // Start has created.
  sigwait(&signals, &sig);
  log.Info("shutting down", {{"signal", sig == SIGINT ? "SIGINT" : "SIGTERM"}});
  (*server)->Stop();
  return base::Error();
}

// --- following a command -------------------------------------------------------------------

// Prints each progress report of the command as it arrives (one line each), then its result:
// the status line (with the error's code and message) and the result object. Exit status 0
// for "succeeded", 1 otherwise.
base::Error FollowAndPrint(const std::string& dir, const std::string& command_id, FollowFrom from,
                           std::chrono::seconds timeout, int& exit_status) {
  // The callback gets the raw JSON of a progress report while FollowCommand is still waiting; the
  // call itself returns the raw result. `from` is where following starts, so callers take it
  // before they hand the command over.
  auto result = FollowCommand(dir, command_id, from, timeout, [](std::string_view raw) {
    auto p = protocol::ParseMessage<protocol::ProgressPayload>(raw);
    // Progress is only for display, so a report that does not parse is dropped and following goes
    // on. A result that does not parse ends in an error instead.
    if (!p.ok()) return;
    // The percentage is padded to three places so that the steps line up. Percent 40, step build,
    // index 2 of 5 and message compiling give "[ 40%] build (2/5): compiling".
    std::string line = fmt::format("[{:>3}%] {}", p->Percent, p->Step);
    if (p->StepCount > 0) line += fmt::format(" ({}/{})", p->StepIndex, p->StepCount);
    if (!p->Message.empty()) line += ": " + p->Message;
    line += '\n';
    std::fputs(line.c_str(), stdout);
    // Flushed line by line, because standard output is fully buffered when it is a pipe or a file,
    // and the progress would then show up late.
    std::fflush(stdout);
  });
  if (!result.ok()) return result.error();
  auto r = protocol::ParseMessage<protocol::ResultPayload>(*result);
  if (!r.ok()) return base::Wrap(r.error(), "result of {}", command_id);
  std::string line = "result " + r->Status;
  if (r->Error) line += ": " + r->Error->Code + ": " + r->Error->Message;
  line += '\n';
  // A missing or empty result object adds nothing. If the indented form cannot be made, the
  // compact dump takes its place.
  if (r->Result.is_object() && !r->Result.empty()) {
    line += base::DumpIndented(r->Result).value_or(r->Result.dump());
    if (line.back() != '\n') line += '\n';
  }
  std::fputs(line.c_str(), stdout);
  // Written only once a result has been parsed. The earlier returns leave it alone, but they carry
  // an error, and Finish then ignores the status.
  exit_status = r->Status == protocol::kStatusSucceeded ? 0 : 1;
  return std::fflush(stdout) == 0 ? base::Error() : base::Error::New("write standard output");
}

// --- send ----------------------------------------------------------------------------------

base::Error Send(const Args& args, int& exit_status) {
  base::FlagSet fs("send");
  std::string* agent_id = fs.String("agent", "", "agent id (default: the last enrolled agent)");
  std::string* timeout = fs.String("timeout", "", "timeoutSeconds (default: the catalogue's)");
  std::string* resource =
      fs.String("resource", "", "resourceKey (default: derived from the payload)");
  std::string* expires = fs.String("expires-in", "600", "seconds until the command expires");
  std::string* attempt = fs.String("attempt", "1", "delivery attempt number");
  bool* wait = fs.Bool("wait", false, "wait for the result and print it");
  bool* follow = fs.Bool("follow", false, "print progress as it arrives, then the result");
  std::string* wait_timeout =
      fs.String("wait-timeout", "", "seconds to wait for the result (default: timeout + 60)");
  bool* forge = fs.Bool(
      "forge", false,
      "sign with a throw-away key instead of the control plane's (the agent must refuse it)");
  Args pos;
  if (auto err = ParseArgs(fs, args, pos)) return err;
  if (pos.size() < 2 || pos.size() > 3) return Usage("send: expected DIR TYPE [PAYLOAD.json]");
  const std::string& dir = pos[0];

  CommandOrder order;
  order.type = pos[1];
  if (pos.size() == 3) {
    auto text = fsutil::Real().ReadFile(pos[2]);
    if (!text.ok()) return base::Wrap(text.error(), "read payload");
    order.payload = *text;
  }
  order.resource_key = *resource;
  if (!timeout->empty()) {
    auto t = ParseSeconds("timeout", *timeout);
    if (!t.ok()) return t.error();
    order.timeout_seconds = *t;
  }
  auto exp = ParseSeconds("expires-in", *expires);
  if (!exp.ok()) return exp.error();
  order.expires_in = std::chrono::seconds(*exp);
  auto att = ParseSeconds("attempt", *attempt);
  if (!att.ok()) return att.error();
  order.attempt = *att;

  order.agent_id = *agent_id;
  // Taken before the hand-over: the agent may answer at once, and a position read afterwards could
  // already lie past the command's first progress or even its result.
  const FollowFrom from = FollowStart(dir);
  auto env = HandOverCommand(dir, order, *forge);
  if (!env.ok()) return env.error();
  std::printf("%s %s for %s%s\n", env->CommandID.c_str(), env->Type.c_str(), env->AgentID.c_str(),
              *forge ? " (forged: the agent must refuse it)" : "");
  std::fflush(stdout);
  // Without either flag the hand-over is the whole job, so exit status 0 says nothing about how
  // the command ends on the agent.
  if (!*wait && !*follow) return base::Error();

  // The command may use its full timeout, and the extra minute leaves room for delivery and for
  // the result to come back: a timeout of 300 gives a wait of 360 seconds.
  int64_t wait_seconds = env->TimeoutSeconds + 60;
  if (!wait_timeout->empty()) {
    auto t = ParseSeconds("wait-timeout", *wait_timeout);
    if (!t.ok()) return t.error();
    wait_seconds = *t;
  }
  // --follow wins when both flags are given, since it ends with the result as well.
  if (*follow) {
    return FollowAndPrint(dir, env->CommandID, from, std::chrono::seconds(wait_seconds),
                          exit_status);
  }
  auto result = FollowResult(dir, env->CommandID, from.results, std::chrono::seconds(wait_seconds));
  if (!result.ok()) return result.error();
  // Parsed into the order-keeping JSON type, so the members print in the order of the stored text.
  // Text that does not parse is printed raw.
  auto parsed = base::ParseOrderedJson(*result);
  auto pretty = parsed.ok() ? base::DumpIndented(*parsed) : base::Result<std::string>(*result);
  std::fputs(pretty.value_or(*result).c_str(), stdout);
  std::fflush(stdout);
  auto status = protocol::ParseMessage<protocol::ResultPayload>(*result);
  // A result that cannot be read as a ResultPayload has still been printed above, but it counts as
  // a failure.
  exit_status = status.ok() && status->Status == protocol::kStatusSucceeded ? 0 : 1;
  return base::Error();
}

// --- deploy --------------------------------------------------------------------------------

base::Error DeployCmd(const Args& args, int& exit_status) {
  base::FlagSet fs("deploy");
  std::string* agent_id = fs.String("agent", "", "agent id (default: the last enrolled agent)");
  bool* follow = fs.Bool("follow", false, "print progress as it arrives, then the result");
  std::string* timeout = fs.String(
      "timeout", "", "seconds --follow waits for the result (default: the command's timeout + 60)");
  std::string* url =
      fs.String("url", "", "the server's URL as the agent reaches it (default: DIR/serve.url)");
  Args pos;
  if (auto err = ParseArgs(fs, args, pos)) return err;
  if (pos.size() != 2) return Usage("deploy: expected DIR DESCRIPTION.json");
  const std::string& dir = pos[0];
  std::optional<int64_t> wait_seconds;
  // Checked before Deploy runs, so a malformed value ends the command before any work is done. The
  // optional stays empty without the flag, because the fallback needs the timeout of the envelope
  // that Deploy returns.
  if (!timeout->empty()) {
    auto t = ParseSeconds("timeout", *timeout);
    if (!t.ok()) return t.error();
    wait_seconds = *t;
  }
  DeployOrder order;
  order.description_path = pos[1];
  order.agent_id = *agent_id;
  order.url = *url;
  const FollowFrom from = FollowStart(dir);
  auto env = Deploy(dir, order);
  if (!env.ok()) return base::Wrap(env.error(), "deploy");
  // Decoded back from the envelope only to show the ids and the checksum; if that fails, the line
  // is left out and the command goes on.
  auto payload = protocol::DecodeDeployPayload(env->Payload);
  std::printf("%s application.deploy for %s\n", env->CommandID.c_str(), env->AgentID.c_str());
  if (payload.ok()) {
    std::printf("application %s deployment %s source %s\n", payload->ApplicationID.c_str(),
                payload->DeploymentID.c_str(), payload->Source.ExpectedSHA256.value_or("").c_str());
  }
  std::fflush(stdout);
  if (!*follow) return base::Error();
  return FollowAndPrint(dir, env->CommandID, from,
                        std::chrono::seconds(wait_seconds.value_or(env->TimeoutSeconds + 60)),
                        exit_status);
}

// --- status --------------------------------------------------------------------------------

std::string Str(const base::Json& j, const char* key) {
  // A missing or null member gives an empty string, a string comes without its quotes, and
  // anything else is printed as JSON, so the number 3 gives 3.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Joins an array member for display. A missing member, a value of another type and an empty array
// all read as "none", so the label is not left without a value.
std::string List(const base::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array() || it->empty()) return "none";
  std::vector<std::string> items;
  for (const auto& v : *it) items.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  return base::Join(items, ", ");
}

// The payload object of the last line of a JSON-lines file, with its receivedAt.
struct Line {
  std::string received_at;
  base::Json payload;
};

// Gives up to n entries of one agent in file order, so back() is the latest. An unreadable file
// gives an empty list, which the callers show as "none".
std::vector<Line> Last(const std::string& dir, std::string_view file, size_t n,
                       const std::string& agent_id) {
  std::vector<Line> out;
  // A file can hold lines of several agents, so more than n are read to have enough left after the
  // filter: 20 for n = 1 and 36 for n = 5. Entries further back are not looked at.
  auto lines = TailLines(PathIn(dir, file), n * 4 + 16);
  if (!lines.ok()) return out;
  for (const auto& text : *lines) {
    auto j = base::ParseJson(text);
    if (!j.ok() || !j->is_object()) continue;
    if (Str(*j, "agentId") != agent_id) continue;
    auto payload = j->find("payload");
    if (payload == j->end() || !payload->is_object()) continue;
    out.push_back(Line{Str(*j, "receivedAt"), *payload});
  }
  // Drops the surplus at the front: with 7 matches and n = 5 the first two go. The size test is
  // needed because end() - n would otherwise point before begin().
  if (out.size() > n) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(n));
  return out;
}

// 1572864 bytes print as 1.5 MiB. The cast comes before the division, which would otherwise drop
// the fraction.
std::string MiB(int64_t bytes) {
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20));
}

// The host's CPU and memory and each container of the latest snapshot.
void PrintTelemetry(const std::vector<Line>& last) {
  protocol::SnapshotPayload snap;
  // The empty test must come first, since back() on an empty list is undefined. A snapshot that
  // does not decode also prints as none, so no half-filled figures appear.
  if (last.empty() || !protocol::FromJson(last.back().payload, snap).ok()) {
    std::printf("last telemetry: none\n");
    return;
  }
  const auto& sys = snap.System;
  std::printf("last telemetry: %s  host cpu %.1f%% of %lld cores, memory %s of %s used\n",
              snap.CollectedAt.c_str(), sys.CPU.UsagePercent, static_cast<long long>(sys.CPU.Cores),
              MiB(sys.Memory.UsedBytes).c_str(), MiB(sys.Memory.TotalBytes).c_str());
  std::printf("containers:%s\n", snap.Containers.empty() ? " none" : "");
  for (const auto& c : snap.Containers) {
    // A dash sets a figure that was not reported apart from a measured zero. A memory limit is
    // shown only when it is above zero.
    const std::string cpu = c.CPUPercent ? fmt::format("{:.1f}%", *c.CPUPercent) : "-";
    std::string memory = c.MemoryUsedBytes ? MiB(*c.MemoryUsedBytes) : "-";
    if (c.MemoryLimitBytes && *c.MemoryLimitBytes > 0) memory += " of " + MiB(*c.MemoryLimitBytes);
    std::vector<std::string> what = {c.State};
    if (!c.Health.empty()) what.push_back(c.Health);
    if (!c.Role.empty()) what.push_back("role " + c.Role);
    std::printf("  %s  %s  cpu %s  memory %s\n", c.Name.c_str(), base::Join(what, ", ").c_str(),
                cpu.c_str(), memory.c_str());
  }
}

// Builds the report from what is recorded under DIR, without asking a running server. The sections
// are read one after the other, so with an active agent they can show slightly different moments.
base::Error Status(const Args& args) {
  base::FlagSet fs("status");
  std::string* agent_id = fs.String("agent", "", "agent id (default: the last enrolled agent)");
  Args pos;
  if (auto err = ParseArgs(fs, args, pos)) return err;
  if (pos.size() != 1) return Usage("status: expected DIR");
  const std::string& dir = pos[0];
  if (auto err = CheckPrivateDir(dir)) return err;
  auto agents = LoadAgents(dir);
  if (!agents.ok()) return agents.error();
  std::optional<AgentRecord> agent;
  // Keeps the last match: without --agent every record matches and the last one in the list wins.
  for (const auto& a : *agents) {
    if (agent_id->empty() || a.AgentID == *agent_id) agent = a;
  }
  if (!agent) {
    std::printf("no agent has enrolled yet (%zu enrolled)\n", agents->size());
    return base::Error();
  }
  std::printf("agent %s  host %s  (%s, version %s)\n", agent->AgentID.c_str(),
              agent->HarbrixID.c_str(), agent->Hostname.c_str(), agent->AgentVersion.c_str());
  std::printf("  enrolled %s, token expires %s\n", agent->EnrolledAt.c_str(),
              agent->TokenExpiresAt.c_str());

  auto hello = Last(dir, kHellosFile, 1, agent->AgentID);
  if (hello.empty()) {
    std::printf("last hello:     none\n");
  } else {
    const auto& p = hello.back().payload;
    std::printf("last hello:     %s  version %s, reason %s, pending outbox %s, running: %s\n",
                hello.back().received_at.c_str(), Str(p, "agentVersion").c_str(),
                Str(p, "reconnectReason").c_str(), Str(p, "pendingOutboxCount").c_str(),
                List(p, "runningCommandIds").c_str());
  }
  auto beat = Last(dir, kHeartbeatsFile, 1, agent->AgentID);
  if (beat.empty()) {
    std::printf("last heartbeat: none\n");
  } else {
    const auto& p = beat.back().payload;
    // The counts go through Str, so an absent field leaves a gap and not a misleading 0.
    std::printf("last heartbeat: %s  agent up %s s, outbox %s, telemetry spool %s, degraded: %s\n",
                beat.back().received_at.c_str(), Str(p, "agentUptimeSeconds").c_str(),
                Str(p, "outboxDepth").c_str(), Str(p, "telemetrySpoolDepth").c_str(),
                List(p, "degradedReasons").c_str());
  }
  PrintTelemetry(Last(dir, kTelemetryFile, 1, agent->AgentID));
  auto events = Last(dir, kEventsFile, 5, agent->AgentID);
  std::printf("recent events:%s\n", events.empty() ? " none" : "");
  for (const auto& e : events) {
    std::printf("  %s  %-28s %-8s %s\n", Str(e.payload, "observedAt").c_str(),
                Str(e.payload, "kind").c_str(), Str(e.payload, "severity").c_str(),
                Str(e.payload, "data").c_str());
  }
  auto results = Last(dir, kResultsFile, 5, agent->AgentID);
  std::printf("recent results:%s\n", results.empty() ? " none" : "");
  for (const auto& r : results) {
    const auto& p = r.payload;
    std::string error;
    // p is const, so operator[] must not meet a missing key and contains has to come first.
    // Without an error object the suffix stays empty.
    if (p.contains("error") && p["error"].is_object()) {
      error = "  " + Str(p["error"], "code") + ": " + Str(p["error"], "message");
    }
    std::printf("  %s  %s %-10s %s ms%s\n", Str(p, "finishedAt").c_str(),
                Str(p, "commandId").c_str(), Str(p, "status").c_str(), Str(p, "durationMs").c_str(),
                error.c_str());
  }
  return std::fflush(stdout) == 0 ? base::Error() : base::Error::New("write standard output");
}

// Turns the outcome into the exit status. `status` counts only without an error; a request for
// help gives 0 and a flag error 2, both without printing here; any other error is written to
// standard error and gives 1.
int Finish(const base::Error& err, int status = 0) {
  if (!err) return status;
  if (base::Is(err, base::kErrHelp)) return 0;
  if (base::IsFlagError(err)) return 2;
  WriteErr("do-vevav-devplane: " + err.Message() + "\n");
  return 1;
}

int Main(int argc, char** argv) {
  if (argc < 2) {
    WriteErr(kUsage);
    return 2;
  }
  const std::string cmd = argv[1];
  // The argc check above keeps argv + 2 from passing argv + argc; with argc == 2 the list is
  // empty.
  const Args rest(argv + 2, argv + argc);
  if (cmd == "init") return Finish(Init(rest));
  if (cmd == "serve") return Finish(Serve(rest));
  if (cmd == "send") {
    int status = 0;
    // A statement of its own, because the order in which the arguments of one call are evaluated
    // is unspecified: inside the call to Finish, `status` could be read before Send has set it.
    base::Error err = Send(rest, status);
    return Finish(err, status);
  }
  if (cmd == "deploy") {
    int status = 0;
    base::Error err = DeployCmd(rest, status);
    return Finish(err, status);
  }
  if (cmd == "status") return Finish(Status(rest));
  if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    WriteErr(kUsage);
    return 0;
  }
  WriteErr("do-vevav-devplane: unknown subcommand " + base::Quote(cmd) + "\n\n");
  WriteErr(kUsage);
  return 2;
}

}  // namespace
}  // namespace dovevav::devplane

int main(int argc, char** argv) { return dovevav::devplane::Main(argc, argv); }
