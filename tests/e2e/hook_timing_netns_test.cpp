// What webhooks whose receiver never answers cost a push: the real git pushes over HTTP to the
// real wendrix serve, to a repository with five push hooks to a receiver that holds every
// request past the delivery limit (10 s). The push answers before any delivery ends, and the
// five deliveries are held by the receiver at the same time, not one after the other. The
// receiver lives on a documentation address inside network and mount namespaces of the test's
// own, as the address guard refuses loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "gitsite.h"
#include "store/webhooks.h"
#include "support/netns.h"

namespace wendrix::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTimingHosts =
    "127.0.0.1 localhost\n"
    "::1 localhost\n"
    "203.0.113.7 hooks.test\n";

TEST(HookTiming, APushDoesNotWaitForHooksThatNeverAnswerHeldSideBySide) {
  if (!testing::InPrivateNetwork(kTimingHosts, 10min)) return;
  GitSite site;
  const store::User ann = site.User("ann");
  const store::Repo plain = site.Repo(ann, "plain", "private");
  const store::Repo hooked = site.Repo(ann, "hooked", "private");
  const std::string token = site.Token(ann);
  testing::Receiver rx("203.0.113.7:0");
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 5; ++i) {
    store::Webhook h;
    h.Scope = store::ScopeKind::kRepo;
    h.ScopeID = hooked.ID;
    h.Name = "never answers";
    h.URLTemplate = rx.URL("hooks.test", "/slow");
    h.Events = {"push"};
    auto id = store::CreateWebhook(*site.db, Ctx(), h);
    ASSERT_TRUE(id) << id.error().Text();
    ids.push_back(*id);
  }
  site.Start();

  const std::string work = site.dir.Sub("work");
  ASSERT_EQ(site.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
  ASSERT_EQ(site.Git({"remote", "add", "plain", site.URL(plain, "ann", token)}, work).exit_code, 0);
  ASSERT_EQ(site.Git({"remote", "add", "hooked", site.URL(hooked, "ann", token)}, work).exit_code,
            0);
  auto push = [&](const std::string& remote) {
    auto out = site.Git({"push", "-q", remote, "main"}, work);
    EXPECT_EQ(out.exit_code, 0) << remote << ": " << out.err;
  };
  auto rows = [&](std::int64_t id) {
    return store::RecentDeliveries(*site.db, Ctx(), id).value_or(std::vector<store::Delivery>{});
  };
  CommitFile(site, work, "a.txt", "one\n", "one");
  push("plain");  // The server's first push warms it up.
  CommitFile(site, work, "a.txt", "two\n", "two");
  push("hooked");
  // The push has its answer while its deliveries still wait for the receiver.
  for (std::int64_t id : ids) EXPECT_THAT(rows(id), ::testing::IsEmpty()) << id;

  // The five deliveries are held at once, then each runs into the limit.
  EXPECT_TRUE(testing::WaitFor([&] { return rx.slow_most.load() == 5; }, 2min))
      << "at most " << rx.slow_most << " deliveries were held at the same time";
  for (std::int64_t id : ids) {
    ASSERT_TRUE(testing::WaitFor([&] { return rows(id).size() == 1u; }, 2min))
        << id << "\n" << site.server->Out();
    EXPECT_EQ(rows(id)[0].StatusCode, 0);
    EXPECT_EQ(rows(id)[0].Error, "http: request timed out");
  }
}

}  // namespace
}  // namespace wendrix::e2e
