// Deliveries to real HTTP receivers. The guard refuses loopback, so each test runs again inside
// network and mount namespaces of its own (unshare), where the receivers listen on documentation
// addresses added to that namespace's loopback device and a private hosts file names them. A
// decoy on 127.0.0.1 and ::1, also set as every proxy variable, must never see a request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "hookfixture.h"
#include "ssrf/testing.h"
#include "support/netns.h"
#include "webhook/presets.h"

namespace wendrix::webhook {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HookSpec;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;
using wendrix::testing::Receiver;
using wendrix::testing::Seen;

// Each test body runs inside the private namespaces, calls Start(), stores hooks through the
// fixture, calls Dispatch and then checks the stored rows, in most tests along with the requests
// the receivers saw. A row reads "status|error", with status 0 when the delivery failed without a
// final answer. Start() comes before the hook URLs are built, because the receivers listen on port
// 0 and their real port is known only afterwards. TearDown checks last that the decoys were left
// alone. The names here steer the cases: mixed.test has an outside and a loopback address,
// loop.test only loopback.
constexpr std::string_view kHosts =
    "127.0.0.1 localhost\n"
    "::1 localhost\n"
    "203.0.113.7 hooks.test flip.test\n"
    "203.0.113.8 other.test\n"
    "2001:db8::7 v6.test\n"
    "203.0.113.7 mixed.test\n"
    "127.0.0.1 mixed.test\n"
    "127.0.0.1 loop.test\n";

// On false the test body returns at once: outside the namespaces the receivers' addresses do not
// exist and Start() could not listen on them.
bool InPrivateNetwork() { return wendrix::testing::InPrivateNetwork(kHosts); }

std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    // isalnum is undefined for negative values, which a plain char may hold, hence the cast.
    bool keep = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
    if (keep) {
      out.push_back(c);
    } else {
      // Room for '%', two hex digits and the terminating zero; the cast below keeps a high byte
      // from being sign-extended to more digits.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      out += buf;
    }
  }
  return out;
}

