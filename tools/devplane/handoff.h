// Commands from the command line to the running server, through the state directory rather
// than a network API: `send` writes a signed frame atomically into DIR/outgoing/ (the
// directory is the owner's alone), the server picks it up and pushes it to the agent, and
// `send --wait` follows DIR/results.jsonl for the command's result (`--follow` also
// DIR/progress.jsonl for its progress).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/protocol/envelope.h"
#include "tools/devplane/agents.h"
#include "tools/devplane/server.h"

namespace dovevav::devplane {

// The enrolled agent `agent_id` of `dir`, or the most recently enrolled one when it is empty.
base::Result<AgentRecord> FindAgent(const std::string& dir, const std::string& agent_id);

// Builds the command for the order's agent (the last enrolled one when none is named),
// validates it, signs it with the directory's signing key (with a throw-away key when
// `forge`) and writes it into DIR/outgoing/<commandId>.json. The command's envelope.
base::Result<protocol::CommandEnvelope> HandOverCommand(const std::string& dir,
                                                        const CommandOrder& order, bool forge);

// Where a follower of results.jsonl starts: its current size.
off_t ResultsOffset(const std::string& dir);

// Where a follower of a command starts in results.jsonl and progress.jsonl.
struct FollowFrom {
  off_t results = 0;
  off_t progress = 0;
};
// The current sizes of both files: take them before handing the command over.
FollowFrom FollowStart(const std::string& dir);

// Follows results.jsonl from `offset` until a result for `command_id` appears; the result
// payload's exact bytes.
base::Result<std::string> FollowResult(const std::string& dir, const std::string& command_id,
                                       off_t offset, std::chrono::milliseconds timeout);

// The same, and calls `on_progress` with the exact bytes of each "command.progress" payload
// for `command_id` recorded after `from.progress`, in the order recorded; every progress line
// recorded before the result was found is reported before FollowCommand returns.
base::Result<std::string> FollowCommand(const std::string& dir, const std::string& command_id,
                                        FollowFrom from, std::chrono::milliseconds timeout,
                                        const std::function<void(std::string_view)>& on_progress);

}  // namespace dovevav::devplane
