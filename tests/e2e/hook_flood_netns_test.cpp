// One person's flood beside another user's pushes, with the real wendrix serve, the real git client
// and curl: the flooder's repositories (ten of their own, one in each of more groups they own than
// the delivery queue has places, or one in each of groups they handed to the other user) have hooks
// that never answer (each delivery holds a worker for its whole time limit), and four callers
// create issues in them, far more than the delivery queue holds, before, while and after another
// user pushes five times to a repository whose hook answers at once. Each of the other user's push
// events reaches its receiver, none is pushed out of the queue, and every call of the flood is
// answered. The receiver lives on a documentation address inside network and mount namespaces of
// the test's own, as the address guard refuses loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "gitsite.h"
#include "store/groups.h"
#include "store/members.h"
#include "store/repos.h"
#include "store/webhooks.h"
#include "support/netns.h"

namespace wendrix::e2e {
namespace {

using json = nlohmann::json;
using ::testing::Each;
using namespace std::chrono_literals;

constexpr std::string_view kFloodHosts =
    "127.0.0.1 localhost\n"
    "::1 localhost\n"
    "203.0.113.7 hooks.test\n";

constexpr int kFloodRepos = 10;
// More groups than the delivery queue has places (256).
constexpr int kFloodGroups = 300;
constexpr int kCallers = 4;
constexpr int kPushes = 5;

// Creates n issues through the API, spread over the repositories, from kCallers curl processes
// at once (each keeps its connection); answers the status of every call.
std::vector<int> createIssues(GitSite& site, const std::vector<store::Repo>& repos,
                              const std::string& token, int n) {
  std::vector<std::vector<int>> codes(kCallers);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      base::Command cmd;
      cmd.argv = {"curl",
                  "-sS",
                  "--max-time",
                  "300",
                  "-w",
                  "%{http_code}\n",
                  "-X",
                  "POST",
                  "-H",
                  "Authorization: Bearer " + token,
                  "-H",
                  "Content-Type: application/json",
                  "--data-binary",
                  R"({"title":"flood"})"};
      for (int i = c; i < n; i += kCallers) {
        const store::Repo& r = repos[static_cast<std::size_t>(i) % repos.size()];
        cmd.argv.insert(cmd.argv.end(),
                        {"-o", "/dev/null", site.URL("/api/v1/repos/" + r.FullPath() + "/issues")});
      }
      auto out = base::Run(Ctx(), cmd);
      if (!out) return;
      for (const std::string& line : base::Split(base::Trim(out->out), "\n"))
        codes[c].push_back(std::atoi(line.c_str()));
    });
  }
  for (std::thread& t : callers) t.join();
  std::vector<int> all;
  for (const auto& c : codes) all.insert(all.end(), c.begin(), c.end());
  return all;
}

// A repository hook to the receiver's path for the event; its id.
std::int64_t addHook(GitSite& site, testing::Receiver& rx, const store::Repo& r,
                     const std::string& path, const std::string& event) {
  store::Webhook h;
  h.Scope = store::ScopeKind::kRepo;
  h.ScopeID = r.ID;
  h.Name = path;
  h.URLTemplate = rx.URL("hooks.test", path);
  h.Events = {event};
  auto id = store::CreateWebhook(*site.db, Ctx(), h);
  EXPECT_TRUE(id) << id.error().Text();
  return id.value_or(0);
}

// With the site started: the flooder's token creates issues in the flooded repositories, whose
// hooks hold a delivery each for its whole time limit, before, while and after bob pushes
// kPushes times to his repository "mine" (hooked by bob_hook, which answers at once). Every
// call of the flood is answered, and each of bob's push events arrives; none is dropped to make
// room for the flood.
void pushBesideAFlood(GitSite& site, testing::Receiver& rx, const std::vector<store::Repo>& flooded,
                      const std::string& flood_token, const store::Repo& mine,
                      const store::User& bob, std::int64_t bob_hook) {
  const std::string bob_token = site.Token(bob);
  auto bobRows = [&] {
    std::vector<std::string> out;
    for (const store::Delivery& d : store::RecentDeliveries(*site.db, Ctx(), bob_hook)
                                        .value_or(std::vector<store::Delivery>{}))
      out.push_back(d.EventType + "|" + std::to_string(d.StatusCode) + "|" + d.Error);
    return out;
  };
  auto bobArrived = [&] {
    std::size_t n = 0;
    for (const testing::Seen& s : rx.Requests())
      if (s.target == "/bob" && json::parse(s.body, nullptr, false).value("type", "") == "push")
        ++n;
    return n;
  };
  std::atomic<std::size_t> answered{0}, refused{0};
  auto count = [&](const std::vector<int>& codes) {
    answered += codes.size();
    for (int c : codes) refused += c == 201 ? 0 : 1;
  };

  // The flood takes every worker and fills the queue.
  count(createIssues(site, flooded, flood_token, 300));
  EXPECT_TRUE(testing::WaitFor([&] { return rx.slow_now >= 8; }, 2min))
      << "the flood holds " << rx.slow_now << " deliveries";

  // Bob pushes while the flood goes on, and the flood goes on after his last push, long
  // enough to push every event he raised out of a queue that is not fair.
  std::thread beside([&] { count(createIssues(site, flooded, flood_token, 300)); });
  const std::string work = site.dir.Sub("work");
  ASSERT_EQ(site.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
  ASSERT_EQ(site.Git({"remote", "add", "origin", site.URL(mine, "bob", bob_token)}, work).exit_code,
            0);
  for (int i = 0; i < kPushes; ++i) {
    CommitFile(site, work, "a.txt", std::to_string(i) + "\n", "change " + std::to_string(i));
    auto pushed = site.Git({"push", "-q", "origin", "main"}, work);
    EXPECT_EQ(pushed.exit_code, 0) << pushed.err;
  }
  beside.join();
  count(createIssues(site, flooded, flood_token, 300));
  EXPECT_EQ(answered, 900u);
  EXPECT_EQ(refused, 0u) << "the flood's calls are answered, its events queued or dropped";

  // Every push event of bob's arrives; none is dropped to make room for the flood.
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        return bobArrived() == kPushes || std::ranges::any_of(bobRows(), [](const std::string& r) {
                 return r.find("|0|") != std::string::npos;
               });
      },
      5min));
  EXPECT_EQ(bobArrived(), static_cast<std::size_t>(kPushes));
  EXPECT_TRUE(testing::WaitFor([&] { return bobRows().size() == kPushes; }, 2min));
  EXPECT_THAT(bobRows(), Each("push|200|"));
}