// The receivers stay null until Start() runs, and the helpers that build URLs dereference them, so
// they may be called only after it.
class DeliveryNetns : public testing::HookFixture {
 protected:
  // Starts the receivers and the decoys, and points every proxy variable at a decoy.
  void Start() {
    hooks_ = std::make_unique<Receiver>("203.0.113.7:0");
    other_ = std::make_unique<Receiver>("203.0.113.8:0");
    v6_ = std::make_unique<Receiver>("[2001:db8::7]:0");
    // The decoys take the receiver's port, so a connection that went to loopback instead of
    // the receiver would reach them.
    std::string port = std::to_string(hooks_->Port());
    decoy_ = std::make_unique<Receiver>("127.0.0.1:" + port);
    decoy6_ = std::make_unique<Receiver>("[::1]:" + port);
    // A client that took its proxy from the environment would send its requests to the decoy, and
    // TearDown would report them.
    std::string proxy = decoy_->URL("127.0.0.1", "/");
    for (const char* v :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::setenv(v, proxy.c_str(), 1);
  }
  void TearDown() override {
    // Null when the test returned before Start(), in which case there is nothing to check.
    if (decoy_) {
      EXPECT_EQ(decoy_->Hits(), 0u) << "a request reached 127.0.0.1";
      EXPECT_EQ(decoy6_->Hits(), 0u) << "a request reached ::1";
    }
  }
  std::string hooks(std::string_view path) const { return hooks_->URL("hooks.test", path); }
  std::string other(std::string_view path) const { return other_->URL("other.test", path); }
  // A URL on the decoy's own port, so that a redirect followed there by mistake would be counted
  // as a hit.
  std::string loop(std::string_view host) const { return decoy_->URL(host, "/x"); }

  std::unique_ptr<Receiver> hooks_, other_, v6_, decoy_, decoy6_;
};

TEST_F(DeliveryNetns, RealReceiversGetTheDocumentOnceEach) {
  if (!InPrivateNetwork()) return;
  Start();
  // X-Order marks each hook's request, as the order of arrival says nothing about which hook sent
  // it.
  std::int64_t ok = RepoHook({.url = hooks("/a"), .headers = {{"X-Order", "1"}}});
  std::int64_t fail = RepoHook({.url = hooks("/status/500"), .headers = {{"X-Order", "2"}}});
  std::int64_t big = RepoHook({.url = hooks("/big"), .headers = {{"X-Order", "3"}}});
  // This hook overrides method and body, fills a header from the event, tries to set Host, and has
  // a header value with a line break that would start a second header if sent as it is.
  std::int64_t odd = RepoHook({.url = hooks("/odd"),
                               .headers = {{"X-Order", "4"},
                                           {"X-Broken", "a\r\nX-Injected: 1"},
                                           {"Host", "evil.test"},
                                           {"User-Agent", "hooks/{{event.type}}"}},
                               .body = "{{event.branch}}",
                               .method = "PUT"});
  std::int64_t v6 = RepoHook({.url = v6_->URL("v6.test", "/six"), .headers = {{"X-Order", "5"}}});
  std::int64_t group = GroupHook({.url = hooks("/g"), .headers = {{"X-Order", "6"}}});
  std::int64_t other_events = RepoHook({.url = hooks("/never"), .events = {"issue"}});

  Dispatch(d_, repo_.ID, Push("main"));

  EXPECT_EQ(Row(ok), "200|");
  EXPECT_EQ(Row(fail), "500|");
  EXPECT_EQ(Row(big), "200|");
  EXPECT_EQ(Row(odd), "200|");
  EXPECT_EQ(Row(v6), "200|");
  EXPECT_EQ(Row(group), "200|");
  EXPECT_EQ(Rows(other_events).size(), 0u);

  auto seen = hooks_->Requests();
  std::vector<std::string> order;
  for (const auto& s : seen) order.push_back(s.headers.Get("X-Order") + " " + s.target);
  // No second attempt at the 500; the hooks are served side by side, in no fixed order.
  EXPECT_THAT(order, UnorderedElementsAre("1 /a", "2 /status/500", "3 /big", "4 /odd", "6 /g"));
  // The IPv6 hook goes to a receiver of its own, which is why mark 5 is not in the list above.
  ASSERT_EQ(v6_->Hits(), 1u);

  // Each request by its hook's mark.
  auto byOrder = [&](const std::string& mark) {
    for (const Seen& s : seen)
      if (s.headers.Get("X-Order") == mark) return s;
    ADD_FAILURE() << "no request of hook " << mark;
    return Seen{};
  };
  const Seen first = byOrder("1");
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.headers.Get("Content-Type"), "application/json");
  // A hook without a body of its own sends the event as a JSON document; the last argument turns
  // off exceptions for text that does not parse.
  auto doc = nlohmann::ordered_json::parse(first.body, nullptr, false);
  EXPECT_EQ(doc["object_kind"], "push");
  EXPECT_EQ(doc["project"], "team/app");
  EXPECT_EQ(doc["group"], "team");
  EXPECT_EQ(doc["url"], "https://git.example.com");
  EXPECT_EQ(doc["commits"], nlohmann::ordered_json::array());

  const Seen custom = byOrder("4");
  EXPECT_EQ(custom.method, "PUT");
  EXPECT_EQ(custom.body, "main");
  // Host is taken from the URL, port included; the "evil.test" header of the hook has no effect.
  EXPECT_EQ(custom.host, "hooks.test:" + std::to_string(hooks_->Port()));
  EXPECT_EQ(custom.headers.Get("User-Agent"), "hooks/push");
  // The value with the line break costs the hook that one header only: the request still went out,
  // without X-Broken and without the header hidden in it.
  EXPECT_FALSE(custom.headers.Has("X-Broken"));
  EXPECT_FALSE(custom.headers.Has("X-Injected"));
}

