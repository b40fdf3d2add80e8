// Repositories: creation, lookups, lists, settings, push times and deletion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "repofixture.h"

namespace wendrix::store {
namespace {

using testing::Ctx;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::KeyOf;

// Follows a repository from creation to deletion, checking both what the store functions return
// and the rows beneath them. Users and groups come from the fixture, refusals are compared by
// their localised key, and lists are reduced to paths or ids so that their order counts too. The
// deletion test reaches furthest: FillRepoRows writes related rows for two repositories, ChildIDs
// notes their ids, and after DeleteRepo the fixture searches the whole schema for anything that
// still names the deleted one.
class ReposTest : public testing::RepoStoreTest {};

// Whole seconds since 1970, so the expected push times can be written as small numbers.
std::chrono::system_clock::time_point At(std::int64_t unix) {
  return std::chrono::system_clock::from_time_t(unix);
}

// Keeps the order of the list, so the checks on paths also check the sorting.
std::vector<std::string> FullPaths(const std::vector<Repo>& repos) {
  std::vector<std::string> out;
  for (const Repo& r : repos) out.push_back(r.FullPath());
  return out;
}

// An empty branch name becomes master, the description is trimmed, and the default branch is
// protected from the start.
TEST_F(ReposTest, CreationDefaultsAndTheProtectedDefaultBranch) {
  std::int64_t ann = AddUser("ann");
  auto r = CreateRepo(s(), Ctx(), RepoOwner::kUser, ann, "garden", "  roses \n", "", "public");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->OwnerKind, RepoOwner::kUser);
  EXPECT_EQ(r->OwnerID, ann);
  EXPECT_EQ(r->OwnerPath, "ann");
  EXPECT_EQ(r->FullPath(), "ann/garden");
  EXPECT_EQ(r->Description, "roses");
  EXPECT_EQ(r->DefaultBranch, "master");
  EXPECT_EQ(r->Visibility, "public");
  EXPECT_EQ(r->ReleaseVisibility, "inherit");
  // A repository that was never pushed to reads back with a zero push time.
  EXPECT_TRUE(base::IsZero(r->PushedAt));
  EXPECT_FALSE(base::IsZero(r->CreatedAt));
  EXPECT_FALSE(r->CIPaused);
  EXPECT_THAT(*ProtectedPatterns(s(), Ctx(), r->ID), ElementsAre("master"));
  // Reads the columns directly: 0 means that the repository is no fork, and -1 is what a new
  // repository holds for stale_manual_days.
  EXPECT_EQ(Count("SELECT fork_of FROM repos WHERE id = ?", {r->ID}), 0);
  EXPECT_EQ(Count("SELECT stale_manual_days FROM repos WHERE id = ?", {r->ID}), -1);

  // With a branch given, the protected pattern must follow that name instead of staying at master.
  auto main = CreateRepo(s(), Ctx(), RepoOwner::kUser, ann, "tree", "", "main", "private");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->DefaultBranch, "main");
  EXPECT_THAT(*ProtectedPatterns(s(), Ctx(), main->ID), ElementsAre("main"));
}

