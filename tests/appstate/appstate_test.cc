/*
 * Checks a store that keeps one JSON record per application in a single directory, with the file
 * named after the application id. Update loads the record, hands it to a mutation and saves the
 * result if it differs from what is stored; Load, List and FindPending read. A file that cannot be
 * parsed is moved aside as .corrupt, whereas one that cannot be read is reported and left in
 * place. The fixture uses a real directory and a fake clock, so that file text and times can be
 * compared exactly, and the fault tests run on a FaultFs that fails chosen operations or simulates
 * a power cut.
 */
#include "internal/appstate/appstate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "tests/testutil/fault_fs.h"
#include "tests/testutil/testutil.h"

namespace dovevav::appstate {
namespace {

using testutil::FaultFs;

// The three ids differ only in their endings and sort as AAA, BBB, CCC, which the listing test
// relies on.
constexpr char kApp[] = "app_01JF0000000000000000000AAA";
constexpr char kOther[] = "app_01JF0000000000000000000BBB";
constexpr char kThird[] = "app_01JF0000000000000000000CCC";

class AppStateTest : public ::testing::Test {
 protected:
  // Done here and not in a constructor because ASSERT_TRUE returns from the function it is in,
  // which a constructor does not allow.
  void SetUp() override {
    // The null file system selects the real one, which lets the tests read the files and their
    // modes directly. The fake clock makes updatedAt predictable.
    auto s = Store::Open(dir_.Join("apps"), Options{nullptr, &clock_});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    store_ = std::move(*s);
  }
  std::string FileOf(const std::string& id) { return store_->Dir() + "/" + id + ".json"; }

  // Members are destroyed in reverse order, so store_ has to come after the clock it points to and
  // the directory it uses.
  testutil::TempDir dir_;
  base::FakeClock clock_;
  std::unique_ptr<Store> store_;
};

// Hostnames and the members added later, such as KeepUnhealthy and Result, are left unset on
// purpose: the tests below check how unset members are written.
Pending SamplePending() {
  Pending p;
  p.CommandID = "cmd_01JF0000000000000000000001";
  p.DeploymentID = "dep_01JF0000000000000000000001";
  p.Color = "b";
  p.PreviousColor = "a";
  p.ImageRef = "hx/app:dep1";
  p.Step = "building";
  p.StartedAt = "2026-01-01T00:00:00.000Z";
  p.ContainerPort = 8080;
  p.Replicas = 2;
  p.DrainSeconds = 30;
  p.GracePeriodSeconds = 5;
  p.HealthType = "http";
  p.HealthPath = "";
  p.ExpectStatus = {200, 204};
  p.ForceHTTPS = true;
  p.KeepPrevious = true;
  return p;
}

TEST_F(AppStateTest, WritesMembersInOrderWithTheOmitRules) {
  // A record before its first promotion: empty optional members are left out, the list
  // without a value is null, and so are Pending's hostnames.
  auto st = store_->Update(kApp, [](State& s) { s.Pending = SamplePending(); });
  ASSERT_TRUE(st.ok()) << st.error().Message();
  // The whole text is compared, so the member order, the indent of two spaces and the final line
  // feed are all fixed. Some empty members are still written, such as activeColor as "" and
  // activeHostPort as 0, while the top-level previousColor and hostnames are left out. Inside
  // pending, an empty healthPath is written too.
  EXPECT_EQ(testutil::ReadFileOrEmpty(FileOf(kApp)),
            R"({
  "applicationId": "app_01JF0000000000000000000AAA",
  "activeColor": "",
  "activeDeploymentId": "",
  "activeContainers": null,
  "activeHostPort": 0,
  "containerPort": 0,
  "forceHttps": false,
  "revision": 0,
  "updatedAt": "2026-01-01T00:00:00.000Z",
  "pending": {
    "commandId": "cmd_01JF0000000000000000000001",
    "deploymentId": "dep_01JF0000000000000000000001",
    "color": "b",
    "previousColor": "a",
    "imageRef": "hx/app:dep1",
    "step": "building",
    "startedAt": "2026-01-01T00:00:00.000Z",
    "containerPort": 8080,
    "replicas": 2,
    "drainSeconds": 30,
    "gracePeriodSeconds": 5,
    "healthType": "http",
    "healthPath": "",
    "expectStatus": [
      200,
      204
    ],
    "hostnames": null,
    "forceHttps": true,
    "keepPrevious": true
  }
}
)");
  EXPECT_EQ(testutil::FileMode(FileOf(kApp)), 0600);
  EXPECT_EQ(testutil::FileMode(store_->Dir()), 0750);

