// The work after a push follows its answer: the real git and OpenSSH clients against the real
// wendrix serve, whose git program is a thin wrapper that, once asked, holds the processing of a
// push at its first step that reads the repository, until released. ann's push of many tags over
// HTTP is answered while its processing is held (its push events went at its start); her next
// push waits behind it, while bob's push over SSH to a repository of his own is processed
// meanwhile; once released, every event of ann's pushes has arrived, in the order of her pushes. A
// generic webhook delivers the events to a receiver on a documentation address inside network and
// mount namespaces of the test's own, as the address guard refuses loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pushpair.h"

namespace wendrix::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr int kTags = 60;  // Tags of ann's large push.

// The ref of each delivered event, in the order delivered.
std::vector<std::string> deliveredRefs(testing::Receiver& rx) {
  std::vector<std::string> refs;
  for (const testing::Seen& s : rx.Requests())
    refs.push_back(json::parse(s.body, nullptr, false).value("ref", ""));
  return refs;
}

TEST(PushQueue, APushIsAnsweredBeforeItsProcessingWhichWaitsOnlyForItsPushersEarlierPushes) {
  if (!testing::InPrivateNetwork(kPushPairHosts, 10min)) return;
  PushPair pair;
  GitSite& site = pair.site;
  PeelHold holding(site.dir);
  site.AddConfig("git:\n  binary: " + holding.folder + "/git\n");
  // bob's own repository, whose events reach the receiver in a lane of their own.
  const store::Repo mine = site.Repo(pair.bob, "mine", "private");
  AddPushHook(site, mine, pair.rx, "/mine");
  ASSERT_TRUE(pair.Start());
  ASSERT_FALSE(pair.Seed().empty()) << "the first push raised no event";
  ASSERT_TRUE(pair.Clone());
  const PushPerson& ann = pair.people[0];
  const PushPerson& bob = pair.people[1];
  auto git = [&](const PushPerson& p, const std::vector<std::string>& args) {
    return pair.Git(p, args);
  };
  auto commit = [&](const PushPerson& p, const std::string& file) {
    EXPECT_TRUE(base::WriteFileAtomic(p.work + "/" + file, file + "\n", 0644));
    EXPECT_EQ(git(p, {"add", file}).exit_code, 0);
    EXPECT_EQ(git(p, {"commit", "-q", "--author", p.author, "-m", file}).exit_code, 0);
  };
  std::string tags;
  for (int i = 0; i < kTags; ++i) tags += "create refs/tags/t" + std::to_string(i) + " HEAD\n";
  {
    base::Command make;
    make.argv = {"git", "update-ref", "--stdin"};
    make.env = ann.env;
    make.dir = ann.work;
    make.input = tags;
    ASSERT_EQ(testing::RunCommand(make).exit_code, 0);
  }

  // ann's push of the tags is answered while its processing still waits at its first step.
  holding.HoldNext();
  auto large = std::async(std::launch::async, [&] {
    return git(ann, {"push", "-q", "origin", "refs/tags/*"});
  });
  const bool held = testing::WaitFor([&] { return holding.Held(); }, 120s);
  const bool answered =
      testing::WaitFor([&] { return large.wait_for(0s) == std::future_status::ready; }, 180s);
  const bool waiting = holding.Holding();
  if (!held || !answered) holding.Release();
  ASSERT_TRUE(held) << "the push's processing never started\n" << site.server->Out();
  ASSERT_TRUE(answered) << "the push was never answered";
  ASSERT_EQ(large.get().exit_code, 0);
  EXPECT_TRUE(waiting) << "the push was answered only once its processing went on";

  // ann's next push waits behind her first; bob's is processed meanwhile.
  commit(ann, "ann-next.txt");
  ASSERT_EQ(git(ann, {"push", "-q", "origin", "HEAD:refs/heads/ann-next"}).exit_code, 0);
  commit(bob, "bob-side.txt");
  ASSERT_EQ(git(bob, {"push", "-q", site.SSHURL(mine), "HEAD:refs/heads/bob-side"}).exit_code, 0);
  const bool bobs = testing::WaitFor(
      [&] {
        auto refs = deliveredRefs(pair.rx);
        return std::find(refs.begin(), refs.end(), "refs/heads/bob-side") != refs.end();
      },
      120s);
  const bool still = holding.Holding();
  std::vector<std::string> before_release = deliveredRefs(pair.rx);
  holding.Release();
  EXPECT_TRUE(bobs) << "bob's push waited for ann's";
  // Unless the server gave the held step up meanwhile, nothing of ann's next push came yet.
  if (still) {
    EXPECT_EQ(std::count(before_release.begin(), before_release.end(), "refs/heads/ann-next"), 0)
        << "ann's next push went ahead of the processing of her first";
  }

  // Every event of ann's pushes, the tags' before her next push's.
  const std::size_t want = 1u + kTags + 2u;
  ASSERT_TRUE(testing::WaitFor([&] { return pair.rx.Hits() >= want; }, 300s))
      << pair.rx.Hits() << " of " << want << "\n"
      << site.server->Out();
  const auto seen = pair.rx.Requests();
  ASSERT_EQ(seen.size(), want);
  std::map<std::string, int> count;
  std::size_t last_tag = 0, next = 0;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    const json doc = json::parse(seen[i].body, nullptr, false);
    const std::string ref = doc.value("ref", "");
    ++count[ref];
    EXPECT_EQ(doc.value("actor", ""), ref == "refs/heads/bob-side" ? "bob" : "ann") << ref;
    if (ref.starts_with("refs/tags/")) last_tag = i;
    if (ref == "refs/heads/ann-next") next = i;
  }
  for (int i = 0; i < kTags; ++i)
    EXPECT_EQ(count["refs/tags/t" + std::to_string(i)], 1) << "t" << i;
  EXPECT_EQ(count["refs/heads/ann-next"], 1);
  EXPECT_EQ(count["refs/heads/bob-side"], 1);
  EXPECT_GT(next, last_tag) << "ann's pushes processed out of order";
}

}  // namespace
}  // namespace wendrix::e2e
