// The address guard without any traffic: the blocked ranges, pinning with a resolver of the
// test's own (and the system's for numeric host forms), URL checks and the redirect policy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <tuple>
#include <vector>

#include "base/strings.h"
#include "ssrf/ssrf.h"
#include "support/testutil.h"

namespace wendrix::ssrf {
namespace {

using ::testing::HasSubstr;
using wendrix::testing::KeyOf;

base::IP ip(std::string_view s) {
  auto a = base::ParseIP(s);
  EXPECT_TRUE(a) << s;
  return a ? *a : base::IP{};
}

TEST(Private, TheRangesAndTheirEdges) {
  const char* blocked[] = {
      "0.0.0.0", "10.1.2.3", "100.64.0.1", "100.127.255.255", "127.0.0.1", "127.255.255.254",
      "169.254.169.254", "172.16.0.0", "172.31.255.255", "192.168.1.1", "224.0.0.1",
      "239.255.255.255", "240.0.0.1", "255.255.255.255", "::", "::1", "fd00:ec2::254", "fc00::1",
      "fe80::1", "febf::1", "fec0::1", "ff02::1", "::ffff:127.0.0.1", "::ffff:10.0.0.1",
      // 6to4 of 127.0.0.1 and NAT64 (well-known prefix) of 10.0.0.1 and 169.254.169.254.
      "2002:7f00:1::", "64:ff9b::a00:1", "64:ff9b::a9fe:a9fe",
      // IETF protocol assignments and the benchmarking networks.
      "192.0.0.0", "192.0.0.170", "192.0.0.255", "198.18.0.0", "198.19.255.255",
      // IPv4-compatible and IPv4-translated forms, whatever the address they carry.
      "::127.0.0.1", "::10.0.0.1", "::203.0.113.7", "::ffff:0:7f00:1", "::ffff:0:cb00:7107",
      // The local-use NAT64 prefix: a translator of the network's own reaches its private
      // addresses through it.
      "64:ff9b:1::a00:1", "64:ff9b:1::7f00:1", "64:ff9b:1:ffff:ffff:ffff:ffff:ffff"};
  for (const char* a : blocked) EXPECT_TRUE(Private(ip(a))) << a;
  const char* open[] = {
      "100.128.0.1",        "100.63.255.255", "172.32.0.1",       "172.15.255.255",   "192.169.0.1",
      "203.0.113.7",        "1.1.1.1",        "223.255.255.255",  "191.255.255.255",  "192.0.1.0",
      "198.17.255.255",     "198.20.0.0",     "2002:cb00:7107::", "64:ff9b:2::a00:1", "2001:db8::1",
      "::ffff:203.0.113.7", "fe00::1",        "2606:4700::1111"};
  for (const char* a : open) EXPECT_FALSE(Private(ip(a))) << a;
  EXPECT_TRUE(Private(std::nullopt));
}

// A resolver that answers from a table and counts its calls.
struct FakeDNS {
  std::map<std::string, std::vector<std::string>> answers;
  std::atomic<int> calls{0};
  Lookup lookup() {
    return [this](const base::Context&, std::string_view host) -> Result<std::vector<base::IP>> {
      ++calls;
      auto it = answers.find(std::string(host));
      if (it == answers.end()) return Fail(Error("no such host"));
      std::vector<base::IP> out;
      for (const auto& a : it->second) out.push_back(*base::ParseIP(a));
      return out;
    };
  }
};

TEST(Pin, LiteralsNamesAndAnswers) {
  auto ctx = base::Context::Background();
  FakeDNS dns;
  dns.answers = {{"hooks.test", {"203.0.113.7", "2001:db8::7"}},
                 {"mixed.test", {"203.0.113.7", "10.0.0.5"}},
                 {"empty.test", {}}};
  auto pinned = Pin(ctx, "  hooks.test. ", dns.lookup());
  ASSERT_TRUE(pinned) << pinned.error().Text();
  EXPECT_EQ(pinned->String(), "203.0.113.7");

  // Every address of an answer counts, also when a public one comes first.
  auto mixed = Pin(ctx, "mixed.test", dns.lookup());
  ASSERT_FALSE(mixed);
  EXPECT_EQ(KeyOf(mixed.error()), "err.whBlockedHost");
  EXPECT_EQ(mixed.error().Text(), "mixed.test points at 10.0.0.5 in a blocked range");

  auto empty = Pin(ctx, "empty.test", dns.lookup());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "no address for empty.test");
  auto missing = Pin(ctx, "missing.test", dns.lookup());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "dns for missing.test: no such host");
  EXPECT_EQ(KeyOf(Pin(ctx, " . ", dns.lookup()).error()), "err.whHost");

  // Literals are judged without a lookup.
  dns.calls = 0;
  EXPECT_EQ(Pin(ctx, "203.0.113.9", dns.lookup())->String(), "203.0.113.9");
  EXPECT_EQ(Pin(ctx, "2001:db8::9", dns.lookup())->String(), "2001:db8::9");
  auto mapped = Pin(ctx, "::ffff:127.0.0.1", dns.lookup());
  ASSERT_FALSE(mapped);
  EXPECT_EQ(mapped.error().Text(), "127.0.0.1 is in a blocked range");
  EXPECT_EQ(Pin(ctx, "64:ff9b::7f00:1", dns.lookup()).error().Text(),
            "64:ff9b::7f00:1 is in a blocked range");
  EXPECT_EQ(dns.calls, 0);
}

