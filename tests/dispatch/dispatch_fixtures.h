// An executor over the command fixture's journal and registry, for the dispatch tests.
#pragma once

#include <memory>
#include <string>

#include "internal/dispatch/executor.h"
#include "tests/command/command_fixtures.h"

namespace dovevav::dispatch::fixtures {

using command::fixtures::CommandID;
using command::fixtures::Eventually;
using command::fixtures::Gate;
using command::fixtures::LogCapture;
using command::fixtures::MakeEnvelope;
using command::fixtures::Script;
using command::fixtures::ScriptedCommand;
using command::fixtures::ScriptFactory;

class ExecutorFixture : public command::fixtures::CommandFixture {
 protected:
  void SetUp() override { Reopen(); }

  // A fresh journal and executor over the same directory, as after a restart.
  void Reopen(int slots = 2) {
    executor_.reset();
    OpenJournal();
    executor_ = std::make_unique<Executor>(journal_.get(), deps_, slots,
                                           ExecutorOptions{&clock_, &registry_, on_recovered_});
  }

  base::Result<RunOutcome> RunCmd(const protocol::CommandEnvelope& env,
                                  const base::Context& ctx = base::Context::Background()) {
    return executor_->Run(ctx, "signed:" + env.CommandID, env);
  }

  std::function<void(const RecoveryOutcome&)> on_recovered_;  // read by Reopen
  std::unique_ptr<Executor> executor_;
};

}  // namespace dovevav::dispatch::fixtures
