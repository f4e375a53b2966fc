/*
 * Lets code in the same process steer the running server and see what agents did: it queues
 * failures, issues enrollment tokens, and reads or waits for agents, messages and results. Lookups
 * and waits hand out copies, so what a caller holds does not change later. The waits sleep on cv_
 * under mu_, search again after each wake-up and also give up once stopping_ is set, with the same
 * error as for a timeout.
 */
#include "tools/devplane/server_internal.h"

namespace dovevav::devplane {

// --- failure injection and observation -----------------------------------------------------

void Server::FailNext(Endpoint endpoint, int count, int status, std::string body,
                      int retry_after_seconds) {
  // A count of zero or less queues nothing. Entries for one endpoint are served in order: Inject
  // uses up the first one's count before it turns to the next.
  if (count <= 0) return;
  auto f = std::make_shared<Failure>();
  f->remaining = count;
  f->status = status;
  f->body = std::move(body);
  f->retry_after = retry_after_seconds;
  std::lock_guard lock(mu_);
  failures_[endpoint].push_back(std::move(f));
}

std::string Server::IssueEnrollmentToken() {
  std::string token = NewToken("hxe_");
  registry_->AddEnrollmentToken(token);
  return token;
}

std::optional<AgentRecord> Server::Agent(std::string_view agent_id) const {
  return registry_->Find(agent_id);
}

std::optional<AgentRecord> Server::LatestAgent() const { return registry_->Latest(); }

base::Result<AgentRecord> Server::WaitForAgent(base::Duration timeout) const {
  std::unique_lock lock(mu_);
  std::optional<AgentRecord> found;
  // The condition is tested before the first sleep, so an agent that has already enrolled is
  // returned at once.
  cv_.wait_for(lock, timeout, [&] {
    found = registry_->Latest();
    return found.has_value() || stopping_;
  });
  if (!found) return base::Error::New("no agent enrolled in time");
  return std::move(*found);
}

std::vector<Received> Server::Messages(std::string_view type) const {
  std::lock_guard lock(mu_);
  std::vector<Received> out;
  for (const auto& r : received_) {
    if (type.empty() || r.envelope.Type == type) out.push_back(r);
  }
  return out;
}

base::Result<Received> Server::WaitMessage(std::string_view type, size_t index,
                                           base::Duration timeout) const {
  std::unique_lock lock(mu_);
  std::optional<Received> found;
  cv_.wait_for(lock, timeout, [&] {
    size_t seen = 0;
    for (const auto& r : received_) {
      if (!type.empty() && r.envelope.Type != type) continue;
      // `index` counts from 0 among the matching messages, and each wake-up counts afresh; index 2
      // is the third match.
      if (seen++ == index) {
        found = r;
        return true;
      }
    }
    return stopping_;
  });
  if (!found) return base::Errorf("no {} message #{} arrived in time", base::Quote(type), index);
  return std::move(*found);
}

base::Result<protocol::ResultPayload> Server::WaitResult(std::string_view command_id,
                                                         base::Duration timeout) const {
  std::unique_lock lock(mu_);
  std::optional<protocol::ResultPayload> found;
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& r : received_) {
      if (r.envelope.Type != protocol::kMsgCommandResult) continue;
      auto p = protocol::ParseMessage<protocol::ResultPayload>(r.envelope.Payload);
      // Results that do not parse or belong to another command are passed over.
      if (p.ok() && p->CommandID == command_id) {
        found = std::move(*p);
        return true;
      }
    }
    return stopping_;
  });
  if (!found) return base::Errorf("no result for {} arrived in time", command_id);
  return std::move(*found);
}

std::vector<Refusal> Server::Refusals() const {
  std::lock_guard lock(mu_);
  return refusals_;
}

}  // namespace dovevav::devplane