TEST_F(DeliveryNetns, LoopbackIsRefusedInEveryForm) {
  if (!InPrivateNetwork()) return;
  Start();
  // The decoys really listen on these ports, so the expected texts can only come from the guard
  // and not from a refused connection.
  std::string port = std::to_string(decoy_->Port());
  std::string port6 = std::to_string(decoy6_->Port());
  Secret(store::ScopeKind::kRepo, repo_.ID, "HOST", {"loop.test"});
  struct Case {
    std::string url;
    std::string want;  // The row's error text.
  };
  const Case kCases[] = {
      {"http://127.0.0.1:" + port + "/", "127.0.0.1 is in a blocked range"},
      {"http://[::1]:" + port6 + "/", "::1 is in a blocked range"},
      {"http://0.0.0.0:" + port + "/", "0.0.0.0 is in a blocked range"},
      {"http://[::]:" + port6 + "/", ":: is in a blocked range"},
      {"http://169.254.169.254/latest/meta-data/", "169.254.169.254 is in a blocked range"},
      {"http://[::ffff:127.0.0.1]:" + port + "/", "127.0.0.1 is in a blocked range"},
      {"http://[64:ff9b::7f00:1]:" + port + "/", "64:ff9b::7f00:1 is in a blocked range"},
      {"http://[2002:7f00:1::]:" + port + "/", "2002:7f00:1:: is in a blocked range"},
      // libcurl reads the old numeric forms as the address itself; the guard judges that.
      {"http://2130706433:" + port + "/", "127.0.0.1 is in a blocked range"},
      {"http://0177.0.0.1:" + port + "/", "127.0.0.1 is in a blocked range"},
      {"http://0x7f.1:" + port + "/", "127.0.0.1 is in a blocked range"},
      {"http://127.1:" + port + "/", "127.0.0.1 is in a blocked range"},
      {"http://localhost.:" + port + "/", "localhost points at ::1 in a blocked range"},
      {"http://LocalHost:" + port + "/", "LocalHost points at ::1 in a blocked range"},
      {"http://mixed.test:" + port + "/", "mixed.test points at 127.0.0.1 in a blocked range"},
      // A failed host that came from a secret is masked in the row.
      {"http://{{secret.HOST}}:" + port + "/", "[MASKED] points at 127.0.0.1 in a blocked range"},
  };
  // Ids are collected in table order, so ids[i] belongs to kCases[i]; a single Dispatch then
  // serves them all.
  std::vector<std::int64_t> ids;
  for (const auto& c : kCases) ids.push_back(RepoHook({.url = c.url}));
  Dispatch(d_, repo_.ID, Push("main"));
  for (std::size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(Row(ids[i]), "0|" + kCases[i].want) << kCases[i].url;
}

TEST_F(DeliveryNetns, RedirectsAreJudgedHopByHop) {
  if (!InPrivateNetwork()) return;
  Start();
  Secret(store::ScopeKind::kRepo, repo_.ID, "TOKEN", {"bearer-secret-value"});
  // One header with a secret, one of the hook's own and a User-Agent: the checks below tell which
  // of them may travel to another host.
  std::map<std::string, std::string> headers = {{"Authorization", "Bearer {{secret.TOKEN}}"},
                                                {"X-Custom", "kept?"},
                                                {"User-Agent", "hooks-agent"}};
  // Builds a URL on the receiver that answers with a redirect of the given code; the target is
  // escaped because its own ':' and '/' sit inside a query value.
  auto to = [&](int code, std::string_view target) {
    return hooks("/to?code=" + std::to_string(code) + "&url=" + Escape(target));
  };
  std::int64_t same = RepoHook({.url = to(302, "/same"), .headers = headers});
  std::int64_t away = RepoHook({.url = to(302, other("/away")), .headers = headers});
  // A 307 keeps method and body, so following it would hand the event document to a host the hook
  // does not name.
  std::int64_t keep307 = RepoHook({.url = to(307, other("/kept")), .headers = headers});
  // The first hop is allowed and only the second leads to loopback, once by address and once by
  // name, so a check of the hook's own URL alone would miss both.
  std::int64_t to_loop = RepoHook({.url = to(302, loop("127.0.0.1"))});
  std::int64_t to_name = RepoHook({.url = to(302, loop("loop.test"))});
  // The number is how many redirects lie ahead: /chain/2 passes /chain/1 and ends at /chain/0. Two
  // are followed and a third is refused.
  std::int64_t two = RepoHook({.url = hooks("/chain/2")});
  std::int64_t three = RepoHook({.url = hooks("/chain/3")});

  Dispatch(d_, repo_.ID, Push("main"));

  EXPECT_EQ(Row(same), "200|");
  EXPECT_EQ(Row(away), "200|");
  EXPECT_EQ(Row(keep307), "0|a redirect to another host with the original body was refused");
  EXPECT_EQ(Row(to_loop), "0|127.0.0.1 is in a blocked range");
  EXPECT_EQ(Row(to_name), "0|loop.test points at 127.0.0.1 in a blocked range");
  EXPECT_EQ(Row(two), "200|");
  EXPECT_EQ(Row(three), "0|too many redirects");

  std::map<std::string, Seen> by_path;
  for (auto& s : hooks_->Requests()) by_path[s.target] = s;
  ASSERT_TRUE(by_path.count("/same"));
  // A redirect on the same host keeps every header; after a 302 the POST goes on as GET.
  EXPECT_EQ(by_path["/same"].method, "GET");
  EXPECT_EQ(by_path["/same"].headers.Get("Authorization"), "Bearer bearer-secret-value");
  EXPECT_EQ(by_path["/same"].headers.Get("X-Custom"), "kept?");
  int ends = 0;
  // Adds 1 for each request that got to the end of a chain.
  for (auto& s : hooks_->Requests()) ends += s.target == "/chain/0";
  EXPECT_EQ(ends, 1) << "only the chain of two redirects reaches its end";

  // Of the two hooks aimed at this host only the 302 arrives.
  auto at_other = other_->Requests();
  ASSERT_EQ(at_other.size(), 1u) << "the 307 must not reach the other host";
  const Seen& moved = at_other[0];
  EXPECT_EQ(moved.target, "/away");
  EXPECT_EQ(moved.method, "GET");
  EXPECT_EQ(moved.body, "");
  // Across hosts Content-Type and User-Agent go along, while Authorization and even the
  // harmless-looking X-Custom are removed.
  EXPECT_EQ(moved.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(moved.headers.Get("User-Agent"), "hooks-agent");
  EXPECT_FALSE(moved.headers.Has("Authorization"));
  EXPECT_FALSE(moved.headers.Has("X-Custom"));
}

TEST_F(DeliveryNetns, ANameTurningToLoopbackBetweenTwoEventsIsRefused) {
  if (!InPrivateNetwork()) return;
  Start();
  // At this point flip.test still resolves to the receiver, so the first delivery succeeds.
  std::int64_t h = RepoHook({.url = "http://flip.test:" + std::to_string(hooks_->Port()) + "/"});
  Dispatch(d_, repo_.ID, Push("main"));
  // The name now answers loopback, where the decoy listens on the receiver's port.
  {
    // The inner block closes the stream, and so writes the file out, before the next Dispatch
    // looks the name up.
    std::ofstream f(wendrix::testing::PrivateHostsFile(), std::ios::trunc);
    f << "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 flip.test\n";
  }
  Dispatch(d_, repo_.ID, Push("main"));
  // The second row shows that the name is resolved and judged anew for each event; an answer kept
  // from the first would have led to a second 200.
  EXPECT_THAT(Rows(h), ElementsAre("200|", "0|flip.test points at 127.0.0.1 in a blocked range"));
  EXPECT_EQ(hooks_->Hits(), 1u);
}

TEST_F(DeliveryNetns, ASlowReceiverIsCutAtTheTimeLimitAndTheNextHookStillGetsItsTurn) {
  if (!InPrivateNetwork()) return;
  Start();
  // The production limit is 10 s; the same client with 1 s keeps the test short.
  d_.NewClient = [] {
    // Only the timeout differs from the policy's defaults.
    ssrf::testing::Policy p;
    p.timeout = 1s;
    return ssrf::testing::NewClient(p);
  };
  std::int64_t slow = RepoHook({.url = hooks("/slow")});
  std::int64_t next = RepoHook({.url = hooks("/after")});
  Dispatch(d_, repo_.ID, Push("main"));
  EXPECT_EQ(Row(slow), "0|http: request timed out");
  EXPECT_EQ(Row(next), "200|");
  // The receiver is still holding the request, so the row was written because the client gave up
  // and not because an answer came.
  EXPECT_EQ(hooks_->slow_done, 0) << "the receiver finished before the row was written";
}

TEST_F(DeliveryNetns, HooksThatDoNotAnswerAreWaitedForSideBySideAtMostEightAtOnce) {
  if (!InPrivateNetwork()) return;
  Start();
  // The production limit is 10 s; the same client with 3 s keeps the test shorter.
  static constexpr auto kLimit = 3s;
  // kLimit is static, so the lambda can read it without capturing it.
  d_.NewClient = [] {
    ssrf::testing::Policy p;
    p.timeout = kLimit;
    return ssrf::testing::NewClient(p);
  };
  // Ten receivers that hold every request past the limit, six of the repository's and four of
  // its group's.
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(RepoHook({.url = hooks("/slow")}));
  for (int i = 0; i < 4; ++i) ids.push_back(GroupHook({.url = hooks("/slow")}));
  // The time is taken around Dispatch, which returns only when its deliveries are done; the steady
  // clock is not moved by changes of the system time.
  const auto start = std::chrono::steady_clock::now();
  Dispatch(d_, repo_.ID, Push("main"));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(hooks_->Hits(), 10u);
  // The repository has only six hooks, so eight held at once must include some of the group's.
  EXPECT_GE(hooks_->slow_most, 8) << "eight deliveries, of both scopes, were held at once";
  // With at most eight at once, eight wait out the first 3 s and the other two start after that,
  // which gives at least 6 s. All ten together would take about 3 s.
  EXPECT_GE(took, 2 * kLimit) << "ten were never under way at once: two rounds of the limit";
  for (std::int64_t id : ids) EXPECT_EQ(Row(id), "0|http: request timed out") << id;
}

TEST_F(DeliveryNetns, EveryMatrixRequestHasATransactionOfItsOwn) {
  if (!InPrivateNetwork()) return;
  Start();
  Secret(store::ScopeKind::kRepo, repo_.ID, "MX", {"matrix-access-token"});
  // Token is the name of the secret, not its value: the value appears only in the Authorization
  // header checked below.
  auto prepared = Prepare("matrix",
                          Input{.Token = "MX",
                                .Homeserver = "http://hooks.test:" + std::to_string(hooks_->Port()),
                                .Room = "!room:hs"},
                          PresetSettings{"https://bots.example", "https://push.example"});
  // The message is evaluated only when the assertion fails, so error() is not called on a success.
  ASSERT_TRUE(prepared) << prepared.error().Text();
  std::int64_t h = RepoHook({.url = prepared->URLTemplate,
                             .preset = "matrix",
                             .headers = prepared->Headers,
                             .body = prepared->BodyTemplate,
                             .method = prepared->Method});
  // The same hook and the same event twice, so nothing but the transaction can make the two
  // requests differ.
  Dispatch(d_, repo_.ID, Push("main"));
  Dispatch(d_, repo_.ID, Push("main"));
  EXPECT_THAT(Rows(h), ElementsAre("200|", "200|"));
  auto seen = hooks_->Requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.method, "PUT");
    // The room "!room:hs" is one path segment, so its '!' and ':' arrive as %21 and %3A; the last
    // 16 hex digits are the part that may change from request to request.
    EXPECT_THAT(s.target, MatchesRegex("/_matrix/client/v3/rooms/%21room%3Ahs/send/m\\.room\\."
                                       "message/wendrix-push----[0-9a-f]{16}"));
    EXPECT_EQ(s.headers.Get("Authorization"), "Bearer matrix-access-token");
    EXPECT_EQ(s.body, R"({"msgtype":"m.text","body":"pushed to main"})");
  }
  // A Matrix server takes a repeated transaction id for a retry and posts no second message, so
  // equal targets would lose the second event.
  EXPECT_NE(seen[0].target, seen[1].target);
}

}  // namespace
}  // namespace wendrix::webhook
