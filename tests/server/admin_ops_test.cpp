// The administration operations: creation with its slug, rights and storage checks and the
// roll-back of a failed git start; the README commit; visibility, default branch, forks;
// deletion with its confirmations and what a later repository inherits of a deleted one;
// group transfer; members, secrets and patterns; stars; the data disk.
#include "server/admin/admin_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/format.h"
#include "create_site.h"
#include "diskusage/diskusage.h"
#include "gitrepo/bare.h"
#include "server/code/commitgraph.h"
#include "server/core/errors.h"
#include "server/repo/gitcache.h"
#include "server/repo/stars.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "store/forks.h"
#include "store/members.h"
#include "store/patterns.h"
#include "store/repos.h"
#include "store/secrets.h"
#include "support/gitfixture.h"
#include "support/testutil.h"

namespace wendrix::server {
namespace {

using wendrix::testing::KeyOf;

using testing::CreateSite;
using testing::Ctx;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What a refusal must look like: the HTTP status that statusOf gives for the error and the message
// key that KeyOf reads from it. Cases compare the key, so a changed wording of the message does
// not break them.
struct Want {
  int status;
  std::string key;
};

// The ASSERT leaves only this helper. It keeps s.error() from being read on a success, but the
// calling test goes on after the recorded failure. The name tells which case of a loop failed.
void expectFailure(const Status& s, const Want& want, const std::string& name) {
  ASSERT_FALSE(s) << name;
  EXPECT_EQ(statusOf(s.error()), want.status) << name << ": " << s.error().Text();
  EXPECT_EQ(KeyOf(s.error()), want.key) << name;
}

// Drops the value and keeps the error, so that expectFailure can also take operations that return
// something. A success becomes an empty Status, which expectFailure then reports.
template <class T>
Status asStatus(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return {};
}

// Each test gets its own site with two users: ann, who owns the group, and dev, who is only a
// developer in it. Most refusals for missing rights are shown by repeating with dev what ann may
// do.
class AdminOps : public ::testing::Test {
 protected:
  AdminOps() {
    ann = site.As("ann").User;
    dev = site.As("dev").User;
    auto g = opCreateGroup(site.srv(), Ctx(), "Garden Club", "", "", ann);
    EXPECT_TRUE(g) << g.error().Text();
    group = *g;
    EXPECT_TRUE(
        store::SetMember(site.st(), Ctx(), store::ScopeKind::kGroup, group.ID, "dev", "developer"));
  }

  // Creates as ann and always private, so a test that needs a public repository changes it
  // afterwards. The function returns a value and so cannot use ASSERT; on failure it records the
  // error and hands back an empty Repo.
  store::Repo create(const std::string& name, const std::string& group_path = "",
                     Readme readme = Readme::kNone) {
    auto r = opCreateRepo(site.srv(), Ctx(), name, "", group_path, ann, "private", readme);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : store::Repo{};
  }

  // Counts the repositories of the whole store, whoever owns them, so a test can show that a
  // refused creation left no row. A failed read also gives 0, but not silently: the EXPECT has
  // recorded it.
  std::size_t repoRows() {
    auto all = store::AllRepos(site.st(), Ctx());
    EXPECT_TRUE(all);
    return all ? all->size() : 0;
  }

