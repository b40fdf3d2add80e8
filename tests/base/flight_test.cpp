/*
 * Tests the sharing of one computation between callers that ask for the same key at the same time.
 * Threads are held at known points, with promises and by polling the run and waiter counts, so
 * that who computes and who waits is settled before anything is released. One test follows an
 * answer and an error to those who share it; the other lets a waiter and then the computing caller
 * leave.
 */
#include "base/flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace wendrix::base {
namespace {

using namespace std::chrono_literals;

// A computation that runs until the test lets it end, counting its runs.
struct Held {
  std::atomic<int> runs{0};
  std::promise<void> go;
  // Made from go, so it must be declared after it. A promise can be set only once, which is why
  // each round of the test needs a new Held.
  std::shared_future<void> gate = go.get_future().share();

  Result<std::shared_ptr<const std::string>> run(Result<std::string> answer) {
    // Counted before the wait, so the test can tell that the computation has begun while it is
    // still held.
    ++runs;
    gate.wait();
    if (!answer) return Fail(answer.error());
    return std::make_shared<const std::string>(*answer);
  }
};

TEST(Flights, CallersOfOneKeyShareOneComputationAndItsError) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failure" : "answer");
    Flights flights;
    Held held;
    const Result<std::string> answer =
        fails ? Result<std::string>(Fail(Error("git failed"))) : Result<std::string>("tree");
    auto ask = [&] {
      return std::async(std::launch::async, [&] {
        return flights.Do<std::string>(Context::Background(), "touch:1",
                                       [&] { return held.run(answer); });
      });
    };
    std::vector<std::future<Result<std::shared_ptr<const std::string>>>> asked;
    asked.push_back(ask());
    // The five others may ask only once the first is computing; otherwise one of them could become
    // the one that computes.
    ASSERT_TRUE(wendrix::testing::WaitFor([&] { return held.runs == 1; }));
    for (int i = 0; i < 5; ++i) asked.push_back(ask());
    // The caller that computes is not counted as waiting, so six callers make five.
    ASSERT_TRUE(wendrix::testing::WaitFor([&] { return flights.Waiting() == 5; }));
    // Another key is not held up by it.
    auto other = flights.Do<std::string>(Context::Background(), "touch:2", [] {
      return Result<std::shared_ptr<const std::string>>(std::make_shared<const std::string>("b"));
    });
    ASSERT_TRUE(other);
    EXPECT_EQ(**other, "b");
    held.go.set_value();
    for (auto& a : asked) {
      auto got = a.get();
      ASSERT_EQ(got.has_value(), !fails);
      EXPECT_EQ(got ? **got : got.error().Text(), fails ? "git failed" : "tree");
    }
    // Six callers, one run, whether it gave an answer or an error.
    EXPECT_EQ(held.runs, 1);
    EXPECT_EQ(flights.Waiting(), 0u);
    // Nothing is kept: the next caller computes anew.
    auto again = flights.Do<std::string>(Context::Background(), "touch:1", [] {
      return Result<std::shared_ptr<const std::string>>(std::make_shared<const std::string>("new"));
    });
    ASSERT_TRUE(again);
    EXPECT_EQ(**again, "new");
  }
}

TEST(Flights, AFailureOfACallerWhoLeftIsNotHandedOnAndAWaiterMayLeave) {
  Flights flights;
  auto [leaving, cancel] = WithCancel(Context::Background());
  std::atomic<int> runs{0};
  std::promise<void> started;
  auto first = std::async(std::launch::async, [&, ctx = leaving] {
    return flights.Do<std::string>(ctx, "k", [&]() -> Result<std::shared_ptr<const std::string>> {
      ++runs;
      started.set_value();
      // What a git run ended by its context gives.
      while (!ctx.Done()) std::this_thread::sleep_for(1ms);
      return Fail(ErrCanceled);
    });
  });
  // From here on the first caller is known to be the one computing k, so the next two can only
  // join it as waiters.
  started.get_future().wait();
  auto [impatient, leave] = WithCancel(Context::Background());
  auto gone = std::async(std::launch::async, [&, ctx = impatient] {
    return flights.Do<std::string>(ctx, "k", [&] {
      ++runs;
      return Result<std::shared_ptr<const std::string>>(std::make_shared<const std::string>("x"));
    });
  });
  auto second = std::async(std::launch::async, [&] {
    return flights.Do<std::string>(Context::Background(), "k", [&] {
      ++runs;
      return Result<std::shared_ptr<const std::string>>(
          std::make_shared<const std::string>("listing"));
    });
  });
  ASSERT_TRUE(wendrix::testing::WaitFor([&] { return flights.Waiting() == 2; }));
  // The impatient caller goes first, while the computation still runs: it gets its own
  // cancellation at once, and its function is not run, so the count stays at 1.
  leave();
  auto left = gone.get();
  ASSERT_FALSE(left);
  EXPECT_TRUE(left.error().Is(ErrCanceled));
  EXPECT_EQ(runs, 1);
  // Now the computing caller is canceled and its run fails. The remaining waiter must not get that
  // ErrCanceled, as its own context is still alive; it runs its own function instead, which makes
  // the second run.
  cancel();
  EXPECT_FALSE(first.get());
  auto got = second.get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(**got, "listing");
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace wendrix::base
