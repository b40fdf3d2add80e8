// The queue of the work after pushes, over a real repository whose pushes start pipelines: each
// pusher's pushes are processed in the order they came while other pushers take their turns
// between their steps, and a push queued when the queue stops is processed once at the next
// start, from the step it had reached.
#include "server/git/push_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "push_site.h"
#include "server/git/afterpush.h"
#include "store/pipelines.h"
#include "store/users.h"
#include "support/testutil.h"

namespace wendrix::server::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const char* const kJob = "build:\n  image: busybox\n  script: [make]\n";

// The refs of the repository's pipelines with their actors, oldest first.
std::vector<std::string> started(PushSite& p) {
  auto list = p.Pipelines();
  std::sort(list.begin(), list.end(),
            [](const store::Pipeline& a, const store::Pipeline& b) { return a.ID < b.ID; });
  std::vector<std::string> out;
  for (const store::Pipeline& pl : list) out.push_back(pl.Ref + " " + pl.Actor);
  return out;
}

bool drained(PushQueue& q) {
  return wendrix::testing::WaitFor([&] { return q.Pending() == 0; }, std::chrono::seconds(120));
}

TEST(PushQueueTurns, EachPushersPushesInOrderWhileOthersTakeTheirTurns) {
  PushSite p;
  auto bob = store::UpsertUser(p.site_.Store(), Ctx(), 2, "bob", "", false);
  ASSERT_TRUE(bob);
  p.Commit({{"wend-ci-cd.yml", kJob}});
  for (const char* b : {"a1", "a2", "a3", "a4"}) p.work_.Branch(b, "main");
  auto first = p.Landed(p.work_.work(), "refs/heads/*:refs/heads/*");
  ASSERT_TRUE(first) << first.error().Text();
  p.work_.Branch("later", "main");
  auto second = p.Landed(p.work_.work(), "later");
  ASSERT_TRUE(second) << second.error().Text();
  p.work_.Branch("bobs", "main");
  auto third = p.Landed(p.work_.work(), "bobs");
  ASSERT_TRUE(third) << third.error().Text();

  // One worker, one step a turn: the order is the queue's alone.
  PushQueue q(p.site_.srv, {.workers = 1, .turn = 1});
  q.Push(p.repo_, p.owner_, *first);
  q.Push(p.repo_, p.owner_, *second);
  q.Push(p.repo_, *bob, *third);
  EXPECT_EQ(q.Pending(), 3u);
  q.Start();
  ASSERT_TRUE(drained(q));
  // bob's one branch went by while ann's first push was still at its forks' step (one step a
  // branch); ann's second push came after every ref of her first.
  EXPECT_THAT(started(p), ElementsAre("refs/heads/bobs bob", "refs/heads/a1 ann",
                                      "refs/heads/a2 ann", "refs/heads/a3 ann", "refs/heads/a4 ann",
                                      "refs/heads/main ann", "refs/heads/later ann"));
}

TEST(PushQueueJournal, WorkLeftAtAStopIsDoneOnceAtTheNextStart) {
  PushSite p;
  const std::string journal = p.dir_.Sub("pushes");
  p.Commit({{"wend-ci-cd.yml", kJob}});
  for (const char* b : {"b1", "b2"}) p.work_.Branch(b, "main");
  auto pushed = p.Landed(p.work_.work(), "refs/heads/*:refs/heads/*");
  ASSERT_TRUE(pushed) << pushed.error().Text();
  {
    // Queued, never started: the stop leaves it in the journal.
    PushQueue q(p.site_.srv, {.journal = journal});
    q.Push(p.repo_, p.owner_, *pushed);
    q.Stop();
  }
  EXPECT_THAT(started(p), IsEmpty());
  auto left = base::ListDir(journal);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  const std::string entry = journal + "/" + left->front();
  ASSERT_TRUE(entry.ends_with(".push")) << entry;

  // As if a stop came after the first ref's processing: the steps done are not done again.
  // The steps: the cache, a fork step for each branch, the push time, then the refs by name.
  PushWork work(p.repo_, p.owner_, pushed->before, pushed->after);
  const std::size_t b1_done = 1 + 3 + 1 + 1;
  ASSERT_GT(work.Steps(), b1_done);
  const std::string done = entry.substr(0, entry.size() - 5) + ".done";
  ASSERT_TRUE(base::WriteFileAtomic(done, std::to_string(b1_done), 0600));
  {
    PushQueue q(p.site_.srv, {.journal = journal});
    q.Start();
    ASSERT_TRUE(drained(q));
  }
  EXPECT_THAT(started(p), ElementsAre("refs/heads/b2 ann", "refs/heads/main ann"));
  auto now = base::ListDir(journal);
  ASSERT_TRUE(now);
  EXPECT_THAT(*now, IsEmpty());

  // A journal entry for a repository that is gone is dropped at the start.
  {
    PushQueue q(p.site_.srv, {.journal = journal});
    store::Repo gone = p.repo_;
    gone.ID = 999;
    q.Push(gone, p.owner_, *pushed);
    q.Stop();
  }
  {
    PushQueue q(p.site_.srv, {.journal = journal});
    q.Start();
    ASSERT_TRUE(drained(q));
  }
  EXPECT_THAT(started(p), ElementsAre("refs/heads/b2 ann", "refs/heads/main ann"));
  now = base::ListDir(journal);
  ASSERT_TRUE(now);
  EXPECT_THAT(*now, IsEmpty());
}

}  // namespace
}  // namespace wendrix::server::testing
