// The queue of the work after changes, over a real repository whose pushes start pipelines: a
// repository's changes are processed in the order they landed while other repositories take
// their turns between their steps; a change queued when the queue stops is processed once at
// the next start, from the step it had reached, and a step run again hands on nothing twice; a
// pusher over the bound waits, holding no repository's reads meanwhile; a server change is
// answered while the changes before it wait; neither a change made on a worker nor Settle waits
// for pushes that keep beginning to land; a deleted repository's work goes, the step under way
// quietly, and never reaches a later one, nor do files a change left without its entry.
#include "server/git/push_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "push_site.h"
#include "server/git/afterpush.h"
#include "store/ci/pipelines.h"
#include "store/mr_events.h"
#include "store/repos.h"
#include "store/users.h"
#include "support/testutil.h"
#include "webhook/event.h"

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

// git in front of the real one: a call of the processing of the repository that peels an object to
// its commit (which the processing of a pushed ref does first) leaves the file "reached" and waits
// while the file "hold" is there.
class HeldGit {
 public:
  explicit HeldGit(PushSite& p) : hold_(p.dir_.Sub("hold")), reached_(p.dir_.Sub("reached")) {
    const std::string wrapper = p.dir_.Sub("git");
    EXPECT_TRUE(base::WriteFileAtomic(hold_, "", 0644));
    EXPECT_TRUE(base::WriteFileAtomic(
        wrapper,
        "#!/bin/sh\ncase \"$*\" in *" + p.bare_ + "*'^{commit}'*) : > " + reached_ +
            "; while [ -e " + hold_ + " ]; do sleep 0.05; done ;; esac\nexec git \"$@\"\n",
        0755));
    p.site_.srv.Git = wrapper;
  }
  ~HeldGit() { Release(); }
  // Whether the processing came to the held call.
  bool Reached() {
    return wendrix::testing::WaitFor([&] { return base::Exists(reached_); },
                                     std::chrono::seconds(60));
  }
  void Release() { (void)base::RemoveAll(hold_); }

 private:
  std::string hold_, reached_;
};

