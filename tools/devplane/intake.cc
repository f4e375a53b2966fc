/*
 * Takes batches of messages from an authenticated agent, sorts each message into accepted or
 * rejected, and appends the accepted ones to JSON-lines files. HandleBatch refuses the whole
 * request when its outer form is wrong, then judges the elements one by one, so a bad element does
 * not spoil the others. Record drops repeats, writes the line, and only then publishes the message
 * in received_ and wakes waiters. mu_ guards the recent ids, the kept-back counts and received_,
 * while append_mu_ serialises the file writes; where both are held, append_mu_ is taken first.
 */
#include "tools/devplane/server_internal.h"

namespace dovevav::devplane {

// --- message and log batches ------------------------------------------------------------

void Server::HandleBatch(Endpoint e, const httplib::Request& req, httplib::Response& res) {
  if (Inject(e, res)) return;
  auto agent = Authenticate(e, req, res, /*allow_expired=*/false);
  if (!agent) return;
  if (auto err = protocol::CheckJson(req.body)) {
    Refuse(e, res, 400, "invalid_batch", "malformed batch: " + err.Message(), agent->AgentID);
    return;
  }
  auto members = protocol::RawMembers(req.body, "Batch");
  if (!members.ok() || protocol::RawKind(protocol::TrimJsonSpace(req.body)) != "object") {
    Refuse(e, res, 400, "invalid_batch", "malformed batch: expected a JSON object", agent->AgentID);
    return;
  }
  // batchId is checked for form only. Repeats are recognised by message ID in Record, not by
  // batch.
  const protocol::RawMemberRef* batch_id = protocol::FindRawMember(*members, "batchId");
  const auto id_text = batch_id ? protocol::DecodeRawString(batch_id->value) : std::nullopt;
  if (!id_text) {
    Refuse(e, res, 400, "invalid_batch", "malformed batch: batchId must be a string",
           agent->AgentID);
    return;
  }
  if (auto err = protocol::ValidateID(protocol::kPrefixMessage, *id_text)) {
    Refuse(e, res, 400, "invalid_batch", "malformed batch: batchId: " + err.Message(),
           agent->AgentID);
    return;
  }
  const protocol::RawMemberRef* messages = protocol::FindRawMember(*members, "messages");
  // A batch without `messages` counts as empty and gets a normal answer with nothing accepted. The
  // elements are views into the request body, not copies.
  std::vector<std::string_view> elements;
  if (messages != nullptr) {
    auto list = protocol::RawElements(messages->value);
    if (!list.ok()) {
      Refuse(e, res, 400, "invalid_batch", "malformed batch: messages must be an array",
             agent->AgentID);
      return;
    }
    elements = std::move(*list);
  }
  // The limit itself is allowed: with a limit of 2, two messages pass, while three are refused
  // together and none is recorded.
  if (elements.size() > opts_.max_batch_messages) {
    Refuse(e, res, 413, "batch_too_large",
           fmt::format("batch of {} messages exceeds the limit of {}", elements.size(),
                       opts_.max_batch_messages),
           agent->AgentID);
    return;
  }

  protocol::BatchResponse out;
  std::vector<protocol::Envelope> recorded;
  out.ServerTime = protocol::FormatTime(clock_.Now());
  // For faults that sending again cannot cure. The retryable cases below add their entries
  // directly with Permanent false.
  auto reject = [&](std::string id, std::string code, std::string message) {
    out.Rejected.push_back(protocol::RejectedEntry{std::move(id), std::move(code),
                                                   std::move(message), /*Permanent=*/true});
  };
  for (std::string_view raw : elements) {
    auto env = protocol::Envelope::Parse(raw);
    if (!env.ok()) {
      // The envelope did not parse, so its id is dug out of the raw text to let the agent match
      // the rejection. It stays empty when there is no string id.
      std::string id;
      if (auto m = protocol::RawMember(raw, "id"); m.ok() && *m) {
        id = protocol::DecodeRawString(**m).value_or("");
      }
      reject(std::move(id), "invalid_envelope", env.error().Message());
      continue;
    }
    if (auto err = env->Validate()) {
      reject(env->ID, "invalid_envelope", err.Message());
      continue;
    }
    // An envelope may leave agentId out; the line is recorded under the authenticated agent's ID
    // either way.
    if (!env->AgentID.empty() && env->AgentID != agent->AgentID) {
      reject(env->ID, "agent_mismatch",
             fmt::format("envelope agentId {} is not the authenticated agent",
                         base::Quote(env->AgentID)));
      continue;
    }
    // For the other endpoint every message type goes to the logs file, and neither FileFor nor
    // CheckPayload is consulted.
    std::string file = std::string(kLogsFile);
    if (e == Endpoint::kMessages) {
      file = FileFor(env->Type);
      if (file.empty()) {
        reject(env->ID, "unsupported_message_type",
               fmt::format("message type {} is not accepted here", base::Quote(env->Type)));
        continue;
      }
      if (auto err = CheckPayload(env->Type, env->Payload)) {
        reject(env->ID, "invalid_payload", err.Message());
        continue;
      }
    }
    // Each arrival of a kept-back message adds one to its count. The lock ends before Record,
    // which takes mu_ itself.
    bool kept_back;
    {
      std::lock_guard lock(mu_);
      auto it = kept_back_.find(env->ID);
      kept_back = it != kept_back_.end();
      if (kept_back) it->second++;
    }
    if (kept_back) {
      out.Rejected.push_back(protocol::RejectedEntry{env->ID, "retry_later", "kept back on request",
                                                     /*Permanent=*/false});
      continue;
    }
    // Accepted only once it is on disk: an answer of "accepted" lets the agent forget it.
    if (auto err = Record(agent->AgentID, *env, file)) {
      out.Rejected.push_back(protocol::RejectedEntry{env->ID, "storage_unavailable", err.Message(),
                                                     /*Permanent=*/false});
      continue;
    }
    out.Accepted.push_back(env->ID);
    // The ID was copied into Accepted first, because the envelope is moved from here. A repeat is
    // passed on to on_batch too, since Record reports success for it.
    if (opts_.on_batch) recorded.push_back(std::move(*env));
  }
  if (opts_.on_batch) opts_.on_batch(recorded);
  res.set_content(protocol::Marshal(out).value_or("{}"), "application/json");
  log_.Debug("batch received", {{"endpoint", EndpointName(e)},
                                {"agentId", agent->AgentID},
                                {"accepted", out.Accepted.size()},
                                {"rejected", out.Rejected.size()}});
  for (const auto& r : out.Rejected) {
    log_.Warn(
        "message rejected",
        {{"agentId", agent->AgentID}, {"messageId", r.ID}, {"code", r.Code}, {"error", r.Message}});
  }
}

void Server::KeepBack(std::string message_id) {
  std::lock_guard lock(mu_);
  // emplace leaves an existing entry alone, so keeping the same message back twice does not reset
  // its count.
  kept_back_.emplace(std::move(message_id), 0);
}

int Server::TimesKeptBack(const std::string& message_id) const {
  std::lock_guard lock(mu_);
  auto it = kept_back_.find(message_id);
  // 0 means either that the message is not kept back or that it has not arrived since KeepBack.
  return it == kept_back_.end() ? 0 : it->second;
}

void Server::Release(const std::string& message_id) {
  std::lock_guard lock(mu_);
  // The count goes with the entry, so read TimesKeptBack before releasing. The agent's next
  // attempt then reaches Record.
  kept_back_.erase(message_id);
}

base::Error Server::Record(std::string_view agent_id, const protocol::Envelope& env,
                           std::string_view file) {
  const std::string received_at = protocol::FormatTime(clock_.Now());
  {
    std::lock_guard lock(mu_);
    // A message the agent sends again (its batch response was lost) is accepted once more
    // but recorded only once.
    std::string key = std::string(file) + "\n" + env.ID;
    // The key includes the file, so one ID may appear once in each file. Inserting before the
    // write claims the key, so two simultaneous requests cannot both append the line.
    if (!recent_ids_.insert(key).second) return base::Error();
    recent_order_.push_back(std::move(key));
    // Keeps the set bounded by forgetting the oldest key. If kRecentIDs were 3, adding d after a,
    // b and c would drop a, and a later repeat of a would be recorded again.
    if (recent_order_.size() > kRecentIDs) {
      recent_ids_.erase(recent_order_.front());
      recent_order_.pop_front();
    }
  }
  std::string line;
  protocol::ObjectWriter w(line);
  w.String("receivedAt", received_at)
      .String("agentId", agent_id)
      .String("id", env.ID)
      .String("type", env.Type)
      .String("timestamp", env.Timestamp)
      .Raw("payload", env.Payload);
  w.Close();
  {
    // mu_ is not held during the disk write, so other users of the shared state do not wait for
    // it.
    std::lock_guard lock(append_mu_);
    if (auto err = AppendLine(PathIn(opts_.dir, file), line)) {
      log_.Error("could not record message", {{"messageId", env.ID}, {"error", err}});
      // Not recorded: the agent's next attempt must be recorded, not taken for a repeat.
      std::lock_guard ids(mu_);
      const std::string key = std::string(file) + "\n" + env.ID;
      recent_ids_.erase(key);
      // Other messages may have pushed this key out of the window meanwhile, so the search can
      // come up empty.
      auto it = std::find(recent_order_.begin(), recent_order_.end(), key);
      if (it != recent_order_.end()) recent_order_.erase(it);
      return err;
    }
  }
  std::string command_id;
  if (env.Type == protocol::kMsgCommandResult) {
    // A result whose payload does not parse here stays recorded and accepted, but leaves
    // command_id empty and so gets no acknowledgement.
    if (auto r = protocol::ParseMessage<protocol::ResultPayload>(env.Payload); r.ok()) {
      command_id = r->CommandID;
      log_.Info("command result received", {{"agentId", agent_id},
                                            {"commandId", r->CommandID},
                                            {"status", r->Status},
                                            {"durationMs", r->DurationMs}});
    }
  } else if (env.Type == protocol::kMsgAgentHello) {
    log_.Info("agent hello received", {{"agentId", agent_id}});
  }
  {
    std::lock_guard lock(mu_);
    // Done after the append, so whoever is woken and finds the message here can also find its line
    // on disk.
    received_.push_back(Received{std::string(agent_id), received_at, env});
  }
  cv_.notify_all();
  // The acknowledgement goes out last, with the result already on disk and no lock held.
  if (!command_id.empty()) {
    base::OrderedJson ack;
    ack["commandId"] = command_id;
    ack["receivedAt"] = received_at;
    PushControl(agent_id, protocol::kCtlCommandResultAck, ack);
  }
  return base::Error();
}

}  // namespace dovevav::devplane
