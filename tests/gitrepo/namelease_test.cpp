// The gate and the leases on names: a living holder's lease keeps others from its names (and
// only from those) until it is returned or its holder ends; the gate admits one writer at a
// time.
#include "gitrepo/namelease.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <thread>

#include "base/exec.h"
#include "base/files.h"
#include "gitrepo/branches.h"
#include "gitrepo/merge.h"
#include "gitrepo/read.h"
#include "gitrepo/tags.h"
#include "support/gitfixture.h"
#include "support/testutil.h"

namespace wendrix::gitrepo {
namespace {

using ::testing::IsEmpty;

constexpr std::chrono::milliseconds kShort{200};

std::string keyOf(const Result<NameGate>& got) {
  if (got) return "";
  const Error::LocalisedPart* loc = got.error().AsLocalised();
  if (!loc) return "unlocalised: " + got.error().Text();
  return loc->key + "(" + (loc->args.empty() ? "" : loc->args[0].String()) + ")";
}

// A process that lives until the test ends it.
class Sleeper {
 public:
  Sleeper() {
    base::Command cmd;
    cmd.argv = {"sleep", "600"};
    auto p = base::Process::Start(ctx_, cmd, {false, false, false});
    EXPECT_TRUE(p) << p.error().Text();
    if (p) proc_.emplace(std::move(*p));
  }
  LeaseHolder holder() const {
    auto h = HolderOf(proc_->pid());
    EXPECT_TRUE(h);
    return h.value_or(LeaseHolder{});
  }
  void End() {
    proc_->Kill();
    proc_->Wait();
  }

 private:
  base::Context ctx_ = base::Context::Background();
  std::optional<base::Process> proc_;
};

std::vector<std::string> leaseFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& name :
       base::ListDir(dir + "/" + std::string(kNamesFolder)).value_or(std::vector<std::string>{}))
    if (name.starts_with("lease-")) out.push_back(name);
  return out;
}

TEST(HolderOf, KnowsALivingProcessByItsStart) {
  auto self = HolderOf(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->pid, ::getpid());
  EXPECT_GT(self->start, 0u);
  EXPECT_EQ(HolderOf(::getpid()), self) << "the same process, the same start";
  Sleeper s;
  const LeaseHolder h = s.holder();
  EXPECT_NE(h, *self);
  s.End();
  EXPECT_FALSE(HolderOf(h.pid)) << "an ended process holds nothing";
  EXPECT_FALSE(HolderOf(0));
}

TEST(NameGate, ALivingLeaseKeepsOthersFromItsNamesUntilReturnedOrEnded) {
  testing::TempDir tmp;
  const std::string dir = tmp.Sub("repo.git");
  ASSERT_TRUE(base::MakeDirs(dir, 0755));
  const auto ctx = base::Context::Background();
  Sleeper first, second;
  {
    auto gate = NameGate::Take(ctx, dir, {"x", "v1"});
    ASSERT_TRUE(gate) << gate.error().Text();
    ASSERT_TRUE(gate->Lease(first.holder(), {"x", "v1"}));
  }
  {
    auto gate = NameGate::Take(ctx, dir, {"y"});
    ASSERT_TRUE(gate) << "other names are free";
    ASSERT_TRUE(gate->Lease(second.holder(), {"y"}));
  }
  EXPECT_EQ(keyOf(NameGate::Take(ctx, dir, {"a", "v1"}, kShort)), "err.refsBusy(v1)");
  EXPECT_EQ(keyOf(NameGate::Take(ctx, dir, {"y"}, kShort)), "err.refsBusy(y)");
  auto refused = NameGate::Take(ctx, dir, {"x"}, kShort);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "a branch or tag named x is being made by another push; try again");

  // Returned: free at once. Ended without returning: free too, and the lease goes.
  ASSERT_TRUE(ReturnLease(dir, second.holder()));
  EXPECT_EQ(keyOf(NameGate::Take(ctx, dir, {"y"}, kShort)), "");
  EXPECT_EQ(leaseFiles(dir).size(), 1u);
  first.End();
  EXPECT_EQ(keyOf(NameGate::Take(ctx, dir, {"x", "v1"}, kShort)), "");
  EXPECT_THAT(leaseFiles(dir), IsEmpty());
  EXPECT_TRUE(ReturnLease(dir, second.holder())) << "returning twice is no failure";

  // A waiter is let in once the lease is returned.
  Sleeper third;
  {
    auto gate = NameGate::Take(ctx, dir, {"z"});
    ASSERT_TRUE(gate);
    ASSERT_TRUE(gate->Lease(third.holder(), {"z"}));
  }
  std::jthread giver([&] {
    // The waiter below is already looking: it waits at most a minute for this.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)ReturnLease(dir, third.holder());
  });
  EXPECT_EQ(keyOf(NameGate::Take(ctx, dir, {"z"}, std::chrono::minutes(1))), "");
}