// Each refusal has its own key, and the row counts at the end prove that none of them left a part
// of a repository behind.
TEST_F(ReposTest, RefusalsWriteNothing) {
  std::int64_t ann = AddUser("ann");
  Group g = MustGroup(ann, "team");
  // A person who signed in with a name that a group holds already.
  std::int64_t clash = AddUser("team");
  // Serves the case of the taken name, and accounts for the one repository and one protected
  // branch that the counts below expect.
  MustRepo(RepoOwner::kUser, ann, "garden");
  struct Case {
    const char* name;
    std::int64_t owner;
    std::string repo, branch, visibility, key;
  };
  // Name and visibility are judged exactly as given: a leading space or a capital letter is
  // refused, not corrected.
  const Case kCases[] = {
      {"name against the rule", ann, "x.git", "", "private", "err.repoName"},
      {"name untrimmed", ann, " x", "", "private", "err.repoName"},
      {"visibility in capitals", ann, "x", "", "Public", "err.visibility"},
      {"user name is a group path", clash, "x", "", "private", "err.userGroupClash"},
      {"name taken", ann, "garden", "", "private", "err.repoExists"},
      // The default branch becomes a protected pattern in the same transaction.
      {"default branch no pattern", ann, "x", "my branch", "private", "err.pattern"},
  };
  for (const Case& c : kCases) {
    auto r = CreateRepo(s(), Ctx(), RepoOwner::kUser, c.owner, c.repo, "", c.branch, c.visibility);
    // KeyOf answers "<success>" for a repository that was created after all, so a missing refusal
    // fails here too.
    EXPECT_EQ(KeyOf(r), c.key) << c.name;
  }
  // Repeats the clash to look at the argument of the message, which must name the path in
  // question.
  auto r = CreateRepo(s(), Ctx(), RepoOwner::kUser, clash, "x", "", "", "private");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().AsLocalised()->args[0].Text(), "team");
  // Missing owners: a user id without a user, a group id without a group.
  EXPECT_TRUE(CreateRepo(s(), Ctx(), RepoOwner::kUser, 999, "x", "", "", "private")
                  .error()
                  .Is(ErrNotFound));
  EXPECT_TRUE(CreateRepo(s(), Ctx(), RepoOwner::kGroup, 999, "x", "", "", "private")
                  .error()
                  .Is(ErrNotFound));
  // Only garden counts. The name "my branch" fails when the pattern is added, so a creation that
  // was not undone as a whole would make this 2.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM repos"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM protected_branches"), 1);

  // The group itself may have repositories.
  EXPECT_TRUE(CreateRepo(s(), Ctx(), RepoOwner::kGroup, g.ID, "x", "", "", "private"));
}

// The limit counts characters after trimming: 2,000 two-byte letters pass, one more does not,
// and a refused description changes nothing.
TEST_F(ReposTest, DescriptionsHaveALimitInCharacters) {
  std::int64_t ann = AddUser("ann");
  std::string desc;
  // Each letter takes two bytes, so the text is 4,000 bytes long but 2,000 characters; a limit in
  // bytes would refuse it.
  for (int i = 0; i < 2000; ++i) desc += "\xc3\xa9";  // é
  // The blanks around the text bring it to 2,004 characters, so it passes only if trimming comes
  // before counting.
  auto r =
      CreateRepo(s(), Ctx(), RepoOwner::kUser, ann, "garden", "  " + desc + " \n", "", "public");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Description, desc);
  // One letter more makes 2,001 characters, which is refused at creation.
  EXPECT_EQ(KeyOf(CreateRepo(s(), Ctx(), RepoOwner::kUser, ann, "more", desc + "x", "", "public")),
            "err.issueBody");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM repos"), 1);
  // This call also asks for private. The refusal must stop both changes, which is why the
  // visibility is read back as public.
  EXPECT_EQ(KeyOf(UpdateRepo(s(), Ctx(), r->ID, desc + "x", "private")), "err.issueBody");
  EXPECT_EQ(RepoByID(s(), Ctx(), r->ID)->Visibility, "public");
  ASSERT_TRUE(UpdateRepo(s(), Ctx(), r->ID, "short", "private"));
  EXPECT_EQ(RepoByID(s(), Ctx(), r->ID)->Description, "short");
}

