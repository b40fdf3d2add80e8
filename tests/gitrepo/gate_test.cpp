// The large git reads take their turn at the gate: how many places a machine gives, which
// changes are large (weighed from their trees), a diff of a large change that waits while every
// place is taken (and starts git only once it has one) while a small change's reads pass by, a
// waiter whose request ends leaving without starting git, the refusal of one that waited too
// long, and the share a thread's reads take. git is a wrapper that notes each diff it starts and
// holds it until the test lets it go.
#include "gitrepo/gate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "gitrepo/archive.h"
#include "gitrepo/diff.h"
#include "gitrepo/history.h"
#include "gitrepo/internal.h"
#include "support/gitfixture.h"
#include "support/testutil.h"

namespace wendrix::gitrepo {
namespace {

using namespace std::chrono_literals;

// Numbered lines of text, at least bytes long.
std::string Lines(std::uint64_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

// A change is weighed from its trees before git diffs it: light while it changes few paths of
// few bytes (both sides of a file counted), heavy past either bound.
TEST(ChangeWeight, FewPathsOfFewBytesAreLight) {
  testing::TempDir tmp;
  testing::RepoBuilder b(tmp.Sub("work"));
  const std::uint64_t half = internal::kLightBytes / 2 + 1;
  b.Write("keep.txt", "keep\n");
  b.Write("gone.bin", Lines(internal::kLightBytes + 1));
  std::vector<std::pair<std::string, std::string>> steps;  // Case name, commit.
  steps.emplace_back("", b.Commit("start", 1700000000));
  b.Write("keep.txt", "keep\nmore\n");
  steps.emplace_back("one small file", b.Commit("small", 1700000001));
  b.Write("half.txt", Lines(half));
  steps.emplace_back("one file of half the bytes", b.Commit("half", 1700000002));
  b.Write("half.txt", Lines(half) + "changed\n");
  steps.emplace_back("that file changed: both sides count", b.Commit("again", 1700000003));
  b.Write("big.txt", Lines(internal::kLightBytes + 1));
  steps.emplace_back("a file past the bytes", b.Commit("big", 1700000004));
  ASSERT_EQ(::unlink(base::JoinPath(b.work(), "gone.bin").c_str()), 0);
  steps.emplace_back("a large file removed", b.Commit("removed", 1700000005));
  for (std::size_t i = 0; i < internal::kLightPaths; ++i)
    b.Write("many/" + std::to_string(i), "x\n");
  steps.emplace_back("as many small files as a light change holds", b.Commit("many", 1700000006));
  for (std::size_t i = 0; i <= internal::kLightPaths; ++i)
    b.Write("more/" + std::to_string(i), "x\n");
  steps.emplace_back("one file more", b.Commit("more", 1700000007));
  const std::string dir = b.Bare(tmp.Sub("repo.git"));

  const std::map<std::string, internal::Weight> want = {
      {"one small file", internal::Weight::kLight},
      {"one file of half the bytes", internal::Weight::kLight},
      {"that file changed: both sides count", internal::Weight::kHeavy},
      {"a file past the bytes", internal::Weight::kHeavy},
      {"a large file removed", internal::Weight::kHeavy},
      {"as many small files as a light change holds", internal::Weight::kLight},
      {"one file more", internal::Weight::kHeavy},
  };
  for (std::size_t i = 1; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].first);
    auto size = internal::changeSize(base::Context::Background(), "git", dir,
                                     {steps[i - 1].second, steps[i].second}, internal::kSizeWalk);
    ASSERT_TRUE(size) << size.error().Text();
    EXPECT_EQ(internal::weightOf(*size), want.at(steps[i].first)) << size->bytes;
  }
}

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
    b.Branch("side");
    b.Write("a.txt", "one\ntwo\n");
    // Past the bytes of a small change: the commit is a large one.
    b.Write("big.txt", Lines(internal::kLightBytes + 1));
    head_ = b.Commit("second", 1700000100);
    b.Checkout("side");
    b.Write("b.txt", "small\n");
    small_ = b.Commit("small", 1700000200);
    dir_ = b.Bare(tmp_.Sub("repo.git"));
    // Each diff is noted with its arguments, then held until the file "go" exists.
    git_ = tmp_.Write("bin/git",
                      "#!/bin/sh\n"
                      "for a in \"$@\"; do\n"
                      "  if [ \"$a\" = diff ]; then\n"
                      "    echo \"$*\" >> '" +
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
  std::string dir_, head_, small_, git_;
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

// While every place is taken, the reads of a small change (its diff, its counts, its patch, the
// check of its merge) run at once; those of a large change wait.
TEST_F(HeavyReads, ASmallChangePassesTheGateWhileEveryPlaceIsTaken) {
  base::Gate gate(1, INT64_MAX, 1h);
  UseHeavyGate use(gate);
  std::optional<base::Gate::Pass> held = gate.Enter(base::Context::Background());
  ASSERT_TRUE(held);
  release();  // git runs at once: only the gate holds anything here.
  const base::Context ctx = base::Context::Background();
  auto diff = CommitDiff(ctx, git_, dir_, small_);
  ASSERT_TRUE(diff) << diff.error().Text();
  EXPECT_NE(diff->text.find("+small"), std::string::npos);
  auto changes = CommitFileChanges(ctx, git_, dir_, small_);
  ASSERT_TRUE(changes) << changes.error().Text();
  ASSERT_EQ(changes->size(), 1u);
  EXPECT_EQ((*changes)[0].Path, "b.txt");
  auto patch = CommitPatch(ctx, git_, dir_, small_);
  ASSERT_TRUE(patch) << patch.error().Text();
  EXPECT_EQ(patch->files.size(), 1u);
  auto compared = CompareChanges(ctx, git_, dir_, head_ + "~1", small_);
  ASSERT_TRUE(compared) << compared.error().Text();
  EXPECT_EQ(compared->size(), 1u);
  auto conflicts = Conflicts(ctx, git_, dir_, head_ + "~1", small_);
  ASSERT_TRUE(conflicts) << conflicts.error().Text();
  EXPECT_FALSE(*conflicts);
  EXPECT_EQ(gate.Waiting(), 0u);

  // The large change's diff waits for the place, and so does the merge check of the two.
  auto large = read();
  ASSERT_TRUE(testing::WaitFor([&] { return gate.Waiting() == 1; }));
  auto merge = std::async(std::launch::async,
                          [&] { return Conflicts(ctx, git_, dir_, head_, small_); });
  ASSERT_TRUE(testing::WaitFor([&] { return gate.Waiting() == 2; }));
  held.reset();
  auto a = large.get();
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_NE(a->text.find("+two"), std::string::npos);
  auto m = merge.get();
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_FALSE(*m);
}

// A thread's large reads take their turns in the share its ReadsFor names: with the place held
// by one network, its second read waits behind the first read of another that came later (the
// comparison of the two commits, whose git is told by its "...").
TEST_F(HeavyReads, AThreadsReadsTakeTheShareOfItsNetwork) {
  base::Gate gate(1, INT64_MAX, 1h);
  UseHeavyGate use(gate);
  std::optional<base::Gate::Pass> held = gate.Enter(base::Context::Background(), 0, "10.0.1.0/24");
  ASSERT_TRUE(held);
  auto readAs = [&](std::string network, bool compare) {
    return std::async(std::launch::async, [this, network, compare] {
      const ReadsFor reads(network);
      const base::Context ctx = base::Context::Background();
      return compare ? CompareDiff(ctx, git_, dir_, head_ + "~1", head_)
                     : CommitDiff(ctx, git_, dir_, head_);
    });
  };
  auto again = readAs("10.0.1.0/24", false);
  ASSERT_TRUE(testing::WaitFor([&] { return gate.Waiting() == 1; }));
  auto other = readAs("10.0.2.0/24", true);
  ASSERT_TRUE(testing::WaitFor([&] { return gate.Waiting() == 2; }));
  held.reset();
  // The other network's read took the place: its git started, the second read still waits.
  ASSERT_TRUE(testing::WaitFor([&] { return started() == 1; }));
  EXPECT_NE(base::ReadFile(tmp_.Sub("started")).value_or("").find("..."), std::string::npos)
      << "the network that held the place went first again";
  EXPECT_EQ(gate.Waiting(), 1u);
  release();
  ASSERT_TRUE(other.get());
  ASSERT_TRUE(again.get());
  EXPECT_EQ(started(), 2u);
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