TEST(NameGate, AdmitsOneWriterAtATime) {
  testing::TempDir tmp;
  const std::string dir = tmp.Sub("repo.git");
  ASSERT_TRUE(base::MakeDirs(dir, 0755));
  const auto ctx = base::Context::Background();
  std::optional<Result<NameGate>> held = NameGate::Take(ctx, dir, {"x"});
  ASSERT_TRUE(*held);
  EXPECT_EQ(keyOf(NameGate::Take(ctx, dir, {"other"}, kShort)), "err.refsBusy(other)");
  // A writer that waits goes in once the gate is let go; the context ends a wait.
  std::jthread letGo([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held.reset();
  });
  EXPECT_EQ(keyOf(NameGate::Take(ctx, dir, {"other"}, std::chrono::minutes(1))), "");
  letGo.join();
  auto [cancelled, cancel] = base::WithCancel(ctx);
  auto blocker = NameGate::Take(ctx, dir, {"x"});
  ASSERT_TRUE(blocker);
  cancel();
  auto ended = NameGate::Take(cancelled, dir, {"x"}, std::chrono::minutes(1));
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(base::ErrCanceled)) << ended.error().Text();
}

TEST(RemoveLeases, RemovesEveryLeaseAndNothingElse) {
  testing::TempDir tmp;
  const std::string dir = tmp.Sub("repo.git");
  ASSERT_TRUE(base::MakeDirs(dir, 0755));
  Sleeper s;
  {
    auto gate = NameGate::Take(base::Context::Background(), dir, {"x"});
    ASSERT_TRUE(gate);
    ASSERT_TRUE(gate->Lease(s.holder(), {"x"}));
  }
  EXPECT_EQ(RemoveLeases(dir), 1u);
  EXPECT_THAT(leaseFiles(dir), IsEmpty());
  EXPECT_TRUE(base::Exists(dir + "/" + std::string(kNamesFolder) + "/gate"));
  EXPECT_EQ(RemoveLeases(tmp.Sub("none.git")), 0u);
}

// A ref "refs/X" outside branches and tags, which a developer may push, takes no name from the
// server's own writers: nothing reads it for X, so a branch made, renamed to or copied from
// another repository, and a tag, are made beside it, and X then reads them.
TEST(OtherRefs, TheServersWritersMakeNamesBesideThem) {
  testing::TempDir tmp;
  testing::RepoBuilder b(tmp.Sub("work"));
  const std::string main = b.Commit("main", 1700000000);
  b.Branch("old");
  const std::string dev = b.Commit("dev", 1700000100);
  const std::string dir = b.Bare(tmp.Sub("repo.git"));
  const std::string src = b.Bare(tmp.Sub("src.git"));
  testing::Git({"-C", dir, "update-ref", "refs/heads/main", main});
  testing::Git({"-C", src, "update-ref", "refs/heads/main", main});
  const auto ctx = base::Context::Background();
  struct Writer {
    std::string kind, ref, name;
    std::function<Result<RefChanges>(const std::string& name)> make;
  };
  const Writer kWriters[] = {
      {"branch", "refs/heads/", "feat/b",
       [&](const std::string& n) { return CreateBranch(ctx, "git", dir, n, "main"); }},
      {"rename", "refs/heads/", "feat/r",
       [&](const std::string& n) { return RenameBranch(ctx, "git", dir, "old", n); }},
      {"tag", "refs/tags/", "rel",
       [&](const std::string& n) {
         return CreateTag(ctx, "git", dir, n, "main", "", "ann", "ann@example.test");
       }},
      {"copy", "refs/heads/", "feat/c",
       [&](const std::string& n) { return FetchBranch(ctx, "git", src, dir, "main", n); }},
  };
  for (const Writer& w : kWriters) {
    testing::Git({"-C", dir, "update-ref", "refs/" + w.name, dev});
    auto made = w.make(w.name);
    EXPECT_TRUE(made) << w.kind << ": " << (made ? "" : made.error().Text());
    EXPECT_EQ(RefID(ctx, "git", dir, w.ref + w.name).value_or(""), main) << w.kind;
    EXPECT_EQ(RefID(ctx, "git", dir, "refs/" + w.name).value_or(""), dev) << w.kind;
    auto read = ResolveName(ctx, "git", dir, w.name);
    ASSERT_TRUE(read) << w.kind;
    EXPECT_EQ(read->ref, w.ref + w.name) << w.kind;
  }
}

}  // namespace
}  // namespace wendrix::gitrepo