// Paths are matched with regard to case, in the owner as well as in the name, and an owner path
// leads only to that owner's repositories.
TEST_F(ReposTest, LookupsByPathAndID) {
  std::int64_t ann = AddUser("ann");
  AddUser("bob");
  Group g = MustGroup(ann, "team");
  Repo mine = MustRepo(RepoOwner::kUser, ann, "tool");
  // Differs from the repository above in case alone, and both may exist side by side under one
  // owner.
  Repo upper = MustRepo(RepoOwner::kUser, ann, "Tool");
  Repo theirs = MustRepo(RepoOwner::kGroup, g.ID, "tool");
  struct Case {
    const char* name;
    std::string owner, repo;
    std::int64_t want;  // 0: not found.
  };
  const Case kCases[] = {
      {"user repository", "ann", "tool", mine.ID},
      {"name differing in case", "ann", "Tool", upper.ID},
      {"group repository", "team", "tool", theirs.ID},
      {"group path only finds group repositories", "team", "Tool", 0},
      {"other user", "bob", "tool", 0},
      {"owner in capitals", "Ann", "tool", 0},
  };
  for (const Case& c : kCases) {
    auto r = RepoByPath(s(), Ctx(), c.owner, c.repo);
    if (c.want == 0) {
      EXPECT_TRUE(r.error().Is(ErrNotFound)) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->ID, c.want) << c.name;
    }
  }
  EXPECT_EQ(RepoByID(s(), Ctx(), theirs.ID)->FullPath(), "team/tool");
  EXPECT_TRUE(RepoByID(s(), Ctx(), 999).error().Is(ErrNotFound));

  // The ids are given against the order of creation, and the answer must follow the order of the
  // request.
  auto some = ReposByIDs(s(), Ctx(), {theirs.ID, mine.ID});
  ASSERT_TRUE(some);
  EXPECT_THAT(FullPaths(*some), ElementsAre("team/tool", "ann/tool"));
  // One unknown id fails the whole call instead of giving a shorter list.
  EXPECT_TRUE(ReposByIDs(s(), Ctx(), {mine.ID, 999}).error().Is(ErrNotFound));
  EXPECT_THAT(FullPaths(*AllRepos(s(), Ctx())), ElementsAre("ann/tool", "ann/Tool", "team/tool"));

  // A missing owner row reads as an empty owner path.
  Exec("UPDATE repos SET owner_id = 777 WHERE id = ?", {theirs.ID});
  // The repository is still found by its id; only the owner part of the path is lost.
  EXPECT_EQ(RepoByID(s(), Ctx(), theirs.ID)->OwnerPath, "");
}

// Lists put the latest push first, and the push time itself never goes back. The last part sorts a
// list in memory to reach ties that stored rows would not give as easily.
TEST_F(ReposTest, OwnerListsAndPushOrder) {
  std::int64_t ann = AddUser("ann");
  Repo b = MustRepo(RepoOwner::kUser, ann, "b");
  Repo a = MustRepo(RepoOwner::kUser, ann, "A");
  Repo old = MustRepo(RepoOwner::kUser, ann, "zz-old");
  Repo fresh = MustRepo(RepoOwner::kUser, ann, "zz-fresh");
  ASSERT_TRUE(TouchPushed(s(), Ctx(), old.ID, At(1000)));
  ASSERT_TRUE(TouchPushed(s(), Ctx(), fresh.ID, At(2000)));
  // Never-pushed repositories come last, whatever their names; then names ignore case.
  EXPECT_THAT(FullPaths(*ReposByOwner(s(), Ctx(), ann)),
              ElementsAre("ann/zz-fresh", "ann/zz-old", "ann/A", "ann/b"));
  // A user's id used as a group id finds nothing, so the owner's kind takes part in the lookup and
  // not the number alone.
  EXPECT_THAT(*ReposByGroup(s(), Ctx(), ann), IsEmpty());

  // The push time only moves forward; fractions are dropped.
  ASSERT_TRUE(TouchPushed(s(), Ctx(), fresh.ID, At(1500)));
  // The push comes at 500.9 seconds; the column below reads 00:08:20, which is 8 * 60 + 20 = 500.
  ASSERT_TRUE(TouchPushed(s(), Ctx(), b.ID, At(500) + std::chrono::milliseconds(900)));
  // The touch at 1500 came after the one at 2000 and must not replace it.
  EXPECT_EQ(base::Unix(RepoByID(s(), Ctx(), fresh.ID)->PushedAt), 2000);
  EXPECT_EQ(s().QueryRow(Ctx(), "SELECT pushed_at FROM repos WHERE id = ?", {b.ID})->Text(0),
            "1970-01-01T00:08:20Z");

  // Same push second: lower-cased full path, then id.
  std::vector<Repo> list = *ReposByIDs(s(), Ctx(), {b.ID, a.ID, old.ID, fresh.ID});
  // A copy that exists only in memory. Its name is "a" beside "A", so the lower-cased paths are
  // equal and only the higher id sets it apart.
  Repo twin = a;
  twin.ID = a.ID + 100;
  twin.Name = "a";
  // Placed at the front, so a stable sort that forgot the id would leave it ahead of the original
  // and fail.
  list.insert(list.begin(), twin);
  // Moves both to second 1000, where zz-old already is, which makes a tie of three.
  for (Repo& r : list) {
    if (r.Name == "a" || r.Name == "A") r.PushedAt = base::FromUnix(1000);
  }
  SortReposByPush(list);
  std::vector<std::int64_t> ids;
  for (const Repo& r : list) ids.push_back(r.ID);
  // First fresh at 2000, then the three at 1000 with ann/a before ann/zz-old and the lower id
  // first, and last b at 500.
  EXPECT_THAT(ids, ElementsAre(fresh.ID, a.ID, twin.ID, old.ID, b.ID));
}

