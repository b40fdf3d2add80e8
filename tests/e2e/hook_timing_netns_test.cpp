// What webhooks whose receiver never answers cost a push: the real git pushes over HTTP to the
// real wendrix serve, once to a repository without hooks and once to one with five push hooks
// to a receiver that holds every request past the delivery limit (10 s). The deliveries run
// side by side, so the push waits about one limit, not one per hook. The receiver lives on a
// documentation address inside network and mount namespaces of the test's own, as the
// address guard refuses loopback.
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
// The production limit of one delivery, redirects and answer included.
constexpr auto kTimingLimit = 10s;

TEST(HookTiming, APushWaitsForHooksThatNeverAnswerSideBySide) {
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
  using Clock = std::chrono::steady_clock;
  auto push = [&](const std::string& remote) {
    const auto start = Clock::now();
    auto out = site.Git({"push", "-q", remote, "main"}, work);
    EXPECT_EQ(out.exit_code, 0) << remote << ": " << out.err;
    return Clock::now() - start;
  };
  CommitFile(site, work, "a.txt", "one\n", "one");
  push("plain");  // The server's first push warms it up.
  CommitFile(site, work, "a.txt", "two\n", "two");
  const auto without = push("plain");
  const auto with = push("hooked");

  // Every delivery ran into the limit: the receiver did hold them.
  for (std::int64_t id : ids) {
    auto rows = store::RecentDeliveries(*site.db, Ctx(), id);
    ASSERT_TRUE(rows && rows->size() == 1u) << id;
    EXPECT_EQ((*rows)[0].StatusCode, 0);
    EXPECT_EQ((*rows)[0].Error, "http: request timed out");
  }
  EXPECT_EQ(rx.slow_most, 5) << "the five deliveries were held at the same time";
  EXPECT_GE(with, kTimingLimit) << "the push waits for its deliveries";
  EXPECT_LT(with, without + 2 * kTimingLimit)
      << "five deliveries cost one limit, not one each: without hooks "
      << std::chrono::duration<double>(without).count() << " s, with them "
      << std::chrono::duration<double>(with).count() << " s";
}

}  // namespace
}  // namespace wendrix::e2e
