/*
 * Runs the trusted-proxy rules through a real request object instead of loose strings. Headers and
 * the peer address are put on the request, then Apply rewrites its remote address, while
 * FromRequest returns just the client address. The peer has to be set before either call, since it
 * decides whether the headers count at all.
 */
#include "http/request.h"

#include <gtest/gtest.h>

#include "realip/realip.h"

namespace wendrix::realip {
namespace {

// The request's own headers, with the forwarded-for value possibly spread over several lines.
TEST(Apply, RewritesTheRemoteAddressFromTheHeaders) {
  auto none = Parse({});
  auto tenNet = Parse({"10.0.0.0/8"});
  // The table takes the address of both parsed sets, so each must hold a value before it is built.
  ASSERT_TRUE(none && tenNet);
  struct Case {
    const char* name;
    const Set* set;
    const char* peer;
    std::vector<std::string> xff;  // One entry per header line.
    const char* realIP;            // Null: no header.
    const char* want;
  };
  const Case cases[] = {
      {"nothing trusted", &*none, "10.0.0.5:51000", {"203.0.113.9"}, nullptr, "10.0.0.5:51000"},
      {"rightmost untrusted",
       &*tenNet,
       "10.0.0.5:51000",
       {"198.51.100.7, 203.0.113.9, 10.0.0.2"},
       nullptr,
       "203.0.113.9:0"},
      {"lines joined in order",
       &*tenNet,
       "10.0.0.5:51000",
       {"198.51.100.7", "10.0.0.2"},
       nullptr,
       "198.51.100.7:0"},
      {"later line is further right",
       &*tenNet,
       "10.0.0.5:51000",
       {"198.51.100.7", "203.0.113.9"},
       nullptr,
       "203.0.113.9:0"},
      {"falls back to X-Real-IP",
       &*tenNet,
       "10.0.0.5:51000",
       {"10.0.0.9, junk"},
       "198.51.100.1",
       "198.51.100.1:0"},
      {"nothing qualifies: peer with its port",
       &*tenNet,
       "10.0.0.5:51000",
       {"10.0.0.9"},
       nullptr,
       "10.0.0.5:51000"},
      {"bracketed IPv6 with port",
       &*tenNet,
       "10.0.0.5:51000",
       {"[2001:db8::1]:443"},
       nullptr,
       "[2001:db8::1]:0"},
      {"quoted address", &*tenNet, "10.0.0.5:51000", {"\"203.0.113.9\""}, nullptr, "203.0.113.9:0"},
      {"untrusted peer",
       &*tenNet,
       "192.0.2.1:4000",
       {"203.0.113.9"},
       "198.51.100.1",
       "192.0.2.1:4000"},
  };
  for (const auto& c : cases) {
    http::Headers h;
    for (const auto& line : c.xff) h.Add("X-Forwarded-For", line);
    if (c.realIP) h.Add("X-Real-IP", c.realIP);
    auto r = http::Request::Make("GET", "/", h);
    r.SetRemoteAddr(c.peer);
    Apply(r, c.set);
    EXPECT_EQ(r.RemoteAddr(), c.want) << c.name;
  }
}

TEST(FromRequest, FirstRealIPValueOnly) {
  auto set = Parse({"10.0.0.0/8"});
  ASSERT_TRUE(set);
  auto r =
      http::Request::Make("GET", "/", {{"X-Real-IP", "198.51.100.1"}, {"X-Real-IP", "192.0.2.9"}});
  r.SetRemoteAddr("10.1.1.1:80");
  EXPECT_EQ(FromRequest(r, &*set), "198.51.100.1");
}

}  // namespace
}  // namespace wendrix::realip