// Compares what different viewers may list: nobody signed in, an owner, the creator of a group,
// and a person who has only memberships.
TEST_F(ReposTest, CountsAndVisibleLists) {
  std::int64_t ann = AddUser("ann"), bob = AddUser("bob"), cid = AddUser("cid");
  Group g = MustGroup(bob, "team");
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kGroup, g.ID, "cid", "reporter"));
  Repo pub = MustRepo(RepoOwner::kUser, ann, "pub", "public");
  Repo priv = MustRepo(RepoOwner::kUser, ann, "priv");
  Repo grp = MustRepo(RepoOwner::kGroup, g.ID, "grp");
  Repo shared = MustRepo(RepoOwner::kUser, bob, "shared");
  // The second of two ways in for cid: a role on the group above, a role on this single repository
  // here.
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kRepo, shared.ID, "cid", "readonly"));

  EXPECT_EQ(*CountRepos(s(), Ctx(), RepoOwner::kUser, ann, false), 2);
  // The flag limits the count to public repositories, which leaves one of the two.
  EXPECT_EQ(*CountRepos(s(), Ctx(), RepoOwner::kUser, ann, true), 1);
  EXPECT_EQ(*CountRepos(s(), Ctx(), RepoOwner::kGroup, g.ID, false), 1);

  // Viewer 0 means no user and gets the public repository alone.
  EXPECT_THAT(*ListRepoIDs(s(), Ctx(), 0), ElementsAre(pub.ID));
  // The highest id comes first, and the private repositories of bob and of his group stay out of
  // ann's list.
  EXPECT_THAT(*ListRepoIDs(s(), Ctx(), ann), ElementsAre(priv.ID, pub.ID));
  EXPECT_THAT(*ListRepoIDs(s(), Ctx(), bob), ElementsAre(shared.ID, grp.ID, pub.ID));
  // cid owns nothing here, yet reaches the same three as bob: one through the group, one through
  // the direct role, one because it is public.
  EXPECT_THAT(*ListRepoIDs(s(), Ctx(), cid), ElementsAre(shared.ID, grp.ID, pub.ID));
}

