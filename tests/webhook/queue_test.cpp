// The delivery queue on its own, with deliveries the test holds and lets go: the events of one
// scope leave in the order they came while other scopes go on, a full queue pushes out its
// oldest waiting event, an owner whose deliveries hold every worker keeps no other owner
// waiting, a full queue pushes out the flooding owner's events and no other's, and a stop lets
// the queued events go within its limit and cuts short or drops what is left after it.
#include "webhook/queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace wendrix::webhook {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr Lane kA{store::ScopeKind::kRepo, 1};
constexpr Lane kB{store::ScopeKind::kRepo, 2};
constexpr Lane kG{store::ScopeKind::kGroup, 1};
// Four repositories of one owner, and one of another.
constexpr Lane kF[] = {{store::ScopeKind::kRepo, 11},
                       {store::ScopeKind::kRepo, 12},
                       {store::ScopeKind::kRepo, 13},
                       {store::ScopeKind::kRepo, 14}};
constexpr Lane kQ{store::ScopeKind::kRepo, 21};
constexpr Owner kFlooder{store::RepoOwner::kUser, 1};
constexpr Owner kOther{store::RepoOwner::kGroup, 1};

std::string laneName(const Lane& l) {
  if (l == kA) return "A";
  if (l == kB) return "B";
  if (l == kG) return "G";
  if (l == kQ) return "Q";
  for (int i = 0; i < 4; ++i)
    if (l == kF[i]) return "F" + std::to_string(i);
  return "?";
}

// Entries whose deliveries write down when they start and end; a held one ends only when the
// test lets it go or the queue cuts it short.
class Board {
 public:
  Queue::Entry Entry(const std::string& name, std::vector<Lane> lanes, bool held = false,
                     Owner owner = {}) {
    if (held) {
      std::lock_guard l(mu_);
      held_.insert(name);
    }
    Queue::Entry e;
    e.lanes = std::move(lanes);
    e.owner = owner;
    e.deliver = [this, name](const base::Context& ctx, const Lane& lane) {
      const std::string at = name + "@" + laneName(lane);
      std::unique_lock l(mu_);
      log_.push_back("start " + at);
      cv_.notify_all();
      while (held_.contains(name) && !ctx.Done()) cv_.wait_for(l, 5ms);
      log_.push_back((ctx.Done() ? "cut " : "end ") + at);
      cv_.notify_all();
    };
    e.dropped = [this, name](Dropped why, const std::vector<Lane>& lanes) {
      std::string at = name + "@";
      for (const Lane& l : lanes) at += laneName(l);
      std::lock_guard l(mu_);
      drops_.push_back(at + (why == Dropped::kQueueFull ? " full" : " shutdown"));
    };
    return e;
  }
  void Release(const std::string& name) {
    std::lock_guard l(mu_);
    held_.erase(name);
    cv_.notify_all();
  }
  // Waits until the line was written; false after a minute without it.
  bool Saw(const std::string& line) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 1min, [&] { return std::ranges::count(log_, line) > 0; });
  }
  std::vector<std::string> Log() {
    std::lock_guard l(mu_);
    return log_;
  }
  std::vector<std::string> Drops() {
    std::lock_guard l(mu_);
    return drops_;
  }
  // The lines about one lane, in the order written.
  std::vector<std::string> Of(const std::string& lane) {
    std::vector<std::string> out;
    for (const std::string& line : Log())
      if (line.ends_with("@" + lane)) out.push_back(line);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_;
  std::vector<std::string> log_, drops_;
};

TEST(DeliveryQueue, AScopesEventsLeaveInOrderWhileOtherScopesGoOn) {
  Board b;
  Queue q({.capacity = 16, .workers = 4});
  q.Push(b.Entry("a1", {kA}, /*held=*/true));
  ASSERT_TRUE(b.Saw("start a1@A"));
  q.Push(b.Entry("a2", {kA}));
  q.Push(b.Entry("both", {kA, kB}));
  q.Push(b.Entry("b1", {kB}));
  q.Push(b.Entry("a3", {kA}));
  // B's events do not wait for the held delivery of A's first one.
  ASSERT_TRUE(b.Saw("end b1@B"));
  EXPECT_THAT(b.Of("A"), ElementsAre("start a1@A")) << "A's later events wait behind a1";
  b.Release("a1");
  ASSERT_TRUE(b.Saw("end a3@A"));
  q.Stop(1min);
  EXPECT_THAT(b.Of("A"), ElementsAre("start a1@A", "end a1@A", "start a2@A", "end a2@A",
                                     "start both@A", "end both@A", "start a3@A", "end a3@A"));
  EXPECT_THAT(b.Of("B"), ElementsAre("start both@B", "end both@B", "start b1@B", "end b1@B"));
  EXPECT_THAT(b.Drops(), IsEmpty());
}

TEST(DeliveryQueue, AFullQueueDropsItsOldestWaitingEvent) {
  Board b;
  Queue q({.capacity = 2, .workers = 1, .spare = 0});
  q.Push(b.Entry("busy", {kA}, /*held=*/true));
  // Under way, so no longer waiting: it never counts against the bound.
  ASSERT_TRUE(b.Saw("start busy@A"));
  q.Push(b.Entry("old", {kA, kG}));
  q.Push(b.Entry("mid", {kB}));
  EXPECT_THAT(b.Drops(), IsEmpty());
  q.Push(b.Entry("new", {kA}));
  // Told on the pushing task, before the push returns, with every lane it never reached.
  EXPECT_THAT(b.Drops(), ElementsAre("old@AG full"));
  b.Release("busy");
  ASSERT_TRUE(b.Saw("end new@A"));
  q.Stop(1min);
  EXPECT_THAT(b.Log(), ElementsAre("start busy@A", "end busy@A", "start mid@B", "end mid@B",
                                   "start new@A", "end new@A"));
}

