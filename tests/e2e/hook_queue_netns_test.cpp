// A push with the real git client and an issue created with curl through the API of the real
// wendrix serve answer without waiting for webhook receivers: a group repository whose three
// push and issue hooks, and three of its group's, go to a receiver that holds every request past
// the delivery limit, against a repository of the same owner without hooks. When a call
// returns, no delivery of its event has ended; afterwards the receiver still holds each of them,
// and only later does each delivery end, in its own time limit, with the row it always had. The
// receiver lives on a documentation address inside network and mount namespaces of the test's
// own, as the address guard refuses loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gitsite.h"
#include "store/groups.h"
#include "store/webhooks.h"
#include "support/netns.h"

namespace wendrix::e2e {
namespace {

using json = nlohmann::json;
using ::testing::Each;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr std::string_view kQueueHosts =
    "127.0.0.1 localhost\n"
    "::1 localhost\n"
    "203.0.113.7 hooks.test\n";

constexpr int kHooksPerScope = 3;

TEST(HookQueue, PushesAndAPICallsAnswerWhileTheReceiverHoldsTheirDeliveries) {
  if (!testing::InPrivateNetwork(kQueueHosts, 10min)) return;
  GitSite site;
  const store::User ann = site.User("ann");
  const std::string token = site.Token(ann);
  auto team = store::CreateGroup(*site.db, Ctx(), ann.ID, "Team", "team", "", "");
  ASSERT_TRUE(team) << team.error().Text();
  auto made = store::CreateRepo(*site.db, Ctx(), store::RepoOwner::kGroup, team->ID, "hooked", "",
                                "main", "private");
  ASSERT_TRUE(made) << made.error().Text();
  const store::Repo hooked = *made;
  ASSERT_TRUE(gitrepo::Init("git", site.Bare(hooked), "main", testing::WendrixBinary()));
  const store::Repo plain = site.Repo(ann, "plain", "private");

  testing::Receiver rx("203.0.113.7:0");
  std::vector<std::int64_t> hooks;
  for (store::ScopeKind kind : {store::ScopeKind::kRepo, store::ScopeKind::kGroup}) {
    for (int i = 0; i < kHooksPerScope; ++i) {
      store::Webhook h;
      h.Scope = kind;
      h.ScopeID = kind == store::ScopeKind::kRepo ? hooked.ID : team->ID;
      h.Name = "never answers";
      h.URLTemplate = rx.URL("hooks.test", "/slow?hook=" + std::to_string(hooks.size()));
      h.Events = {"push", "issue"};
      auto id = store::CreateWebhook(*site.db, Ctx(), h);
      ASSERT_TRUE(id) << id.error().Text();
      hooks.push_back(*id);
    }
  }
  site.Start();
  const int all = static_cast<int>(hooks.size());

  // "event|status|error" of every row of the hooks.
  auto rows = [&] {
    std::vector<std::string> out;
    for (std::int64_t id : hooks) {
      for (const store::Delivery& d :
           store::RecentDeliveries(*site.db, Ctx(), id).value_or(std::vector<store::Delivery>{}))
        out.push_back(d.EventType + "|" + std::to_string(d.StatusCode) + "|" + d.Error);
    }
    return out;
  };
  // The types of the documents the receiver was sent, in the order they came.
  auto received = [&] {
    std::vector<std::string> out;
    for (const testing::Seen& s : rx.Requests())
      out.push_back(json::parse(s.body, nullptr, false).value("type", "?"));
    return out;
  };
  // After the call returned: no delivery of its event had ended then, or has now; the receiver
  // comes to hold all of them at once. Then each ends with its limit.
  auto heldPastTheAnswer = [&](const std::string& event, std::size_t rows_before) {
    EXPECT_EQ(rows().size(), rows_before) << event << ": a delivery ended before the answer";
    EXPECT_TRUE(testing::WaitFor([&] { return rx.slow_now == all; }, 2min))
        << event << ": the receiver holds " << rx.slow_now << " of " << all;
    EXPECT_EQ(rows().size(), rows_before) << event << ": still held, no delivery has ended";
    EXPECT_TRUE(testing::WaitFor([&] { return rows().size() == rows_before + all; }, 2min))
        << event << "\n"
        << site.server->Out();
  };

  const std::string work = site.dir.Sub("work");
  ASSERT_EQ(site.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
  ASSERT_EQ(site.Git({"remote", "add", "plain", site.URL(plain, "ann", token)}, work).exit_code, 0);
  ASSERT_EQ(site.Git({"remote", "add", "hooked", site.URL(hooked, "ann", token)}, work).exit_code,
            0);
  CommitFile(site, work, "a.txt", "one\n", "one");

  // The same push and the same API call, to the repository without hooks and to the one with.
  for (const char* remote : {"plain", "hooked"}) {
    auto pushed = site.Git({"push", "-q", remote, "main"}, work);
    EXPECT_EQ(pushed.exit_code, 0) << remote << ": " << pushed.err;
  }
  EXPECT_EQ(site.Rev(plain, "refs/heads/main"), site.Rev(hooked, "refs/heads/main"));
  heldPastTheAnswer("push", 0);

  for (const store::Repo* repo : {&plain, &hooked}) {
    CurlAnswer a = Curl(site.URL("/api/v1/repos/" + repo->FullPath() + "/issues"),
                        {"-X", "POST", "-H", "Authorization: Bearer " + token, "-H",
                         "Content-Type: application/json", "--data-binary", R"({"title":"Held"})"});
    EXPECT_EQ(a.code, 201) << repo->FullPath() << ": " << a.body;
    EXPECT_EQ(json::parse(a.body, nullptr, false).value("id", 0), 1) << repo->FullPath();
  }
  heldPastTheAnswer("issue", all);

  // What the receivers got and the rows stay as they were: one document per hook and event,
  // each delivery cut at its limit.
  std::vector<std::string> sent(all, "push");
  sent.insert(sent.end(), all, "issue");
  EXPECT_EQ(received(), sent);
  EXPECT_THAT(rows(), Each(::testing::EndsWith("|0|http: request timed out")));
}

}  // namespace
}  // namespace wendrix::e2e
