/*
 * Exercises the agent's state record: loading it, changing it and saving it, on a real temporary
 * directory and on a file layer held in memory that can be made to fail. Loading hands back a
 * state, an error and a quarantine flag together, and a missing or corrupt file still yields an
 * empty state that knows its path. Mutators change the fields in memory first, then write the
 * whole record to that path by way of a ".tmp" file. A failed save therefore leaves memory ahead
 * of the disk, with the previous file intact.
 */
#include "internal/config/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/protocol/ids.h"
#include "tests/testutil/fault_fs.h"
#include "tests/testutil/testutil.h"

namespace dovevav::config {
namespace {

using testutil::Exists;
using testutil::FileMode;
using testutil::ReadFileOrEmpty;
using testutil::TempDir;
using testutil::WriteFile;

// Well-formed ids: a prefix and a 26-character ULID body. Loading checks the agent and host ids,
// so made-up text in either would quarantine the file instead of loading it.
constexpr const char* kAgentID = "agt_01HZY3M8J5K2Q9W7E4R6T1Y0AB";
constexpr const char* kHostID = "hx_01HZY3M8J5K2Q9W7E4R6T1Y0AC";
constexpr const char* kOrgID = "org_01HZY3M8J5K2Q9W7E4R6T1Y0AD";

TEST(LoadState, MissingFileIsAFirstBoot) {
  TempDir dir;
  const std::string path = dir.Join("agent.json");
  LoadedState got = LoadState(path);
  EXPECT_TRUE(base::Is(got.err, kErrStateMissing));
  EXPECT_EQ(got.err.Message(), "agent state file does not exist");
  EXPECT_FALSE(got.quarantined);
  // The path is set although nothing was read, so the first mutator called on this state can save
  // without a SetPath call.
  EXPECT_EQ(got.state.Path(), path);
  EXPECT_EQ(got.state.Fields(), StateFields{});
}

TEST(LoadState, ValidFileLoads) {
  TempDir dir;
  const std::string path = dir.Join("agent.json");
  // The host id's key is spelled in capitals here while saving writes "harbrixId", so key lookup
  // has to ignore case. The unknown "extra" key must be ignored, not treated as corruption.
  WriteFile(path, std::string(R"({"agentId": ")") + kAgentID + R"(", "HARBRIXID": ")" + kHostID +
                      R"(", "organizationId": "anything", "agentToken": "tok",
                      "agentTokenExpiresAt": "2026-01-02T03:04:05+02:00",
                      "lastAcknowledgedMessageId": "msg_1", "extra": 1})");
  LoadedState got = LoadState(path);
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_FALSE(got.quarantined);
  EXPECT_EQ(got.state.AgentID, kAgentID);
  EXPECT_EQ(got.state.HarbrixID, kHostID);
  EXPECT_EQ(got.state.OrganizationID, "anything");  // not checked
  EXPECT_EQ(got.state.Token(), "tok");
  EXPECT_EQ(got.state.LastAcknowledgedMessageID, "msg_1");
  EXPECT_EQ(got.state.Path(), path);
}

// The control plane may send any RFC 3339 time as the token expiry (Go's zero time, year
// 9999); the state file holding it must load, not be quarantined (the one-time token being
// spent, the agent could never start again).
TEST(LoadState, TokenExpiryAnywhereInTheRFC3339RangeLoads) {
  // Neither end fits a 64-bit count of nanoseconds from 1970, which spans roughly the years 1677
  // to 2262. A check that converted the expiry to such a clock would overflow.
  for (const char* expires : {"0001-01-01T00:00:00Z", "9999-12-31T23:59:59.999Z"}) {
    SCOPED_TRACE(expires);
    TempDir dir;
    const std::string path = dir.Join("agent.json");
    WriteFile(path, std::string(R"({"agentId": ")") + kAgentID + R"(", "agentToken": "tok",
                        "agentTokenExpiresAt": ")" +
                        expires + R"("})");
    LoadedState got = LoadState(path);
    ASSERT_FALSE(got.err) << got.err.Message();
    EXPECT_FALSE(got.quarantined);
    // The expiry is kept as the text that was read, not parsed and formatted again.
    EXPECT_EQ(got.state.AgentTokenExpiresAt, expires);
  }
}

TEST(LoadState, UnusableFileIsQuarantined) {
  struct Case {
    std::string text;
    std::string cause;  // the text after "<sentinel>: <path>: "; "" = only check the prefix
  };
  // The cases go from broken syntax through a wrong root type, a wrong field type and a bad time
  // to bad ids. The last one puts the agent id under "harbrixId": its ULID body is valid, so the
  // prefix "agt_" alone makes it fail.
  const Case cases[] = {
      {"{not json", ""},
      {"[1]", "json: cannot unmarshal array into Go value of type config.State"},
      {R"({"agentToken": 7})",
       "json: cannot unmarshal number 7 into field State.agentToken of type string"},
      {R"({"agentTokenExpiresAt": "tomorrow"})", ""},
      {R"({"agentId": "agt_x"})", R"(agentId: id "agt_x": malformed ULID body)"},
      {std::string(R"({"harbrixId": ")") + kAgentID + "\"}",
       std::string("harbrixId: id \"") + kAgentID + "\": expected prefix \"hx_\""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.Join("agent.json");
    // The quarantine has to replace an older ".corrupt" file. If the rename gave way to it, the
    // read below would return the older text.
    WriteFile(path + ".corrupt", "an older quarantined file");
    WriteFile(path, c.text);
    LoadedState got = LoadState(path);
    EXPECT_TRUE(base::Is(got.err, kErrStateCorrupt)) << c.text;
    EXPECT_TRUE(got.quarantined) << c.text;
    const std::string prefix = "agent state file is corrupt: " + path + ": ";
    EXPECT_EQ(got.err.Message().substr(0, prefix.size()), prefix) << got.err.Message();
    if (!c.cause.empty()) {
      EXPECT_EQ(got.err.Message(), prefix + c.cause);
    }
    EXPECT_FALSE(Exists(path)) << c.text;
    EXPECT_EQ(ReadFileOrEmpty(path + ".corrupt"), c.text);
    // Nothing decoded before the failure may leak out: "agt_x" is a proper JSON string, yet the
    // returned state does not carry it.
    EXPECT_EQ(got.state.Fields(), StateFields{});
    EXPECT_EQ(got.state.Path(), path);
  }
}

TEST(LoadState, NotJsonCarriesTheDecoderText) {
  TempDir dir;
  const std::string path = dir.Join("agent.json");
  WriteFile(path, "{not json");
  // The expected text comes from the parser itself, so the test proves the message is passed on
  // unchanged without fixing the JSON library's wording.
  const std::string decoder = base::ParseJson("{not json").error().Message();
  EXPECT_EQ(LoadState(path).err.Message(), "agent state file is corrupt: " + path + ": " + decoder);
}

TEST(LoadState, OtherReadFailuresAreNotQuarantined) {
  TempDir dir;
  ::mkdir(dir.Join("agent.json").c_str(), 0700);  // a directory cannot be read as a file
  LoadedState got = LoadState(dir.Join("agent.json"));
  // A search from position 0 that returns 0 is a "starts with" test. What follows the prefix is
  // the system's own error text and is left open.
  EXPECT_EQ(got.err.Message().rfind("read state " + dir.Join("agent.json") + ": ", 0), 0u)
      << got.err.Message();
  EXPECT_FALSE(got.quarantined);
  // A failed read says nothing about the content, so the path has to stay where it is. Moving it
  // aside could cost the agent a good record.
  EXPECT_TRUE(Exists(dir.Join("agent.json")));
}

class StateWriteTest : public testutil::UmaskTest {};

TEST_P(StateWriteTest, MutatorsWriteTheWholeRecordWithMode0600) {
  TempDir dir;
  const std::string path = dir.Join("agent.json");
  State st;
  st.SetPath(path);

  ASSERT_OK(st.ApplyEnrollment(kAgentID, kHostID, kOrgID, "tok-1", "2026-05-01T00:00:00.000Z"));
  EXPECT_EQ(FileMode(path), 0600);
  // Compares exact bytes: two-space indent, fixed key order and a final newline. The empty
  // connection times are left out, whereas "bootId" is written even when empty.
  EXPECT_EQ(ReadFileOrEmpty(path),
            std::string("{\n") + "  \"agentId\": \"" + kAgentID + "\",\n" + "  \"harbrixId\": \"" +
                kHostID + "\",\n" + "  \"organizationId\": \"" + kOrgID + "\",\n" +
                "  \"agentToken\": \"tok-1\",\n" +
                "  \"agentTokenExpiresAt\": \"2026-05-01T00:00:00.000Z\",\n" +
                "  \"bootId\": \"\"\n}\n");

  ASSERT_OK(st.SetToken("tok-2", "2026-06-01T00:00:00.000Z"));
  EXPECT_EQ(st.Token(), "tok-2");
  // These milliseconds are 2026-01-01T00:00:00.123Z. The saved times must keep the three decimals,
  // and one second later gives 00:00:01.123Z.
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600123));
  ASSERT_OK(st.MarkConnected(t));
  ASSERT_OK(st.MarkDisconnected(t + std::chrono::seconds(1)));
  EXPECT_EQ(FileMode(path), 0600);

