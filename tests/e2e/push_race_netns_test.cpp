// Two people pushing to one branch at the same moment, ann over HTTP and bob over SSH, with the
// real git and OpenSSH clients against the real wendrix serve: each push that landed raises one
// push event naming its pusher and exactly the commit that push brought, and a push that git
// refused (another one moved the branch first) raises none. A generic webhook delivers each
// event to a receiver on a documentation address inside network and mount namespaces of the
// test's own, as the address guard refuses loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pushpair.h"

namespace wendrix::e2e {
namespace {

using namespace std::chrono_literals;

constexpr int kRaceRounds = 10;  // Commits each person pushes.

TEST(PushRace, EachPushEventListsItsOwnCommitAndPusher) {
  if (!testing::InPrivateNetwork(kPushPairHosts, 10min)) return;
  PushPair pair;
  ASSERT_TRUE(pair.Start());
  ASSERT_FALSE(pair.Seed().empty()) << "the first push raised no event";
  ASSERT_EQ(pair.rx.Hits(), 1u);
  ASSERT_TRUE(pair.Clone());

  std::mutex failMu;
  std::vector<std::string> failures;
  std::vector<std::string> landed[2];  // Each person's commits of the pushes that landed, in order.

  // Each commits a file of their own, then pushes until the push lands, taking in the other's
  // commits with a rebase whenever the branch moved first.
  auto work = [&](int who) {
    const PushPerson& p = pair.people[who];
    auto git = [&](const std::vector<std::string>& args) { return pair.Git(p, args); };
    for (int round = 0; round < kRaceRounds; ++round) {
      const std::string file = p.name + "-" + std::to_string(round) + ".txt";
      if (!base::WriteFileAtomic(p.work + "/" + file, "round\n", 0644)) return;
      git({"add", file});
      auto made = git({"commit", "-q", "--author", p.author, "-m", p.name + " " + file});
      bool pushed = false;
      for (int attempt = 0; made.exit_code == 0 && attempt < 50 && !pushed; ++attempt) {
        pushed = git({"push", "-q", "origin", "HEAD:main"}).exit_code == 0;
        if (!pushed) git({"pull", "-q", "--rebase", "origin", "main"});
      }
      if (!pushed) {
        std::lock_guard lock(failMu);
        failures.push_back(p.name + " could not push round " + std::to_string(round));
        return;
      }
      landed[who].push_back(base::Trim(git({"rev-parse", "HEAD"}).out));
    }
  };
  std::thread other([&] { work(1); });
  work(0);
  other.join();
  ASSERT_THAT(failures, ::testing::IsEmpty());

  // One event per push that landed, none more: the repository's events are delivered in the
  // order raised, so one from a refused push would have come before the last landed one's.
  std::map<std::string, std::string> pusherOf;  // Commit to the person who pushed it.
  for (int who : {0, 1})
    for (const std::string& c : landed[who]) pusherOf[c] = pair.people[who].name;
  ASSERT_EQ(pusherOf.size(), 2u * kRaceRounds);
  ASSERT_TRUE(testing::WaitFor([&] { return pair.rx.Hits() >= 1u + 2u * kRaceRounds; },
                               std::chrono::seconds(120)));
  const auto seen = pair.rx.Requests();
  ASSERT_EQ(seen.size(), 1u + 2u * kRaceRounds) << "a refused push raised an event";
  std::set<std::string> reported;
  for (std::size_t i = 1; i < seen.size(); ++i)
    if (auto after = pair.CheckEvent(seen[i], pusherOf); !after.empty()) reported.insert(after);
  EXPECT_EQ(reported.size(), 2u * kRaceRounds) << "each landed commit reported once";
}

}  // namespace
}  // namespace wendrix::e2e