// The first part checks the rule on plain values; the second checks the list of repositories that
// show a viewer nothing but their releases.
TEST_F(ReposTest, ReleaseVisibility) {
  struct Case {
    std::string visibility, release;
    bool want;
  };
  // The values public and private decide by themselves, whatever the repository is. An empty value
  // acts like inherit and follows the repository, and an unknown one does not open a private
  // repository.
  const Case kCases[] = {
      {"private", "public", true},   {"public", "private", false}, {"public", "inherit", true},
      {"private", "inherit", false}, {"public", "", true},         {"private", "odd", false},
  };
  for (const Case& c : kCases) {
    Repo r;
    r.Visibility = c.visibility;
    r.ReleaseVisibility = c.release;
    EXPECT_EQ(r.ReleasesPublic(), c.want) << c.visibility << "/" << c.release;
  }

  std::int64_t ann = AddUser("ann"), bob = AddUser("bob"), cid = AddUser("cid");
  Repo shown = MustRepo(RepoOwner::kUser, ann, "shown");
  Repo hidden = MustRepo(RepoOwner::kUser, ann, "hidden");
  Repo open = MustRepo(RepoOwner::kUser, ann, "open", "public");
  Repo shown2 = MustRepo(RepoOwner::kUser, ann, "shown2");
  // The value must be in lower case; a capital letter is refused.
  EXPECT_EQ(KeyOf(SetReleaseVisibility(s(), Ctx(), shown.ID, "Public")), "err.releaseVisibility");
  // Leaves out hidden, whose setting stays at inherit, so being private keeps it off the lists
  // below.
  for (const Repo& r : {shown, open, shown2}) {
    ASSERT_TRUE(SetReleaseVisibility(s(), Ctx(), r.ID, "public"));
  }
  // Even this low role gives bob the repository itself, so it must drop out of his list of
  // releases only.
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kRepo, shown.ID, "bob", "readonly"));
  EXPECT_TRUE(RepoByID(s(), Ctx(), shown.ID)->ReleasesPublic());
  EXPECT_FALSE(RepoByID(s(), Ctx(), hidden.ID)->ReleasesPublic());

  // Private repositories with public releases, for viewers without a role on them.
  EXPECT_THAT(*ListReleaseOnlyRepoIDs(s(), Ctx(), 0), ElementsAre(shown2.ID, shown.ID));
  EXPECT_THAT(*ListReleaseOnlyRepoIDs(s(), Ctx(), cid), ElementsAre(shown2.ID, shown.ID));
  EXPECT_THAT(*ListReleaseOnlyRepoIDs(s(), Ctx(), bob), ElementsAre(shown2.ID));
  // The owner has a role on all of them, so nothing is left to list.
  EXPECT_THAT(*ListReleaseOnlyRepoIDs(s(), Ctx(), ann), IsEmpty());
  // Viewer 0 is accepted as nobody, but a user id without a row is an error.
  EXPECT_TRUE(ListReleaseOnlyRepoIDs(s(), Ctx(), 999).error().Is(ErrNotFound));
}

TEST_F(ReposTest, Settings) {
  std::int64_t ann = AddUser("ann");
  Repo r = MustRepo(RepoOwner::kUser, ann, "garden");
  EXPECT_EQ(KeyOf(UpdateRepo(s(), Ctx(), r.ID, "x", "internal")), "err.visibility");
  ASSERT_TRUE(UpdateRepo(s(), Ctx(), r.ID, "  new words ", "public"));
  // Only blanks are left, so after trimming the name counts as missing.
  EXPECT_EQ(KeyOf(SetDefaultBranch(s(), Ctx(), r.ID, " \t")), "err.branchMissing");
  // The store takes the trimmed name as it stands; nothing in this test has made a branch called
  // trunk.
  ASSERT_TRUE(SetDefaultBranch(s(), Ctx(), r.ID, " trunk "));
  ASSERT_TRUE(SetRepoCIPaused(s(), Ctx(), r.ID, true));
  Repo got = *RepoByID(s(), Ctx(), r.ID);
  EXPECT_EQ(got.Description, "new words");
  EXPECT_EQ(got.Visibility, "public");
  EXPECT_EQ(got.DefaultBranch, "trunk");
  EXPECT_TRUE(got.CIPaused);
  // A new default branch is not protected by the setting itself.
  EXPECT_THAT(*ProtectedPatterns(s(), Ctx(), r.ID), ElementsAre("master"));
  // Only 1 reads as paused.
  Exec("UPDATE repos SET ci_paused = 2 WHERE id = ?", {r.ID});
  EXPECT_FALSE(RepoByID(s(), Ctx(), r.ID)->CIPaused);
  ASSERT_TRUE(UpdateRepo(s(), Ctx(), 999, "", "private"));  // No row: no error.
}

