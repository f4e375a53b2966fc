// A scriptable command, a log capture and a journal fixture for tests of commands and of
// what runs them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/command/command.h"
#include "internal/command/handle.h"
#include "internal/command/registry.h"
#include "internal/journal/journal.h"
#include "internal/protocol/timestamp.h"
#include "tests/journal/journal_fixtures.h"
#include "tests/testutil/testutil.h"

namespace dovevav::command::fixtures {

using journal::fixtures::CommandID;
using journal::fixtures::MakeEnvelope;

// Records every log record, with the attributes attached through With().
class LogCapture {
 public:
  struct Record {
    logging::Level level;
    std::string msg;
    std::vector<logging::Attr> attrs;
    std::string Attr(const std::string& key) const {
      for (const auto& a : attrs) {
        if (a.key == key) return a.value.Text();
      }
      return "<absent>";
    }
  };
  Logger logger() {
    return Logger(std::make_shared<Handler>(store_, std::vector<logging::Attr>{}));
  }
  std::vector<Record> Find(const std::string& msg) const {
    std::lock_guard lock(store_->mu);
    std::vector<Record> out;
    for (const auto& r : store_->records) {
      if (r.msg == msg) out.push_back(r);
    }
    return out;
  }
  // True when a message or an attribute value of any record contains `text`.
  bool Contains(const std::string& text) const {
    std::lock_guard lock(store_->mu);
    for (const auto& r : store_->records) {
      if (r.msg.find(text) != std::string::npos) return true;
      for (const auto& a : r.attrs) {
        if (a.value.Text().find(text) != std::string::npos) return true;
      }
    }
    return false;
  }
  int Count(logging::Level level) const {
    std::lock_guard lock(store_->mu);
    int n = 0;
    for (const auto& r : store_->records) n += r.level == level;
    return n;
  }

 private:
  struct Store {
    std::mutex mu;
    std::vector<Record> records;
  };
  class Handler : public logging::RecordHandler {
   public:
    Handler(std::shared_ptr<Store> s, std::vector<logging::Attr> attrs)
        : s_(std::move(s)), attrs_(std::move(attrs)) {}
    bool Enabled(logging::Level) const override { return true; }
    base::Error Handle(const logging::Record& r) const override {
      Record rec{r.level, r.message, attrs_};
      rec.attrs.insert(rec.attrs.end(), r.attrs.begin(), r.attrs.end());
      std::lock_guard lock(s_->mu);
      s_->records.push_back(std::move(rec));
      return base::Error();
    }
    std::shared_ptr<const logging::RecordHandler> WithAttrs(
        std::vector<logging::Attr> attrs) const override {
      auto all = attrs_;
      all.insert(all.end(), attrs.begin(), attrs.end());
      return std::make_shared<Handler>(s_, std::move(all));
    }
    std::shared_ptr<const logging::RecordHandler> WithGroup(std::string) const override {
      return std::make_shared<Handler>(s_, attrs_);
    }

   private:
    std::shared_ptr<Store> s_;
    std::vector<logging::Attr> attrs_;
  };
  std::shared_ptr<Store> store_ = std::make_shared<Store>();
};

// A one-shot gate a test opens to let blocked commands go on.
class Gate {
 public:
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// What a scripted command does; shared by every command its factory builds.
struct Script {
  std::function<base::Result<Outcome>(const base::Context&, Handle&)> execute;
  std::function<base::Result<Outcome>(const base::Context&, Handle&)> recover;
  std::function<base::Error(const base::Context&, Handle&)> cleanup;
  std::atomic<int> executions{0};
  std::atomic<int> recoveries{0};
  std::atomic<int> cleanups{0};
  std::atomic<int> started{0};  // executions that have begun (for waiting on them)
  std::string application;      // the application the command names ("" for none)
};

class ScriptedCommand : public Command {
 public:
  explicit ScriptedCommand(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  base::Error Cleanup(const base::Context& ctx, Handle& h) override {
    ++s_->cleanups;
    return s_->cleanup ? s_->cleanup(ctx, h) : base::Error();
  }
  base::Result<Outcome> Execute(const base::Context& ctx, Handle& h) override {
    ++s_->executions;
    ++s_->started;
    return s_->execute ? s_->execute(ctx, h) : base::Result<Outcome>(Succeeded());
  }
  base::Result<Outcome> Recover(const base::Context& ctx, Handle& h) override {
    ++s_->recoveries;
    return s_->recover ? s_->recover(ctx, h) : base::Result<Outcome>(Succeeded());
  }
  std::string ApplicationID() const override { return s_->application; }

 private:
  std::shared_ptr<Script> s_;
};

inline Factory ScriptFactory(std::shared_ptr<Script> s) {
  return [s](std::string_view, const Deps&) -> base::Result<std::unique_ptr<Command>> {
    return std::unique_ptr<Command>(new ScriptedCommand(s));
  };
}

// Waits (bounded) until `pred` holds; false on time-out.
inline bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// A journal over a temporary directory, a fake clock, a registry and Deps logging into a
// capture.
class CommandFixture : public ::testing::Test {
 protected:
  void SetUp() override { OpenJournal(); }

  // A fresh journal over the same directory, as after a restart.
  void OpenJournal() {
    journal_.reset();
    auto j = journal::Journal::Open(dir_.Join("commands"), {&clock_, fs_});
    ASSERT_TRUE(j.ok()) << j.error().Message();
    journal_ = std::move(*j);
    deps_.Log = logs_.logger();
  }

  std::string EntryState(const std::string& id) {
    auto e = journal_->Get(id);
    return e.ok() ? e->State : "<" + e.error().Message() + ">";
  }

  testutil::TempDir dir_;
  base::FakeClock clock_{protocol::ParseTime("2026-03-01T10:00:00.000Z").value()};
  fsutil::FileSystem* fs_ = nullptr;
  Registry registry_;
  LogCapture logs_;
  Deps deps_;
  std::unique_ptr<journal::Journal> journal_;
};

}  // namespace dovevav::command::fixtures
