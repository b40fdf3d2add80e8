// Contributions with the real git: what a push records and for whom, the one-time back-fill
// of a repository's history, and the calendar counting in Amsterdam days.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "gitrepo/bare.h"
#include "server/repo/activity.h"
#include "site.h"
#include "store/contributions.h"
#include "store/pushers.h"
#include "store/repos.h"
#include "store/users.h"
#include "support/gitfixture.h"

namespace wendrix::server::testing {
namespace {

using wendrix::testing::RepoBuilder;

constexpr std::int64_t kJuly = 1784071800;  // 2026-07-14T23:30:00Z, a summer evening.

class Contributions : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = std::make_unique<Site>(Options{.storage = dir_.Sub("storage")});
    site_->srv.Git = "git";
    ann_ = *store::UpsertUser(st(), Ctx(), 1, "ann", "", false);
    bob_ = *store::UpsertUser(st(), Ctx(), 2, "bob", "", false);
  }
  store::Store& st() { return site_->Store(); }

  store::Repo repo(const std::string& name) {
    auto r = store::CreateRepo(st(), Ctx(), store::RepoOwner::kUser, ann_.ID, name, "", "main",
                               "public");
    EXPECT_TRUE(r) << r.error().Text();
    return *r;
  }
  std::string bareOf(const store::Repo& r) {
    return *gitrepo::Dir(dir_.Sub("storage"), r.OwnerPath, r.Name);
  }
  std::int64_t count(std::int64_t user, const store::Repo& r) {
    auto times = store::ContributionTimes(st(), Ctx(), user, {r.ID}, base::FromUnix(0));
    EXPECT_TRUE(times);
    return times ? static_cast<std::int64_t>(times->size()) : -1;
  }

  wendrix::testing::TempDir dir_;
  std::unique_ptr<Site> site_;
  store::User ann_, bob_;
};

TEST_F(Contributions, PushCreditsAuthorsElseThePusherAndEachCommitOnce) {
  store::Repo r = repo("garden");
  RepoBuilder b(dir_.Sub("work"));
  std::string c1 = b.Commit("one", kJuly, "Bob", "BOB@laptop.example");
  std::string c2 = b.Commit("two", kJuly + 60, "Robot", "robot@ci.example");
  b.Branch("feature");
  b.Checkout("feature");
  std::string c3 = b.Commit("three", kJuly + 120, "Robot", "robot@ci.example");
  b.Bare(bareOf(r));

  recordPushContributions(site_->srv, {}, {{"refs/heads/main", c2}}, r, ann_);
  EXPECT_EQ(count(bob_.ID, r), 1);  // Matched by the e-mail's local part in capitals.
  EXPECT_EQ(count(ann_.ID, r), 1);  // Nobody of that name: the pusher.
  // The second branch holds both commits again and one more: only the new one counts.
  recordPushContributions(site_->srv, {{"refs/heads/feature", ""}}, {{"refs/heads/feature", c3}}, r,
                          ann_);
  EXPECT_EQ(count(0, r), 3);
  auto pushers = store::PushersByRepo(st(), Ctx(), r.ID);
  ASSERT_TRUE(pushers);
  EXPECT_EQ(pushers->size(), 3u);
  EXPECT_EQ(pushers->at(c1).UserID, ann_.ID);
  // A tag records one contribution for the pusher; refs that did not change record nothing.
  recordContribution(site_->srv, bob_.ID, r.ID, "tag", "refs/tags/v1");
  recordContribution(site_->srv, 0, r.ID, "tag", "refs/tags/v2");
  recordContribution(site_->srv, bob_.ID, r.ID, "tag", "");
  EXPECT_EQ(count(bob_.ID, r), 2);
  // The same commits in another repository (a fork) count there again.
  store::Repo fork = repo("fork");
  b.Bare(bareOf(fork));
  recordPushContributions(site_->srv, {}, {{"refs/heads/main", c2}}, fork, ann_);
  EXPECT_EQ(count(0, fork), 2);
}

TEST_F(Contributions, BackfillOnceWithoutGuessingAuthors) {
  store::Repo old = repo("old");
  RepoBuilder b(dir_.Sub("old"));
  b.Commit("by ann", kJuly, "Ann", "Ann@elsewhere.example");
  b.Commit("by a robot", kJuly + 60, "Robot", "robot@ci.example");
  b.Bare(bareOf(old));
  store::Repo empty = repo("empty");
  wendrix::testing::EmptyBare(bareOf(empty));
  store::Repo missing = repo("missing");

  syncRepos(site_->srv, Ctx(), {old.ID, empty.ID, missing.ID});
  EXPECT_EQ(count(ann_.ID, old), 1);
  EXPECT_EQ(count(0, old), 1);  // No remembered pusher for the robot's commit.
  EXPECT_TRUE(*store::ContributionSynced(st(), Ctx(), old.ID));
  EXPECT_TRUE(*store::ContributionSynced(st(), Ctx(), empty.ID));
  EXPECT_EQ(count(0, empty), 0);
  EXPECT_FALSE(*store::ContributionSynced(st(), Ctx(), missing.ID));

  // Marked repositories are not walked again; the unmarked one is tried on the next view.
  RepoBuilder m(dir_.Sub("missing"));
  m.Commit("late", kJuly, "Bob", "bob@example.org");
  m.Bare(bareOf(missing));
  syncRepos(site_->srv, Ctx(), {old.ID, missing.ID});
  EXPECT_TRUE(*store::ContributionSynced(st(), Ctx(), missing.ID));
  EXPECT_EQ(count(bob_.ID, missing), 1);
}

TEST_F(Contributions, CalendarCountsAmsterdamDays) {
  store::Repo r = repo("days");
  ASSERT_TRUE(base::MakeDirs(bareOf(r), 0755));  // Nothing to back-fill; only pushed rows.
  ASSERT_TRUE(store::MarkContributionSynced(st(), Ctx(), r.ID));
  ASSERT_TRUE(store::AddContributions(
      st(), Ctx(),
      {{ann_.ID, r.ID, "commit", "a", base::FromUnix(kJuly)},             // 15 July there.
       {ann_.ID, r.ID, "commit", "b", base::FromUnix(kJuly - 3600 * 2)},  // 14 July.
       {bob_.ID, r.ID, "commit", "c", base::FromUnix(kJuly)}}));
  base::Time now = base::FromUnix(kJuly + 3600 * 12);  // 15 July, a Wednesday.
  activity::Calendar mine = heatmap(site_->srv, Ctx(), ann_.ID, {r.ID}, "en", now);
  EXPECT_EQ(mine.Total, 2);
  const activity::Week& last = mine.Weeks.back();
  ASSERT_EQ(last.Days.size(), 4u);
  EXPECT_EQ(last.Days[3].Tip, "1 contribution on 15 July 2026");
  EXPECT_EQ(last.Days[2].Tip, "1 contribution on 14 July 2026");
  EXPECT_EQ(heatmap(site_->srv, Ctx(), 0, {r.ID}, "en", now).Total, 3);
  EXPECT_EQ(heatmap(site_->srv, Ctx(), 0, {}, "en", now).Total, 0);
}

}  // namespace
}  // namespace wendrix::server::testing