TEST(HookFlood, AnotherUsersPushEventsArriveBesideAFlood) {
  if (!testing::InPrivateNetwork(kFloodHosts, 15min)) return;
  GitSite site;
  const store::User flood = site.User("flood");
  const store::User bob = site.User("bob");
  const std::string flood_token = site.Token(flood);
  testing::Receiver rx("203.0.113.7:0");
  std::vector<store::Repo> flooded;
  for (int i = 0; i < kFloodRepos; ++i) {
    flooded.push_back(site.Repo(flood, "r" + std::to_string(i), "private"));
    addHook(site, rx, flooded.back(), "/slow", "issue");
  }
  const store::Repo mine = site.Repo(bob, "mine", "private");
  const std::int64_t bob_hook = addHook(site, rx, mine, "/bob", "push");
  site.Start();
  pushBesideAFlood(site, rx, flooded, flood_token, mine, bob, bob_hook);
}

// The flooder owns more groups than the delivery queue has places, each with a repository whose
// hook never answers: all of them are one person's share. Neither do they hold more of the
// workers than that share, nor does a full queue drop bob's events for theirs.
TEST(HookFlood, OneUsersManyGroupsTakeOneShareBesideAnotherUsersPushes) {
  if (!testing::InPrivateNetwork(kFloodHosts, 15min)) return;
  GitSite site;
  const store::User flood = site.User("flood");
  const store::User bob = site.User("bob");
  const std::string flood_token = site.Token(flood);
  testing::Receiver rx("203.0.113.7:0");
  std::vector<store::Repo> flooded;
  for (int i = 0; i < kFloodGroups; ++i) {
    const std::string path = "flood" + std::to_string(i);
    auto g = store::CreateGroup(*site.db, Ctx(), flood.ID, path, path, "", "");
    ASSERT_TRUE(g) << g.error().Text();
    auto r = store::CreateRepo(*site.db, Ctx(), store::RepoOwner::kGroup, g->ID, "r", "", "main",
                               "private");
    ASSERT_TRUE(r) << r.error().Text();
    flooded.push_back(*r);
    addHook(site, rx, flooded.back(), "/slow", "issue");
  }
  const store::Repo mine = site.Repo(bob, "mine", "private");
  const std::int64_t bob_hook = addHook(site, rx, mine, "/bob", "push");
  site.Start();
  pushBesideAFlood(site, rx, flooded, flood_token, mine, bob, bob_hook);
}

// The flooder makes bob a member of each of their groups and hands the groups over to him,
// staying a maintainer: the flood stays the flooder's share. It neither takes bob's own share,
// so that his push events wait behind it and give way to it, nor does handing groups to others
// win the flooder more shares.
TEST(HookFlood, GroupsHandedToAnotherUserLeaveTheFloodInTheFloodersShare) {
  if (!testing::InPrivateNetwork(kFloodHosts, 15min)) return;
  GitSite site;
  const store::User flood = site.User("flood");
  const store::User bob = site.User("bob");
  const std::string flood_token = site.Token(flood);
  testing::Receiver rx("203.0.113.7:0");
  std::vector<store::Repo> flooded;
  for (int i = 0; i < kFloodRepos; ++i) {
    const std::string path = "flood" + std::to_string(i);
    auto g = store::CreateGroup(*site.db, Ctx(), flood.ID, path, path, "", "");
    ASSERT_TRUE(g) << g.error().Text();
    auto r = store::CreateRepo(*site.db, Ctx(), store::RepoOwner::kGroup, g->ID, "r", "", "main",
                               "private");
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_TRUE(
        store::SetMember(*site.db, Ctx(), store::ScopeKind::kGroup, g->ID, "bob", "reporter"));
    auto handed = store::TransferGroupOwner(*site.db, Ctx(), g->ID, flood.ID, bob.ID);
    ASSERT_TRUE(handed) << handed.error().Text();
    flooded.push_back(*r);
    addHook(site, rx, flooded.back(), "/slow", "issue");
  }
  const store::Repo mine = site.Repo(bob, "mine", "private");
  const std::int64_t bob_hook = addHook(site, rx, mine, "/bob", "push");
  site.Start();
  pushBesideAFlood(site, rx, flooded, flood_token, mine, bob, bob_hook);
}

}  // namespace
}  // namespace wendrix::e2e