// Pushes into the repository that begin to land one after another, each before the one before
// it ends, as clients that open receive-pack and send nothing do, until the object goes.
class KeptLanding {
 public:
  KeptLanding(PushQueue& q, const store::Repo& repo)
      : thread_([this, &q, repo] {
          std::shared_ptr<void> landing = q.Landing(repo);
          while (!done_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::shared_ptr<void> next = q.Landing(repo);
            landing = std::move(next);
          }
        }) {}
  ~KeptLanding() { End(); }
  void End() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

bool drained(PushQueue& q) {
  return wendrix::testing::WaitFor([&] { return q.Pending() == 0; }, std::chrono::seconds(120));
}

// The refs of the repositories' pipelines with their actors, in the order they were started.
std::vector<std::string> startedIn(PushSite& p, const std::vector<store::Repo>& repos) {
  std::vector<store::Pipeline> all;
  for (const store::Repo& r : repos) {
    auto list = store::ListPipelines(p.site_.Store(), Ctx(), r.ID);
    EXPECT_TRUE(list);
    if (list) all.insert(all.end(), list->begin(), list->end());
  }
  std::sort(all.begin(), all.end(),
            [](const store::Pipeline& a, const store::Pipeline& b) { return a.ID < b.ID; });
  std::vector<std::string> out;
  for (const store::Pipeline& pl : all) out.push_back(pl.Ref + " " + pl.Actor);
  return out;
}

TEST(PushQueueTurns, ARepositorysChangesInTheOrderTheyLandedWhileOtherRepositoriesTakeTurns) {
  PushSite p;
  auto bob = store::UpsertUser(p.site_.Store(), Ctx(), 2, "bob", "", false);
  ASSERT_TRUE(bob);
  const store::Repo other = p.Another(*bob, "other");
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
  p.work_.Branch("elsewhere", "main");
  auto fourth = p.Landed(p.work_.work(), "elsewhere", p.BareOf(other));
  ASSERT_TRUE(fourth) << fourth.error().Text();

  // One worker, one step a turn: the order is the queue's alone.
  PushQueue q(p.site_.srv, {.workers = 1, .turn = 1});
  q.Push(p.repo_, p.owner_, *first);
  q.Push(p.repo_, p.owner_, *second);
  q.Push(p.repo_, *bob, *third);
  q.Push(other, *bob, *fourth);
  EXPECT_EQ(q.Pending(), 4u);
  q.Start();
  ASSERT_TRUE(drained(q));
  // bob's push to his own repository went by while ann's first push was still at its forks'
  // step (one step a branch); in ann's repository every change came in the order it landed,
  // bob's after both of ann's.
  EXPECT_THAT(startedIn(p, {p.repo_, other}),
              ElementsAre("refs/heads/elsewhere bob", "refs/heads/a1 ann", "refs/heads/a2 ann",
                          "refs/heads/a3 ann", "refs/heads/a4 ann", "refs/heads/main ann",
                          "refs/heads/later ann", "refs/heads/bobs bob"));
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
  // The steps: the cache, the push events, a fork step for each branch, the push time, then the
  // refs by name.
  PushWork work(p.repo_, p.owner_, pushed->before, pushed->after);
  const std::size_t b1_done = 1 + 1 + 3 + 1 + 1;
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

TEST(PushQueueJournal, AnEntryWithTheLargestNumberIsResumedBeforeNewerWork) {
  PushSite p;
  const std::string journal = p.dir_.Sub("pushes");
  ASSERT_TRUE(base::MakeDirs(journal, 0700));
  p.Commit({{"wend-ci-cd.yml", kJob}});
  p.work_.Branch("old", "main");
  auto left = p.Landed(p.work_.work(), "old");
  ASSERT_TRUE(left) << left.error().Text();
  ASSERT_EQ(left->after.size(), 1u);
  // As a previous process left it, under the largest number there is.
  ASSERT_TRUE(base::WriteFileAtomic(journal + "/18446744073709551615.push",
                                    "wendrix-push 2\nrepo " + std::to_string(p.repo_.ID) +
                                        "\nuser " + std::to_string(p.owner_.ID) + "\nsince " +
                                        std::to_string(base::Unix(p.repo_.CreatedAt)) + "\n0 " +
                                        left->after.begin()->second + " refs/heads/old\n",
                                    0600));
  p.work_.Branch("new", "main");
  auto pushed = p.Landed(p.work_.work(), "new");
  ASSERT_TRUE(pushed) << pushed.error().Text();
  {
    PushQueue q(p.site_.srv, {.journal = journal, .workers = 1});
    q.Push(p.repo_, p.owner_, *pushed);
    q.Start();
    ASSERT_TRUE(drained(q));
  }
  EXPECT_THAT(started(p), ElementsAre("refs/heads/old ann", "refs/heads/new ann"));
  auto now = base::ListDir(journal);
  ASSERT_TRUE(now);
  EXPECT_THAT(*now, IsEmpty());
}

TEST(PushQueueJournal, AFileLeftWithoutItsEntryNeverReachesALaterChange) {
  PushSite p;
  const std::string journal = p.dir_.Sub("pushes");
  ASSERT_TRUE(base::MakeDirs(journal, 0700));
  p.Commit({{"a.txt", "a"}});
  p.Send("main");
  const std::string head = p.Feature("feature", {{"f.txt", "f"}});
  // A change's merged source branches and progress, left without its entry (as a deletion of
  // its repository during its step, or a kill while its files went, leaves them): "feature" at
  // its head, to be removed at the change's end.
  ASSERT_TRUE(base::WriteFileAtomic(journal + "/00000000000000000001.merged",
                                    std::to_string(p.owner_.ID) + " " + head + " feature\n", 0600));
  ASSERT_TRUE(base::WriteFileAtomic(journal + "/00000000000000000001.done",
                                    "00000000000000000009 000\n", 0600));
  // The temporary files of whole writes a kill cut off: an events batch's and a batch's
  // progress.
  ASSERT_TRUE(base::WriteFileAtomic(
      journal + "/.00000000000000000002-00000000000000000000.events.tmp-0a1b2c",
      "wendrix-events 1\n", 0600));
  ASSERT_TRUE(base::WriteFileAtomic(journal + "/00000000000000000003-00000000000000000000.sent.tmp",
                                    "repo 1 1\n", 0600));
  p.work_.Branch("other", "main");
  auto pushed = p.Landed(p.work_.work(), "other");
  ASSERT_TRUE(pushed) << pushed.error().Text();
  {
    PushQueue q(p.site_.srv, {.journal = journal});
    q.Start();
    q.Push(p.repo_, p.owner_, *pushed);
    ASSERT_TRUE(drained(q));
  }
  EXPECT_EQ(
      wendrix::testing::Git({"-C", p.bare_, "rev-parse", "--verify", "-q", "refs/heads/feature"}),
      head + "\n")
      << "a later change removed a branch another change had left";
  auto now = base::ListDir(journal);
  ASSERT_TRUE(now);
  EXPECT_THAT(*now, IsEmpty());
}

// A push whose processing ended while its transport still held its record (waiting for its
// pusher's earlier pushes), then a kill: the next start finds nothing of it to process again.
TEST(PushQueueJournal, APushProcessedBeforeItsTransportEndedIsNotProcessedAgainAfterAKill) {
  PushSite p;
  const std::string journal = p.dir_.Sub("pushes");
  p.Commit({{"a.txt", "a"}});
  p.Send("main");
  p.Feature("z", {{"z.txt", "z"}});
  store::MergeRequest mr = p.Open("z");
  auto pushedRows = [&] {
    auto events = store::ListMREvents(p.site_.Store(), Ctx(), mr.ID);
    EXPECT_TRUE(events);
    return std::count_if(events->begin(), events->end(), [](const store::MREvent& e) {
      return e.Kind == store::MREventKind::kPushed;
    });
  };
  p.work_.Checkout("z");
  p.Commit({{"z.txt", "z2"}});
  // The record the killed transport never removed.
  std::optional<gitrepo::PushRecord> held;
  {
    PushQueue q(p.site_.srv, {.journal = journal});
    q.Start();
    auto record = q.Record(p.repo_, p.owner_);
    ASSERT_TRUE(record) << record.error().Text();
    base::Env env = gitrepo::PushEnv(std::string(access::kMaintainer), {}, {});
    record->AddTo(env);
    auto pushed =
        gitrepo::run(Ctx(), "git", env, {"-C", p.work_.work(), "push", "-q", p.bare_, "z"});
    ASSERT_TRUE(pushed) << pushed.error().Text();
    auto landed = record->Landed();
    ASSERT_TRUE(landed) << landed.error().Text();
    q.Push(p.repo_, p.owner_, *landed);
    ASSERT_TRUE(drained(q));
    held.emplace(std::move(*record));
  }
  EXPECT_EQ(pushedRows(), 1);
  {
    PushQueue q(p.site_.srv, {.journal = journal});
    q.Start();
    ASSERT_TRUE(drained(q));
  }
  EXPECT_EQ(pushedRows(), 1) << "the push was processed again";
  held.reset();
  auto now = base::ListDir(journal);
  ASSERT_TRUE(now);
  EXPECT_THAT(*now, IsEmpty());
}

// A change cut off by a kill between its record and its entry, as the next start finds it: a
// push's record folder (its head, the updates its hook accepted, and the ones git applied once
// its post-receive hook ran) or a server change's record. One whose refs moved is processed
// once, from its first step; one whose refs did not move is dropped; one whose entry took its
// place is processed once as that entry.
TEST(PushQueueJournal, AChangeCutOffBeforeItsEntryIsProcessedOnceWhenItsRefsMoved) {
  PushSite p;
  const std::string journal = p.dir_.Sub("pushes");
  ASSERT_TRUE(base::MakeDirs(journal, 0700));
  const std::string start = p.Commit({{"wend-ci-cd.yml", kJob}});
  auto first = p.Landed(p.work_.work(), "main");
  ASSERT_TRUE(first) << first.error().Text();
  const std::string next = p.Commit({{"b.txt", "b"}});
  auto sent = p.Landed(p.work_.work(), "main:refs/heads/carrier");
  ASSERT_TRUE(sent) << sent.error().Text();
  const std::string zero(40, '0');
  const std::string head = "wendrix-push 3\nrepo " + std::to_string(p.repo_.ID) + "\nuser " +
                           std::to_string(p.owner_.ID) + "\nsince " +
                           std::to_string(base::Unix(p.repo_.CreatedAt)) + "\n";
  auto moveRef = [&](const std::string& ref, const std::string& id) {
    wendrix::testing::Git({"-C", p.bare_, "update-ref", ref, id});
  };
  struct leftCase {
    std::string name;
    std::string file;     // Its name in the journal.
    std::string updates;  // The record's lines.
    std::function<void()> then;  // What moved after the record.
    bool landed = false;         // A push record whose post-receive hook ran.
    bool entry = false;          // Its entry is there too.
  };
  const std::vector<leftCase> cases = {
      {"a push recorded by its hook, killed before git moved the ref",
       "00000000000000000001.landing", zero + " " + next + " refs/heads/p-unmoved\n", [] {}},
      {"a push whose ref git moved, killed before its post-receive hook",
       "00000000000000000002.landing", zero + " " + next + " refs/heads/p-moved\n",
       [&] { moveRef("refs/heads/p-moved", next); }},
      {"a push git applied, killed before it was queued", "00000000000000000003.landing",
       zero + " " + next + " refs/heads/p-landed\n",
       [&] { moveRef("refs/heads/p-landed", next); }, true},
      {"a server change killed before its ref moved", "00000000000000000004.intent",
       "0 " + next + " refs/heads/s-unmoved\n", [] {}},
      {"a server change killed once its ref moved", "00000000000000000005.intent",
       "0 " + start + " refs/heads/s-moved\n", [&] { moveRef("refs/heads/s-moved", start); }},
      {"a server change whose entry took its place", "00000000000000000006.intent",
       "0 " + start + " refs/heads/s-entry\n", [&] { moveRef("refs/heads/s-entry", start); },
       false, true},
      // A branch made at one commit, then moved on by the same change: from nothing to where
      // it went.
      {"a server change that moved a ref twice", "00000000000000000007.intent",
       "0 " + start + " refs/heads/s-twice\n" + start + " " + next + " refs/heads/s-twice\n",
       [&] { moveRef("refs/heads/s-twice", next); }},
      // A change whose ref a later change, cut off too, moved on.
      {"a server change another moved on", "00000000000000000008.intent",
       "0 " + start + " refs/heads/s-chain\n", [] {}},
      {"the change that moved it on", "00000000000000000009.intent",
       start + " " + next + " refs/heads/s-chain\n",
       [&] { moveRef("refs/heads/s-chain", next); }},
  };
  for (const leftCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = journal + "/" + c.file;
    if (c.file.ends_with(".landing")) {
      ASSERT_TRUE(base::MakeDirs(path, 0700));
      ASSERT_TRUE(base::WriteFileAtomic(path + "/head", head, 0600));
      ASSERT_TRUE(base::WriteFileAtomic(path + "/updates", c.updates, 0600));
      if (c.landed) {
        ASSERT_TRUE(base::WriteFileAtomic(path + "/landed", c.updates, 0600));
      }
    } else {
      ASSERT_TRUE(base::WriteFileAtomic(path, head + c.updates, 0600));
    }
    if (c.entry) {
      const std::string entry = path.substr(0, path.size() - 7) + ".push";
      ASSERT_TRUE(base::WriteFileAtomic(entry, head + c.updates, 0600));
    }
    c.then();
  }
  {
    PushQueue q(p.site_.srv, {.journal = journal, .workers = 1});
    q.Start();
    ASSERT_TRUE(drained(q));
  }
  // In the order of their numbers; the chain's first change made its branch at the first
  // commit, the second moved it on.
  EXPECT_THAT(started(p), ElementsAre("refs/heads/p-moved ann", "refs/heads/p-landed ann",
                                      "refs/heads/s-moved ann", "refs/heads/s-entry ann",
                                      "refs/heads/s-twice ann", "refs/heads/s-chain ann",
                                      "refs/heads/s-chain ann"));
  std::vector<std::string> shas;
  for (const store::Pipeline& pl : p.Pipelines())
    if (pl.Ref == "refs/heads/s-chain" || pl.Ref == "refs/heads/s-twice") shas.push_back(pl.CommitSHA);
  std::sort(shas.begin(), shas.end());
  std::vector<std::string> want = {start, next, next};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(shas, want);
  auto now = base::ListDir(journal);
  ASSERT_TRUE(now);
  EXPECT_THAT(*now, IsEmpty());
}

// The time a push landed is part of its landing: there once the push is answered, before any of
// its processing ran (here the queue is not even started).
TEST(PushQueuePushTime, TheRepositorysLastPushTimeIsThereOnceThePushIsAnswered) {
  PushSite p;
  p.Commit({{"a.txt", "a"}});
  auto pushed = p.Landed(p.work_.work(), "main");
  ASSERT_TRUE(pushed) << pushed.error().Text();
  PushQueue q(p.site_.srv, {});
  q.Push(p.repo_, p.owner_, *pushed);
  auto repo = store::RepoByID(p.site_.Store(), Ctx(), p.repo_.ID);
  ASSERT_TRUE(repo);
  EXPECT_FALSE(base::IsZero(repo->PushedAt));
  EXPECT_EQ(q.Pending(), 1u) << "its processing has not run";
}

TEST(PushQueueBound, APushWaitsWhileItsPushersEarlierPushesHoldMoreRefsThanTheBound) {
  PushSite p;
  auto bob = store::UpsertUser(p.site_.Store(), Ctx(), 2, "bob", "", false);
  ASSERT_TRUE(bob);
  p.Commit({{"wend-ci-cd.yml", kJob}});
  for (const char* b : {"m1", "m2", "m3"}) p.work_.Branch(b, "main");
  auto many = p.Landed(p.work_.work(), "refs/heads/*:refs/heads/*");
  ASSERT_TRUE(many) << many.error().Text();
  p.work_.Branch("next", "main");
  auto next = p.Landed(p.work_.work(), "next");
  ASSERT_TRUE(next) << next.error().Text();
  p.work_.Branch("bobs", "main");
  auto bobs = p.Landed(p.work_.work(), "bobs");
  ASSERT_TRUE(bobs) << bobs.error().Text();

  // Four refs queued for ann, two allowed: her next push waits; bob's does not.
  PushQueue q(p.site_.srv, {.workers = 1, .user_backlog = 2});
  q.Push(p.repo_, p.owner_, *many);
  auto waiting = std::async(std::launch::async, [&] { q.Push(p.repo_, p.owner_, *next); });
  q.Push(p.repo_, *bob, *bobs);
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
      << "ann's push was answered while her earlier push held more refs than the bound";
  q.Start();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  // Once answered, her earlier push was processed.
  const std::vector<std::string> then = started(p);
  EXPECT_THAT(
      std::vector<std::string>(then.begin(), then.begin() + std::min<std::size_t>(then.size(), 4)),
      ElementsAre("refs/heads/m1 ann", "refs/heads/m2 ann", "refs/heads/m3 ann",
                  "refs/heads/main ann"));
  ASSERT_TRUE(drained(q));
}

TEST(PushQueueBound, APushWaitingForItsPushersEarlierPushesNoLongerHoldsItsRepository) {
  PushSite p;
  store::Repo other = p.Another(p.owner_, "other");
  p.Commit({{"a.txt", "a"}});
  for (const char* b : {"m1", "m2"}) p.work_.Branch(b, "main");
  auto many = p.Landed(p.work_.work(), "refs/heads/*:refs/heads/*");
  ASSERT_TRUE(many) << many.error().Text();
  auto elsewhere = p.Landed(p.work_.work(), "main", p.BareOf(other));
  ASSERT_TRUE(elsewhere) << elsewhere.error().Text();
  // The processing of "site" waits at its first peel.
  HeldGit held(p);

  // ann's three refs in "site" are over the bound of one: her push to "other" waits for them
  // before its answer, and its transport holds it as landing meanwhile.
  PushQueue q(p.site_.srv, {.workers = 2, .user_backlog = 1});
  q.Start();
  q.Push(p.repo_, p.owner_, *many);
  std::promise<void> began;
  auto waiting = std::async(std::launch::async, [&] {
    const std::shared_ptr<void> landing = q.Landing(other);
    began.set_value();
    q.Push(other, p.owner_, *elsewhere);
  });
  began.get_future().wait();
  // Its change in "other" is processed beside the held one; then nothing of "other" is pending.
  const bool free =
      wendrix::testing::WaitFor([&] { return !q.Pending(other.ID); }, std::chrono::seconds(30));
  const bool answered = waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  held.Release();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_FALSE(answered) << "the push to \"other\" did not wait for the earlier ones";
  EXPECT_TRUE(free) << "\"other\" stayed pending while its push waited for another repository";
  ASSERT_TRUE(drained(q));
}

TEST(PushQueueForget, ADeletedRepositorysWorkGoesOnceAndNeverReachesItsSuccessor) {
  PushSite p;
  std::vector<std::string> lines;
  std::mutex mu;
  base::Logger log([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  p.site_.srv.Log = &log;
  const std::string journal = p.dir_.Sub("pushes");
  p.Commit({{"wend-ci-cd.yml", kJob}});
  for (const char* b : {"s1", "s2"}) p.work_.Branch(b, "main");
  auto pushed = p.Landed(p.work_.work(), "refs/heads/*:refs/heads/*");
  ASSERT_TRUE(pushed) << pushed.error().Text();
  p.work_.Branch("s3", "main");
  auto more = p.Landed(p.work_.work(), "s3");
  ASSERT_TRUE(more) << more.error().Text();
  auto dropped = [&] {
    std::lock_guard lock(mu);
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("after-push work dropped") != std::string::npos;
    });
  };

  // Deleted while its pushes wait: both go, with one line.
  {
    PushQueue q(p.site_.srv, {.journal = journal});
    q.Push(p.repo_, p.owner_, *pushed);
    q.Push(p.repo_, p.owner_, *more);
    ASSERT_TRUE(store::DeleteRepo(p.site_.Store(), Ctx(), p.repo_.ID));
    q.Forget(p.repo_);
    EXPECT_EQ(q.Pending(), 0u);
    EXPECT_FALSE(q.Pending(p.repo_.ID));
    q.Start();
  }
  EXPECT_EQ(dropped(), 1);
  auto now = base::ListDir(journal);
  ASSERT_TRUE(now);
  EXPECT_THAT(*now, IsEmpty());

  // A change left in the journal for a repository whose id a later one took: dropped at the
  // start, never processed for the later one.
  store::Repo gone = p.repo_;
  gone.CreatedAt = base::FromUnix(base::Unix(p.repo_.CreatedAt) - 3600);
  {
    PushQueue q(p.site_.srv, {.journal = journal});
    auto again = store::CreateRepo(p.site_.Store(), Ctx(), store::RepoOwner::kUser, p.owner_.ID,
                                   "site", "", "main", "private");
    ASSERT_TRUE(again);
    gone.ID = again->ID;
    q.Push(gone, p.owner_, *pushed);
    q.Stop();
  }
  {
    PushQueue q(p.site_.srv, {.journal = journal});
    q.Start();
    ASSERT_TRUE(drained(q));
  }
  auto list = store::ListPipelines(p.site_.Store(), Ctx(), gone.ID);
  ASSERT_TRUE(list);
  EXPECT_THAT(*list, IsEmpty());
  EXPECT_EQ(dropped(), 2);
  now = base::ListDir(journal);
  ASSERT_TRUE(now);
  EXPECT_THAT(*now, IsEmpty());
  p.site_.srv.Log = nullptr;
}

TEST(PushQueueOwn, AChangeOnAWorkerWaitsForNoPushThatKeepsLanding) {
  PushSite p;
  auto bob = store::UpsertUser(p.site_.Store(), Ctx(), 2, "bob", "", false);
  ASSERT_TRUE(bob);
  const store::Repo other = p.Another(*bob, "other");
  p.Commit({{"a.txt", "a"}});
  p.Send("main");
  p.Feature("fix", {{"fix.txt", "x"}});
  store::MergeRequest mr = p.Open("fix");
  ASSERT_TRUE(store::SetMergeOptions(p.site_.Store(), Ctx(), mr.ID, true, false, ""));
  // main takes the request's branch: the push's processing removes it at its end, a change of
  // the server's own made on the worker.
  wendrix::testing::Git({"-C", p.work_.work(), "merge", "-q", "--ff-only", "fix"});
  auto merging = p.Landed(p.work_.work(), "main");
  ASSERT_TRUE(merging) << merging.error().Text();
  p.work_.Branch("elsewhere", "main");
  auto elsewhere = p.Landed(p.work_.work(), "elsewhere", p.BareOf(other));
  ASSERT_TRUE(elsewhere) << elsewhere.error().Text();

  // One worker, and pushes into "site" that keep beginning to land and never end.
  PushQueue q(p.site_.srv, {.workers = 1, .own_wait = std::chrono::seconds(2)});
  q.Start();
  KeptLanding stalls(q, p.repo_);
  q.Push(p.repo_, p.owner_, *merging);
  q.Push(other, *bob, *elsewhere);
  const bool removed = wendrix::testing::WaitFor(
      [&] {
        return wendrix::testing::Git(
                   {"-C", p.bare_, "for-each-ref", "--format=%(refname)", "refs/heads/fix"}) == "";
      },
      std::chrono::seconds(30));
  const bool served =
      wendrix::testing::WaitFor([&] { return !q.Pending(other.ID); }, std::chrono::seconds(30));
  stalls.End();
  EXPECT_TRUE(removed) << "the merged source branch stayed while pushes kept landing";
  EXPECT_TRUE(served) << "bob's push elsewhere waited for the worker";
  ASSERT_TRUE(drained(q));
}

TEST(PushQueueLanding, AFirstPushWhoseClientStallsHoldsTheNextNoLongerThanTheBound) {
  PushSite p;  // "site" was never pushed to: its pushes land one at a time.
  PushQueue q(p.site_.srv, {.own_wait = std::chrono::seconds(1)});
  q.Start();
  std::shared_ptr<void> stalled = q.Landing(p.repo_);
  auto next = std::async(std::launch::async, [&] { (void)q.Landing(p.repo_); });
  const bool landed = next.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  stalled.reset();
  EXPECT_TRUE(landed) << "the next first push waited as long as the stalled one";
}

TEST(PushQueueSettle, WaitsNoLongerThanItsBoundForPushesThatKeepLanding) {
  PushSite p;
  p.Commit({{"a.txt", "a"}});
  p.Send("main");
  PushQueue q(p.site_.srv,
              {.own_wait = std::chrono::seconds(2), .settle_wait = std::chrono::seconds(1)});
  q.Start();
  KeptLanding stalls(q, p.repo_);
  auto settled = std::async(std::launch::async, [&] { q.Settle(Ctx(), p.repo_.ID); });
  const bool answered = settled.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  stalls.End();
  EXPECT_TRUE(answered) << "Settle waited as long as pushes kept beginning to land";
}

TEST(PushQueueSettle, SaysWhetherWhatLandedBeforeWasProcessed) {
  PushSite p;
  p.Commit({{"a.txt", "a"}});
  p.Send("main");
  p.work_.Branch("b1", "main");
  auto pushed = p.Landed(p.work_.work(), "b1");
  ASSERT_TRUE(pushed) << pushed.error().Text();
  HeldGit held(p);
  PushQueue q(p.site_.srv, {.settle_wait = std::chrono::milliseconds(300)});
  q.Start();
  EXPECT_TRUE(q.Settle(Ctx(), p.repo_.ID)) << "nothing pending";
  q.Push(p.repo_, p.owner_, *pushed);
  ASSERT_TRUE(held.Reached());
  EXPECT_FALSE(q.Settle(Ctx(), p.repo_.ID)) << "the held push";
  EXPECT_TRUE(q.Settle(Ctx(), p.repo_.ID, [] { return true; })) << "what the caller needs";
  held.Release();
  EXPECT_TRUE(wendrix::testing::WaitFor([&] { return q.Settle(Ctx(), p.repo_.ID); }));
  ASSERT_TRUE(drained(q));
}

TEST(PushQueueChange, AServerChangeIsAnsweredWhileTheChangesBeforeItWait) {
  PushSite p;
  auto bob = store::UpsertUser(p.site_.Store(), Ctx(), 2, "bob", "", false);
  ASSERT_TRUE(bob);
  p.Commit({{"wend-ci-cd.yml", kJob}});
  p.Send("main");
  for (const char* b : {"m1", "m2"}) p.work_.Branch(b, "main");
  auto many = p.Landed(p.work_.work(), "refs/heads/*:refs/heads/*");
  ASSERT_TRUE(many) << many.error().Text();
  p.work_.Branch("later", "main");
  auto later = p.Landed(p.work_.work(), "later");
  ASSERT_TRUE(later) << later.error().Text();

  HeldGit held(p);
  PushQueue q(p.site_.srv, {});
  q.Start();
  q.Push(p.repo_, p.owner_, *many);
  ASSERT_TRUE(held.Reached());
  // bob's change of the server's own, made while ann's push waits for its processing.
  auto changed = std::async(std::launch::async, [&] { q.Change(p.repo_, *bob, *later); });
  const bool answered = changed.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  held.Release();
  EXPECT_TRUE(answered) << "the change waited for the processing of the push before it";
  ASSERT_TRUE(drained(q));
  // Processed in the order they landed all the same.
  const std::vector<std::string> order = started(p);
  EXPECT_THAT(std::vector<std::string>(order.begin() + 1, order.end()),
              ElementsAre("refs/heads/m1 ann", "refs/heads/m2 ann", "refs/heads/later bob"));
}

TEST(PushQueueForget, AStepUnderWayWhenItsRepositoryIsDeletedEndsQuietly) {
  PushSite p;
  std::vector<std::string> lines;
  std::mutex mu;
  base::Logger log([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  p.Commit({{"wend-ci-cd.yml", kJob}});
  p.Send("main");
  for (const char* b : {"s1", "s2"}) p.work_.Branch(b, "main");
  auto pushed = p.Landed(p.work_.work(), "refs/heads/*:refs/heads/*");
  ASSERT_TRUE(pushed) << pushed.error().Text();
  HeldGit held(p);
  p.site_.srv.Log = &log;
  {
    PushQueue q(p.site_.srv, {.journal = p.dir_.Sub("pushes")});
    q.Start();
    q.Push(p.repo_, p.owner_, *pushed);
    ASSERT_TRUE(held.Reached());
    // Deleted as the operation deletes a repository, while the step waits in git.
    ASSERT_TRUE(store::DeleteRepo(p.site_.Store(), Ctx(), p.repo_.ID));
    q.Forget(p.repo_);
    ASSERT_TRUE(base::RemoveAll(p.bare_));
    held.Release();
    ASSERT_TRUE(drained(q));
  }
  p.site_.srv.Log = nullptr;
  std::lock_guard lock(mu);
  std::vector<std::string> errors;
  std::size_t dropped = 0;
  for (const std::string& l : lines) {
    if (l.find("level=ERROR") != std::string::npos) errors.push_back(l);
    if (l.find("after-push work dropped") != std::string::npos) ++dropped;
  }
  EXPECT_EQ(dropped, 1u);
  EXPECT_THAT(errors, IsEmpty());
}

// What a change's processing hands its sink: the push events with the step they start at, and
// the steps whose merge-request rows were written.
class RecordingSink : public PushSink {
 public:
  void Events(Server&, const store::Repo&, std::size_t from,
              std::vector<webhook::Event> events) override {
    std::string refs;
    for (const webhook::Event& e : events) refs += (refs.empty() ? "" : " ") + e.Ref;
    handed.push_back(std::to_string(from) + ": " + refs);
  }
  void Reached(std::size_t next, int mark) override {
    if (mark == PushWork::kMRPushes) marked.push_back(next);
  }
  std::vector<std::string> handed;
  std::vector<std::size_t> marked;
};

TEST(PushWorkResume, AStepRunAgainHandsOnNothingTwice) {
  PushSite p;
  p.Commit({{"a.txt", "a"}});
  p.work_.Branch("a", "main");
  // z has a commit of its own, so main's step does not find its request merged.
  p.work_.Branch("z", "main");
  p.work_.Checkout("z");
  p.Commit({{"z.txt", "z"}});
  p.work_.Checkout("main");
  store::MergeRequest mr = p.Open("z");
  auto pushed = p.Landed(p.work_.work(), "refs/heads/*:refs/heads/*");
  ASSERT_TRUE(pushed) << pushed.error().Text();
  auto pushedRows = [&] {
    auto events = store::ListMREvents(p.site_.Store(), Ctx(), mr.ID);
    EXPECT_TRUE(events);
    return std::count_if(events->begin(), events->end(), [](const store::MREvent& e) {
      return e.Kind == store::MREventKind::kPushed;
    });
  };

  // Now every push event goes at the start, in one batch; an entry an older build journaled
  // hands the default branch's event with those before it, ahead of its issues, and the rest at
  // the end.
  struct Case {
    const char* name;
    PushWork::EventOrder order;
    std::vector<std::string> batches;
  };
  const Case kCases[] = {
      {"events first",
       PushWork::EventOrder::kFirst,
       {": refs/heads/a refs/heads/main refs/heads/z"}},
      {"by the default branch",
       PushWork::EventOrder::kByDefaultBranch,
       {": refs/heads/a refs/heads/main", ": refs/heads/z"}},
  };
  int rows = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordingSink whole;
    PushWork first(p.repo_, p.owner_, pushed->before, pushed->after, &whole, c.order);
    while (first.Next(p.site_.srv)) {
    }
    std::vector<std::string> batches;
    for (const std::string& b : whole.handed) batches.push_back(b.substr(b.find(':')));
    EXPECT_EQ(batches, c.batches);
    ASSERT_EQ(whole.marked.size(), 3u);
    EXPECT_EQ(pushedRows(), ++rows);

    // Taken up again at z's step after its rows were written, as a kill then leaves it: the
    // batch handed at the end again, by the step it starts at, or none when all went at the
    // start, and no second row.
    RecordingSink resumed;
    PushWork again(p.repo_, p.owner_, pushed->before, pushed->after, &resumed, c.order);
    again.SkipTo(whole.marked.back(), PushWork::kMRPushes);
    while (again.Next(p.site_.srv)) {
    }
    if (c.order == PushWork::EventOrder::kFirst) {
      EXPECT_THAT(resumed.handed, IsEmpty());
    } else {
      EXPECT_THAT(resumed.handed, ElementsAre(whole.handed.back()));
    }
    EXPECT_EQ(pushedRows(), rows);
  }

  // Taken up again at the events' own step once they were handed on: none go twice.
  RecordingSink resumed;
  PushWork again(p.repo_, p.owner_, pushed->before, pushed->after, &resumed);
  again.SkipTo(1, PushWork::kEvents);
  while (again.Next(p.site_.srv)) {
  }
  EXPECT_THAT(resumed.handed, IsEmpty());
}

}  // namespace
}  // namespace wendrix::server::testing
