// A job that prints without pause, through the real sink, batch and store: another client's
// writes to the same database all land meanwhile (none refused as locked), and the stored log is
// byte for byte the lines the sink made. How fast those writes stay is bench/job_log_bench's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixture.h"
#include "runner/joblog.h"
#include "store/users.h"

namespace wendrix::runner {
namespace {

using testing::Ctx;
using testing::Site;

TEST(LogLoad, TwentyThousandLinesLeaveOtherWritesLanding) {
  Site site;
  store::Pipeline p = site.AddPipeline();
  store::Job j = site.AddJob(p, {.name = "chatty"});
  auto user = store::UserByUsername(site.st(), Ctx(), "ann");
  ASSERT_TRUE(user) << user.error().Text();

  std::atomic<bool> done{false};
  int writes = 0;
  std::thread other([&] {
    // At least a few hundred writes, back to back, for as long as the job prints.
    for (int i = 0; !done.load() || i < 300; ++i, ++writes) {
      auto st = store::SetProfile(site.st(), Ctx(), user->ID, "Ann", "bio " + std::to_string(i));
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
  EXPECT_GE(writes, 300);
  auto last = store::UserByUsername(site.st(), Ctx(), "ann");
  ASSERT_TRUE(last) << last.error().Text();
  EXPECT_EQ(last->Bio, "bio " + std::to_string(writes - 1)) << "the other client's last write";
}

}  // namespace
}  // namespace wendrix::runner
