#include "base/slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "support/testutil.h"
#include "support/threads.h"

namespace wendrix::base {
namespace {

using namespace std::chrono_literals;

TEST(Slots, BoundsTheWorkAndHandsFreedSlotsToWaiters) {
  Slots slots(2);
  auto a = slots.Acquire(Context::Background(), 0ms);
  auto b = slots.Acquire(Context::Background(), 0ms);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(slots.InUse(), 2u);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(slots.Acquire(Context::Background(), 100ms)) << "a third slot";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  std::atomic<pid_t> tid{0};
  auto waiter = std::async(std::launch::async, [&] {
    tid = wendrix::testing::ThreadID();
    return slots.Acquire(Context::Background(), 20s).has_value();
  });
  // Given back once the waiter waits: the waiter takes it.
  ASSERT_TRUE(
      wendrix::testing::WaitFor([&] { return tid != 0 && wendrix::testing::ThreadBlocked(tid); }));
  a.reset();
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(slots.InUse(), 1u);  // b; the waiter gave its slot back when its task ended.
}

TEST(Slots, WaitEndsWithTheContext) {
  Slots slots(1);
  auto held = slots.Acquire(Context::Background(), 0ms);
  ASSERT_TRUE(held);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Ended while the caller waits.
  std::thread stopper([cancel = cancel, tid = wendrix::testing::ThreadID()] {
    EXPECT_TRUE(wendrix::testing::WaitFor([&] { return wendrix::testing::ThreadBlocked(tid); }));
    cancel();
  });
  // A wait of an hour: only the context can end it while the test runs.
  EXPECT_FALSE(slots.Acquire(ctx, std::chrono::hours(1)));
  stopper.join();
}

// One client address (the key) holds at most its share; the others still find room, and a
// slot that comes free goes to a waiter whose address is below its share.
TEST(Slots, OneKeyHoldsAtMostItsShare) {
  Slots slots(4, 2);
  auto a1 = slots.Acquire(Context::Background(), 0ms, "10.0.0.1");
  auto a2 = slots.Acquire(Context::Background(), 0ms, "10.0.0.1");
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(slots.Acquire(Context::Background(), 0ms, "10.0.0.1")) << "over its share";
  auto b1 = slots.Acquire(Context::Background(), 0ms, "10.0.0.2");
  auto b2 = slots.Acquire(Context::Background(), 0ms, "10.0.0.2");
  ASSERT_TRUE(b1 && b2) << "the other address still finds room";
  EXPECT_EQ(slots.InUse(), 4u);
  EXPECT_EQ(slots.InUse("10.0.0.1"), 2u);
  EXPECT_FALSE(slots.Acquire(Context::Background(), 0ms)) << "the pool is full";

  auto first = std::async(std::launch::async, [&] {
    return slots.Acquire(Context::Background(), 20s, "10.0.0.1").has_value();
  });
  auto third = std::async(std::launch::async, [&] {
    return slots.Acquire(Context::Background(), 20s, "10.0.0.3").has_value();
  });
  b1.reset();
  ASSERT_TRUE(third.get()) << "the freed slot goes to the address below its share";
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(slots.InUse("10.0.0.1"), 2u);
  a1.reset();
  EXPECT_TRUE(first.get()) << "its own freed slot comes back to it";
  EXPECT_EQ(slots.InUse("10.0.0.3"), 0u) << "the waiter's lease ended with its task";
  EXPECT_EQ(FairShare(32), 8u);
  EXPECT_EQ(FairShare(2), 1u);
}

// A key alone may use the whole pool; once another key waits, the shares shrink to make it
// room: the slot that comes free goes to the newcomer, not back to the key that held them all.
TEST(Slots, SharesMakeRoomForEveryKeyThatWaits) {
  Slots slots(4);
  std::vector<Slots::Lease> a;
  for (int i = 0; i < 4; ++i) {
    auto l = slots.Acquire(Context::Background(), 0ms, "10.0.0.1");
    ASSERT_TRUE(l) << "alone, the key may hold slot " << i;
    a.push_back(std::move(*l));
  }
  std::atomic<pid_t> tid{0};
  auto newcomer = std::async(std::launch::async, [&] {
    tid = wendrix::testing::ThreadID();
    return slots.Acquire(Context::Background(), 20s, "10.0.0.2");
  });
  ASSERT_TRUE(
      wendrix::testing::WaitFor([&] { return tid != 0 && wendrix::testing::ThreadBlocked(tid); }));
  a.pop_back();
  auto got = newcomer.get();
  ASSERT_TRUE(got) << "the freed slot went to the key that waited";
  EXPECT_EQ(slots.InUse("10.0.0.2"), 1u);
  a.pop_back();
  EXPECT_FALSE(slots.Acquire(Context::Background(), 0ms, "10.0.0.1"))
      << "two keys hold slots: the first is at its half already";
  EXPECT_TRUE(slots.Acquire(Context::Background(), 0ms, "10.0.0.2")) << "the second is below it";
}

// A user holds at most their limit whatever network they come from; other users still get in.
TEST(Slots, OneUserHoldsAtMostTheirLimit) {
  Slots slots(8);
  auto a = slots.Acquire(Context::Background(), 0ms, {"10.0.1.1", "ann", 2, {}});
  auto b = slots.Acquire(Context::Background(), 0ms, {"10.0.2.1", "ann", 2, {}});
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(slots.Acquire(Context::Background(), 100ms, {"10.0.3.1", "ann", 2, {}}))
      << "a third for ann, from a third network";
  EXPECT_TRUE(slots.Acquire(Context::Background(), 0ms, {"10.0.3.1", "bob", 2, {}}))
      << "bob, from that network";
  EXPECT_EQ(slots.InUseBy("ann"), 2u);
  EXPECT_TRUE(slots.Acquire(Context::Background(), 0ms, {"10.0.3.1", "cid", 0, {}}))
      << "no limit of its own";
}

// A waiter that only a full pool holds back takes the slot of the holder whose input came
// slowest, whatever its key; holders whose input is complete, or that may not be cut, keep
// theirs. The waiter's wait ends with the slot, not with the time limit.
TEST(Slots, AWaiterTakesTheSlotOfTheHolderFurthestBehind) {
  Slots slots(4, 0, 0ms);
  std::atomic<int> cutSlow{0}, cutFast{0}, cutSettled{0};
  auto slow = slots.Acquire(Context::Background(), 0ms, {"10.0.1.1", "", 0, [&] { ++cutSlow; }});
  auto fast = slots.Acquire(Context::Background(), 0ms, {"10.0.2.1", "", 0, [&] { ++cutFast; }});
  auto settled =
      slots.Acquire(Context::Background(), 0ms, {"10.0.3.1", "", 0, [&] { ++cutSettled; }});
  auto plain = slots.Acquire(Context::Background(), 0ms, "10.0.4.1");
  ASSERT_TRUE(slow && fast && settled && plain);
  slow->Progress(10);
  fast->Progress(100'000);
  settled->Progress(1);
  settled->Settled();

  auto first = slots.Acquire(Context::Background(), 1h, "10.0.5.1");
  ASSERT_TRUE(first) << "a holder made room";
  EXPECT_EQ(cutSlow.load(), 1) << "the slowest input went first";
  EXPECT_EQ(cutFast.load() + cutSettled.load(), 0);
  slow.reset();  // Its task ends later; the slot was given back when it was cut.
  EXPECT_EQ(slots.InUse(), 4u);

  auto second = slots.Acquire(Context::Background(), 1h, "10.0.6.1");
  ASSERT_TRUE(second);
  EXPECT_EQ(cutFast.load(), 1);
  EXPECT_FALSE(slots.Acquire(Context::Background(), 300ms, "10.0.7.1"))
      << "no holder left that may be cut";
  EXPECT_EQ(cutSettled.load(), 0);
}

// Holders whose input is complete are judged by their clients once a waiter finds the pool
// full: of those whose client holds a write up, the one whose client took least goes first.
// A holder between writes (its work is its own: git counting objects) keeps its slot, and so
// does one that never tells of its writes (a push that has its input runs to its end).
TEST(Slots, AWaiterTakesTheSlotOfTheHolderWhoseClientTakesItsAnswerSlowest) {
  Slots slots(4, 0, 0ms, 0ms);
  std::atomic<int> cutSlow{0}, cutFast{0}, cutBetween{0}, cutSilent{0};
  auto claim = [](const char* key, std::atomic<int>& count) {
    return Slots::Claim{key, "", 0, [&count] { ++count; }};
  };
  auto slow = slots.Acquire(Context::Background(), 0ms, claim("10.0.1.1", cutSlow));
  auto fast = slots.Acquire(Context::Background(), 0ms, claim("10.0.2.1", cutFast));
  auto between = slots.Acquire(Context::Background(), 0ms, claim("10.0.3.1", cutBetween));
  auto silent = slots.Acquire(Context::Background(), 0ms, claim("10.0.4.1", cutSilent));
  ASSERT_TRUE(slow && fast && between && silent);
  for (auto* l : {&slow, &fast, &between, &silent}) (*l)->Settled();
  slow->Writing();
  slow->Wrote(4096);
  slow->Writing();  // And its client takes nothing more.
  fast->Writing();
  fast->Wrote(1 << 20);
  fast->Writing();
  between->Writing();
  between->Wrote(1);

  auto first = slots.Acquire(Context::Background(), 20s, "10.0.5.1");
  ASSERT_TRUE(first) << "the holder whose client fell behind made room";
  EXPECT_EQ(cutSlow.load(), 1);
  EXPECT_EQ(cutFast.load() + cutBetween.load() + cutSilent.load(), 0);
  slow->Wrote(0);  // Its write fails once it is cut; the slot was given back then.
  EXPECT_EQ(slots.InUse(), 4u);

  auto second = slots.Acquire(Context::Background(), 20s, "10.0.6.1");
  ASSERT_TRUE(second) << "the other client that holds a write up";
  EXPECT_EQ(cutFast.load(), 1);
  EXPECT_FALSE(slots.Acquire(Context::Background(), 300ms, "10.0.7.1"))
      << "no holder left whose client holds it up";
  EXPECT_EQ(cutBetween.load() + cutSilent.load(), 0);
}

// Holders whose clients have sent nothing for the stall wait keep at most the silent bound of
// slots, over all keys together: past it the oldest of them lose theirs, whether or not anyone
// waits. Holders that have had input, whose input is complete, that may not be cut or that are
// younger than the stall wait are no part of it.
TEST(Slots, SilentHoldersOfAllKeysKeepAtMostTheirBound) {
  Slots slots(8, 0, 0ms, 1s, 2);
  std::atomic<int> cuts[6] = {};
  auto claim = [&](const char* key, int i) {
    return Slots::Claim{key, "", 0, [&cuts, i] { ++cuts[i]; }};
  };
  auto talked = slots.Acquire(Context::Background(), 0ms, claim("10.0.1.1", 0));
  auto complete = slots.Acquire(Context::Background(), 0ms, claim("10.0.2.1", 1));
  ASSERT_TRUE(talked && complete);
  talked->Progress(1);
  complete->Settled();
  auto plain = slots.Acquire(Context::Background(), 0ms, "10.0.3.1");
  auto oldest = slots.Acquire(Context::Background(), 0ms, claim("10.0.4.1", 2));
  auto older = slots.Acquire(Context::Background(), 0ms, claim("10.0.5.1", 3));
  auto newest = slots.Acquire(Context::Background(), 0ms, claim("10.0.6.1", 4));
  ASSERT_TRUE(plain && oldest && older && newest);
  EXPECT_EQ(cuts[2].load(), 0) << "two silent holders when the newest came: within the bound";

  slots.Sweep();
  EXPECT_EQ(cuts[2].load(), 1) << "the oldest silent holder went";
  EXPECT_EQ(cuts[0] + cuts[1] + cuts[3] + cuts[4], 0);
  EXPECT_EQ(slots.InUse(), 5u);
  slots.Sweep();
  EXPECT_EQ(cuts[3] + cuts[4], 0) << "two silent holders are within the bound";
  // One more silent holder: whoever comes next finds the bound kept.
  auto another = slots.Acquire(Context::Background(), 0ms, claim("10.0.7.1", 5));
  ASSERT_TRUE(another);
  EXPECT_TRUE(slots.Acquire(Context::Background(), 0ms, "10.0.8.1"));
  EXPECT_EQ(cuts[3].load(), 1);
  EXPECT_EQ(cuts[4] + cuts[5], 0);

  // Younger than the stall wait, a client is not silent yet.
  Slots patient(4, 0, 1h, 1s, 1);
  std::atomic<int> young{0};
  std::vector<Slots::Lease> held;
  for (int i = 0; i < 3; ++i) {
    auto l = patient.Acquire(Context::Background(), 0ms, {"10.0.1.1", "", 0, [&] { ++young; }});
    ASSERT_TRUE(l);
    held.push_back(std::move(*l));
  }
  patient.Sweep();
  EXPECT_EQ(young.load(), 0);

  // Nor is one whose work speaks first before it has spoken: its client was not asked yet.
  Slots asking(4, 0, 0ms, 1s, 1);
  std::atomic<int> asked{0};
  std::vector<Slots::Lease> speakers;
  for (int i = 0; i < 2; ++i) {
    auto l = asking.Acquire(Context::Background(), 0ms,
                            {"10.0.1.1", "", 0, [&] { ++asked; }, 0ms, true});
    ASSERT_TRUE(l);
    speakers.push_back(std::move(*l));
  }
  asking.Sweep();
  EXPECT_EQ(asked.load(), 0);
  for (auto& l : speakers) l.Asked();
  asking.Sweep();
  EXPECT_EQ(asked.load(), 1) << "both silent once asked: one over the bound";
}

// A waiter held back by its key's share or its user's limit takes the slot of a silent holder
// of that key or user, never one of another key or user, nor one whose client has sent
// something.
TEST(Slots, AWaiterHeldBackByItsKeyOrUserTakesTheSlotOfItsSilentHolder) {
  Slots slots(8, 2, 0ms);
  std::atomic<int> cutSilent{0}, cutTalked{0}, cutOther{0}, cutAnn{0}, cutBob{0};
  auto silent = slots.Acquire(Context::Background(), 0ms, {"10.0.1.1", "", 0, [&] { ++cutSilent; }});
  auto talked = slots.Acquire(Context::Background(), 0ms, {"10.0.1.1", "", 0, [&] { ++cutTalked; }});
  auto other = slots.Acquire(Context::Background(), 0ms, {"10.0.2.1", "", 0, [&] { ++cutOther; }});
  ASSERT_TRUE(silent && talked && other);
  talked->Progress(10);
  auto colleague = slots.Acquire(Context::Background(), 20s, "10.0.1.1");
  ASSERT_TRUE(colleague) << "the silent holder of its network made room";
  EXPECT_EQ(cutSilent.load(), 1);
  EXPECT_FALSE(slots.Acquire(Context::Background(), 300ms, "10.0.1.1"))
      << "its network's holders have all sent something";
  EXPECT_EQ(cutTalked + cutOther, 0);

  auto ann = slots.Acquire(Context::Background(), 0ms, {"10.0.3.1", "ann", 1, [&] { ++cutAnn; }});
  auto bob = slots.Acquire(Context::Background(), 0ms, {"10.0.4.1", "bob", 1, [&] { ++cutBob; }});
  ASSERT_TRUE(ann && bob);
  EXPECT_TRUE(slots.Acquire(Context::Background(), 20s, {"10.0.5.1", "ann", 1, {}}))
      << "ann's silent holder made room for her";
  EXPECT_EQ(cutAnn.load(), 1);
  EXPECT_EQ(cutBob + cutOther, 0);
}

// A wait that starts anew while the queue moves: held back by its user's limit, it ends once
// its wait passes with none of that user's slots coming free, however long it may wait in all
// and whatever other users' slots do meanwhile.
TEST(Slots, AWaitThatRenewsEndsWhenNothingItWaitsForComesFree) {
  Slots slots(4);
  auto ann = slots.Acquire(Context::Background(), 0ms, {"10.0.1.1", "ann", 1, {}});
  ASSERT_TRUE(ann);
  std::atomic<bool> stop{false};
  std::thread others([&] {
    while (!stop) {
      auto bob = slots.Acquire(Context::Background(), 0ms, {"10.0.2.1", "bob", 0, {}});
      std::this_thread::sleep_for(20ms);
    }
  });
  auto waited = std::async(std::launch::async, [&] {
    return slots.Acquire(Context::Background(), 300ms, {"10.0.3.1", "ann", 1, {}, 2min}).has_value();
  });
  const bool ended = waited.wait_for(60s) == std::future_status::ready;
  stop = true;
  others.join();
  ASSERT_TRUE(ended) << "other users' slots kept the wait going";
  EXPECT_FALSE(waited.get());
}

TEST(Throttle, OneReportPerIntervalWithTheCountHeldBack) {
  Throttle t(10s);
  auto t0 = Throttle::Clock::time_point{} + 100s;
  std::size_t held = 99;
  EXPECT_TRUE(t.Pass(t0, &held));
  EXPECT_EQ(held, 0u);
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(t.Pass(t0 + std::chrono::seconds(i)));
  EXPECT_FALSE(t.Pass(t0 + 9999ms));
  EXPECT_TRUE(t.Pass(t0 + 10s, &held));
  EXPECT_EQ(held, 6u);
  EXPECT_FALSE(t.Pass(t0 + 19s, &held));
  EXPECT_TRUE(t.Pass(t0 + 60s, &held));
  EXPECT_EQ(held, 1u);
}

}  // namespace
}  // namespace wendrix::base