// Rows of every family that name a repository, written as their own subsystems write them;
// other becomes a fork of it and holds a merge request fed from it.
void FillRepoRows(testing::RepoStoreTest& t, std::int64_t repo, std::int64_t user,
                  std::int64_t other) {
  // A failed assertion in here leaves only the lambda, so the test is marked as failed while the
  // later inserts still run.
  auto exec = [&](const std::string& sql, const Args& args = {}) {
    auto r = t.s().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Text();
  };
  const Args r{repo};
  // No user has this name, so the membership is stored as a pending one; the deletion test counts
  // that row at the end.
  ASSERT_TRUE(SetMember(t.s(), Ctx(), ScopeKind::kRepo, repo, "pending", "developer"));
  ASSERT_TRUE(AddProtectedTag(t.s(), Ctx(), repo, "v*"));
  ASSERT_TRUE(SetStar(t.s(), Ctx(), user, repo, true));
  exec(
      "INSERT INTO secrets (scope_kind, scope_id, name, ciphertext, nonce, created_at) "
      "VALUES ('repo', ?, 'TOKEN', x'00', x'00', '')",
      r);
  exec(
      "INSERT INTO webhooks (scope_kind, scope_id, name, preset, url_template, headers_json, "
      "body_template, events_json, created_at) VALUES ('repo', ?, 'w', 'generic', 'u', '{}', "
      "'', '[]', '')",
      r);
  // The highest id picks the webhook inserted just above. The inserts below find their parents in
  // the same way, so each child must follow its parent before another row enters the parent's
  // table.
  exec(
      "INSERT INTO webhook_deliveries (webhook_id, event_type, created_at) "
      "VALUES ((SELECT MAX(id) FROM webhooks), 'push', '')");
  exec("INSERT INTO approval_rules (scope_kind, scope_id, configured) VALUES ('repo', ?, 1)", r);
  // Merge requests, their notes, events and reviews; one fed from this repository upstream.
  exec(
      "INSERT INTO merge_requests (repo_id, number, title, source_branch, target_branch, "
      "author_id, status, created_at, updated_at) VALUES (?, 1, 't', 'f', 'master', ?, 'open', "
      "'', '')",
      {repo, user});
  exec(
      "INSERT INTO notes (repo_id, mr_id, author_id, body, created_at) "
      "VALUES (?, (SELECT MAX(id) FROM merge_requests), ?, 'b', '')",
      {repo, user});
  exec(
      "INSERT INTO mr_events (repo_id, mr_id, kind, created_at) "
      "VALUES (?, (SELECT MAX(id) FROM merge_requests), 'opened', '')",
      r);
  exec(
      "INSERT INTO reviews (repo_id, mr_id, user_id, status, updated_at) "
      "VALUES (?, (SELECT MAX(id) FROM merge_requests), ?, 'approved', '')",
      {repo, user});
  // Belongs to the other repository and now has the highest merge request id, so the note, event
  // and review above had to be written before it.
  exec(
      "INSERT INTO merge_requests (repo_id, number, title, source_branch, target_branch, "
      "author_id, status, created_at, updated_at, source_repo_id, source_repo_branch) "
      "VALUES (?, 7, 'from fork', 'forks/x/f', 'master', ?, 'open', '', '', ?, 'f')",
      {other, user, repo});
  exec("UPDATE repos SET fork_of = ? WHERE id = ?", {repo, other});
  // CI: a pipeline with a job, its run, artifact and token.
  exec(
      "INSERT INTO pipelines (repo_id, commit_sha, ref, status, created_at) "
      "VALUES (?, 'abc', 'master', 'success', '')",
      r);
  exec(
      "INSERT INTO jobs (pipeline_id, repo_id, name, stage, position, status, image, script, "
      "needs_json, needs_set, variables_json, artifact_paths) VALUES ((SELECT MAX(id) FROM "
      "pipelines), ?, 'build', 'test', 0, 'success', 'img', 's', '[]', 0, '{}', '[]')",
      r);
  exec(
      "INSERT INTO job_runs (job_id, runner_id, runner_name) "
      "VALUES ((SELECT MAX(id) FROM jobs), 1, 'r')");
  exec(
      "INSERT INTO artifacts (job_id, path, storage_path, size) "
      "VALUES ((SELECT MAX(id) FROM jobs), 'a', 's', 1)");
  // The repository id makes the hash differ between the two calls in the deletion test.
  exec(
      "INSERT INTO job_tokens (job_id, token_hash, created_at) "
      "VALUES ((SELECT MAX(id) FROM jobs), ?, '')",
      {"jobtoken" + std::to_string(repo)});
  exec(
      "INSERT INTO releases (repo_id, tag, commit_sha, name, created_at) "
      "VALUES (?, 'v1', 'abc', 'v1', '')",
      r);
  exec(
      "INSERT INTO release_assets (release_id, name, storage_path, size) "
      "VALUES ((SELECT MAX(id) FROM releases), 'a', 's', 1)");
  exec(
      "INSERT INTO contributions (user_id, repo_id, kind, ref, occurred_at) "
      "VALUES (?, ?, 'commit', 'abc', '')",
      {user, repo});
  exec("INSERT INTO contribution_sync (repo_id, synced_at) VALUES (?, '')", r);
  exec(
      "INSERT INTO commit_pushers (repo_id, sha, user_id, author_name, author_email, "
      "created_at) VALUES (?, 'abc', ?, 'n', 'e', '')",
      {repo, user});
  // Issues with a label, a milestone, an assignee, a note and a link.
  exec("INSERT INTO labels (repo_id, name, color) VALUES (?, 'bug', '#ff0000')", r);
  exec("INSERT INTO milestones (repo_id, title) VALUES (?, 'm1')", r);
  exec(
      "INSERT INTO issues (repo_id, number, title, author_id, created_at, updated_at) "
      "VALUES (?, 1, 'a', ?, '', '')",
      {repo, user});
  // A second issue gives the link below two different ends.
  exec(
      "INSERT INTO issues (repo_id, number, title, author_id, created_at, updated_at) "
      "VALUES (?, 2, 'b', ?, '', '')",
      {repo, user});
  // Label, assignee and note all hang on the second issue, as it has the highest id.
  exec(
      "INSERT INTO issue_labels (issue_id, label_id) VALUES ((SELECT MAX(id) FROM issues), "
      "(SELECT MAX(id) FROM labels))");
  exec("INSERT INTO issue_assignees (issue_id, user_id) VALUES ((SELECT MAX(id) FROM issues), ?)",
       {user});
  exec(
      "INSERT INTO issue_notes (repo_id, issue_id, author_id, body, created_at) "
      "VALUES (?, (SELECT MAX(id) FROM issues), ?, 'n', '')",
      {repo, user});
  // Both ends are looked up within the repository. Without that filter, the second call would take
  // the lowest issue id from the repository filled first.
  exec(
      "INSERT INTO issue_links (repo_id, a, b) VALUES (?, (SELECT MIN(id) FROM issues WHERE "
      "repo_id = ?), (SELECT MAX(id) FROM issues WHERE repo_id = ?))",
      {repo, repo, repo});
}

