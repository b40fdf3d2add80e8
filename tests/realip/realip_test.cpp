/*
 * Table-driven checks of how a client address is worked out behind trusted proxies. Lists of
 * addresses and networks are parsed into a Set, the Set is asked about single addresses, and
 * forwarded header values are then resolved against it. ClientIP chooses the address and
 * RemoteAddr turns that choice back into an address with a port, so each row of that table checks
 * the two in sequence.
 */
#include "realip/realip.h"

#include <gtest/gtest.h>

namespace wendrix::realip {
namespace {

// A failed parse is recorded as a test failure but does not stop the test: the caller goes on with
// an empty Set. An ASSERT macro cannot be used here because the function returns a value. The
// error text is only evaluated when the expectation fails, so a successful result is never asked
// for its error.
Set mustParse(const std::vector<std::string>& entries) {
  auto set = Parse(entries);
  EXPECT_TRUE(set.has_value()) << set.error().Text();
  return set ? *set : Set();
}

TEST(Parse, EntriesAndErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    std::string err;  // Empty: parses.
    // Counts the networks kept, not the entries given, and is compared only for rows that parse. A
    // single address counts as one network, while blank entries count for nothing.
    std::size_t nets = 0;
  };
  const Case cases[] = {
      {"empty list", {}, "", 0},
      {"blank entries skipped", {"", "  ", "\t"}, "", 0},
      {"address and networks, trimmed", {" 10.0.0.2 ", "192.168.0.0/16", "2001:db8::/32"}, "", 3},
      {"host bits set in a network", {"10.0.0.1/8"}, "", 1},
      {"not an address",
       {"10.0.0.2", "ingress"},
       "trusted_proxies: \"ingress\" is geen IP-adres of CIDR",
       0},
      {"bad prefix length", {"10.0.0.0/33"}, "trusted_proxies: \"10.0.0.0/33\" is geen CIDR", 0},
      {"name with prefix",
       {"example.org/24"},
       "trusted_proxies: \"example.org/24\" is geen CIDR",
       0},
      {"quote escaped", {"a\"b"}, "trusted_proxies: \"a\\\"b\" is geen IP-adres of CIDR", 0},
      {"first bad entry ends", {"x", "y/1"}, "trusted_proxies: \"x\" is geen IP-adres of CIDR", 0},
  };
  for (const auto& c : cases) {
    auto set = Parse(c.entries);
    if (c.err.empty()) {
      ASSERT_TRUE(set.has_value()) << c.name << ": " << set.error().Text();
      EXPECT_EQ(set->Networks().size(), c.nets) << c.name;
    } else {
      // Fatal, because the next line reads the error, which exists only if parsing failed.
      ASSERT_FALSE(set.has_value()) << c.name;
      EXPECT_EQ(set.error().Text(), c.err) << c.name;
    }
  }
}

TEST(Contains, FamiliesAndAbsentValues) {
  Set set = mustParse({"10.0.0.0/8", "::ffff:192.0.2.7", "2001:db8::/32"});
  struct Case {
    const char* ip;
    bool want;
  };
  const Case cases[] = {
      {"10.1.2.3", true},   {"11.0.0.1", false},     {"::ffff:10.9.9.9", true},
      {"192.0.2.7", true},  // Mapped single address is /32.
      {"192.0.2.8", false}, {"2001:db8:1::5", true}, {"2001:db9::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Contains(&set, base::ParseIP(c.ip)), c.want) << c.ip;
  // A null set holds nothing, and an absent address is in no set; both answer false.
  EXPECT_FALSE(Contains(nullptr, base::ParseIP("10.0.0.1")));
  EXPECT_FALSE(Contains(&set, std::nullopt));
  // An IPv6 network covers no IPv4 address, even ::/0.
  Set all6 = mustParse({"::/0"});
  EXPECT_FALSE(Contains(&all6, base::ParseIP("10.0.0.1")));
  EXPECT_TRUE(Contains(&all6, base::ParseIP("2001:db8::1")));
}

TEST(ParseToken, Forms) {
  struct Case {
    const char* in;
    const char* want;  // Null: no address.
  };
  // Outer blanks, quotes, brackets and a port are stripped, and the expected text is the
  // normalized form: 2001:DB8:0:0::1 comes out as 2001:db8::1. A zone suffix such as %eth0 makes
  // the whole token invalid.
  const Case cases[] = {
      {"203.0.113.9", "203.0.113.9"},
      {"  203.0.113.9 ", "203.0.113.9"},
      {"\"203.0.113.9\"", "203.0.113.9"},
      {"203.0.113.9:4711", "203.0.113.9"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"2001:DB8:0:0::1", "2001:db8::1"},
      {"::ffff:203.0.113.9", "203.0.113.9"},
      {"\" [2001:db8::1]:443\"", nullptr},  // Blanks inside the quotes stay.
      {"unknown", nullptr},
      {"", nullptr},
      {"203.0.113.9%eth0", nullptr},
  };
  for (const auto& c : cases) {
    auto ip = parseToken(c.in);
    if (!c.want) {
      EXPECT_FALSE(ip.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_EQ(ip->String(), c.want) << c.in;
  }
}

TEST(ClientIP, TrustedProxyRules) {
  Set none = mustParse({});
  Set tenNet = mustParse({"10.0.0.0/8"});
  struct Case {
    const char* name;
    const Set* set;
    const char* remote;
    const char* xff;
    const char* realIP;
    const char* client;
    // The peer's port survives only if the peer itself is the client. An address taken from a
    // header gets port 0, and so does a peer that came without a port.
    const char* remoteAfter;
  };
  const Case cases[] = {
      {"no proxies trusted: headers ignored", &none, "10.0.0.5:51000", "203.0.113.9", "",
       "10.0.0.5", "10.0.0.5:51000"},
      {"absent set", nullptr, "10.0.0.5:51000", "203.0.113.9", "", "10.0.0.5", "10.0.0.5:51000"},
      {"rightmost untrusted wins", &tenNet, "10.0.0.5:51000", "198.51.100.7, 203.0.113.9, 10.0.0.2",
       "", "203.0.113.9", "203.0.113.9:0"},
      {"untrusted peer: headers ignored", &tenNet, "192.0.2.1:1234", "203.0.113.9", "198.51.100.1",
       "192.0.2.1", "192.0.2.1:1234"},
      {"all parts trusted or bad: X-Real-IP", &tenNet, "10.0.0.5:51000", "10.0.0.9, junk, ",
       "198.51.100.1", "198.51.100.1", "198.51.100.1:0"},
      {"trusted X-Real-IP is ignored", &tenNet, "10.0.0.5:51000", "10.0.0.9", "10.0.0.8",
       "10.0.0.5", "10.0.0.5:51000"},
      {"nothing qualifies: peer keeps its port", &tenNet, "10.0.0.5:51000", "", "", "10.0.0.5",
       "10.0.0.5:51000"},
      {"IPv6 client in brackets with port 0", &tenNet, "10.0.0.5:51000", "[2001:db8::1]:443", "",
       "2001:db8::1", "[2001:db8::1]:0"},
      {"quoted part", &tenNet, "10.0.0.5:51000", "\"203.0.113.9\"", "", "203.0.113.9",
       "203.0.113.9:0"},
      {"mapped form comes out dotted", &tenNet, "10.0.0.5:51000", "::ffff:203.0.113.9", "",
       "203.0.113.9", "203.0.113.9:0"},
      {"peer without port", &tenNet, "10.0.0.5", "203.0.113.9", "", "203.0.113.9", "203.0.113.9:0"},
      {"peer without port stays, port 0", &tenNet, "10.0.0.5", "", "", "10.0.0.5", "10.0.0.5:0"},
      {"IPv6 peer trusted", nullptr, "[::1]:8080", "203.0.113.9", "", "::1", "[::1]:8080"},
  };
  for (const auto& c : cases) {
    std::string client = ClientIP(c.remote, c.xff, c.realIP, c.set);
    EXPECT_EQ(client, c.client) << c.name;
    EXPECT_EQ(RemoteAddr(c.remote, client), c.remoteAfter) << c.name;
  }
  // The peer must be matched without its brackets and port for ::1 to be found in the set.
  Set loop6 = mustParse({"::1"});
  EXPECT_EQ(ClientIP("[::1]:8080", "2001:db8::7", "", &loop6), "2001:db8::7");
}

TEST(RightmostUntrusted, SkipsTrustedAndBadParts) {
  Set set = mustParse({"10.0.0.0/8"});
  auto ip = rightmostUntrusted("1.1.1.1, ,bogus, 10.2.2.2", &set);
  ASSERT_TRUE(ip.has_value());
  EXPECT_EQ(ip->String(), "1.1.1.1");
  EXPECT_FALSE(rightmostUntrusted("10.0.0.1, 10.0.0.2", &set).has_value());
  EXPECT_FALSE(rightmostUntrusted("", &set).has_value());
}

}  // namespace
}  // namespace wendrix::realip
