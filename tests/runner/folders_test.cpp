// The CI folders named by reusable ids: a repository that gets a deleted repository's id never
// restores its cache, a job that gets a deleted job's id starts from an empty artifact folder,
// and the clean-ups after a deletion and at start remove exactly the folders nobody owns.
#include "runner/folders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "fakedocker.h"
#include "fixture.h"
#include "store/ci/artifacts.h"
#include "store/repos.h"
#include "store/users.h"

namespace wendrix::runner {
namespace {

using ::testing::Contains;
using testing::Ctx;
using testing::FakeDocker;
using testing::JobSpec;
using ::testing::Not;
using testing::OutcomeText;
using testing::Site;

// Ids are not handed out twice, but a store whose sequence went back (a restore whose replaced
// database could not be read, or a file edited by hand) could give a deleted repository's id to
// another one: that repository's first job finds no cache of the deleted one, however its folder
// came to stay.
TEST(CIFolders, ARepositoryWithAReusedIdRestoresNoOldCache) {
  Site site;
  FakeDocker docker;
  site.runner().Docker = docker.path();
  JobSpec writes{.name = "keep", .script = "mkdir -p deps && echo s3cret-in-cache > deps/list"};
  writes.cache_paths = {"deps/list"};
  writes.cache_key = "deps";
  store::Pipeline p = site.AddPipeline();
  store::Job j = site.AddJob(p, writes);
  RunOutcome out = site.runner().runOne(Ctx(), p, j);
  ASSERT_TRUE(out.Err) << OutcomeText(out) << site.Log(j.ID);
  const std::string old_cache = site.runner().cacheDir(site.repo().ID, "deps");
  ASSERT_EQ(base::ReadFile(old_cache + "/deps/list").value_or(""), "s3cret-in-cache\n");
  const std::int64_t old_id = site.repo().ID;

  // The repository goes (rows only: its folders stay behind) and another user's new one
  // gets its id from the rewound sequence; its bare repository holds the same commit.
  ASSERT_TRUE(store::DeleteRepo(site.st(), Ctx(), old_id));
  auto bob = store::UpsertUser(site.st(), Ctx(), 77, "bob", "", false);
  ASSERT_TRUE(bob) << bob.error().Text();
  ASSERT_TRUE(site.st().Exec(Ctx(), "UPDATE sqlite_sequence SET seq = ? WHERE name = 'repos'",
                             {old_id - 1}));
  auto fresh = store::CreateRepo(site.st(), Ctx(), store::RepoOwner::kUser, bob->ID, "app", "",
                                 "main", "private");
  ASSERT_TRUE(fresh) << fresh.error().Text();
  ASSERT_EQ(fresh->ID, old_id) << "the rewound store hands the id out again";
  // Created within the same second as the old one, as a quick machine does: the creation time
  // alone tells them apart no more.
  const base::Time old_created = site.repo().CreatedAt;
  ASSERT_TRUE(site.st().Exec(Ctx(), "UPDATE repos SET created_at = ? WHERE id = ?",
                             {base::FormatRFC3339(old_created), fresh->ID}));
  fresh->CreatedAt = old_created;
  wendrix::testing::Git({"clone", "-q", "--bare", *gitrepo::Dir(site.storage(), "ann", "site"),
                         *gitrepo::Dir(site.storage(), "bob", "app")});

  JobSpec reads{.name = "read", .script = "cat deps/list 2>/dev/null || echo no-cache"};
  reads.cache_paths = {"deps/list"};
  reads.cache_key = "deps";
  store::Pipeline p2 = site.AddPipeline();  // Of the repository that now has the id.
  store::Job j2 = site.AddJob(p2, reads);
  out = site.runner().runOne(Ctx(), p2, j2);
  ASSERT_TRUE(out.Err) << OutcomeText(out) << site.Log(j2.ID);
  auto log = site.LogTexts(j2.ID);
  EXPECT_THAT(log, Contains("no-cache")) << site.Log(j2.ID);
  EXPECT_THAT(log, Not(Contains("s3cret-in-cache")));
  EXPECT_FALSE(base::Exists(old_cache + "/deps/list")) << "the old folder went when it was saved";
  EXPECT_TRUE(markedBy(site.runner().cacheRoot(old_id), repoMark(*fresh)));
}

// A job whose id belonged to a deleted job gets an artifact folder of its own.
TEST(CIFolders, AJobWithAReusedIdStartsFromAnEmptyArtifactFolder) {
  Site site;
  FakeDocker docker;
  site.runner().Docker = docker.path();
  store::Pipeline p = site.AddPipeline();
  JobSpec spec{.name = "build", .script = "echo new > app.txt"};
  spec.artifacts = {"app.txt"};
  store::Job j = site.AddJob(p, spec);
  std::string folder = base::JoinPath(site.storage(), "artifacts/" + std::to_string(j.ID));
  ASSERT_TRUE(base::MakeDirs(folder, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(folder + "/old-secret.txt", "old job's output"));
  ASSERT_TRUE(base::WriteFileAtomic(markPath(folder), jobMark(j.ID, p.ID + 100, base::Time{})));

  RunOutcome out = site.runner().runOne(Ctx(), p, j);
  ASSERT_TRUE(out.Err) << OutcomeText(out) << site.Log(j.ID);
  EXPECT_FALSE(base::Exists(folder + "/old-secret.txt"));
  EXPECT_EQ(base::ReadFile(folder + "/app.txt").value_or(""), "new\n");
  auto origin = store::JobOriginByID(site.st(), Ctx(), j.ID);
  ASSERT_TRUE(origin);
  EXPECT_TRUE(markedBy(folder, jobMark(j.ID, p.ID, origin->PipelineCreatedAt)));
}

// What stays and what goes: the repository's and job's own marked folders and a job's folder
// from before the marks stay; folders of rows that are gone, or marked by another owner, go,
// and so do marks without a folder. Names that are not ids are left alone.
TEST(CIFolders, TheCleanUpsRemoveExactlyWhatNobodyOwns) {
  Site site;
  store::Pipeline p = site.AddPipeline();
  store::Job kept = site.AddJob(p, {.name = "kept"});
  store::Job legacy = site.AddJob(p, {.name = "legacy"});
  store::Job foreign = site.AddJob(p, {.name = "foreign"});
  auto origin = store::JobOriginByID(site.st(), Ctx(), kept.ID);
  ASSERT_TRUE(origin);
  const std::string storage = site.storage();
  auto cache = [&](std::int64_t id) {
    return base::JoinPath(storage, "cache/" + std::to_string(id));
  };
  auto artifacts = [&](std::int64_t id) {
    return base::JoinPath(storage, "artifacts/" + std::to_string(id));
  };
  auto make = [](const std::string& folder, const std::string& mark) {
    ASSERT_TRUE(base::MakeDirs(folder + "/sub", 0755));
    ASSERT_TRUE(base::WriteFileAtomic(folder + "/sub/file", "x"));
    if (!mark.empty()) {
      ASSERT_TRUE(base::WriteFileAtomic(markPath(folder), mark));
    }
  };
  const std::int64_t repo = site.repo().ID;
  make(cache(repo), repoMark(site.repo()));
  make(cache(repo + 1), "");  // No repository has this id.
  make(artifacts(kept.ID), jobMark(kept.ID, p.ID, origin->PipelineCreatedAt));
  make(artifacts(legacy.ID), "");
  make(artifacts(foreign.ID), jobMark(foreign.ID, p.ID + 1, origin->PipelineCreatedAt));
  make(artifacts(foreign.ID + 50), "");  // No job has this id.
  ASSERT_TRUE(base::WriteFileAtomic(markPath(artifacts(foreign.ID + 60)), "job x\n"));
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(storage, "artifacts/notes.txt"), "mine"));
  ASSERT_TRUE(base::MakeDirs(base::JoinPath(storage, "cache/0012"), 0755));