  // After a promotion every member is present, and the record reads back equal.
  clock_.Advance(std::chrono::milliseconds(1500));
  auto promoted = store_->Update(kApp, [](State& s) {
    s.ActiveColor = "b";
    s.ActiveDeploymentID = "dep_01JF0000000000000000000001";
    s.ActiveContainers = std::vector<std::string>{"app-x-b-1"};
    s.ActiveHostPort = 32768;
    s.ContainerPort = 8080;
    s.PreviousColor = "a";
    s.PreviousDeploymentID = "dep_01JF0000000000000000000000";
    s.PreviousRetainedUntil = "2026-01-02T00:00:01.500Z";
    s.PreviousHostPort = 32767;
    s.Hostnames = {"example.com"};
    s.ForceHTTPS = true;
    s.Revision += 1;
    s.Pending.reset();
  });
  ASSERT_TRUE(promoted.ok()) << promoted.error().Message();
  // The clock began at 00:00:00.000 and was moved on by 1500 ms, which gives 00:00:01.500. Update
  // returns the record as saved, with the new time in it.
  EXPECT_EQ(promoted->UpdatedAt, "2026-01-01T00:00:01.500Z");
  const std::string text = testutil::ReadFileOrEmpty(FileOf(kApp));
  // The searched piece runs up to the closing brace, so it also shows that the pending member is
  // gone after the reset and that nothing follows updatedAt.
  EXPECT_NE(text.find(R"("containerPort": 8080,
  "previousColor": "a",
  "previousDeploymentId": "dep_01JF0000000000000000000000",
  "previousRetainedUntil": "2026-01-02T00:00:01.500Z",
  "previousHostPort": 32767,
  "hostnames": [
    "example.com"
  ],
  "forceHttps": true,
  "revision": 1,
  "updatedAt": "2026-01-01T00:00:01.500Z"
})"),
            std::string::npos)
      << text;
  auto loaded = store_->Load(kApp);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, *promoted);
}

TEST_F(AppStateTest, MissingFileIsAFreshRecordAndReadingWritesNothing) {
  auto st = store_->Load(kApp);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  // A fresh record is a default State with only the id filled in, so UpdatedAt is still empty. An
  // application needs no separate step to create its record.
  State fresh;
  fresh.ApplicationID = kApp;
  EXPECT_EQ(*st, fresh);
  EXPECT_FALSE(testutil::Exists(FileOf(kApp)));

  // Saving sets updatedAt even when the mutation changes nothing.
  auto saved = store_->Update(kApp, [](State&) {});
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->UpdatedAt, "2026-01-01T00:00:00.000Z");
  // A mutation without effect is skipped only when a record is already stored. Here there was no
  // file yet, so one is made.
  EXPECT_TRUE(testutil::Exists(FileOf(kApp)));
}

TEST_F(AppStateTest, EmptyObjectOrNullTakesTheIdFromTheFileName) {
  // None of these counts as corrupt: a record may lack its id, and neither a member name in
  // another case nor an unknown member is a reason to refuse the file.
  for (const char* text : {"{}", "null", "{\"ACTIVECOLOR\": \"a\", \"unknown\": 1}"}) {
    testutil::WriteFile(FileOf(kApp), text, 0600);
    auto st = store_->Load(kApp);
    ASSERT_TRUE(st.ok()) << text << ": " << st.error().Message();
    EXPECT_EQ(st->ApplicationID, kApp);
    EXPECT_EQ(st->TargetColor(), st->ActiveColor == "a" ? "b" : "a");
  }
}

