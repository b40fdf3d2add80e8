// The large git reads take their turn at the gate: how many places a machine gives, a diff that
// waits while every place is taken (and starts git only once it has one), a waiter whose request
// ends leaving without starting git, and the refusal of one that waited too long. git is a
// wrapper that notes each diff it starts and holds it until the test lets it go.
#include "gitrepo/gate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <string>

#include "base/files.h"
#include "gitrepo/archive.h"
#include "gitrepo/diff.h"
#include "support/gitfixture.h"
#include "support/testutil.h"

namespace wendrix::gitrepo {
namespace {

using namespace std::chrono_literals;

TEST(HeavyPlaces, AQuarterOfTheCoresAndOneFor6GiB) {
  constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
  struct Case {
    std::size_t cores;
    std::uint64_t memory;
    std::size_t want;
  };
  const Case kCases[] = {
      {8, 24 * GiB, 2}, {16, 24 * GiB, 4},   {16, 23 * GiB, 3}, {2, 64 * GiB, 1},
      {1, 1 * GiB, 1},  {64, 512 * GiB, 16}, {16, 12 * GiB, 2}, {0, 0, 1},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(HeavyPlaces(c.cores, c.memory), c.want) << c.cores << " cores, " << c.memory;
}

class HeavyReads : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::RepoBuilder b(tmp_.Sub("work"));
    b.Write("a.txt", "one\n");
    b.Commit("first", 1700000000);
    b.Write("a.txt", "one\ntwo\n");
    head_ = b.Commit("second", 1700000100);
    dir_ = b.Bare(tmp_.Sub("repo.git"));
    // Each diff is noted, then held until the file "go" exists.
    git_ = tmp_.Write("bin/git",
                      "#!/bin/sh\n"
                      "for a in \"$@\"; do\n"
                      "  if [ \"$a\" = diff ]; then\n"
                      "    echo diff >> '" +
                          tmp_.Sub("started") +
                          "'\n"
                          "    while [ ! -e '" +
                          tmp_.Sub("go") +
                          "' ]; do sleep 0.01; done\n"
                          "  fi\n"
                          "done\n"
                          "exec git \"$@\"\n");
    ASSERT_EQ(::chmod(git_.c_str(), 0755), 0);
  }

  std::size_t started() {
    std::string text = base::ReadFile(tmp_.Sub("started")).value_or("");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  void release() { tmp_.Write("go", ""); }

  // The commit's diff read whole, on a thread of its own.
  std::future<Result<DiffText>> read(base::Context ctx = base::Context::Background()) {
    return std::async(std::launch::async,
                      [this, ctx] { return CommitDiff(ctx, git_, dir_, head_); });
  }

  testing::TempDir tmp_;
  std::string dir_, head_, git_;
};

TEST_F(HeavyReads, ADiffWaitsForItsPlaceAndStartsGitOnlyThen) {
  base::Gate gate(1, INT64_MAX, 1h);
  UseHeavyGate use(gate);
  auto first = read();
  ASSERT_TRUE(testing::WaitFor([&] { return started() == 1; }));
  auto second = read();
  // In line while the first holds the one place: its git has not started.
  ASSERT_TRUE(testing::WaitFor([&] { return gate.Waiting() == 1; }));
  EXPECT_EQ(started(), 1u);
  EXPECT_EQ(gate.Running(), 1u);
  release();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(a->text, b->text);
  EXPECT_NE(a->text.find("+two"), std::string::npos);
  EXPECT_EQ(started(), 2u);
  EXPECT_EQ(gate.Running(), 0u);
}

TEST_F(HeavyReads, AWaiterWhoseRequestEndsLeavesWithoutStartingGit) {
  base::Gate gate(1, INT64_MAX, 1h);
  UseHeavyGate use(gate);
  auto first = read();
  ASSERT_TRUE(testing::WaitFor([&] { return started() == 1; }));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto gone = read(ctx);
  ASSERT_TRUE(testing::WaitFor([&] { return gate.Waiting() == 1; }));
  cancel();
  auto left = gone.get();
  ASSERT_FALSE(left);
  EXPECT_TRUE(left.error().Is(base::ErrCanceled)) << left.error().Text();
  EXPECT_EQ(gate.Waiting(), 0u);
  release();
  ASSERT_TRUE(first.get());
  EXPECT_EQ(started(), 1u) << "the waiter that left started git";
}

TEST_F(HeavyReads, AWaitThatRunsOutIsRefusedAsBusy) {
  base::Gate gate(1, INT64_MAX, 0ms);
  UseHeavyGate use(gate);
  auto first = read();
  ASSERT_TRUE(testing::WaitFor([&] { return started() == 1; }));
  // The diff, its counts and an archive are each refused while the place is taken.
  auto diff = CommitDiff(base::Context::Background(), git_, dir_, head_);
  ASSERT_FALSE(diff);
  EXPECT_TRUE(diff.error().Is(ErrGitBusy)) << diff.error().Text();
  EXPECT_EQ(diff.error().Status(), 503);
  auto counts = CompareChanges(base::Context::Background(), git_, dir_, head_ + "~1", head_);
  ASSERT_FALSE(counts);
  EXPECT_TRUE(counts.error().Is(ErrGitBusy)) << counts.error().Text();
  bool wrote = false;
  Status archive = ArchiveAt(
      base::Context::Background(),
      [&](std::string_view) -> Status {
        wrote = true;
        return {};
      },
      git_, dir_, "", head_, "zip");
  ASSERT_FALSE(archive);
  EXPECT_TRUE(archive.error().Is(ErrGitBusy)) << archive.error().Text();
  EXPECT_FALSE(wrote);
  release();
  ASSERT_TRUE(first.get());
  EXPECT_EQ(started(), 1u);
}

}  // namespace
}  // namespace wendrix::gitrepo
