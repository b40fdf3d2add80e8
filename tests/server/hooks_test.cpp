/*
 * Checks that existing bare repositories get the current pre-receive hook and that missing push
 * times are filled in from their commits. One test calls RewriteHooks with a hand-made list and
 * gathers the log and the reported times; the other goes through Server, which takes the
 * repositories from the store and saves the times there. Commits carry fixed times, so the
 * expected push times are exact. RefreshHooks needs the store, the program path and an adopted
 * storage path to be set first.
 */
#include "server/core/hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/files.h"
#include "gitrepo/bare.h"
#include "server/core/server.h"
#include "store/repos.h"
#include "store/store.h"
#include "support/gitfixture.h"
#include "support/testutil.h"

namespace wendrix::server {
namespace {

using ::testing::HasSubstr;

TEST(RewriteHooks, WritesEveryExistingRepositorysHookAndFillsMissingPushTimes) {
  wendrix::testing::TempDir dir;
  std::string storage = dir.Sub("storage");
  wendrix::testing::RepoBuilder work(dir.Sub("work"));
  work.Write("a.txt", "a");
  work.Commit("first", 1700000000);
  // The tag stays on the first commit, 500 seconds older than the second. The expected time of
  // 1700000500 therefore shows that the newest commit counts.
  work.Tag("v1", "HEAD");
  work.Write("a.txt", "b");
  work.Commit("second", 1700000500);
  work.Bare(*gitrepo::Dir(storage, "ann", "site"));
  work.Bare(*gitrepo::Dir(storage, "team", "tools"));
  wendrix::testing::EmptyBare(*gitrepo::Dir(storage, "ann", "empty"));
  // A repository whose hooks folder is a file: its hook cannot be written.
  std::string broken = work.Bare(*gitrepo::Dir(storage, "ann", "broken"));
  // The folder has to go first, because a file cannot be written over a directory of the same
  // name.
  ASSERT_TRUE(base::RemoveAll(broken + "/hooks").has_value());
  ASSERT_TRUE(base::WriteFileAtomic(broken + "/hooks", "not a folder", 0644).has_value());
  // A repository whose hooks folder is gone, as a restored one comes: it gets it back.
  std::string bare = work.Bare(*gitrepo::Dir(storage, "ann", "nohooks"));
  ASSERT_TRUE(base::RemoveAll(bare + "/hooks").has_value());

  // The last field says that the repository already has a push time, so ids 2 and 6 get a hook but
  // no callback. Id 3 has no folder on disk at all.
  const std::vector<HookRepo> repos = {{1, "ann", "site", false},
                                       {2, "team", "tools", true},
                                       {3, "ann", "gone", false},
                                       {4, "ann", "empty", false},
                                       {5, "ann", "broken", false},
                                       {6, "ann", "nohooks", true}};
  std::string log;
  base::Logger logger([&](std::string_view line) { log += line; });
  std::map<std::int64_t, base::Time> pushed;
  RewriteHooks(repos, storage, "/opt/new wendrix", "git", &logger,
               [&](std::int64_t id, base::Time at) { pushed[id] = at; });

  // The expected text comes from the same function, so this checks which script is written for
  // which program, not the script's wording.
  std::string want = gitrepo::HookScript("/opt/new wendrix");
  for (const char* name : {"ann/site", "team/tools", "ann/empty", "ann/nohooks"}) {
    auto hook = base::ReadFile(storage + "/repos/" + name + ".git/hooks/pre-receive");
    ASSERT_TRUE(hook.has_value()) << name;
    EXPECT_EQ(*hook, want) << name;
  }
  EXPECT_FALSE(base::Exists(*gitrepo::Dir(storage, "ann", "gone"))) << "nothing is created";
  EXPECT_THAT(log, HasSubstr("level=ERROR msg=hook repo=ann/broken err="));
  // One line in all: the missing repository and the empty one are passed over without a message.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  // The newest commit for the unpushed repositories with commits; none for the pushed one,
  // the missing one or the empty one. The broken one still gets its time.
  EXPECT_EQ(pushed, (std::map<std::int64_t, base::Time>{{1, base::FromUnix(1700000500)},
                                                        {5, base::FromUnix(1700000500)}}));
}

TEST(RefreshHooks, RunsOverTheStoresRepositoriesOnceStorageAndProgramAreSet) {
  wendrix::testing::TempDir dir;
  auto opened = store::Store::Open(dir.Sub("wendrix.db"), std::string(32, 'k'));
  ASSERT_TRUE(opened) << opened.error().Text();
  // The first star unwraps the result and the second the pointer it holds. Opened keeps ownership,
  // so it has to outlive this reference and the Server that points at the store.
  auto& st = **opened;
  auto ctx = base::Context::Background();
  auto user = st.Exec(ctx,
                      "INSERT INTO users (auth_id, username, created_at, updated_at) "
                      "VALUES (7, 'ann', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  ASSERT_TRUE(user) << user.error().Text();
  auto repo = store::CreateRepo(st, ctx, store::RepoOwner::kUser, user->last_insert_id, "site", "",
                                "main", "private");
  ASSERT_TRUE(repo) << repo.error().Text();

  std::string storage = dir.Sub("storage");
  wendrix::testing::RepoBuilder work(dir.Sub("work"));
  work.Commit("first", 1700000000);
  std::string bare = work.Bare(*gitrepo::Dir(storage, "ann", "site"));
  std::string hookFile = bare + "/hooks/pre-receive";

  Server s;
  s.Store = &st;
  s.Git = "git";
  s.HookBin = "/opt/wendrix";
  s.AdoptStorage("");
  s.RefreshHooks();
  // Store, git and program are already set here, so the empty path alone holds the work back.
  EXPECT_FALSE(base::Exists(hookFile)) << "no storage path: nothing to do";

  s.AdoptStorage(storage);
  s.RefreshHooks();
  EXPECT_EQ(*base::ReadFile(hookFile), gitrepo::HookScript("/opt/wendrix"));
  // The row in repo was read before the refresh, so it is loaded again to see the saved time.
  auto after = store::RepoByID(st, ctx, repo->ID);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->PushedAt, base::FromUnix(1700000000));
  (void)st.Close();
}

}  // namespace
}  // namespace wendrix::server