TEST_F(AppStateTest, CorruptOrWrongShapeFilesAreQuarantined) {
  // The cause is searched for anywhere in the message. An empty one matches any text, so the first
  // case checks only the fixed beginning and leaves the parser's wording open.
  struct Case {
    const char* text;
    const char* cause;
  };
  // The last case is sound JSON of the right shape, but its id is that of another application. A
  // record under the wrong file name is treated as corrupt as well.
  const Case cases[] = {
      {"{not json", ""},
      {"[]", "json: cannot unmarshal array into Go value of type appstate.State"},
      {R"({"activeHostPort": "32768"})",
       "json: cannot unmarshal string into field State.activeHostPort of type int"},
      {R"({"pending": {"expectStatus": [200, "ok"]}})", "field Pending.expectStatus"},
      {R"({"applicationId": "app_01JF0000000000000000000BBB"})",
       "applicationId \"app_01JF0000000000000000000BBB\" does not match the file name"},
  };
  // Stored first and compared after the loop, because the last case names this application and
  // must not lead the store to its file.
  auto other = store_->Update(kOther, [](State& s) { s.ActiveColor = "a"; });
  ASSERT_TRUE(other.ok());
  const std::string other_text = testutil::ReadFileOrEmpty(FileOf(kOther));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testutil::WriteFile(FileOf(kApp), c.text, 0600);
    auto st = store_->Load(kApp);
    ASSERT_FALSE(st.ok());
    const std::string msg = st.error().Message();
    EXPECT_EQ(msg.rfind(std::string("parse app state ") + kApp + " (quarantined): ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.cause), std::string::npos) << msg;
    // The bad file is renamed with its contents unchanged, so it can still be examined. Each round
    // replaces the .corrupt file of the round before.
    EXPECT_EQ(testutil::ReadFileOrEmpty(FileOf(kApp) + ".corrupt"), c.text);
    EXPECT_FALSE(testutil::Exists(FileOf(kApp)));
    // The error is reported once: with the bad file out of the way, the next Load finds none and
    // starts from a fresh record.
    auto again = store_->Load(kApp);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->ApplicationID, kApp);
    EXPECT_TRUE(again->ActiveColor.empty());
  }
  // The other application's file was neither read into nor written over.
  EXPECT_EQ(testutil::ReadFileOrEmpty(FileOf(kOther)), other_text);
}

TEST(AppStateIds, InvalidApplicationIdsAreRefusedBeforeAnyFileIsTouched) {
  auto fs = std::make_shared<FaultFs>();
  auto store = Store::Open("/state/apps", Options{fs.get(), nullptr});
  ASSERT_TRUE(store.ok());
  // Taken after Open, so that anything Open itself creates is not counted against the refused
  // calls.
  const int creates = fs->Count(FaultFs::kCreate);
  // The id becomes a file name, so the list mixes path pieces, a wrong prefix and lower case. The
  // last entry gives its length of 30 so that the final NUL stays in the string; without the
  // length the constructor would stop before it.
  const std::string bad[] = {
      "",
      "app_",
      "../agent",
      "app_01JF0000000000000000000AA/",
      "app_../../../../etc/passwd",
      "app_01JF0000000000000000000AAA/../x",
      "dep_01JF0000000000000000000AAA",
      "app_01jf0000000000000000000aaa",
      std::string("app_01JF0000000000000000000AA\0", 30),
  };
  for (const std::string& id : bad) {
    SCOPED_TRACE(id);
    auto loaded = (*store)->Load(id);
    ASSERT_FALSE(loaded.ok());
    EXPECT_TRUE(base::Is(loaded.error(), kErrInvalidApplicationID));
    EXPECT_EQ(loaded.error().Message().rfind("invalid application id: ", 0), 0u);
    // The id is checked before the mutation runs, so a refused call has no side effects through
    // the callback either.
    bool called = false;
    auto updated = (*store)->Update(id, [&](State&) { called = true; });
    ASSERT_FALSE(updated.ok());
    EXPECT_TRUE(base::Is(updated.error(), kErrInvalidApplicationID));
    EXPECT_FALSE(called);
    EXPECT_TRUE(base::Is((*store)->Remove(id), kErrInvalidApplicationID));
  }
  EXPECT_EQ(fs->Count(FaultFs::kRead), 0);
  EXPECT_EQ(fs->Count(FaultFs::kRemove), 0);
  EXPECT_EQ(fs->Count(FaultFs::kCreate), creates);

  // A mutation may not move the record to another application's file.
  auto moved = (*store)->Update(kApp, [](State& s) { s.ApplicationID = kOther; });
  // Saved under kApp's name, such a record would be quarantined by the next Load because its id
  // does not match the file name, so Update has to refuse it.
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(fs->Files().count(std::string("/state/apps/") + kOther + ".json"), 0u);
}