// Texts that are no dotted or IPv6 literal are names: the system resolver turns the old
// numeric forms and localhost into loopback addresses, which are refused. No packet leaves.
TEST(Pin, NumericFormsAndLocalhostThroughTheSystemResolver) {
  auto ctx = base::Context::Background();
  for (const char* host : {"2130706433", "0177.0.0.1", "0x7f.1", "127.1", "localhost."}) {
    auto r = Pin(ctx, host);
    ASSERT_FALSE(r) << host;
    EXPECT_EQ(KeyOf(r.error()), "err.whBlockedHost") << host << ": " << r.error().Text();
  }
}

TEST(Pin, AResolverThatHangsEndsWithTheContext) {
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  Lookup slow = [](const base::Context& c, std::string_view) -> Result<std::vector<base::IP>> {
    c.Sleep(std::chrono::seconds(30));
    return Fail(c.Err().error());
  };
  auto r = Pin(ctx, "slow.test", slow);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(KeyOf(r.error()), "err.whDNS");
}

// Many system lookups at once, some cut short by their context while glibc still resolves:
// each ends with the name's addresses or with the context's error, and the process lives on
// (an answer that came just as a timed wait for it ran out once ended the server).
TEST(Pin, ManySystemLookupsAtOnceSomeCutShort) {
  std::atomic<int> answered{0}, cut{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const int limit_us = (t * 300 + i) % 7 * 300;  // 0 (none) to 1.8 ms.
        base::Context ctx = base::Context::Background();
        base::CancelFunc cancel;
        if (limit_us > 0)
          std::tie(ctx, cancel) = base::WithTimeout(ctx, std::chrono::microseconds(limit_us));
        auto r = defaultLookup(ctx, "localhost");
        if (cancel) cancel();
        if (r && !r->empty()) {
          ++answered;
        } else if (!r && limit_us > 0 && r.error().Is(base::ErrDeadlineExceeded)) {
          ++cut;
        } else {
          ++other;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(answered + cut, 8 * 300);
}

TEST(ParseURL, WhatIsReadAndWhatIsRefused) {
  auto u = ParseURL("HTTPS://user:pw@Hooks.Test:8443/p/{{secret.TOKEN}}?q={{event.type}}#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Scheme, "https");
  EXPECT_TRUE(u->HasUser);
  EXPECT_EQ(u->Hostname(), "Hooks.Test");
  EXPECT_EQ(u->Port, "8443");
  auto v6 = ParseURL("http://[2001:db8::7]:80/x");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Host, "[2001:db8::7]");
  EXPECT_EQ(v6->Hostname(), "2001:db8::7");
  EXPECT_TRUE(ParseURL("/relative/path"));
  for (const char* bad :
       {"http://exa mple.test/", "http://{{secret.HOST}}/x", "http://h:8o/", "http://[::1/",
        "http://[203.0.113.7]/", "http://h/\x01", ":x", "http://h/%zz", "http://h/%4"}) {
    auto r = ParseURL(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(KeyOf(r.error()), "err.whURL") << bad;
    EXPECT_EQ(r.error().Text().find("h/"), std::string::npos) << "the URL stays out: " << bad;
  }
}

TEST(ValidateURL, Cases) {
  struct Case {
    const char* url;
    const char* key;  // Empty: accepted.
  };
  const Case kCases[] = {
      {"https://hooks.test/x", ""},
      {"http://localhost/x", ""},  // Names are judged when dialled.
      {"http://203.0.113.7:8080/", ""},
      {"https://user@hooks.test/", "err.whURL"},
      {"https://:pw@hooks.test/", "err.whURL"},
      {"ftp://hooks.test/", "err.whScheme"},
      {"//hooks.test/", "err.whScheme"},
      {"/just/a/path", "err.whURL"},
      {"http://[::1]:8080/", "err.whBlockedIP"},
      {"http://[::]/", "err.whBlockedIP"},
      {"http://0.0.0.0/", "err.whBlockedIP"},
      {"http://169.254.169.254/latest/meta-data/", "err.whBlockedIP"},
      {"http://[::ffff:127.0.0.1]/", "err.whBlockedIP"},
      {"http://[64:ff9b::7f00:1]/", "err.whBlockedIP"},
      {"http://[2002:7f00:1::]/", "err.whBlockedIP"},
  };
  for (const auto& c : kCases) {
    auto u = ParseURL(c.url);
    ASSERT_TRUE(u) << c.url;
    Status s = ValidateURL(&*u);
    EXPECT_EQ(s ? "" : KeyOf(s.error()), c.key) << c.url;
  }
  auto mapped = ParseURL("http://[::ffff:127.0.0.1]/");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(ValidateURL(&*mapped).error().Text(), "127.0.0.1 is in a blocked range");
  EXPECT_EQ(KeyOf(ValidateURL(nullptr).error()), "err.whURL");
}

http::ClientRequest request(std::string method, std::string url) {
  http::ClientRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = "{}";
  r.headers.Set("Content-Type", "application/json");
  r.headers.Set("User-Agent", "hooks");
  r.headers.Set("Authorization", "Bearer t0ps3cr3t");
  r.headers.Set("X-Custom", "1");
  return r;
}

std::vector<std::string> names(const http::Headers& h) {
  std::vector<std::string> out;
  for (const auto& [k, v] : h.Entries()) out.push_back(k);
  return out;
}

TEST(CheckRedirect, SameHostKeepsEverythingAnotherHostOnlyTheContentTypeAndAgent) {
  const std::vector<std::string> via = {"https://hooks.test/a"};
  auto same = request("POST", "https://HOOKS.test:8443/b");
  ASSERT_TRUE(checkRedirect(same, 307, via));
  EXPECT_EQ(same.method, "POST");
  EXPECT_EQ(same.body, "{}");
  EXPECT_THAT(names(same.headers),
              ::testing::ElementsAre("Content-Type", "User-Agent", "Authorization", "X-Custom"));

  auto moved = request("POST", "https://other.test/b");
  ASSERT_TRUE(checkRedirect(moved, 302, via));
  EXPECT_EQ(moved.method, "GET");
  EXPECT_EQ(moved.body, "");
  EXPECT_THAT(names(moved.headers), ::testing::ElementsAre("Content-Type", "User-Agent"));

  // A PUT (a Matrix message) turns into a GET on 301, 302 and 303 alike.
  auto put = request("PUT", "https://hooks.test/b");
  ASSERT_TRUE(checkRedirect(put, 301, via));
  EXPECT_EQ(put.method, "GET");

  for (int code : {307, 308}) {
    auto r = request("POST", "https://other.test/b");
    Status s = checkRedirect(r, code, via);
    ASSERT_FALSE(s) << code;
    EXPECT_EQ(KeyOf(s.error()), "err.whRedirectHost");
  }
  // https to http is another host: the headers would travel in clear.
  auto down = request("POST", "http://hooks.test/b");
  ASSERT_TRUE(checkRedirect(down, 302, via));
  EXPECT_THAT(names(down.headers), ::testing::ElementsAre("Content-Type", "User-Agent"));
  auto down307 = request("POST", "http://hooks.test/b");
  EXPECT_EQ(KeyOf(checkRedirect(down307, 307, via).error()), "err.whRedirectHost");
}

// The forms that carry an IPv4 address, and the unrouted networks, are refused on every road:
// as the hook's own URL, as a redirect's target, and as what a name resolves to.
TEST(Guard, EmbeddedFormsAndUnroutedNetworksOnEveryRoad) {
  const char* kHosts[] = {"::7f00:1", "::ffff:0:7f00:1", "64:ff9b:1::7f00:1", "198.18.0.1",
                          "192.0.0.8"};
  auto ctx = base::Context::Background();
  for (const char* host : kHosts) {
    std::string literal = base::Contains(host, ":") ? "[" + std::string(host) + "]" : host;
    auto u = ParseURL("http://" + literal + ":8080/x");
    ASSERT_TRUE(u) << host;
    EXPECT_EQ(KeyOf(ValidateURL(&*u).error()), "err.whBlockedIP") << host;

    auto hop = request("POST", "http://" + literal + "/x");
    Status s = checkRedirect(hop, 302, {"https://hooks.test/a"});
    ASSERT_FALSE(s) << host;
    EXPECT_EQ(KeyOf(s.error()), "err.whBlockedIP") << host;

    FakeDNS dns;
    dns.answers = {{"inside.test", {host}}};
    auto pinned = Pin(ctx, "inside.test", dns.lookup());
    ASSERT_FALSE(pinned) << host;
    EXPECT_EQ(KeyOf(pinned.error()), "err.whBlockedHost") << host;
  }
}

TEST(CheckRedirect, CountsAndTargets) {
  auto second = request("GET", "https://hooks.test/c");
  EXPECT_TRUE(checkRedirect(second, 302, {"https://hooks.test/a", "https://hooks.test/b"}));
  auto third = request("GET", "https://hooks.test/d");
  auto s = checkRedirect(third, 302,
                         {"https://hooks.test/a", "https://hooks.test/b", "https://hooks.test/c"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "too many redirects");
  for (const char* target :
       {"http://127.0.0.1:9/x", "http://[::1]/", "ftp://hooks.test/", "http://user@hooks.test/"}) {
    auto r = request("GET", target);
    EXPECT_FALSE(checkRedirect(r, 302, {"https://hooks.test/a"})) << target;
  }
  auto loop = request("GET", "http://127.0.0.1/x");
  EXPECT_EQ(checkRedirect(loop, 302, {"https://hooks.test/a"}).error().Text(),
            "127.0.0.1 is in a blocked range");
}

}  // namespace
}  // namespace wendrix::ssrf