// Ids of the rows that hang on a repository, by the column names that hold them elsewhere.
std::map<std::string, std::set<std::int64_t>> ChildIDs(testing::RepoStoreTest& t,
                                                       std::int64_t repo) {
  std::map<std::string, std::set<std::int64_t>> out;
  // Files the ids under the column name by which other tables refer to them, the form that
  // RowsNaming searches for.
  auto collect = [&](const std::string& column, const std::string& sql) {
    auto rows = t.s().Query(Ctx(), sql, {repo});
    ASSERT_TRUE(rows) << rows.error().Text();
    for (const Row& row : *rows) out[column].insert(row.Int(0));
  };
  collect("issue_id", "SELECT id FROM issues WHERE repo_id = ?");
  collect("label_id", "SELECT id FROM labels WHERE repo_id = ?");
  collect("milestone_id", "SELECT id FROM milestones WHERE repo_id = ?");
  collect("mr_id", "SELECT id FROM merge_requests WHERE repo_id = ?");
  collect("pipeline_id", "SELECT id FROM pipelines WHERE repo_id = ?");
  collect("job_id", "SELECT id FROM jobs WHERE repo_id = ?");
  collect("release_id", "SELECT id FROM releases WHERE repo_id = ?");
  // Webhooks have no repository column; they belong to it through their scope pair.
  collect("webhook_id", "SELECT id FROM webhooks WHERE scope_kind = 'repo' AND scope_id = ?");
  return out;
}