TEST_F(AppStateTest, ListSortsAndSkipsWhatIsNotARecord) {
  auto missing = Store::Open(dir_.Join("gone"));
  ASSERT_TRUE(missing.ok());
  // Open has made the directory, so it must be removed by hand to reach this case. A missing
  // directory is an empty list, not an error.
  ASSERT_EQ(::rmdir(dir_.Join("gone").c_str()), 0);
  auto none = (*missing)->List();
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_TRUE(none->empty());

  // Written in the order CCC, AAA, so a sorted result cannot come from the order of creation.
  for (const char* id : {kThird, kApp}) {
    ASSERT_TRUE(store_->Update(id, [](State& s) { s.Revision = 7; }).ok());
  }
  testutil::WriteFile(FileOf(kOther), "{broken", 0600);                       // quarantined
  testutil::WriteFile(store_->Dir() + "/" + kOther + ".json.corrupt", "{}");  // not a record
  testutil::WriteFile(store_->Dir() + "/notes.txt", "{}");
  testutil::WriteFile(store_->Dir() + "/routes.json", "{}");  // not an app id
  // A directory whose name would fit a record: the name alone must not be enough to get it listed.
  ASSERT_EQ(::mkdir((store_->Dir() + "/app_01JF0000000000000000000DDD.json").c_str(), 0750), 0);

  auto list = store_->List();
  ASSERT_TRUE(list.ok()) << list.error().Message();
  // Only the two records written above remain. The broken one does not make the whole listing
  // fail; it is dropped from the result and quarantined.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ApplicationID, kApp);
  EXPECT_EQ((*list)[1].ApplicationID, kThird);
  EXPECT_EQ((*list)[1].Revision, 7);
  // This .corrupt file held {} before the listing, so the text found now shows that a new
  // quarantine replaces an older one.
  EXPECT_EQ(testutil::ReadFileOrEmpty(FileOf(kOther) + ".corrupt"), "{broken");
}

// A record written before Pending kept the previous deployment, the health-failure choice
// and the finished result still loads, and such a record is written back as it was.
TEST_F(AppStateTest, PendingWithoutTheLaterMembersLoadsAndIsWrittenAsBefore) {
  auto st = store_->Update(kApp, [](State& s) { s.Pending = SamplePending(); });
  ASSERT_TRUE(st.ok());
  const std::string text = testutil::ReadFileOrEmpty(FileOf(kApp));
  // Unset later members are left out entirely, not written as empty or false, which keeps the file
  // in its earlier form. The search covers the whole text, so the top-level members of the same
  // name must be absent too.
  for (const char* key :
       {"previousDeploymentId", "keepUnhealthy", "reusedRetained", "result", "previousHostPort"}) {
    EXPECT_EQ(text.find(std::string("\"") + key + "\""), std::string::npos) << key;
  }
  auto loaded = store_->Load(kApp);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->Pending, SamplePending());

  // Now the later members are all set, so the round trip covers their written form and not only
  // their absence.
  Pending later = SamplePending();
  later.PreviousDeploymentID = "dep_01JF0000000000000000000000";
  later.PreviousHostPort = 40001;
  later.KeepUnhealthy = true;
  later.ReusedRetained = true;
  later.Result = base::Json{{"activeColor", "b"}};
  ASSERT_TRUE(store_->Update(kApp, [&](State& s) { s.Pending = later; }).ok());
  loaded = store_->Load(kApp);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->Pending, later);
}