  auto removed = SweepCIFolders(site.st(), Ctx(), storage);
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_EQ(*removed, 3);
  EXPECT_TRUE(base::Exists(cache(repo) + "/sub/file"));
  EXPECT_FALSE(base::Exists(cache(repo + 1)));
  EXPECT_TRUE(base::Exists(artifacts(kept.ID) + "/sub/file"));
  EXPECT_TRUE(base::Exists(artifacts(legacy.ID) + "/sub/file")) << "a job still claims it";
  EXPECT_FALSE(base::Exists(artifacts(foreign.ID)));
  EXPECT_FALSE(base::Exists(markPath(artifacts(foreign.ID))));
  EXPECT_FALSE(base::Exists(artifacts(foreign.ID + 50)));
  EXPECT_FALSE(base::Exists(markPath(artifacts(foreign.ID + 60))));
  EXPECT_TRUE(base::Exists(base::JoinPath(storage, "artifacts/notes.txt")));
  EXPECT_TRUE(base::Exists(base::JoinPath(storage, "cache/0012")));

  // A repository's deletion: after its rows, its cache and its jobs' artifacts go.
  ASSERT_TRUE(store::DeleteRepo(site.st(), Ctx(), repo));
  ASSERT_TRUE(RemoveRepoCI(site.st(), Ctx(), storage, repo));
  EXPECT_FALSE(base::Exists(cache(repo)));
  EXPECT_FALSE(base::Exists(markPath(cache(repo))));
  EXPECT_FALSE(base::Exists(artifacts(kept.ID)));
  EXPECT_FALSE(base::Exists(artifacts(legacy.ID)));
  EXPECT_TRUE(base::Exists(base::JoinPath(storage, "artifacts/notes.txt")));
  EXPECT_TRUE(RemoveRepoCI(site.st(), Ctx(), storage, repo)) << "nothing left is no error";
  EXPECT_EQ(SweepCIFolders(site.st(), Ctx(), base::JoinPath(storage, "nowhere")).value_or(-1), 0);
}

}  // namespace
}  // namespace wendrix::runner
