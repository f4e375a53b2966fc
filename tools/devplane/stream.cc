/*
 * Delivers frames to agents, either as a long-lived event stream or as one JSON array answering a
 * long poll. Pushing puts a frame on the agent's queue under mu_ and wakes cv_; the HTTP handlers
 * wait on that same cv_, take frames off and write them after releasing the lock. An agent's queue
 * outlives its connections, so frames pushed while it is away wait for its next one. The queue's
 * stream_gen names the stream currently entitled to send, with 0 for none. Frame ids come from one
 * counter shared by all agents and are assigned when a frame leaves, not when it is queued.
 */
#include "tools/devplane/server_internal.h"

namespace dovevav::devplane {

// --- the event stream and long polls ------------------------------------------------------

std::string Server::HelloAckJson(std::string_view agent_id) {
  // Called with mu_ held.
  protocol::HelloAck ack;
  ack.Type = std::string(protocol::kCtlHelloAck);
  ack.ProtocolVersion = std::string(protocol::kProtocolVersion);
  ack.ServerTime = protocol::FormatTime(clock_.Now());
  ack.Config = opts_.negotiated;
  // Both callers build the hello before taking frames off, so the count includes commands about to
  // follow it. Two commands and one control frame in the queue give 2.
  if (auto it = queues_.find(agent_id); it != queues_.end()) {
    ack.PendingCommandCount = std::count_if(it->second->frames.begin(), it->second->frames.end(),
                                            [](const OutFrame& f) { return f.command; });
  }
  return protocol::Marshal(ack).value_or("{}");
}

void Server::HandleStream(const httplib::Request& req, httplib::Response& res) {
  constexpr Endpoint e = Endpoint::kStream;
  if (Inject(e, res)) return;
  auto agent = Authenticate(e, req, res, /*allow_expired=*/false);
  if (!agent) return;
  const bool long_poll = req.get_param_value("mode") == "longpoll";
  if (long_poll) {
    HandleLongPoll(*agent, res);
    return;
  }
  // Shared by the two callbacks below, because httplib runs them after this handler has returned.
  auto st = std::make_shared<Stream>();
  st->agent_id = agent->AgentID;
  {
    std::lock_guard lock(mu_);
    auto& q = queues_[agent->AgentID];
    if (!q) q = std::make_shared<Queue>();
    st->queue = q;
    // Suppose stream 1 is open and the agent connects again: the new stream takes 2 and stream_gen
    // becomes 2. Stream 1 then sees 2 != 1 and ends, and its closing callback leaves the 2 alone.
    st->gen = ++q->next_gen;
    q->stream_gen = st->gen;  // a newer stream replaces the older one
    ++streams_opened_;
  }
  // Wakes the stream just replaced, so that it ends promptly, as well as callers of WaitStream and
  // WaitStreamsOpened.
  cv_.notify_all();
  log_.Info("stream opened", {{"agentId", agent->AgentID}});
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, st](size_t, httplib::DataSink& sink) -> bool {
        // One step per call: decide under the lock, write without it.
        std::string out;
        std::optional<OutFrame> popped;
        bool end_body = false;
        bool idle = false;
        {
          std::unique_lock lock(mu_);
          // Bounds one call to about a tick even when wake-ups meant for other agents keep
          // arriving, so the connection check further down gets its turn.
          const auto until = Steady::now() + kTick;
          for (;;) {
            // Tested ahead of silence, so a silent server can still stop and still drop a replaced
            // stream.
            if (stopping_ || st->queue->stream_gen != st->gen) return false;
            if (!silent_) {
              // The order of these cases is the sending priority: hello, close, queued frames,
              // expiry notice, ping. Each call sends at most one of them.
              if (!st->hello_sent) {
                out = SSE("control", next_frame_id_++, HelloAckJson(st->agent_id));
                st->hello_sent = true;
                break;
              }
              // Matching the generation keeps a close requested for an earlier stream from ending
              // this one. Coming before the queue, it leaves unsent frames for the next stream.
              if (st->queue->close_gen == st->gen) {
                out = SSE("control", next_frame_id_++, st->queue->close_frame);
                st->queue->close_gen = 0;
                end_body = true;
                break;
              }
              if (!st->queue->frames.empty()) {
                popped = std::move(st->queue->frames.front());
                st->queue->frames.pop_front();
                out = SSE(popped->event, next_frame_id_++, popped->data);
                break;
              }
              // Sent once per token on each stream: the digest is remembered, so a renewed token
              // gets its own notice. With a notice of 60 s and expiry at 12:00:00, it is due from
              // 11:59:00 on.
              if (auto a = registry_->Find(st->agent_id);
                  a && a->TokenSHA256 != st->expiring_sent_for) {
                auto expires = protocol::ParseTime(a->TokenExpiresAt);
                if (expires.ok() && clock_.Now() + opts_.token_expiring_notice >= *expires) {
                  out = SSE("control", next_frame_id_++, R"({"type":"token.expiring"})");
                  st->expiring_sent_for = a->TokenSHA256;
                  break;
                }
              }
              // Any frame written resets last_write, so pings fill only quiet periods.
              if (Steady::now() - st->last_write >= opts_.ping_interval) {
                out = SSE("control", next_frame_id_++, R"({"type":"ping"})");
                break;
              }
            }
            if (cv_.wait_until(lock, until) == std::cv_status::timeout) {
              idle = true;
              break;
            }
          }
        }
        // An agent that went away is noticed without waiting for the next ping: the check
        // sees a connection the peer has closed.
        if (idle && !sink.is_writable()) return false;
        if (!out.empty()) {
          if (!sink.write(out.data(), out.size())) {
            if (popped) {
              // The lock was released for the write and must be taken again. Going back to the
              // front keeps the queue's order; the frame gets a new id when it is next sent.
              std::lock_guard lock(mu_);
              st->queue->frames.push_front(std::move(*popped));  // for the next stream
            }
            return false;
          }
          st->last_write = Steady::now();
        }
        // Ends the chunked body normally once the close frame is written, whereas returning false
        // would abort the response.
        if (end_body) sink.done();
        return true;
      },
      [this, st](bool) {
        {
          std::lock_guard lock(mu_);
          // Only the current stream may mark the agent as disconnected; a replaced one would
          // otherwise hide its successor.
          if (st->queue->stream_gen == st->gen) st->queue->stream_gen = 0;
        }
        cv_.notify_all();
        log_.Info("stream closed", {{"agentId", st->agent_id}});
      });
}

