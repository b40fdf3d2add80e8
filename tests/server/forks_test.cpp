// Forks over bare repositories filled by the real git client: forking with its checks in
// order, what a fork copies and keeps private, the fork list for each viewer, the sync from
// upstream with its refusals, merge requests to the upstream whose mirror follows the fork's
// pushes, and the disk check with the free space given.
#include "server/mr/forks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "gitrepo/run.h"
#include "push_site.h"
#include "server/admin/admin_ops.h"
#include "server/core/errors.h"
#include "server/mr/fork_mr.h"
#include "server/mr/mr_ops.h"
#include "server/repo/fork_info.h"
#include "store/forks.h"
#include "store/groups.h"
#include "store/members.h"
#include "store/patterns.h"

namespace wendrix::server::testing {
namespace {

using ::testing::HasSubstr;

template <class T>
std::string keyOf(const Result<T>& r) {
  if (r) return "";
  const auto* loc = r.error().AsLocalised();
  return std::to_string(statusOf(r.error())) + " " + (loc ? loc->key : r.error().Text());
}

class Forks : public ::testing::Test {
 protected:
  Forks() {
    // The real hook, so a fork's pushes are judged as the transports judge them.
    push_.site_.srv.HookBin = WENDRIX_BINARY;
    push_.Commit({{"a.txt", "one\n"}});
    push_.Send("main");
    push_.Feature("feat", {{"f.txt", "feature\n"}});
    wendrix::testing::Git({"-C", push_.work_.work(), "tag", "v1", "main"});
    push_.Send("v1");
    bob_ = user("bob");
    EXPECT_TRUE(
        store::SetMember(st(), Ctx(), store::ScopeKind::kRepo, push_.repo_.ID, "bob", "developer"));
  }
  store::Store& st() { return push_.site_.Store(); }
  Server& srv() { return push_.site_.srv; }
  store::User user(const std::string& name) {
    static std::int64_t auth = 900;
    auto u = store::UpsertUser(st(), Ctx(), ++auth, name, "", false);
    EXPECT_TRUE(u);
    return u ? *u : store::User{};
  }
  std::string git(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", dir});
    return base::Trim(wendrix::testing::Git(args));
  }
  // Pushes the refspec (forced) from the working repository to the repository's bare directory
  // through its hooks, as the pusher, with the after-push processing of what landed.
  void pushTo(const store::Repo& repo, const store::User& as, const std::string& refspec) {
    const std::string dir = *repoDir(srv(), repo);
    auto record = gitrepo::PushRecord::Make();
    ASSERT_TRUE(record);
    // As the transports push: the pusher's role for the hook.
    auto role = store::EffectiveRole(st(), Ctx(), as.ID, repo.ID);
    base::Env env = gitrepo::PushEnv(role ? role->Value() : "", {}, {});
    record->AddTo(env);
    auto pushed = gitrepo::run(Ctx(), "git", env,
                               {"-C", push_.work_.work(), "push", "-q", "-f", dir, refspec});
    ASSERT_TRUE(pushed) << pushed.error().Text();
    auto landed = record->Landed();
    ASSERT_TRUE(landed) << landed.error().Text();
    AfterPush(srv(), repo, as, landed->before, landed->after);
  }