  LoadedState back = LoadState(path);
  ASSERT_FALSE(back.err) << back.err.Message();
  StateFields want;
  want.AgentID = kAgentID;
  want.HarbrixID = kHostID;
  want.OrganizationID = kOrgID;
  want.AgentToken = "tok-2";
  want.AgentTokenExpiresAt = "2026-06-01T00:00:00.000Z";
  want.LastConnectedAt = "2026-01-01T00:00:00.123Z";
  want.LastDisconnectedAt = "2026-01-01T00:00:01.123Z";
  EXPECT_EQ(back.state.Fields(), want);
  EXPECT_FALSE(Exists(path + ".tmp"));
}

// Under 077 a file created with 0666 would come out as 0600 by luck; under 022 it would be 0644.
// Running with both shows that the save sets the mode itself.
INSTANTIATE_TEST_SUITE_P(Umask, StateWriteTest, ::testing::Values(077, 022));

TEST(StateBootID, SameIDWritesNothingAndEmptyMakesOne) {
  TempDir dir;
  const std::string path = dir.Join("agent.json");
  State st;
  st.SetPath(path);
  ASSERT_OK(st.EnsureBootID("boot-1"));
  EXPECT_NE(ReadFileOrEmpty(path).find("\"bootId\": \"boot-1\""), std::string::npos);

  // With the file removed, a write by the next call would show up as a new file.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_OK(st.EnsureBootID("boot-1"));
  EXPECT_FALSE(Exists(path));

  // An empty argument replaces the "boot-1" held so far with a generated id, which is a bare ULID
  // body without a prefix.
  ASSERT_OK(st.EnsureBootID(""));
  EXPECT_TRUE(protocol::IsULIDBody(st.BootID)) << st.BootID;
  EXPECT_TRUE(Exists(path));
}