void Server::HandleLongPoll(const AgentRecord& agent, httplib::Response& res) {
  std::vector<std::pair<OutFrame, uint64_t>> frames;
  std::string hello;
  uint64_t hello_id = 0;
  {
    std::unique_lock lock(mu_);
    auto& q = queues_[agent.AgentID];
    if (!q) q = std::make_shared<Queue>();
    auto queue = q;
    // Polls count as opened streams but never set stream_gen, so StreamOpen, WaitStream and
    // CloseStream do not see them.
    ++streams_opened_;
    cv_.notify_all();
    const auto until = Steady::now() + opts_.long_poll_wait;
    // Silence holds the poll without limit; otherwise wait for frames up to the poll time.
    while (!stopping_ && (silent_ || (queue->frames.empty() && Steady::now() < until))) {
      cv_.wait_until(lock, std::min(until, Steady::now() + kTick));
    }
    if (stopping_) {
      lock.unlock();
      res.status = 503;
      res.set_content(ErrorJson("shutting_down", "the control plane is stopping"),
                      "application/json");
      return;
    }
    // Taken before the frames' ids so that ids rise in array order: if the counter stands at 7 and
    // two frames wait, the hello gets 7 and they get 8 and 9.
    hello_id = next_frame_id_++;
    hello = HelloAckJson(agent.AgentID);
    while (!queue->frames.empty()) {
      frames.emplace_back(std::move(queue->frames.front()), next_frame_id_++);
      queue->frames.pop_front();
    }
  }
  std::string body = "[";
  auto element = [&](std::string_view event, uint64_t id, std::string_view data) {
    // A length above 1 means an element already follows the opening bracket.
    if (body.size() > 1) body += ',';
    protocol::ObjectWriter w(body);
    w.String("event", event).String("id", std::to_string(id));
    // Data that is not JSON (a test's malformed frame) travels as a JSON string.
    const bool is_json = protocol::CheckJson(data).ok();
    if (is_json) {
      w.Raw("data", protocol::TrimJsonSpace(data));
    } else {
      w.String("data", data);
    }
    w.Close();
  };
  // The hello always leads, so a poll that times out with no frames still answers with one
  // element.
  element("control", hello_id, hello);
  for (const auto& [f, id] : frames) element(f.event, id, f.data);
  body += "]";
  res.set_content(body, "application/json");
  log_.Info("long poll answered", {{"agentId", agent.AgentID}, {"frames", frames.size() + 1}});
}

// --- frames to agents --------------------------------------------------------------------

void Server::Push(std::string_view agent_id, OutFrame frame) {
  {
    std::lock_guard lock(mu_);
    // Creates the queue for an agent that has not connected yet. The id is not checked against the
    // registry here.
    auto& q = queues_[std::string(agent_id)];
    if (!q) q = std::make_shared<Queue>();
    q->frames.push_back(std::move(frame));
  }
  // One condition variable serves every agent, so waking a single waiter could pick the wrong
  // stream.
  cv_.notify_all();
}

