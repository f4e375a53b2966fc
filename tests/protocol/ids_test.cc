#include "internal/protocol/ids.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "internal/base/strings.h"

namespace dovevav::protocol {
namespace {

TEST(IDsTest, NewIDHasPrefixAndValidBody) {
  for (std::string_view prefix : {"msg", "evt", "cmd", "agt", "hx", "org", "app", "dep", "db"}) {
    std::string id = NewID(prefix);
    EXPECT_EQ(id.size(), prefix.size() + 1 + 26) << id;
    EXPECT_FALSE(ValidateID(prefix, id)) << id;
  }
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(NewULID());
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(IDsTest, FirstCharacterCarriesTopBitsOfTime) {
  // 48 bits of milliseconds can put at most 7 in the first character until the year 10889.
  EXPECT_LE(NewULID()[0], '7');
}

TEST(IDsTest, LaterMillisecondSortsAfter) {
  std::string a = NewID("msg");
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::string b = NewID("msg");
  EXPECT_LT(a, b);
}

TEST(IDsTest, ValidateIDMessages) {
  struct Case {
    std::string prefix, id, want;
  };
  const std::string body = "01HZY3M8Q4W5X6Y7Z8A9B0C1D2";
  const std::vector<Case> cases = {
      {"cmd", "cmd_" + body, ""},
      {"cmd", "cmd_", "id \"cmd_\": malformed ULID body"},
      {"cmd", "cmd_" + base::ToLower(body),
       "id \"cmd_01hzy3m8q4w5x6y7z8a9b0c1d2\": malformed ULID body"},
      {"app", "cmd_" + body, "id \"cmd_" + body + "\": expected prefix \"app_\""},
      {"cmd", "cmd_" + body + "3", "id \"cmd_" + body + "3\": malformed ULID body"},
      // I, L, O and U are not in the alphabet.
      {"cmd", "cmd_01HZY3M8Q4W5X6Y7Z8A9B0C1DI", "id \"cmd_01HZY3M8Q4W5X6Y7Z8A9B0C1DI\": malformed ULID body"},
      {"cmd", "cmd_01HZY3M8Q4W5X6Y7Z8A9B0C1DU", "id \"cmd_01HZY3M8Q4W5X6Y7Z8A9B0C1DU\": malformed ULID body"},
      {"cmd", "", "id \"\": expected prefix \"cmd_\""},
      {"cmd", "cmd" + body, "id \"cmd" + body + "\": expected prefix \"cmd_\""},
      {"hx", "hx_\n", "id \"hx_\\n\": malformed ULID body"},
  };
  for (const auto& c : cases) {
    base::Error err = ValidateID(c.prefix, c.id);
    EXPECT_EQ(err.Message(), c.want) << c.id;
  }
}

}  // namespace
}  // namespace dovevav::protocol