TEST_F(ReposTest, DeletingLeavesNothingOfTheRepositoryAndItsIdIsNotHandedOutAgain) {
  std::int64_t ann = AddUser("ann");
  Repo keep = MustRepo(RepoOwner::kUser, ann, "keep");
  Repo keepFork = MustRepo(RepoOwner::kUser, ann, "keep-fork");
  Repo fork = MustRepo(RepoOwner::kUser, ann, "fork");
  // Created last on purpose: it holds the highest id, which is the one SQLite would give out again
  // after deletion if the table did not remember ids already used.
  Repo doomed = MustRepo(RepoOwner::kUser, ann, "doomed");
  // The kept repository gets the same rows, so a delete without its repository condition would
  // show as a loss here.
  FillRepoRows(*this, keep.ID, ann, keepFork.ID);
  FillRepoRows(*this, doomed.ID, ann, fork.ID);
  // Must be gathered before the deletion, since afterwards no row is left to tell which ids
  // belonged to the repository.
  auto children = ChildIDs(*this, doomed.ID);
  for (const auto& [column, ids] : children) ASSERT_FALSE(ids.empty()) << column;
  auto keepChildren = ChildIDs(*this, keep.ID);

  ASSERT_TRUE(DeleteRepo(s(), Ctx(), doomed.ID));

  // Across every table: no column that holds a repository id names it, no scope pair names
  // it, and no row names one of the rows that hung on it.
  EXPECT_TRUE(RepoByID(s(), Ctx(), doomed.ID).error().Is(ErrNotFound));
  // The result is keyed by table and column, so a failure names the place that still holds the id.
  auto repoRefs = RowsNaming({"repo_id", "source_repo_id", "fork_of"}, {doomed.ID});
  EXPECT_THAT(repoRefs, IsEmpty());
  // Covers rows tied by kind and id, such as secrets, webhooks and approval rules, which the
  // search by column name above does not see.
  EXPECT_THAT(RowsScoped("repo", doomed.ID), IsEmpty());
  for (const auto& [column, ids] : children) {
    std::set<std::string> cols = {column};
    // Links between issues hold their two ends in columns a and b, so those names are searched as
    // well.
    if (column == "issue_id") cols = {"issue_id", "a", "b"};
    EXPECT_THAT(RowsNaming(cols, ids), IsEmpty()) << column;
  }
  // The fork stays, as an ordinary repository; the merge request that the deleted repository
  // fed keeps its mirror branch but is fed no more.
  EXPECT_EQ(Count("SELECT fork_of FROM repos WHERE id = ?", {fork.ID}), 0);
  // The fork of the kept repository must not lose its parent along the way.
  EXPECT_EQ(Count("SELECT fork_of FROM repos WHERE id = ?", {keepFork.ID}), keep.ID);
  // Merge request 7 of the fork survives with its source repository set to 0 and the source branch
  // emptied.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM merge_requests WHERE repo_id = ? AND source_repo_id = 0 "
                  "AND source_repo_branch = ''",
                  {fork.ID}),
            1);
  // The other repository keeps all of its rows.
  EXPECT_EQ(ChildIDs(*this, keep.ID), keepChildren);
  // These tables are not part of ChildIDs, so they are counted whole: each held two rows, one per
  // filled repository, and the kept one's must remain.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM job_runs"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM issue_links"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pending_members"), 1);

  // The newest id is not handed out again; the next repository starts with its own rows only.
  Repo again = MustRepo(RepoOwner::kUser, ann, "again");
  // The deleted repository had the highest id, so an equal id here would mean that it was reused.
  EXPECT_GT(again.ID, doomed.ID);
  for (const auto& [table, n] : RowsNaming({"repo_id"}, {again.ID})) {
    EXPECT_EQ(table, "protected_branches.repo_id");  // Its own default branch, nothing else.
    EXPECT_EQ(n, 1);
  }
  // The owner is not listed as a member, so an empty list is right for a new repository.
  EXPECT_THAT(*ListMembers(s(), Ctx(), ScopeKind::kRepo, again.ID), IsEmpty());
  EXPECT_THAT(*ProtectedTagPatterns(s(), Ctx(), again.ID), IsEmpty());
  // ann had starred the deleted repository; that star must not pass to the new one.
  EXPECT_THAT(StarInfo(s(), Ctx(), ann, {again.ID})->Counts, IsEmpty());
  // With no member row present, the role comes from owning the repository.
  EXPECT_EQ(*EffectiveRole(s(), Ctx(), ann, again.ID), access::Role("maintainer"));
}

}  // namespace
}  // namespace wendrix::store