void Server::PushFrame(std::string_view agent_id, std::string event, std::string data) {
  const bool command = event == "command";
  Push(agent_id, OutFrame{std::move(event), std::move(data), command});
}

void Server::PushControl(std::string_view agent_id, std::string_view type,
                         const base::OrderedJson& fields) {
  base::OrderedJson j;
  j["type"] = std::string(type);
  // Fields are copied after the type, so a "type" key among them replaces the argument. Anything
  // but an object is ignored.
  if (fields.is_object()) {
    for (auto it = fields.begin(); it != fields.end(); ++it) j[it.key()] = it.value();
  }
  Push(agent_id, OutFrame{"control", protocol::MarshalJson(j).value_or("{}"), false});
}

base::Result<protocol::CommandEnvelope> Server::SignAndPush(const CommandOrder& order,
                                                            const SigningKey& key, bool forged) {
  // An empty agent id selects the registry's latest agent.
  std::optional<AgentRecord> agent =
      order.agent_id.empty() ? registry_->Latest() : registry_->Find(order.agent_id);
  if (!agent) {
    return order.agent_id.empty() ? base::Error::New("no agent has enrolled yet")
                                  : base::Errorf("unknown agent {}", base::Quote(order.agent_id));
  }
  auto env = BuildCommand(order, *agent, clock_);
  if (!env.ok()) return env.error();
  const protocol::SignedCommandFrame frame = SignCommandFrame(key, env->Marshal());
  Push(agent->AgentID, OutFrame{"command", frame.Marshal(), true});
  // The flag changes only this log text; what makes a command forged is the key passed in.
  log_.Info(forged ? "forged command queued" : "command queued",
            {{"agentId", agent->AgentID},
             {"commandId", env->CommandID},
             {"commandType", env->Type},
             {"resourceKey", env->ResourceKey}});
  return env;
}

base::Result<protocol::CommandEnvelope> Server::PushCommand(const CommandOrder& order) {
  return SignAndPush(order, signing_key_, false);
}

base::Result<protocol::CommandEnvelope> Server::PushForgedCommand(const CommandOrder& order) {
  // The key exists for this one call, so the command is built like a real one but not signed with
  // the server's signing key.
  auto other = SigningKey::Generate();
  if (!other.ok()) return other.error();
  return SignAndPush(order, *other, true);
}

bool Server::CloseStream(std::string_view agent_id, std::string_view reason,
                         int64_t reconnect_after_seconds) {
  protocol::StreamClose close;
  close.Type = std::string(protocol::kCtlStreamClose);
  close.Reason = std::string(reason);
  close.ReconnectAfterSeconds = reconnect_after_seconds;
  {
    std::lock_guard lock(mu_);
    auto it = queues_.find(agent_id);
    if (it == queues_.end() || it->second->stream_gen == 0) return false;
    it->second->close_frame = protocol::Marshal(close).value_or("{}");
    // Records the request for the stream open now; true means it was recorded, not that the close
    // frame has been sent.
    it->second->close_gen = it->second->stream_gen;
  }
  cv_.notify_all();
  return true;
}

void Server::SetSilent(bool silent) {
  {
    std::lock_guard lock(mu_);
    silent_ = silent;
  }
  cv_.notify_all();
}

size_t Server::Pending(std::string_view agent_id) const {
  std::lock_guard lock(mu_);
  auto it = queues_.find(agent_id);
  // Counts control frames too, unlike the pending count in the hello.
  return it == queues_.end() ? 0 : it->second->frames.size();
}

bool Server::StreamOpen(std::string_view agent_id) const {
  std::lock_guard lock(mu_);
  auto it = queues_.find(agent_id);
  return it != queues_.end() && it->second->stream_gen != 0;
}

bool Server::WaitStream(std::string_view agent_id, base::Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    // Looked up afresh on each wake, since the queue may first appear during the wait.
    auto it = queues_.find(agent_id);
    return it != queues_.end() && it->second->stream_gen != 0;
  });
}

int Server::StreamsOpened() const {
  std::lock_guard lock(mu_);
  return streams_opened_;
}

bool Server::WaitStreamsOpened(int count, base::Duration timeout) const {
  std::unique_lock lock(mu_);
  // The total covers all agents and does not fall when streams close. To wait for a reconnect
  // after 2 openings, ask for 3.
  return cv_.wait_for(lock, timeout, [&] { return streams_opened_ >= count; });
}

}  // namespace dovevav::devplane