TEST(StateSave, FailuresKeepTheChangeInMemory) {
  State st;
  EXPECT_EQ(st.SetToken("tok", "").Message(), "save state: no path set");
  EXPECT_EQ(st.Token(), "tok");

  TempDir dir;
  // The parent directory does not exist and saving does not create it, so the open of the
  // temporary file is the step that fails.
  st.SetPath(dir.Join("missing/agent.json"));
  base::Error err = st.MarkConnected(std::chrono::system_clock::now());
  EXPECT_EQ(err.Message(),
            "open " + dir.Join("missing/agent.json.tmp") + ": no such file or directory");
  EXPECT_FALSE(st.LastConnectedAt.empty());
}

TEST(StateCopy, CopiesFieldsAndPath) {
  State a;
  a.SetPath("/x/agent.json");
  a.AgentID = kAgentID;
  State b = a;
  EXPECT_EQ(b.Path(), "/x/agent.json");
  EXPECT_EQ(b.AgentID, kAgentID);
}

// The state file lives on the file system it was loaded from: every way a save can fail part
// way is reported and leaves the previous file as it was (no temporary file either), and a
// quarantine is a rename there too.
TEST(StateFaults, FailedSaveKeepsThePreviousFile) {
  TempDir dir;  // a real path, so that a save past the file layer would succeed on disk
  const std::string path = dir.Join("state/agent.json");
  // Each fault starts from a fresh file layer and a first boot, so one case cannot affect the
  // next.
  for (const testutil::ReplaceFault& f : testutil::ReplaceFaults()) {
    SCOPED_TRACE(f.name);
    testutil::FaultFs fs;
    ASSERT_OK(fs.MkdirAll(dir.Join("state"), 0750));
    // The returned state goes on using this file layer for its saves, so the layer must outlive
    // it.
    LoadedState loaded = LoadState(path, &fs);
    ASSERT_TRUE(base::Is(loaded.err, kErrStateMissing)) << loaded.err.Message();
    State& state = loaded.state;
    ASSERT_OK(state.SetToken("tok-1", "2030-01-01T00:00:00Z"));
    // The snapshot holds names and contents, so comparing it later catches a changed record as
    // well as a leftover temporary file.
    const auto before = fs.Files();
    ASSERT_EQ(before.count(path), 1u);

    testutil::FailOnce(fs, f);
    base::Error err = state.SetToken("tok-2", "2030-01-02T00:00:00Z");
    EXPECT_TRUE(base::IsErrno(err, ENOSPC)) << err.Message();
    EXPECT_EQ(fs.Files(), before);
    fs.fault = nullptr;
    LoadedState again = LoadState(path, &fs);
    EXPECT_FALSE(again.err) << again.err.Message();
    EXPECT_EQ(again.state.Token(), "tok-1");
  }
  // Nothing reached the real disk, so the saves above went through the file layer they were given.
  EXPECT_FALSE(Exists(path));

  testutil::FaultFs fs;
  ASSERT_OK(fs.MkdirAll(dir.Join("state"), 0750));
  ASSERT_OK(fs.WriteAtomic(path, "not json", 0600));
  LoadedState corrupt = LoadState(path, &fs);
  EXPECT_TRUE(corrupt.quarantined);
  EXPECT_EQ(fs.Files(), (std::map<std::string, std::string>{{path + ".corrupt", "not json"}}));
}

}  // namespace
}  // namespace dovevav::config
