/*
 * Checks how addresses are printed and how one IPv4 and one IPv6 address are picked to stand for a
 * host. Interface lists are built by hand through Itf, which parses its strings with IP, so the
 * choice is tested without touching the machine. Only the last test reads the real interfaces.
 */
#include "internal/telemetry/addresses.h"

#include <gtest/gtest.h>

namespace dovevav::telemetry {
namespace {

IPAddress IP(const std::string& text) {
  IPAddress ip;
  EXPECT_TRUE(IPAddress::Parse(text, &ip)) << text;
  return ip;
}

NetInterface Itf(std::string name, std::vector<std::string> addrs, bool up = true,
                 bool loopback = false) {
  NetInterface i;
  i.name = std::move(name);
  i.up = up;
  i.loopback = loopback;
  for (const auto& a : addrs) i.addresses.push_back(IP(a));
  return i;
}

TEST(FormatIP, TextForms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"::", "::"},
      {"fe80::", "fe80::"},
      {"::1.2.3.4", "::102:304"},  // IPv4-compatible form is not IPv4
      {"2001:DB8::A", "2001:db8::a"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatIP(IP(c.in)), c.want) << c.in;
}

TEST(ChoosePrimaryAddresses, Rules) {
  // Up and holding usable addresses, so only the unreadable flag keeps eth9 from being chosen.
  NetInterface unreadable = Itf("eth9", {"198.51.100.9", "2001:db8::9"});
  unreadable.addresses_readable = false;
  const std::vector<NetInterface> list = {
      Itf("lo", {"127.0.0.1", "::1"}, true, true),
      Itf("eth0", {"192.0.2.1", "2001:db8::1"}, /*up=*/false),
      unreadable,
      Itf("eth1",
          {"127.0.0.2", "169.254.1.1", "fe80::1", "::ffff:169.254.3.3", "::ffff:127.0.0.9", "::1"}),
      Itf("eth2", {"fe80::2", "2001:db8::2", "::ffff:203.0.113.5", "10.0.0.5", "2001:db8::3"}),
  };
  const PrimaryAddresses p = ChoosePrimaryAddresses(list);
  EXPECT_EQ(p.ipv4, "203.0.113.5");
  EXPECT_EQ(p.ipv6, "2001:db8::2");

  // A private address qualifies, and a family with no candidate gives an empty string.
  const PrimaryAddresses only4 = ChoosePrimaryAddresses({Itf("eth0", {"10.0.0.1"})});
  EXPECT_EQ(only4.ipv4, "10.0.0.1");
  EXPECT_EQ(only4.ipv6, "");
}

TEST(ChoosePrimaryAddresses, ListerFailureGivesNothing) {
  const PrimaryAddresses p = ChoosePrimaryAddresses(InterfaceLister(
      []() -> base::Result<std::vector<NetInterface>> { return base::Error::New("boom"); }));
  EXPECT_EQ(p.ipv4, "");
  EXPECT_EQ(p.ipv6, "");
}

TEST(SystemInterfaces, ListsLoopback) {
  auto list = SystemInterfaces();
  ASSERT_TRUE(list.ok()) << list.error().Message();
  bool saw_loopback = false;
  for (const auto& i : *list) saw_loopback |= i.loopback;
  EXPECT_TRUE(saw_loopback);
}

}  // namespace
}  // namespace dovevav::telemetry