TEST(DeliveryQueue, AnOwnerHoldingEveryWorkerKeepsNoOtherOwnerWaiting) {
  Board b;
  Queue q({.capacity = 16, .workers = 2, .spare = 2});
  // The flooder's four scopes: two take the workers, and their receivers never answer.
  for (int i = 0; i < 4; ++i)
    q.Push(b.Entry("f" + std::to_string(i), {kF[i]}, /*held=*/true, kFlooder));
  ASSERT_TRUE(b.Saw("start f0@F0"));
  ASSERT_TRUE(b.Saw("start f1@F1"));
  // Another owner's events are delivered while the flooder's still hold both workers, one after
  // another on their scope, and the flooder, above its share, gets no spare worker.
  q.Push(b.Entry("q1", {kQ}, false, kOther));
  q.Push(b.Entry("q2", {kQ}, false, kOther));
  ASSERT_TRUE(b.Saw("end q2@Q"));
  EXPECT_THAT(b.Of("Q"), ElementsAre("start q1@Q", "end q1@Q", "start q2@Q", "end q2@Q"));
  EXPECT_THAT(b.Log(), ::testing::Not(::testing::Contains(::testing::StartsWith("end f"))));
  EXPECT_THAT(b.Of("F2"), IsEmpty());
  EXPECT_THAT(b.Of("F3"), IsEmpty());
  // A worker let go goes to the flooder's next scope.
  b.Release("f0");
  ASSERT_TRUE(b.Saw("start f2@F2"));
  for (const char* f : {"f1", "f2", "f3"}) b.Release(f);
  ASSERT_TRUE(b.Saw("end f3@F3"));
  q.Stop(1min);
  EXPECT_THAT(b.Drops(), IsEmpty());
}

TEST(DeliveryQueue, AFullQueuePushesOutTheFloodersEventsAndNoOtherOwners) {
  Board b;
  Queue q({.capacity = 4, .workers = 1, .spare = 0});
  q.Push(b.Entry("busy", {kF[0]}, /*held=*/true, kFlooder));
  ASSERT_TRUE(b.Saw("start busy@F0"));
  // The other owner's event waits longest; the flood comes after it and fills the queue.
  q.Push(b.Entry("q1", {kQ}, false, kOther));
  for (int i = 1; i <= 3; ++i) q.Push(b.Entry("f" + std::to_string(i), {kF[1]}, false, kFlooder));
  EXPECT_THAT(b.Drops(), IsEmpty());
  // Each new event pushes out the flooder's oldest, whoever raised the new one.
  q.Push(b.Entry("f4", {kF[1]}, false, kFlooder));
  q.Push(b.Entry("q2", {kQ}, false, kOther));
  q.Push(b.Entry("f5", {kF[2]}, false, kFlooder));
  EXPECT_THAT(b.Drops(), ElementsAre("f1@F1 full", "f2@F1 full", "f3@F1 full"));
  b.Release("busy");
  ASSERT_TRUE(b.Saw("end q2@Q"));
  ASSERT_TRUE(b.Saw("end f5@F2"));
  q.Stop(1min);
  EXPECT_THAT(b.Of("Q"), ElementsAre("start q1@Q", "end q1@Q", "start q2@Q", "end q2@Q"));
  EXPECT_THAT(b.Of("F1"), ElementsAre("start f4@F1", "end f4@F1"));
}

TEST(DeliveryQueue, StopDeliversWhatWaitsWithinItsLimit) {
  Board b;
  // Room for every event the loop below pushes before the stop begins (at most one a
  // millisecond for a minute): a fuller queue would push out "next" before the stop refused one.
  Queue q({.capacity = 1 << 17, .workers = 1});
  q.Push(b.Entry("busy", {kA}, /*held=*/true));
  ASSERT_TRUE(b.Saw("start busy@A"));
  q.Push(b.Entry("next", {kA}));
  std::jthread stopping([&] { q.Stop(10min); });
  // Once the stop began, a new event is refused at once (the ones before it go on B's lane).
  const auto give_up = std::chrono::steady_clock::now() + 1min;
  while (b.Drops().empty() && std::chrono::steady_clock::now() < give_up) {
    q.Push(b.Entry("late", {kB}));
    if (b.Drops().empty()) std::this_thread::sleep_for(1ms);
  }
  EXPECT_THAT(b.Drops(), ElementsAre("late@B shutdown"));
  b.Release("busy");
  stopping.join();
  EXPECT_THAT(b.Of("A"), ElementsAre("start busy@A", "end busy@A", "start next@A", "end next@A"));
}

TEST(DeliveryQueue, StopCutsWhatOutlivesItsLimitAndDropsTheRest) {
  Board b;
  Queue q({.capacity = 16, .workers = 1, .spare = 0});
  q.Push(b.Entry("hung", {kA}, /*held=*/true));
  ASSERT_TRUE(b.Saw("start hung@A"));
  q.Push(b.Entry("behind", {kA}));
  q.Push(b.Entry("other", {kB, kG}));
  q.Stop(50ms);
  EXPECT_THAT(b.Log(), ElementsAre("start hung@A", "cut hung@A"));
  EXPECT_THAT(b.Drops(), ElementsAre("behind@A shutdown", "other@BG shutdown"));
  q.Push(b.Entry("after", {kA}));
  EXPECT_THAT(b.Drops(), ElementsAre("behind@A shutdown", "other@BG shutdown", "after@A shutdown"));
}

}  // namespace
}  // namespace wendrix::webhook