TEST_F(AppStateTest, FindPendingByCommandId) {
  Pending p = SamplePending();
  // A record without a pending operation, which the search has to pass over to reach kOther.
  ASSERT_TRUE(store_->Update(kApp, [](State& s) { s.ActiveColor = "a"; }).ok());
  ASSERT_TRUE(store_->Update(kOther, [&](State& s) { s.Pending = p; }).ok());
  auto found = store_->FindPending(p.CommandID);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->ApplicationID, kOther);
  EXPECT_EQ(found->Pending, p);
  EXPECT_FALSE(store_->FindPending("cmd_01JF0000000000000000000999").has_value());
  // An empty command id finds nothing, although kApp has a record with no pending command: "none"
  // must not match "none".
  EXPECT_FALSE(store_->FindPending("").has_value());
}

TEST(AppStateColor, TargetColor) {
  // Pairs of active colour and target. Only an active "a" gives "b"; no colour, "b" and an unknown
  // "x" all give "a", so a first deployment starts with "a".
  const std::pair<const char*, const char*> cases[] = {
      {"", "a"}, {"a", "b"}, {"b", "a"}, {"x", "a"}};
  for (const auto& [active, target] : cases) {
    State s;
    s.ActiveColor = active;
    EXPECT_EQ(s.TargetColor(), target) << active;
  }
}

// Every failing step of a save leaves the previous record in place, and no temporary file.
TEST(AppStateFaults, FailedSavesKeepThePreviousRecord) {
  // The steps of one save in order: a temporary file is created, written, flushed and closed, then
  // renamed over the record. Until the rename the old file is untouched, which is why any of them
  // may fail without loss.
  const FaultFs::Op ops[] = {FaultFs::kCreate, FaultFs::kWrite, FaultFs::kSync, FaultFs::kClose,
                             FaultFs::kRename};
  for (FaultFs::Op op : ops) {
    SCOPED_TRACE(op);
    auto fs = std::make_shared<FaultFs>();
    auto store = Store::Open("/state/apps", Options{fs.get(), nullptr});
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE((*store)->Update(kApp, [](State& s) { s.Revision = 1; }).ok());
    // Holds names and contents of all files, so the comparison after the failure finds a changed
    // record as well as a leftover temporary file.
    const auto before = fs->Files();

    // The 1 means the next such operation from here on. The first save has already used each of
    // them once and does not count.
    fs->FailNth(op, 1, ENOSPC);
    auto st = (*store)->Update(kApp, [](State& s) { s.Revision = 2; });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message().rfind(std::string("write app state ") + kApp + ": ", 0), 0u)
        << st.error().Message();
    EXPECT_TRUE(base::IsErrno(st.error(), ENOSPC));
    EXPECT_EQ(fs->Files(), before);

    auto loaded = (*store)->Load(kApp);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->Revision, 1);
  }
}

// A mutation that leaves a stored record as it was writes nothing (no flush, no new
// updatedAt); one that changes it is saved.
TEST(AppStateFaults, AnUnchangedRecordIsNotWrittenAgain) {
  auto fs = std::make_shared<FaultFs>();
  auto store = Store::Open("/state/apps", Options{fs.get(), nullptr});
  ASSERT_TRUE(store.ok());
  auto first = (*store)->Update(kApp, [](State& s) { s.Pending = SamplePending(); });
  ASSERT_TRUE(first.ok());
  const int syncs = fs->Count(FaultFs::kSync);
  // The mutation does assign to the record, but the same value. What decides is whether the result
  // differs from the stored record, not whether a member was touched.
  auto same = (*store)->Update(kApp, [](State& s) { s.Pending->Step = SamplePending().Step; });
  ASSERT_TRUE(same.ok());
  // Equality includes UpdatedAt, so the time of the first save was kept.
  EXPECT_EQ(*same, *first);
  EXPECT_EQ(fs->Count(FaultFs::kSync), syncs);
  // Each save ends in one rename, so the count gives the number of saves: 1 after the repeated
  // value, and 2 after the real change below.
  EXPECT_EQ(fs->Count(FaultFs::kRename), 1);

  auto changed = (*store)->Update(kApp, [](State& s) { s.Pending->Step = "promoting"; });
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(fs->Count(FaultFs::kRename), 2);
  auto loaded = (*store)->Load(kApp);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->Pending->Step, "promoting");
}

