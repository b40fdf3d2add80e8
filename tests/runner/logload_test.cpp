// A job that prints without pause, through the real sink, batch and store: another client's
// writes to the same database stay fast meanwhile, and the stored log is byte for byte the
// lines the sink made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "fixture.h"
#include "runner/joblog.h"
#include "store/users.h"

namespace wendrix::runner {
namespace {

using testing::Ctx;
using testing::Site;

TEST(LogLoad, TwentyThousandLinesLeaveOtherWritesFast) {
  Site site;
  store::Pipeline p = site.AddPipeline();
  store::Job j = site.AddJob(p, {.name = "chatty"});
  auto user = store::UserByUsername(site.st(), Ctx(), "ann");
  ASSERT_TRUE(user) << user.error().Text();

  std::atomic<bool> done{false};
  std::vector<double> waits;  // Milliseconds per write of the other client.
  std::thread other([&] {
    // At least a few hundred writes, back to back, for as long as the job prints.
    for (int i = 0; !done.load() || i < 300; ++i) {
      auto start = std::chrono::steady_clock::now();
      auto st = store::SetProfile(site.st(), Ctx(), user->ID, "Ann", "bio " + std::to_string(i));
      waits.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
      ASSERT_TRUE(st) << st.error().Text();
    }
  });

  std::string want;
  std::shared_ptr<JobRows> rows = StoreRows(site.st());
  {
    logBatch batch(
        [&](const std::string& text) { ASSERT_TRUE(rows->AppendJobLog(Ctx(), j.ID, text)); });
    logSink sink([&](const std::string& line) {
      want += line;
      batch.Add(line);
    });
    std::string chunk;
    for (int i = 1; i <= 20'000; ++i) {
      chunk += "line " + std::to_string(i) + " of the job's output, long enough to count\n";
      if (i % 50 == 0) {
        sink.Write(chunk);
        chunk.clear();
      }
    }
  }
  done = true;
  other.join();

  EXPECT_EQ(site.Log(j.ID), want) << "the stored log is exactly the lines made";
  ASSERT_GE(waits.size(), 300u);
  std::sort(waits.begin(), waits.end());
  double p99 = waits[waits.size() * 99 / 100];
  EXPECT_LT(p99, 50.0) << "p99 of " << waits.size() << " writes; worst " << waits.back() << " ms";
}

}  // namespace
}  // namespace wendrix::runner
