/*
 * Checks how text becomes addresses, networks, client keys and host/port pairs, and how these turn
 * back into text. The table-driven tests walk rows of input and expected output; in the address
 * and host/port tables a null expectation means the parser must return nothing, and the loop then
 * skips the value checks because there is no result to read. Addresses and networks are compared
 * through String(), so the tests pin the canonical spelling and not merely that the input was
 * accepted. ParseIP also supplies the addresses for the Contains checks on parsed networks.
 */
#include "base/netip.h"

#include <gtest/gtest.h>

namespace wendrix::base {
namespace {

TEST(ParseIP, CanonicalText) {
  struct Case {
    const char* in;
    const char* want;  // Null: not an address.
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // First of two equal runs.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // One zero group stays.
      {"::", "::"},
      {"::1", "::1"},
      {"::1.2.3.4", "::102:304"},
      {"fe80::1%eth0", nullptr},
      {"010.0.0.1", nullptr},
      {"256.0.0.1", nullptr},
      {"[::1]", nullptr},
      {"", nullptr},
      {"localhost", nullptr},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.in);
    if (!c.want) {
      EXPECT_FALSE(ip.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_EQ(ip->String(), c.want) << c.in;
  }
  EXPECT_TRUE(ParseIP("127.8.9.10")->IsLoopback());
  EXPECT_TRUE(ParseIP("::ffff:127.0.0.1")->IsLoopback());
  EXPECT_TRUE(ParseIP("::1")->IsLoopback());
  EXPECT_FALSE(ParseIP("::2")->IsLoopback());
  EXPECT_FALSE(ParseIP("128.0.0.1")->IsLoopback());
}

TEST(ParseCIDR, NetworksAndContains) {
  auto v4 = ParseCIDR("10.1.2.3/8");
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->String(), "10.0.0.0/8");
  EXPECT_TRUE(v4->Contains(*ParseIP("10.200.0.1")));
  EXPECT_FALSE(v4->Contains(*ParseIP("11.0.0.1")));

  // A mapped network loses the 96 bits in front of the IPv4 part, so /104 becomes 104 - 96 = /8.
  auto mapped = ParseCIDR("::ffff:10.0.0.0/104");
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(mapped->String(), "10.0.0.0/8");
  EXPECT_TRUE(mapped->Contains(*ParseIP("10.3.3.3")));

  auto v6 = ParseCIDR("2001:db8::/32");
  ASSERT_TRUE(v6.has_value());
  EXPECT_TRUE(v6->Contains(*ParseIP("2001:db8:ffff::1")));
  EXPECT_FALSE(v6->Contains(*ParseIP("2001:db9::1")));

  auto all4 = ParseCIDR("0.0.0.0/0");
  EXPECT_TRUE(all4->Contains(*ParseIP("203.0.113.1")));
  EXPECT_FALSE(all4->Contains(*ParseIP("2001:db8::1")));

  for (const char* bad :
       {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/x", "::/129", "10.0.0.0", "host/8", "10.0.0.0/-1"})
    EXPECT_FALSE(ParseCIDR(bad).has_value()) << bad;
}

TEST(ClientGrouping, KeysOfNetworks) {
  struct Case {
    int v4, v6;
    const char* host;
    const char* key;
  };
  const Case kCases[] = {
      {24, 64, "127.0.0.1", "127.0.0.0/24"},
      {24, 64, "127.0.0.254", "127.0.0.0/24"},
      {24, 64, "127.0.1.1", "127.0.1.0/24"},
      {24, 64, "::ffff:198.51.100.7", "198.51.100.0/24"},  // Mapped counts as IPv4.
      {24, 64, "2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {24, 64, "2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {32, 128, "127.0.0.1", "127.0.0.1/32"},
      {32, 128, "2001:db8::1", "2001:db8::1/128"},
      {16, 48, "203.0.113.9", "203.0.0.0/16"},
      {16, 48, "2001:db8:abcd:12::1", "2001:db8:abcd::/48"},
      {40, 200, "10.1.2.3", "10.1.2.3/32"},    // Beyond the family's size: the whole address.
      {24, 64, "unix-socket", "unix-socket"},  // No address: its own key.
  };
  for (const auto& c : kCases) {
    ClientGrouping g{c.v4, c.v6};
    EXPECT_EQ(g.Key(c.host), c.key) << c.host << " /" << c.v4 << " /" << c.v6;
  }
}

TEST(SplitHostPort, Forms) {
  struct Case {
    const char* in;
    const char* host;  // Null: an error.
    const char* port;
  };
  // The colon before the port is required, though either side of it may be empty. A host with
  // colons needs brackets, which are stripped from the result.
  const Case cases[] = {
      {"0.0.0.0:2222", "0.0.0.0", "2222"}, {":2222", "", "2222"},
      {"[::1]:22", "::1", "22"},           {"host:", "host", ""},
      {"2222", nullptr, nullptr},          {"::1", nullptr, nullptr},
      {"[::1]", nullptr, nullptr},         {"[::1:22", nullptr, nullptr},
      {"a:b:c", nullptr, nullptr},         {"a]:1", nullptr, nullptr},
      {"[::1]:2]", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.in);
    if (!c.host) {
      EXPECT_FALSE(hp.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(hp.has_value()) << c.in << ": " << hp.error().Text();
    EXPECT_EQ(hp->host, c.host) << c.in;
    EXPECT_EQ(hp->port, c.port) << c.in;
  }
  // Joining puts the brackets back when the host has colons, so SplitHostPort can take the text
  // apart again.
  EXPECT_EQ(JoinHostPort("2001:db8::1", "0"), "[2001:db8::1]:0");
  EXPECT_EQ(JoinHostPort("10.0.0.1", "80"), "10.0.0.1:80");
}

}  // namespace
}  // namespace wendrix::base