  CreateSite site;
  store::User ann, dev;
  // The row as it stood at creation. A test that changes the group must read it again by its ID,
  // as TransferGroup does.
  store::Group group;
};

TEST_F(AdminOps, CreateRepoMakesRowBareRepositoryAndProtectedDefaultBranch) {
  // The typed name is turned into a slug: capitals become small letters and the blank a hyphen, so
  // "My Project" is stored as "my-project".
  store::Repo repo = create("My Project");
  EXPECT_EQ(repo.Name, "my-project");
  EXPECT_EQ(repo.OwnerPath, "ann");
  EXPECT_EQ(repo.Visibility, "private");
  std::string dir = *repoDir(site.srv(), repo);
  EXPECT_TRUE(std::filesystem::exists(dir + "/HEAD"));
  // The hook has to be in place as soon as the repository exists, since git runs pre-receive
  // before it accepts any push.
  EXPECT_TRUE(std::filesystem::exists(dir + "/hooks/pre-receive"));
  auto patterns = store::ProtectedPatterns(site.st(), Ctx(), repo.ID);
  ASSERT_TRUE(patterns);
  // ElementsAre wants exactly this one entry: creation protects the default branch and nothing
  // else.
  EXPECT_THAT(*patterns, ElementsAre(repo.DefaultBranch));

  // The group is named by its path, not by its display name: "Garden Club" was given the path
  // "garden-club". The repository's full path is that path, a slash and its own slug.
  auto in_group = create("Seeds", "garden-club");
  EXPECT_EQ(in_group.OwnerKind, store::RepoOwner::kGroup);
  EXPECT_EQ(in_group.FullPath(), "garden-club/seeds");
}

TEST_F(AdminOps, CreateRepoRefusals) {
  struct Case {
    std::string name, repo, group;
    bool as_dev;
    Want want;
  };
  // Each case breaks one condition only. "!!!" holds no character a slug could keep, and dev,
  // though a member of the group, stands too low in it to create there.
  const Case cases[] = {
      {"no usable slug", "!!!", "", false, {400, "slug.bad"}},
      {"developer of the group", "Plan", "garden-club", true, {403, "err.forbidden"}},
      {"missing group", "Plan", "no-such-group", false, {404, "err.groupMissing"}},
      {"taken name", "Taken", "", false, {400, "err.repoExists"}},
  };
  // Must come before the loop, since the last case asks for the same name under the same owner.
  create("Taken");
  for (const Case& c : cases) {
    auto r = opCreateRepo(site.srv(), Ctx(), c.repo, "", c.group, c.as_dev ? dev : ann, "private",
                          Readme::kNone);
    expectFailure(asStatus(r), c.want, c.name);
  }
  // The one row is "Taken" itself, so none of the four refusals has left a row behind.
  EXPECT_EQ(repoRows(), 1u);
}

TEST_F(AdminOps, CreateRepoWithoutStorageMakesNoRow) {
  // An empty path takes the storage away. Name and rights are in order here, so the 503 can only
  // come from the storage check.
  site.srv().AdoptStorage("");
  auto r = opCreateRepo(site.srv(), Ctx(), "Plan", "", "", ann, "private", Readme::kNone);
  expectFailure(asStatus(r), {503, "err.noStorage"}, "no storage");
  EXPECT_EQ(repoRows(), 0u);
}

TEST_F(AdminOps, FailedGitStartTakesTheRowBack) {
  // A program path that does not exist lets the checks of name, rights and storage pass and makes
  // the first start of git fail, when there is already something to take back.
  site.srv().Git = site.dir.Sub("no-such-git");
  auto r = opCreateRepo(site.srv(), Ctx(), "Plan", "", "", ann, "private", Readme::kNone);
  expectFailure(asStatus(r), {500, "err.gitInit"}, "git missing");
  EXPECT_EQ(repoRows(), 0u);
  // The folder is worked out from owner and slug, because the failed call returned no repository
  // that repoDir could be asked about.
  EXPECT_FALSE(std::filesystem::exists(*gitrepo::Dir(site.srv().StoragePath(), "ann", "plan")));
  // The name is free again.
  site.srv().Git = "git";
  // With the row still there this would fail with "err.repoExists", so it proves the roll-back by
  // use and not only by the count.
  EXPECT_EQ(create("Plan").Name, "plan");
}

TEST_F(AdminOps, ReadmeFlagCommitsTheReadme) {
  store::Repo repo = create("My Project", "", Readme::kInitialCommit);
  std::string dir = *repoDir(site.srv(), repo);
  std::string branch = repo.DefaultBranch;
  // The format prints one subject line for each commit, so the comparison also shows that the
  // branch has exactly one commit.
  EXPECT_EQ(wendrix::testing::Git({"--git-dir", dir, "log", "--format=%s", branch}),
            "Initial commit\n");
  // The heading is the slug "my-project", not the name "My Project" as it was typed.
  EXPECT_EQ(wendrix::testing::Git({"--git-dir", dir, "show", branch + ":README.md"}),
            "# my-project\n");
}

TEST_F(AdminOps, VisibilityIsExactAndForksOfPrivateRepositoriesStayPrivate) {
  store::Repo upstream = create("Upstream");
  store::Repo fork = create("Fork");
  // Only "public" and "private" are visibilities; anything else changes nothing.
  for (const char* other : {"Public", "", "internal"}) {
    // A new description goes along with each bad visibility. That it is still empty afterwards
    // shows that the refusal comes before anything is written.
    expectFailure(opUpdateRepo(site.srv(), Ctx(), "changed", other, ann, fork),
                  {400, "err.visibility"}, other);
  }
  EXPECT_EQ(store::RepoByID(site.st(), Ctx(), fork.ID)->Visibility, "private");
  EXPECT_EQ(store::RepoByID(site.st(), Ctx(), fork.ID)->Description, "");

  // The link is written straight into the store, as the two repositories were created
  // independently of each other.
  ASSERT_TRUE(store::SetForkOf(site.st(), Ctx(), fork.ID, upstream.ID));
  expectFailure(opUpdateRepo(site.srv(), Ctx(), "d", "public", ann, fork), {400, "err.forkPrivate"},
                "fork of a private repository");
  // Once the upstream is deleted, its being private no longer binds the fork, and the same request
  // that was just refused goes through.
  ASSERT_TRUE(opDeleteRepo(site.srv(), Ctx(), "upstream", Force::kNo, ann, upstream));
  EXPECT_TRUE(opUpdateRepo(site.srv(), Ctx(), "d", "public", ann, fork));
  EXPECT_EQ(store::RepoByID(site.st(), Ctx(), fork.ID)->Visibility, "public");
  // The repository belongs to ann herself, so dev's role in the Garden Club gives no rights here.
  expectFailure(opUpdateRepo(site.srv(), Ctx(), "d", "public", dev, fork), {403, "err.forbidden"},
                "no maintainer");
}

// A store that cannot answer is no proof that the upstream is gone or public: the fork stays
// private. Each case takes away, by a change of the schema, exactly one read the decision
// needs, while the rights check before it still reads.
TEST_F(AdminOps, AForkWhoseUpstreamCannotBeReadStaysPrivate) {
  store::Repo upstream = create("Upstream");
  store::Repo fork = create("Fork");
  ASSERT_TRUE(store::SetForkOf(site.st(), Ctx(), fork.ID, upstream.ID));
  // Each case is a pair of statements, the second undoing the first. Renaming makes a read fail
  // without losing any rows.
  const struct {
    std::string name, take, give_back;
  } kCases[] = {
      // The repository rows name their group owners' paths through the groups table.
      {"the upstream", "ALTER TABLE groups RENAME TO groups_away",
       "ALTER TABLE groups_away RENAME TO groups"},
      {"the fork link", "ALTER TABLE repos RENAME COLUMN fork_of TO fork_away",
       "ALTER TABLE repos RENAME COLUMN fork_away TO fork_of"},
  };
  for (const auto& c : kCases) {
    ASSERT_TRUE(site.st().Exec(Ctx(), c.take)) << c.name;
    // The outcome is only kept here and judged after the schema is whole again: RepoByID below
    // needs the renamed table and column, and so does the next case.
    Status opened = opUpdateRepo(site.srv(), Ctx(), "d", "public", ann, fork);
    ASSERT_TRUE(site.st().Exec(Ctx(), c.give_back)) << c.name;
    expectFailure(opened, {400, "err.forkPrivate"}, c.name);
    EXPECT_EQ(store::RepoByID(site.st(), Ctx(), fork.ID)->Visibility, "private") << c.name;
  }
  // With every read back, only the upstream's being private keeps the fork so.
  ASSERT_TRUE(opUpdateRepo(site.srv(), Ctx(), "d", "public", ann, upstream));
  EXPECT_TRUE(opUpdateRepo(site.srv(), Ctx(), "d", "public", ann, fork));
}

TEST_F(AdminOps, DefaultBranch) {
  store::Repo repo = create("Plan", "", Readme::kInitialCommit);
  // Naming the branch that is the default already is no error.
  EXPECT_TRUE(opSetDefaultBranch(site.srv(), Ctx(), repo.DefaultBranch, ann, repo));
  expectFailure(opSetDefaultBranch(site.srv(), Ctx(), "nope", ann, repo),
                {400, "err.branchMissing"}, "missing branch");
  std::string dir = *repoDir(site.srv(), repo);
  // The branch is made with git alone and not through the store, so the operation has to find it
  // in the bare repository.
  wendrix::testing::Git({"--git-dir", dir, "branch", "next", repo.DefaultBranch});
  // Blanks around the name are cut off: " next " is looked up and stored as "next".
  ASSERT_TRUE(opSetDefaultBranch(site.srv(), Ctx(), " next ", ann, repo));
  EXPECT_EQ(store::RepoByID(site.st(), Ctx(), repo.ID)->DefaultBranch, "next");
  // Row and bare repository must agree. Git clients check out the branch that HEAD names, whatever
  // the row says.
  EXPECT_EQ(wendrix::testing::Git({"--git-dir", dir, "symbolic-ref", "HEAD"}), "refs/heads/next\n");
}

TEST_F(AdminOps, DeleteRepoNeedsTheExactNameAndLeavesNothingToTheNextRepository) {
  store::Repo repo = create("My Project", "", Readme::kInitialCommit);
  // The deleted repository's graph is in the shared cache when it goes.
  auto old_graph = repoGraph(site.srv(), Ctx(), repo);
  ASSERT_TRUE(old_graph) << old_graph.error().Text();
  ASSERT_EQ((*old_graph)->Rows.size(), 1u);
  EXPECT_EQ((*old_graph)->Rows[0].Subject, "Initial commit");
  ASSERT_TRUE(
      store::SetMember(site.st(), Ctx(), store::ScopeKind::kRepo, repo.ID, "dev", "developer"));
  // No account of this name is made in the test. Members are recorded by user name, so such an
  // entry has to go with the repository too.
  ASSERT_TRUE(store::SetMember(site.st(), Ctx(), store::ScopeKind::kRepo, repo.ID, "nobody-yet",
                               "reporter"));
  ASSERT_TRUE(store::AddProtected(site.st(), Ctx(), repo.ID, "release/*"));
  ASSERT_TRUE(store::PutSecret(site.st(), Ctx(), store::ScopeKind::kRepo, repo.ID, "TOKEN",
                               "value-123456", false));
  // A CI cache the deleted repository's jobs left behind.
  const std::string cache = site.srv().StoragePath() + "/cache/" + std::to_string(repo.ID);
  std::filesystem::create_directories(cache + "/node_modules");
  // The confirmation is compared as typed, blanks included. Deleting a group is more lenient and
  // trims it first.
  expectFailure(opDeleteRepo(site.srv(), Ctx(), " my-project", Force::kNo, ann, repo),
                {400, "err.confirmDelete"}, "blank before the name");
  // Here the name is right and only the role is missing, so the two refusals are told apart by
  // their keys.
  expectFailure(opDeleteRepo(site.srv(), Ctx(), "my-project", Force::kNo, dev, repo),
                {403, "err.forbidden"}, "developer");
  ASSERT_TRUE(opDeleteRepo(site.srv(), Ctx(), "my-project", Force::kNo, ann, repo));
  EXPECT_FALSE(std::filesystem::exists(*repoDir(site.srv(), repo)));
  EXPECT_FALSE(std::filesystem::exists(cache)) << "the next repository with this id finds it";

  // The store hands an id out again only when it is rewound to before the id (a restore of an
  // older archive); the next repository then gets the deleted one's id, and its overview shows
  // its own (still empty) history, not the cached graph of the deleted one.
  ASSERT_TRUE(site.st().Exec(Ctx(), "UPDATE sqlite_sequence SET seq = ? WHERE name = 'repos'",
                             {repo.ID - 1}));
  // SQLite gives an AUTOINCREMENT column a number above both the recorded sequence and the highest
  // id in the table. With the deleted row gone and an old id of 1, the sequence stands at 0 and
  // the new row gets 1 again.
  store::Repo next = create("Other");
  // An ASSERT, because the checks below prove nothing if the new repository has another id.
  ASSERT_EQ(next.ID, repo.ID);
  auto graph = repoGraph(site.srv(), Ctx(), next);
  ASSERT_TRUE(graph) << graph.error().Text();
  EXPECT_EQ((*graph)->Rows.size(), 0u) << "the deleted repository's commits are shown";
  auto members = store::ListMembers(site.st(), Ctx(), store::ScopeKind::kRepo, next.ID);
  ASSERT_TRUE(members);
  EXPECT_THAT(*members, IsEmpty());
  EXPECT_THAT(*store::ProtectedPatterns(site.st(), Ctx(), next.ID),
              ElementsAre(next.DefaultBranch));
  auto secrets = store::ListSecrets(site.st(), Ctx(), store::ScopeKind::kRepo, next.ID);
  ASSERT_TRUE(secrets);
  EXPECT_THAT(*secrets, IsEmpty());
}

TEST_F(AdminOps, DeleteRepoWaitsForDoNotInterruptJobsUnlessForced) {
  store::Repo repo = create("Plan");
  store::NewJob deploy;
  // The quotes in the name are there for the check of the message's argument further down.
  deploy.Name = "deploy \"prod\"";
  deploy.Stage = "deploy";
  deploy.DoNotInterrupt = true;
  store::NewJob build;
  build.Name = "build";
  build.Stage = "build";
  // Forty letters have the length of a commit id, but no such commit exists in the repository. The
  // jobs' rows are enough for what is tested here.
  auto pipeline = store::CreatePipeline(site.st(), Ctx(), repo.ID, std::string(40, 'a'),
                                        "refs/heads/master", "push", "ann", "t", {build, deploy});
  ASSERT_TRUE(pipeline) << pipeline.error().Text();
  auto jobs = store::JobsByPipeline(site.st(), Ctx(), *pipeline);
  ASSERT_TRUE(jobs);
  // Both jobs are set running, though only one must not be interrupted. The refusal below names
  // "deploy" alone, so a plain running job does not hold up the deletion.
  for (const store::Job& job : *jobs) {
    ASSERT_TRUE(store::MarkJobRunning(site.st(), Ctx(), job.ID));
  }
  auto refused = opDeleteRepo(site.srv(), Ctx(), "plan", Force::kNo, ann, repo);
  expectFailure(refused, {409, "err.dniRepoDelete"}, "running protected job");
  // The job name reaches the message in quotes, with its own quotes escaped: deploy "prod" becomes
  // "deploy \"prod\"".
  EXPECT_EQ(base::Format("%s", refused.error().AsLocalised()->args), "\"deploy \\\"prod\\\"\"");
  EXPECT_TRUE(std::filesystem::exists(*repoDir(site.srv(), repo)));
  // The same request with force goes through while the protected job is still marked as running.
  ASSERT_TRUE(opDeleteRepo(site.srv(), Ctx(), "plan", Force::kYes, ann, repo));
  EXPECT_EQ(repoRows(), 0u);
}

TEST_F(AdminOps, DeleteGroup) {
  auto other = opCreateGroup(site.srv(), Ctx(), "Tool Shed", "", "", ann);
  ASSERT_TRUE(other);
  create("One", "tool-shed");
  create("Two", "tool-shed");
  struct Case {
    std::string name, confirm;
    Want want;
  };
  // The order of the checks shows here: the group owns two repositories throughout, yet a wrong
  // confirmation is answered first, with 400. "tool shed" is neither the name "Tool Shed" nor the
  // path "tool-shed"; the exact name gets as far as the 409.
  const Case cases[] = {
      {"empty", "  ", {400, "err.confirmGroupDelete"}},
      {"other letter case", "tool shed", {400, "err.confirmGroupDelete"}},
      {"still owns two repositories", "Tool Shed", {409, "err.groupNotEmpty"}},
  };
  for (const Case& c : cases) {
    expectFailure(opDeleteGroup(site.srv(), Ctx(), c.confirm, ann, *other), c.want, c.name);
  }
  // The path is accepted as a confirmation as well, since this call also reaches the check for
  // repositories. The message's argument is their number.
  auto full = opDeleteGroup(site.srv(), Ctx(), "tool-shed", ann, *other);
  ASSERT_FALSE(full);
  EXPECT_EQ(base::Format("%d", full.error().AsLocalised()->args), "2");

  expectFailure(opDeleteGroup(site.srv(), Ctx(), "garden-club", dev, group), {403, "err.forbidden"},
                "developer");
  // Blanks around the confirmation are trimmed before it is compared, here with the name and
  // below, for "lawn", with the path.
  EXPECT_TRUE(opDeleteGroup(site.srv(), Ctx(), "  Garden Club ", ann, group));
  auto again = opCreateGroup(site.srv(), Ctx(), "Lawn", "", "", ann);
  ASSERT_TRUE(again);
  EXPECT_TRUE(opDeleteGroup(site.srv(), Ctx(), " lawn ", ann, *again));
}

TEST_F(AdminOps, TransferGroup) {
  store::User bot = site.As("deploy-bot").User;
  ASSERT_TRUE(store::SetMember(site.st(), Ctx(), store::ScopeKind::kGroup, group.ID, "deploy-bot",
                               "developer"));
  // dev is already a developer of the group; setting the member again raises the role. Even a
  // maintainer may not give the group away.
  ASSERT_TRUE(
      store::SetMember(site.st(), Ctx(), store::ScopeKind::kGroup, group.ID, "dev", "maintainer"));
  expectFailure(opTransferGroup(site.srv(), Ctx(), "deploy-bot", "deploy-bot", dev, group),
                {403, "err.ownerOnly"}, "maintainer but not owner");
  // The two fields are read differently. The new owner's name is trimmed and its capitals do not
  // matter, as the successful transfer below shows, but the confirmation must be "deploy-bot" to
  // the letter.
  expectFailure(opTransferGroup(site.srv(), Ctx(), " Deploy-Bot ", "Deploy-Bot", ann, group),
                {400, "err.ownerConfirm"}, "confirmation with capitals");
  // The confirmation fits the name here, so the refusal is about "ghost" not being a member.
  expectFailure(opTransferGroup(site.srv(), Ctx(), "ghost", "ghost", ann, group),
                {400, "err.ownerMember"}, "unknown user");
  ASSERT_TRUE(opTransferGroup(site.srv(), Ctx(), " Deploy-Bot ", "deploy-bot", ann, group));
  EXPECT_EQ(store::GroupByID(site.st(), Ctx(), group.ID)->OwnerID, bot.ID);
}

TEST_F(AdminOps, ScopeOperationsNeedAMaintainer) {
  store::Repo repo = create("Plan", "garden-club");
  const auto kRepo = store::ScopeKind::kRepo;
  const auto kGroup = store::ScopeKind::kGroup;
  // dev is a developer of the group and so of its repository.
  struct Case {
    std::string name;
    Status result;
  };
  // The operations run while this array is being filled; the loop afterwards only compares their
  // results. As each one is to be refused, none changes what the next one finds.
  const Case cases[] = {
      {"member of a repository",
       opSetMember(site.srv(), Ctx(), kRepo, repo.ID, "x", dev, "reporter")},
      {"member of a group", opSetMember(site.srv(), Ctx(), kGroup, group.ID, "x", dev, "reporter")},
      {"remove member",
       opRemoveMember(site.srv(), Ctx(), kGroup, group.ID, "dev", dev).map([](std::int64_t) {})},
      {"secret", opPutSecret(site.srv(), Ctx(), kRepo, repo.ID, "A", false, dev, "value-1234")},
      {"delete secret", opDeleteSecret(site.srv(), Ctx(), kGroup, group.ID, "A", dev)},
      {"protect", opProtect(site.srv(), Ctx(), "v*", PatternKind::kTag, dev, repo)},
      {"unprotect", opUnprotect(site.srv(), Ctx(), "v*", PatternKind::kTag, dev, repo)},
      {"approval", opSaveRepoApproval(site.srv(), Ctx(), {}, dev, repo)},
      {"group approval", opSaveGroupApproval(site.srv(), Ctx(), {}, dev, group)},
      {"CI pause", opSetRepoCIPaused(site.srv(), Ctx(), true, dev, repo)},
      {"release visibility", opSetReleaseVisibility(site.srv(), Ctx(), "public", dev, repo)},
  };
  for (const Case& c : cases) expectFailure(c.result, {403, "err.forbidden"}, c.name);
}

TEST_F(AdminOps, ScopeOperationsOfAMaintainer) {
  store::Repo repo = create("Plan", "garden-club");
  const auto kRepo = store::ScopeKind::kRepo;
  // The owner of the group is a maintainer of its repository.
  EXPECT_TRUE(opSetMember(site.srv(), Ctx(), kRepo, repo.ID, "newcomer", ann, " Reporter "));
  expectFailure(opSetMember(site.srv(), Ctx(), kRepo, repo.ID, "newcomer", ann, "boss"),
                {400, "err.roleUnknown"}, "unknown role");
  // Removing someone who is no member succeeds, so a repeated request is harmless. The same holds
  // below for deleting a missing secret and for lifting a protection that is not there.
  EXPECT_TRUE(opRemoveMember(site.srv(), Ctx(), kRepo, repo.ID, "nobody", ann));
  EXPECT_TRUE(opPutSecret(site.srv(), Ctx(), kRepo, repo.ID, " API_KEY ", true, ann, "value-1234"));
  auto secrets = store::ListSecrets(site.st(), Ctx(), kRepo, repo.ID);
  ASSERT_TRUE(secrets);
  ASSERT_EQ(secrets->size(), 1u);
  EXPECT_EQ((*secrets)[0].Name, "API_KEY");
  // A value of nothing but blanks counts as empty.
  expectFailure(opPutSecret(site.srv(), Ctx(), kRepo, repo.ID, "B", false, ann, "  "),
                {400, "err.emptyValue"}, "blank value");
  EXPECT_TRUE(opDeleteSecret(site.srv(), Ctx(), kRepo, repo.ID, "NOT_THERE", ann));
  EXPECT_TRUE(opDeleteSecret(site.srv(), Ctx(), kRepo, repo.ID, "API_KEY", ann));

  EXPECT_TRUE(opProtect(site.srv(), Ctx(), " release/* ", PatternKind::kBranch, ann, repo));
  expectFailure(opProtect(site.srv(), Ctx(), "a b", PatternKind::kBranch, ann, repo),
                {400, "err.pattern"}, "blank inside");
  EXPECT_TRUE(opUnprotect(site.srv(), Ctx(), "never-there", PatternKind::kBranch, ann, repo));
  EXPECT_TRUE(opUnprotect(site.srv(), Ctx(), "release/*", PatternKind::kBranch, ann, repo));
  EXPECT_THAT(*store::ProtectedPatterns(site.st(), Ctx(), repo.ID),
              ElementsAre(repo.DefaultBranch));

  // Rules of the group lock the repository's own.
  ASSERT_TRUE(opSaveGroupApproval(site.srv(), Ctx(), {.MaintainerRequired = true}, ann, group));
  expectFailure(opSaveRepoApproval(site.srv(), Ctx(), {}, ann, repo), {400, "appr.locked"},
                "group rules");
}

TEST_F(AdminOps, ToggleStar) {
  store::Repo repo = create("Plan");
  // The result is the state after the call: true for starred, false once the star is taken off
  // again.
  EXPECT_EQ(opToggleStar(site.srv(), Ctx(), ann, repo), true);
  EXPECT_EQ(opToggleStar(site.srv(), Ctx(), ann, repo), false);
  // dev has no role on ann's private repository.
  expectFailure(asStatus(opToggleStar(site.srv(), Ctx(), dev, repo)), {403, "err.forbidden"},
                "no role on a private repository");
  ASSERT_TRUE(opUpdateRepo(site.srv(), Ctx(), "", "public", ann, repo));
  // The update writes the row. The local copy is brought in line by hand before it is handed to
  // the next operations.
  repo.Visibility = "public";
  EXPECT_EQ(opToggleStar(site.srv(), Ctx(), dev, repo), true);
  // An empty User is a visitor who is not signed in. A public repository can be seen by anyone,
  // but a star needs an account.
  expectFailure(asStatus(opToggleStar(site.srv(), Ctx(), store::User{}, repo)),
                {403, "err.forbidden"}, "signed out");
}

TEST_F(AdminOps, SetStorage) {
  // A usable disk needs 1 GiB free where the test folders live.
  auto space = diskusage::Usage(site.dir.path());
  if (!space || space->free < state::kMinFree) GTEST_SKIP() << "less than 1 GiB free";
  std::string state = site.srv().StateDir;
  // The added slash must not hide that this is the state directory itself.
  expectFailure(asStatus(opSetStorage(site.srv(), state + "/")), {400, "err.storageSame"},
                "the state directory");
  expectFailure(asStatus(opSetStorage(site.srv(), "relative/path")), {400, "err.pathAbsolute"},
                "relative");
  // Takes the current storage away, so that the next choice is a first one and reports Moved as
  // false. The one after it replaces disk1 and reports true.
  site.srv().AdoptStorage("");
  ASSERT_TRUE(base::MakeDirs(site.dir.Sub("disk1"), 0755));
  ASSERT_TRUE(base::MakeDirs(site.dir.Sub("disk2"), 0755));
  auto first = opSetStorage(site.srv(), site.dir.Sub("disk1"));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_FALSE(first->Moved);
  EXPECT_EQ(site.srv().StoragePath(), site.dir.Sub("disk1"));
  auto second = opSetStorage(site.srv(), site.dir.Sub("disk2") + "/");
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_TRUE(second->Moved);
  // The choice is kept in a file in the state directory, as one line. The slash typed after disk2
  // is dropped before it is saved.
  EXPECT_EQ(*base::ReadFile(state + "/storage_path"), site.dir.Sub("disk2") + "\n");

  // Without a state directory there is nowhere to record the choice, so the call fails even though
  // disk1 was accepted before.
  site.srv().StateDir.clear();
  expectFailure(asStatus(opSetStorage(site.srv(), site.dir.Sub("disk1"))), {500, "err.storageSave"},
                "no state directory");
}

}  // namespace
}  // namespace wendrix::server
