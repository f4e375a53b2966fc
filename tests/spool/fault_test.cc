// The spool over a simulated file system: injected I/O failures, and power cuts after every
// single file operation.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "internal/spool/envelope_codec.h"
#include "internal/spool/spool.h"
#include "tests/testutil/fault_fs.h"
#include "tests/testutil/testutil.h"

namespace dovevav::spool {
namespace {

using protocol::Envelope;
using testutil::FaultFs;
using Fault = FaultFs::Fault;
using Op = FaultFs::Op;

const std::string kDir = "/var/lib/agent/spool/control";

Envelope Env(std::string payload) {
  return protocol::NewEnvelopeRaw("agent.event", "", "", std::move(payload));
}

Policy Control() {
  Policy p;
  p.lane = "control";
  p.dir = kDir;
  return p;
}

std::unique_ptr<Spool> MustOpen(const std::shared_ptr<FaultFs>& fs, Policy p = Control()) {
  auto s = Spool::Open(std::move(p), nullptr, Options{nullptr, fs.get()});
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return s.ok() ? std::move(*s) : nullptr;
}

std::vector<std::string> Bodies(const Spool& s) {
  std::vector<std::string> out;
  for (const auto& e : s.Peek(1 << 30, int64_t{1} << 60)) out.push_back(e.Marshal());
  return out;
}

std::vector<std::string> Names(const std::map<std::string, std::string>& files) {
  std::vector<std::string> out;
  for (const auto& [p, _] : files) out.push_back(p);
  return out;
}

// Fails the next operation of kind `op` once.
std::function<Fault(Op, const std::string&)> FailOnce(Op op, int err, size_t written = 0) {
  auto armed = std::make_shared<bool>(true);
  return [=](Op o, const std::string&) {
    if (o != op || !*armed) return Fault{};
    *armed = false;
    return Fault{base::ErrnoError(err), written};
  };
}

TEST(FaultTest, FailedWriteOrFlushLeavesNothingStrandedBehindIt) {
  const struct {
    std::string name;
    Op fail;
    size_t written;  // for a failed write
    bool truncate_fails;
    std::string want_err;
    bool failed_comes_back;  // the failed record survives (it was whole and could not be cut)
  } cases[] = {
      {"torn write", Op::kWrite, 10, false, "append to control spool: input/output error", false},
      {"torn write, cut fails", Op::kWrite, 10, true, "append to control spool: input/output error",
       false},
      {"flush fails", Op::kSync, 0, false, "fsync control spool: input/output error", false},
      {"flush fails, cut fails", Op::kSync, 0, true, "fsync control spool: input/output error",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fs = std::make_shared<FaultFs>();
    auto s = MustOpen(fs);
    const Envelope a = Env("1"), b = Env("2"),
                   failed = Env(R"({"big":")" + std::string(100, 'x') + "\"}"), d = Env("4");
    ASSERT_OK(s->Append(a));
    ASSERT_OK(s->Append(b));
    const int64_t bytes = s->Bytes();
    auto fail = FailOnce(c.fail, EIO, c.written);
    fs->fault = [&](Op op, const std::string& path) {
      if (op == Op::kTruncate && c.truncate_fails) return Fault{base::ErrnoError(EIO)};
      return fail(op, path);
    };
    EXPECT_EQ(s->Append(failed).Message(), c.want_err);
    EXPECT_EQ(s->Depth(), 2);
    EXPECT_EQ(s->Bytes(), bytes);
    if (!c.truncate_fails) {
      // Cut back to the last good record.
      const auto files = fs->Files();
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(static_cast<int64_t>(files.begin()->second.size()), bytes);
    }
    fs->fault = nullptr;
    ASSERT_OK(s->Append(d));
    // The damaged segment takes no more records.
    EXPECT_EQ(fs->Files().size(), 2u);
    s.reset();

    auto again = MustOpen(fs);
    std::vector<std::string> want = {a.Marshal(), b.Marshal()};
    if (c.failed_comes_back) want.push_back(failed.Marshal());
    want.push_back(d.Marshal());
    EXPECT_EQ(Bodies(*again), want);
    for (const auto& name : Names(fs->Files())) {
      EXPECT_EQ(name.find(".corrupt"), std::string::npos) << name;
    }
  }
}

TEST(FaultTest, FailuresOnAFreshSegmentLeaveNoFilesBehind) {
  auto fs = std::make_shared<FaultFs>();
  auto s = MustOpen(fs);
  for (int i = 0; i < 3; ++i) {
    fs->fault = FailOnce(Op::kWrite, ENOSPC);
    EXPECT_EQ(s->Append(Env("1")).Message(), "append to control spool: no space left on device");
    EXPECT_TRUE(fs->Files().empty());
  }
  fs->fault = FailOnce(Op::kCreate, ENOSPC);
  base::Error err = s->Append(Env("1"));
  EXPECT_EQ(err.Message().rfind("create segment " + kDir + "/", 0), 0u) << err.Message();
  EXPECT_NE(err.Message().find(".log: no space left on device"), std::string::npos);
  fs->fault = FailOnce(Op::kSyncDir, EIO);
  EXPECT_EQ(s->Append(Env("1")).Message(), "sync spool directory " + kDir + ": input/output error");
  EXPECT_TRUE(fs->Files().empty());
  fs->fault = nullptr;
  ASSERT_OK(s->Append(Env("1")));
  EXPECT_EQ(fs->Files().size(), 1u);
  EXPECT_EQ(s->Depth(), 1);
}

TEST(FaultTest, FailedDeletionStopsTheReapAndIsRetried) {
  auto fs = std::make_shared<FaultFs>();
  auto s = MustOpen(fs);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    const Envelope e = Env(std::to_string(i));
    ids.push_back(e.ID);
    ASSERT_OK(s->Append(e));
    ASSERT_OK(s->Close());  // one segment each
  }
  const auto segs = Names(fs->Files());
  ASSERT_EQ(segs.size(), 3u);
  fs->fault = [&](Op op, const std::string& path) {
    return op == Op::kRemove && path == segs[1] ? Fault{base::ErrnoError(EACCES)} : Fault{};
  };
  EXPECT_EQ(s->Ack(ids).Message(), "remove spool segment " + segs[1] + ": permission denied");
  EXPECT_EQ(Names(fs->Files()), (std::vector<std::string>{segs[1], segs[2]}));
  EXPECT_EQ(s->Depth(), 0);
  fs->fault = nullptr;
  ASSERT_OK(s->Ack({}));
  EXPECT_TRUE(fs->Files().empty());
  EXPECT_EQ(s->Bytes(), 0);
}

TEST(FaultTest, SegmentThatCannotBeReadIsSetAside) {
  auto fs = std::make_shared<FaultFs>();
  {
    auto s = MustOpen(fs);
    ASSERT_OK(s->Append(Env("1")));
    ASSERT_OK(s->Close());
    ASSERT_OK(s->Append(Env("2")));
  }
  const auto segs = Names(fs->Files());
  ASSERT_EQ(segs.size(), 2u);
  fs->fault = [&](Op op, const std::string& path) {
    return op == Op::kRead && path == segs[0] ? Fault{base::ErrnoError(EIO)} : Fault{};
  };
  auto s = MustOpen(fs);
  EXPECT_EQ(s->Depth(), 1);
  EXPECT_EQ(Names(fs->Files()), (std::vector<std::string>{segs[0] + ".corrupt", segs[1]}));
}

// A body that cannot be read back when a batch is built stops the batch before that message
// with the error; nothing is lost: the message stays queued and goes out once reads work.
TEST(FaultTest, ReadFailureStopsTheBatchAndTheMessageStaysQueued) {
  const struct {
    std::string name;
    int failing_read;  // the n-th read call on the second segment fails: 1 opens, 2 reads
    std::string want;
  } cases[] = {
      {"open fails", 1, "peek control spool: open segment {}: input/output error"},
      {"read fails", 2, "peek control spool: read segment {}: input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fs = std::make_shared<FaultFs>();
    auto s = MustOpen(fs);
    const Envelope a = Env("1"), b = Env("2"), late = Env(R"({"late":true})");
    ASSERT_OK(s->Append(a));
    ASSERT_OK(s->Append(b));
    ASSERT_OK(s->Close());
    ASSERT_OK(s->Append(late));
    const auto segs = Names(fs->Files());
    ASSERT_EQ(segs.size(), 2u);
    const std::string want = fmt::format(fmt::runtime(c.want), segs[1]);

    auto reads = std::make_shared<int>(0);
    fs->fault = [&, reads](Op op, const std::string& path) {
      if (op != Op::kRead || path != segs[1] || ++*reads != c.failing_read) return Fault{};
      return Fault{base::ErrnoError(EIO)};
    };
    Spool::Batch batch = s->PeekBatch(100, 1 << 20);
    EXPECT_EQ(batch.err.Message(), want);
    ASSERT_EQ(batch.envelopes.size(), 2u);
    EXPECT_EQ(batch.envelopes[1].ID, b.ID);
    EXPECT_EQ(s->Depth(), 3);

    // With the messages before it delivered, the failure is the batch's first message: the
    // batch is empty and says why, and the message is still there.
    ASSERT_OK(s->Ack({a.ID, b.ID}));
    *reads = 0;  // a failed read closed the handle: the next batch opens the file again
    batch = s->PeekBatch(100, 1 << 20);
    EXPECT_EQ(batch.err.Message(), want);
    EXPECT_TRUE(batch.envelopes.empty());
    EXPECT_EQ(s->Depth(), 1);

    batch = s->PeekBatch(100, 1 << 20);
    EXPECT_FALSE(batch.err) << batch.err.Message();
    ASSERT_EQ(batch.envelopes.size(), 1u);
    EXPECT_EQ(batch.envelopes[0].Marshal(), EncodeEnvelope(late));
    fs->fault = nullptr;
  }
}

// A workload of appends (every third one deferred), seals, reopenings and acknowledgements,
// cut by a power failure after every single file operation in turn. Whatever the cut kept,
// every append that had returned success and was not acknowledged is found again, in order,
// byte for byte, a deferred one once a flushed append after it had returned; nothing else
// appears but records that were appended or acknowledged; nothing is set aside as damaged.
TEST(FaultTest, PowerCutAfterAnyOperationLosesNoAcceptedAppend) {
  struct Attempt {
    std::string body;
    std::string id;
    bool deferred = false;
    int64_t returned_at = -1;  // operation count when Append returned success
  };
  // Runs the workload; `cut_after` > 0 captures crash images right after that operation.
  auto run = [](int64_t cut_after, std::vector<std::shared_ptr<FaultFs>>* images,
                std::vector<Attempt>* attempts, std::map<std::string, int64_t>* acked) {
    auto fs = std::make_shared<FaultFs>();
    fs->after_op = [&](int64_t n) {
      if (n != cut_after) return;
      for (unsigned seed = 0; seed < 4; ++seed) {
        std::mt19937 rng(seed * 7919 + static_cast<unsigned>(n));
        images->push_back(fs->Crash(rng));
      }
    };
    auto s = MustOpen(fs);
    for (int i = 0; i < 24; ++i) {
      const size_t pad = (i * 37) % 5 == 0 ? 20000 + i : (i * 131) % 300;
      Envelope e = Env(R"({"i":)" + std::to_string(i) + R"(,"pad":")" +
                       std::string(pad, static_cast<char>('a' + i)) + "\"}");
      const bool deferred = i % 3 == 1;
      attempts->push_back({EncodeEnvelope(e), e.ID, deferred});
      if (s->Append(e, deferred ? Sync::kDeferred : Sync::kNow).ok()) {
        attempts->back().returned_at = fs->ops();
      }
      if (i == 5 || i == 15) {
        ASSERT_OK(s->Close());
      }
      if (i == 9) {
        s.reset();
        s = MustOpen(fs);
      }
      if (i == 12 || i == 20) {
        // Acknowledge the oldest few: sealed segments with nothing pending are deleted.
        std::vector<std::string> ids;
        for (const auto& env : s->Peek(i == 12 ? 6 : 100, int64_t{1} << 40)) {
          ids.push_back(env.ID);
          acked->emplace(env.ID, fs->ops());
        }
        ASSERT_OK(s->Ack(ids));
      }
    }
  };

  const int64_t total_ops = [&] {
    // The operations of an uncut run.
    int64_t n = 0;
    std::vector<Attempt> a;
    std::map<std::string, int64_t> k;
    std::vector<std::shared_ptr<FaultFs>> im;
    run(-1, &im, &a, &k);
    for (const auto& at : a) n = std::max(n, at.returned_at);
    return n;
  }();
  ASSERT_GT(total_ops, 50);

  for (int64_t cut = 1; cut <= total_ops; ++cut) {
    std::vector<std::shared_ptr<FaultFs>> images;
    std::vector<Attempt> attempts;
    std::map<std::string, int64_t> acked;  // id -> operation count when its Ack began
    run(cut, &images, &attempts, &acked);
    auto returned = [&](const Attempt& a) { return a.returned_at > 0 && a.returned_at <= cut; };
    // Must be there: returned success before the cut (a deferred one: and a flushed one after
    // it did too), and not acknowledged before it.
    auto must_survive = [&](const Attempt& a) {
      if (!returned(a)) return false;
      if (a.deferred) {
        const auto later = attempts.begin() + (&a - attempts.data()) + 1;
        if (std::none_of(later, attempts.end(),
                         [&](const Attempt& b) { return !b.deferred && returned(b); })) {
          return false;
        }
      }
      auto it = acked.find(a.id);
      return it == acked.end() || it->second >= cut;
    };
    ASSERT_EQ(images.size(), 4u) << cut;
    for (size_t v = 0; v < images.size(); ++v) {
      SCOPED_TRACE("cut after operation " + std::to_string(cut) + ", outcome " + std::to_string(v));
      auto s = MustOpen(images[v]);
      ASSERT_TRUE(s);
      const auto got = Bodies(*s);
      size_t next = 0;  // position in attempts
      for (const std::string& body : got) {
        while (next < attempts.size() && attempts[next].body != body) {
          const Attempt& skipped = attempts[next];
          EXPECT_FALSE(must_survive(skipped)) << "accepted append " << next << " lost";
          ++next;
        }
        ASSERT_LT(next, attempts.size()) << "a record that was never appended, or out of order";
        ++next;
      }
      for (; next < attempts.size(); ++next) {
        const Attempt& a = attempts[next];
        EXPECT_FALSE(must_survive(a)) << "accepted append " << next << " lost";
      }
      for (const auto& name : Names(images[v]->Files())) {
        EXPECT_EQ(name.find(".corrupt"), std::string::npos) << name;
      }
    }
  }
}

}  // namespace
}  // namespace dovevav::spool