// A saved record survives a power cut right after Update returns, directory and all.
TEST(AppStateFaults, SavedRecordSurvivesAPowerCut) {
  auto fs = std::make_shared<FaultFs>();
  auto store = Store::Open("/state/apps", Options{fs.get(), nullptr});
  ASSERT_TRUE(store.ok());
  // Two saves are made so that a crash bringing back the older record would show: it would load
  // without error, but with Revision 1 and not 2.
  ASSERT_TRUE((*store)->Update(kApp, [](State& s) { s.Revision = 1; }).ok());
  auto saved = (*store)->Update(kApp, [](State& s) { s.Revision = 2; });
  ASSERT_TRUE(saved.ok());
  // A fixed seed repeats the same crashes in each run.
  std::mt19937 rng(7);
  for (int i = 0; i < 20; ++i) {
    auto after = fs->Crash(rng);
    auto reopened = Store::Open("/state/apps", Options{after.get(), nullptr});
    ASSERT_TRUE(reopened.ok());
    auto loaded = (*reopened)->Load(kApp);
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
    EXPECT_EQ(*loaded, *saved);
  }
}

TEST(AppStateFaults, UnreadableFileIsAnErrorNotAQuarantine) {
  auto fs = std::make_shared<FaultFs>();
  auto store = Store::Open("/state/apps", Options{fs.get(), nullptr});
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE((*store)->Update(kApp, [](State& s) { s.Revision = 3; }).ok());
  // A failed read says nothing about the contents, and the file may be sound. Quarantining it
  // would make the next Load start from a fresh record and lose the state.
  fs->FailNth(FaultFs::kRead, 1, EIO);
  bool called = false;
  auto st = (*store)->Update(kApp, [&](State&) { called = true; });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message().rfind(std::string("read app state ") + kApp + ": ", 0), 0u);
  EXPECT_TRUE(base::IsErrno(st.error(), EIO));
  // Had the mutation run on a fresh record here, saving it would have overwritten the good one
  // with Revision 3.
  EXPECT_FALSE(called);
  EXPECT_EQ(fs->Files().count(std::string("/state/apps/") + kApp + ".json.corrupt"), 0u);
  // The fault applied to one read only, so this one succeeds and shows the record was left as it
  // was.
  auto loaded = (*store)->Load(kApp);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->Revision, 3);

  // A directory that cannot be listed is the listing's error.
  fs->FailNth(FaultFs::kList, 1, EACCES);
  auto list = (*store)->List();
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().Message().rfind("read apps state directory: ", 0), 0u);
  EXPECT_FALSE((*store)->FindPending("cmd_01JF0000000000000000000001").has_value());
}

// Read-modify-write under the store's lock: concurrent updates lose nothing, whether they
// touch different applications or the same one.
TEST_F(AppStateTest, ConcurrentUpdatesLoseNothing) {
  const std::vector<std::string> apps = {kApp, kOther, kThird};
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  for (const std::string& id : apps) {
    for (int t = 0; t < 2; ++t) {
      // The id is copied because the loop's name for it ends before the thread does. What is
      // captured by reference stays alive until the join below.
      threads.emplace_back([&, id] {
        for (int i = 0; i < kRounds; ++i) {
          auto st = store_->Update(id, [](State& s) { s.Revision += 1; });
          ASSERT_TRUE(st.ok()) << st.error().Message();
        }
      });
    }
  }
  // A reader runs beside the writers. If it ever saw a half-written file, it would quarantine it
  // and the counts at the end would fall short.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(store_->List().ok());
  });
  for (auto& t : threads) t.join();
  auto list = store_->List();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), apps.size());
  // Two threads for each application with 25 rounds each make 50. Two updates that both read the
  // same revision would leave a smaller number.
  for (const State& s : *list) EXPECT_EQ(s.Revision, 2 * kRounds) << s.ApplicationID;
}

}  // namespace
}  // namespace dovevav::appstate