  PushSite push_;
  store::User bob_;
};

TEST(ForkDisk, NeedsTheUpstreamAndHalfAGigabyte) {
  const std::uint64_t size = 1000;
  EXPECT_TRUE(forkDiskCheck(std::nullopt, 1));
  EXPECT_TRUE(forkDiskCheck(size, std::nullopt));
  EXPECT_TRUE(forkDiskCheck(size, size + kForkHeadroom));
  auto full = forkDiskCheck(size, size + kForkHeadroom - 1);
  ASSERT_FALSE(full);
  EXPECT_EQ(statusOf(full.error()), 507);
  EXPECT_EQ(full.error().AsLocalised()->key, "err.forkDisk");
}

TEST_F(Forks, ForkCopiesAndChecksInOrder) {
  auto fork = opForkRepo(srv(), Ctx(), bob_, push_.repo_, "", "");
  ASSERT_TRUE(fork) << fork.error().Text();
  EXPECT_EQ(fork->FullPath(), "bob/site");
  EXPECT_EQ(fork->Visibility, "private");
  EXPECT_EQ(store::ForkOf(st(), Ctx(), fork->ID).value_or(0), push_.repo_.ID);
  const std::string dir = *repoDir(srv(), *fork);
  EXPECT_EQ(git(dir, {"rev-parse", "feat"}), git(push_.bare_, {"rev-parse", "feat"}));
  EXPECT_EQ(git(dir, {"rev-parse", "v1"}), git(push_.bare_, {"rev-parse", "v1"}));
  EXPECT_EQ(git(dir, {"remote"}), "");
  auto patterns = store::ProtectedPatterns(st(), Ctx(), fork->ID);
  ASSERT_TRUE(patterns);
  EXPECT_THAT(*patterns, ::testing::Contains("main"));

  store::User rita = user("rita"), stranger = user("stranger");
  auto group = store::CreateGroup(st(), Ctx(), push_.owner_.ID, "Team", "team", "", "");
  ASSERT_TRUE(group);
  ASSERT_TRUE(
      store::SetMember(st(), Ctx(), store::ScopeKind::kGroup, group->ID, "rita", "reporter"));
  ASSERT_TRUE(
      store::SetMember(st(), Ctx(), store::ScopeKind::kRepo, push_.repo_.ID, "rita", "reporter"));
  struct Case {
    std::string name;
    store::User who;
    std::string ns, repo_name, want;
  };
  const Case kCases[] = {
      {"the same name again", bob_, "", "", "409 err.forkExists"},
      {"a name that slugs to nothing", bob_, "", "...", "400 slug.bad"},
      {"the own name as a group", bob_, "bob", "other", "404 err.groupMissing"},
      {"a reporter of the group", rita, "team", "", "403 err.forbidden"},
      {"a stranger", stranger, "", "", "404 err.notFound"},
      {"into the group", push_.owner_, " team ", "Site Copy", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(keyOf(opForkRepo(srv(), Ctx(), c.who, push_.repo_, c.ns, c.repo_name)), c.want)
        << c.name;
  }
  EXPECT_TRUE(store::RepoByPath(st(), Ctx(), "team", "site-copy"));
  auto again = opForkRepo(srv(), Ctx(), bob_, push_.repo_, "", "");
  EXPECT_THAT(again ? "" : trErr(http::Request::Make("GET", "/", {}, ""), again.error()),
              HasSubstr("bob/site already exists"));

  // Forks are listed to those who may read them.
  EXPECT_EQ(visibleForks(srv(), Ctx(), bob_.ID, push_.repo_).size(), 1u);
  EXPECT_EQ(visibleForks(srv(), Ctx(), push_.owner_.ID, push_.repo_).size(), 1u);
  EXPECT_EQ(visibleForks(srv(), Ctx(), stranger.ID, push_.repo_).size(), 0u);
}

TEST_F(Forks, SyncFromUpstream) {
  auto fork = opForkRepo(srv(), Ctx(), bob_, push_.repo_, "", "");
  ASSERT_TRUE(fork);
  EXPECT_EQ(keyOf(opSyncUpstream(srv(), Ctx(), bob_, push_.repo_, "")), "400 err.notFork");
  auto same = opSyncUpstream(srv(), Ctx(), bob_, *fork, "");
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_TRUE(same->UpToDate);
  EXPECT_EQ(same->Branch, "main");

  // main moves upstream: a fast-forward.
  push_.Commit({{"a.txt", "two\n"}});
  push_.Send("main");
  auto moved = opSyncUpstream(srv(), Ctx(), bob_, *fork, " main ");
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_FALSE(moved->UpToDate);
  EXPECT_EQ(moved->After, git(push_.bare_, {"rev-parse", "main"}));
  EXPECT_NE(moved->Before, moved->After);

  // A branch the fork lacks is created.
  push_.Feature("later", {{"l.txt", "l\n"}});
  auto created = opSyncUpstream(srv(), Ctx(), bob_, *fork, "later");
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(created->Before, "");
  EXPECT_EQ(git(*repoDir(srv(), *fork), {"rev-parse", "later"}),
            git(push_.bare_, {"rev-parse", "later"}));

  // The fork's feat goes its own way; upstream's feat moves too: diverged, nothing lost.
  auto& w = push_.work_;
  w.Checkout("feat");
  w.Write("f.txt", "fork side\n");
  const std::string fork_side = w.Commit("fork side", 1'700'100'000);
  pushTo(*fork, bob_, "feat:feat");
  wendrix::testing::Git({"-C", w.work(), "reset", "-q", "--hard", "HEAD~1"});
  push_.Commit({{"f.txt", "upstream side\n"}});
  push_.Send("feat");
  w.Checkout("main");
  EXPECT_EQ(keyOf(opSyncUpstream(srv(), Ctx(), bob_, *fork, "feat")), "409 err.syncNotFF");
  EXPECT_EQ(git(*repoDir(srv(), *fork), {"rev-parse", "feat"}), fork_side);

  store::User stranger = user("stranger");
  ASSERT_TRUE(
      store::SetMember(st(), Ctx(), store::ScopeKind::kRepo, fork->ID, "stranger", "developer"));
  const struct {
    std::string name;
    store::User who;
    std::string branch, want;
  } kCases[] = {
      {"a leading dash", bob_, "-x", "400 err.upstreamBranch"},
      {"two dots", bob_, "a..b", "400 err.upstreamBranch"},
      {"missing upstream", bob_, "nope", "404 err.upstreamBranch"},
      {"no upstream access", stranger, "main", "403 err.upstreamNoAccess"},
      {"no role on the fork", push_.owner_, "main", "403 err.forbidden"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(keyOf(opSyncUpstream(srv(), Ctx(), c.who, *fork, c.branch)), c.want) << c.name;
  }
}

TEST_F(Forks, MergeRequestsToTheUpstreamFollowTheFork) {
  auto fork = opForkRepo(srv(), Ctx(), bob_, push_.repo_, "", "");
  ASSERT_TRUE(fork);
  auto made = opCreateForkMR(srv(), Ctx(), bob_, *fork, " feat ", "", "From the fork", "", false);
  ASSERT_TRUE(made) << made.error().Text();
  const std::string mirror = "forks/" + std::to_string(fork->ID) + "/feat";
  EXPECT_EQ(made->MR.SourceBranch, mirror);
  EXPECT_EQ(made->MR.TargetBranch, "main");
  auto second = opCreateForkMR(srv(), Ctx(), bob_, *fork, "feat", "feat", "Into feat", "", false);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->MR.SourceBranch, mirror);

  // A push to the fork's branch moves the mirror, a force-push too.
  auto& w = push_.work_;
  w.Checkout("feat");
  w.Write("f.txt", "more\n");
  const std::string more = w.Commit("more", 1'700'200'000);
  pushTo(*fork, bob_, "feat:feat");
  EXPECT_EQ(git(push_.bare_, {"rev-parse", mirror}), more);
  wendrix::testing::Git({"-C", w.work(), "reset", "-q", "--hard", "HEAD~1"});
  w.Write("f.txt", "rewritten\n");
  const std::string rewritten = w.Commit("rewritten", 1'700'200'001);
  pushTo(*fork, bob_, "feat:feat");
  EXPECT_EQ(git(push_.bare_, {"rev-parse", mirror}), rewritten);

  // Someone who cannot read the upstream moves the fork's branch: the mirror stays.
  store::User carl = user("carl");
  ASSERT_TRUE(
      store::SetMember(st(), Ctx(), store::ScopeKind::kRepo, fork->ID, "carl", "developer"));
  w.Write("f.txt", "carl\n");
  w.Commit("carl", 1'700'200'002);
  pushTo(*fork, carl, "feat:feat");
  EXPECT_EQ(git(push_.bare_, {"rev-parse", mirror}), rewritten);
  // Nor does deleting it.
  pushTo(*fork, bob_, ":feat");
  EXPECT_EQ(git(push_.bare_, {"rev-parse", mirror}), rewritten);
  w.Checkout("main");

  store::User rita = user("rita");
  ASSERT_TRUE(
      store::SetMember(st(), Ctx(), store::ScopeKind::kRepo, push_.repo_.ID, "rita", "reporter"));
  ASSERT_TRUE(
      store::SetMember(st(), Ctx(), store::ScopeKind::kRepo, fork->ID, "rita", "developer"));
  EXPECT_EQ(keyOf(opCreateForkMR(srv(), Ctx(), rita, *fork, "main", "", "t", "", false)),
            "403 err.upstreamMRRole");
  EXPECT_EQ(keyOf(opCreateForkMR(srv(), Ctx(), bob_, *fork, "gone", "", "t", "", false)),
            "404 err.upstreamBranch");
  EXPECT_EQ(keyOf(opCreateForkMR(srv(), Ctx(), bob_, push_.repo_, "feat", "", "t", "", false)),
            "400 err.notFork");
}

// A request from a fork's branch copies it into the upstream, where everyone who reads the
// upstream sees it: only the fork's developers may open one, and the fork's maintainers may
// close it, which stops the copying.
TEST_F(Forks, OnlyTheForksDevelopersPublishItsBranches) {
  ASSERT_TRUE(store::UpdateRepo(st(), Ctx(), push_.repo_.ID, "", "public"));
  push_.repo_.Visibility = "public";
  auto fork = opForkRepo(srv(), Ctx(), bob_, push_.repo_, "", "");
  ASSERT_TRUE(fork) << fork.error().Text();
  ASSERT_TRUE(opUpdateRepo(srv(), Ctx(), "", "private", bob_, *fork));
  fork->Visibility = "private";
  // vera and dora develop the upstream; on the fork vera only reads, dora develops.
  store::User vera = user("vera"), dora = user("dora");
  for (const char* name : {"vera", "dora"}) {
    ASSERT_TRUE(
        store::SetMember(st(), Ctx(), store::ScopeKind::kRepo, push_.repo_.ID, name, "developer"));
  }
  ASSERT_TRUE(store::SetMember(st(), Ctx(), store::ScopeKind::kRepo, fork->ID, "vera", "readonly"));
  ASSERT_TRUE(
      store::SetMember(st(), Ctx(), store::ScopeKind::kRepo, fork->ID, "dora", "developer"));
  const std::string mirror = "forks/" + std::to_string(fork->ID) + "/feat";

  EXPECT_EQ(keyOf(opCreateForkMR(srv(), Ctx(), vera, *fork, "feat", "", "t", "", false)),
            "403 err.forbidden");
  EXPECT_EQ(git(push_.bare_, {"for-each-ref", "refs/heads/forks/"}), "");
  auto made = opCreateForkMR(srv(), Ctx(), dora, *fork, "feat", "", "From dora", "", false);
  ASSERT_TRUE(made) << made.error().Text();
  ASSERT_NE(git(push_.bare_, {"rev-parse", "--verify", "-q", mirror}), "");

  // bob owns the fork and only develops the upstream; vera neither maintains the fork nor
  // wrote the request. Closing stops the mirror; reopening needs the upstream's rule (the
  // author or a maintainer) and what opening needs (developer on the fork).
  const std::int64_t number = made->MR.Number;
  EXPECT_EQ(keyOf(opCloseMR(srv(), Ctx(), vera, push_.repo_, number, false)), "403 err.forbidden");
  ASSERT_TRUE(opCloseMR(srv(), Ctx(), bob_, push_.repo_, number, false));
  EXPECT_EQ(store::MergeRequestByNumber(st(), Ctx(), push_.repo_.ID, number)->Status,
            store::MRStatus::kClosed);
  EXPECT_EQ(keyOf(opCloseMR(srv(), Ctx(), bob_, push_.repo_, number, true)), "403 err.forbidden");
  const std::string before = git(push_.bare_, {"rev-parse", mirror});
  auto& w = push_.work_;
  w.Checkout("feat");
  w.Write("f.txt", "private work\n");
  w.Commit("private work", 1'700'300'000);
  pushTo(*fork, dora, "feat:feat");
  EXPECT_EQ(git(push_.bare_, {"rev-parse", mirror}), before);

  // bob takes the fork from dora. Neither she, nor ann, who maintains the upstream with no
  // role on the fork, may publish the fork's branch again by reopening the request.
  ASSERT_TRUE(store::RemoveMember(st(), Ctx(), store::ScopeKind::kRepo, fork->ID, "dora"));
  struct Reopen {
    const char* name;
    store::User who;
  };
  const Reopen kRefused[] = {
      {"the author after losing the fork", dora},
      {"the upstream's maintainer without a role on the fork", push_.owner_},
      {"the fork's owner who only develops the upstream", bob_},
  };
  for (const Reopen& c : kRefused) {
    EXPECT_EQ(keyOf(opCloseMR(srv(), Ctx(), c.who, push_.repo_, number, true)), "403 err.forbidden")
        << c.name;
  }
  EXPECT_EQ(store::MergeRequestByNumber(st(), Ctx(), push_.repo_.ID, number)->Status,
            store::MRStatus::kClosed);
  // A developer of the fork who maintains the upstream may reopen it; yet while its author
  // may not publish the fork's branch, the fork's pushes stay in the fork.
  ASSERT_TRUE(store::SetMember(st(), Ctx(), store::ScopeKind::kRepo, fork->ID,
                               push_.owner_.Username, "developer"));
  ASSERT_TRUE(opCloseMR(srv(), Ctx(), push_.owner_, push_.repo_, number, true));
  w.Write("f.txt", "more private work\n");
  w.Commit("more private work", 1'700'300'001);
  pushTo(*fork, bob_, "feat:feat");
  EXPECT_EQ(git(push_.bare_, {"rev-parse", mirror}), before);
  // Once the author develops the fork again, the next push reaches the mirror.
  ASSERT_TRUE(
      store::SetMember(st(), Ctx(), store::ScopeKind::kRepo, fork->ID, "dora", "developer"));
  w.Write("f.txt", "published\n");
  const std::string published = w.Commit("published", 1'700'300'002);
  pushTo(*fork, bob_, "feat:feat");
  EXPECT_EQ(git(push_.bare_, {"rev-parse", mirror}), published);
  w.Checkout("main");
}

// A fork stays as private as the repository its content came from: when a fork in between
// is deleted, and when its upstream turns private after the fork went public.
TEST_F(Forks, AForkStaysAsPrivateAsItsOrigin) {
  auto middle = opForkRepo(srv(), Ctx(), bob_, push_.repo_, "", "middle");
  ASSERT_TRUE(middle) << middle.error().Text();
  auto last = opForkRepo(srv(), Ctx(), bob_, *middle, "", "last");
  ASSERT_TRUE(last) << last.error().Text();
  EXPECT_EQ(last->Visibility, "private");
  ASSERT_TRUE(store::DeleteRepo(st(), Ctx(), middle->ID));
  EXPECT_EQ(keyOf(opUpdateRepo(srv(), Ctx(), "", "public", bob_, *last)), "400 err.forkPrivate");
  // The sync now comes from the origin.
  auto synced = opSyncUpstream(srv(), Ctx(), bob_, *last, "main");
  ASSERT_TRUE(synced) << synced.error().Text();

  // A public fork of an upstream that was public then.
  ASSERT_TRUE(store::UpdateRepo(st(), Ctx(), push_.repo_.ID, "", "public"));
  push_.repo_.Visibility = "public";
  auto open = opForkRepo(srv(), Ctx(), bob_, push_.repo_, "", "open");
  ASSERT_TRUE(open) << open.error().Text();
  ASSERT_EQ(open->Visibility, "public");
  ASSERT_TRUE(store::UpdateRepo(st(), Ctx(), push_.repo_.ID, "", "private"));
  push_.Commit({{"a.txt", "private now\n"}});
  push_.Send("main");
  const std::string kept = git(*repoDir(srv(), *open), {"rev-parse", "main"});
  EXPECT_EQ(keyOf(opSyncUpstream(srv(), Ctx(), bob_, *open, "main")), "409 err.syncPrivate");
  EXPECT_EQ(git(*repoDir(srv(), *open), {"rev-parse", "main"}), kept);
  // Private, it follows its upstream again.
  ASSERT_TRUE(opUpdateRepo(srv(), Ctx(), "", "private", bob_, *open));
  open->Visibility = "private";
  auto later = opSyncUpstream(srv(), Ctx(), bob_, *open, "main");
  ASSERT_TRUE(later) << later.error().Text();
  EXPECT_EQ(later->After, git(push_.bare_, {"rev-parse", "main"}));
}

}  // namespace
}  // namespace wendrix::server::testing
