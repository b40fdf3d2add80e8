// What a CI job leaves beside its row: artifact rows and their lookups with expiry, and release
// rows with their assets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cifixture.h"
#include "store/ci/artifacts.h"
#include "store/releases.h"

namespace wendrix::store {
namespace {

using testing::Ctx;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class CIFiles : public testing::CIStoreTest {};

// Follows a job's artifacts from being recorded to being looked up. Listing needs only the job's
// id, while a lookup by pipeline, job name and path also depends on the job's status.
TEST_F(CIFiles, ArtifactsOfASuccessfulJob) {
  std::int64_t p = pipeline({job("build", "build"), job("lint", "build", 1)});
  std::int64_t build = jobID(p, "build"), lint = jobID(p, "lint");
  auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
  ASSERT_TRUE(AddArtifact(s(), Ctx(), build, "dist/b", "/d/artifacts/1/dist/b", 7, later));
  // An empty time is stored as NULL, which means that the artifact does not expire.
  ASSERT_TRUE(AddArtifact(s(), Ctx(), build, "dist/a", "/d/artifacts/1/dist/a", 5, {}));
  ASSERT_TRUE(AddArtifact(s(), Ctx(), build, "Dist", "/d/artifacts/1/Dist", 1, {}));
  ASSERT_TRUE(AddArtifact(s(), Ctx(), lint, "report", "/d/artifacts/2/report", 2, {}));
  EXPECT_EQ(one("SELECT expires_at FROM artifacts WHERE path = 'dist/a'"), "NULL");
  EXPECT_THAT(one("SELECT expires_at FROM artifacts WHERE path = 'dist/b'"),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"));

  auto list = ListArtifacts(s(), Ctx(), build);
  ASSERT_TRUE(list);
  std::vector<std::string> paths;
  for (const Artifact& a : *list) paths.push_back(a.Path);
  // Upper case sorts before lower case in bytes, so "Dist" leads although it was added last.
  EXPECT_THAT(paths, ElementsAre("Dist", "dist/a", "dist/b")) << "byte order";
  EXPECT_EQ((*list)[1].Size, 5);
  EXPECT_EQ((*list)[1].JobID, build);
  // An unknown job gives an empty list and no error.
  EXPECT_THAT(*ListArtifacts(s(), Ctx(), 999), IsEmpty());

  // Only once the job succeeded.
  EXPECT_TRUE(ArtifactPath(s(), Ctx(), p, "build", "dist/a").error().Is(ErrNotFound));
  // The row stays the same throughout; only the status changes, and with it the answer.
  setJob(p, "build", "failed");
  EXPECT_TRUE(ArtifactPath(s(), Ctx(), p, "build", "dist/a").error().Is(ErrNotFound));
  setJob(p, "build", "success");
  EXPECT_EQ(*ArtifactPath(s(), Ctx(), p, "build", "dist/a"), "/d/artifacts/1/dist/a");
  // The path must match exactly: "dist" finds neither the files below dist/ nor "Dist".
  EXPECT_TRUE(ArtifactPath(s(), Ctx(), p, "build", "dist").error().Is(ErrNotFound));
  EXPECT_TRUE(ArtifactPath(s(), Ctx(), p, "lint", "dist/a").error().Is(ErrNotFound));
  EXPECT_TRUE(ArtifactPath(s(), Ctx(), p + 1, "build", "dist/a").error().Is(ErrNotFound));
}

TEST_F(CIFiles, ArtifactExpiryForPublishing) {
  std::int64_t p = pipeline({job("build")});
  std::int64_t build = jobID(p, "build");
  setJob(p, "build", "success");
  // The times are fixed when the table below is built. Five seconds leave room for the loop to
  // reach the "future" row before its time has passed.
  auto at = [](std::chrono::seconds d) { return base::FormatRFC3339(base::Now() + d); };
  struct Case {
    std::string name;
    Value expires;
    bool ok;
  };
  // NULL, empty and blank text all mean no expiry. Text that is no time counts as expired, so a
  // damaged value blocks publishing instead of allowing it for good.
  const Case kCases[] = {
      {"never", Value(), true},
      {"empty", Value(""), true},
      {"blanks", Value("  \t"), true},
      {"not a time", Value("tomorrow"), false},
      {"past", Value(at(-std::chrono::seconds(5))), false},
      {"future", Value(at(std::chrono::seconds(5))), true},
      {"future with a fraction", Value("2999-01-01T00:00:00.25Z"), true},
  };
  for (const auto& c : kCases) {
    exec("DELETE FROM artifacts");
    // Written directly, because AddArtifact takes a time and could not store texts such as
    // "tomorrow".
    exec(
        "INSERT INTO artifacts (job_id, path, storage_path, size, expires_at) "
        "VALUES (?, 'app', '/d/app', 1, ?)",
        {build, c.expires});
    auto got = ArtifactForPublish(s(), Ctx(), p, "build", "app");
    if (c.ok) {
      EXPECT_TRUE(got && *got == "/d/app") << c.name;
    } else {
      EXPECT_TRUE(!got && got.error().Is(ErrArtifactExpired)) << c.name;
      // The same expired row is still found by the plain lookup; only publishing looks at the
      // time.
      EXPECT_EQ(*ArtifactPath(s(), Ctx(), p, "build", "app"), "/d/app")
          << c.name << ": no expiry test there";
    }
  }
  // The expiry is cleared as well, so the empty storage path alone explains the refusal.
  exec("UPDATE artifacts SET storage_path = '', expires_at = NULL");
  EXPECT_TRUE(ArtifactForPublish(s(), Ctx(), p, "build", "app").error().Is(ErrNotFound));
}

TEST_F(CIFiles, Releases) {
  std::int64_t p = pipeline({job("build")});
  std::int64_t build = jobID(p, "build");
  // The two zeros stand for no author and no job and are stored as NULL. The assets are given as
  // b, a to show that reading them back sorts by name.
  auto v1 = CreateRelease(s(), Ctx(), 1, "v1.0", "c1", "First", "notes", 0, 0,
                          {{"b.zip", "/d/releases/b.zip", 2}, {"a.tar", "/d/releases/a.tar", 1}});
  ASSERT_TRUE(v1) << v1.error().Text();
  EXPECT_EQ(one("SELECT author_id IS NULL AND job_id IS NULL FROM releases WHERE id = ?", {*v1}),
            "1");
  // A release without a job answers 0, whereas an unknown release, below, is an error.
  EXPECT_EQ(*ReleaseJobID(s(), Ctx(), *v1), 0);
  auto v2 = CreateRelease(s(), Ctx(), 1, "v2.0", "c2", "Second", "", 3, build, {});
  ASSERT_TRUE(v2);
  EXPECT_EQ(*ReleaseJobID(s(), Ctx(), *v2), build);
  EXPECT_FALSE(ReleaseJobID(s(), Ctx(), 999));

  auto list = ListReleases(s(), Ctx(), 1);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Tag, "v2.0") << "newest first";
  EXPECT_THAT((*list)[0].Assets, IsEmpty());
  EXPECT_THAT((*list)[1].Assets, ElementsAre(ReleaseAsset{"a.tar", "/d/releases/a.tar", 1},
                                             ReleaseAsset{"b.zip", "/d/releases/b.zip", 2}));
  EXPECT_FALSE(base::IsZero((*list)[1].CreatedAt));

  auto byTag = ReleaseByTag(s(), Ctx(), 1, "v1.0");
  ASSERT_TRUE(byTag);
  EXPECT_EQ(byTag->Name, "First");
  EXPECT_EQ(byTag->Body, "notes");
  EXPECT_EQ(byTag->Assets.size(), 2u);
  // A tag is looked up within its repository: v1.0 exists only in repository 1 at this point.
  EXPECT_TRUE(ReleaseByTag(s(), Ctx(), 2, "v1.0").error().Is(ErrNotFound));

  // Refusals write nothing. Names count characters (200 two-byte letters pass), notes bytes.
  std::string name200;
  // Each round adds one letter of two bytes, giving 200 characters in 400 bytes. A limit counted
  // in bytes would refuse this name further down.
  for (int i = 0; i < 200; ++i) name200 += "\xc3\xa9";
  struct Refusal {
    std::string name;
    std::int64_t repo;
    std::string tag;
    std::vector<ReleaseAsset> assets;
    std::string key;
    // Defaults, so that only the rows about length need to give a name or notes.
    std::string release_name = "n", body;
  };
  const Refusal kRefusals[] = {
      {"tag exists", 1, "v1.0", {}, "err.tagExists"},
      {"bad tag", 1, "-x", {}, "err.tag"},
      {"bad tag character", 1, "v 1", {}, "err.tagChar"},
      {"a name git keeps for itself", 1, "HEAD", {}, "err.tag"},
      {"repeated asset", 1, "v3.0", {{"a", "/d/1", 1}, {"a", "/d/2", 1}}, "plain: "},
      {"long name", 1, "v3.0", {}, "err.releaseLong", name200 + "x"},
      {"long notes", 1, "v3.0", {}, "err.releaseLong", "n", std::string(65537, 'b')},
  };
  for (const auto& r : kRefusals) {
    auto got =
        CreateRelease(s(), Ctx(), r.repo, r.tag, "c", r.release_name, r.body, 0, 0, r.assets);
    ASSERT_FALSE(got) << r.name;
    // Only as much of the key as the row gives is compared, so "plain: " accepts any error without
    // a key, whatever its words.
    EXPECT_EQ(key(got.error()).substr(0, r.key.size()), r.key) << r.name;
    EXPECT_EQ(count("releases"), 2) << r.name;
    // The two are v1.0's own assets. With a repeated asset, neither the release nor the first copy
    // of the asset may stay behind.
    EXPECT_EQ(count("release_assets"), 2) << r.name;
  }
  EXPECT_TRUE(CreateRelease(s(), Ctx(), 2, "v1.0", "c", "n", "", 0, 0, {}))
      << "the same tag in another repository";
  EXPECT_TRUE(CreateRelease(s(), Ctx(), 2, "v2.0", "c", name200, std::string(65536, 'b'), 0, 0, {}))
      << "a name and notes at their limits";

  EXPECT_TRUE(DeleteReleaseAsset(s(), Ctx(), *v1, "c.zip").error().Is(ErrNotFound));
  EXPECT_EQ(count("release_assets"), 2);
  // The rows are gone afterwards, so the returned storage paths are how a caller learns which
  // files belonged to the release.
  auto paths = DeleteRelease(s(), Ctx(), *v1);
  ASSERT_TRUE(paths);
  EXPECT_THAT(*paths, ElementsAre("/d/releases/a.tar", "/d/releases/b.zip"));
  EXPECT_EQ(count("release_assets"), 0);
  EXPECT_TRUE(ReleaseByTag(s(), Ctx(), 1, "v1.0").error().Is(ErrNotFound));
  // Deleting an unknown release succeeds with no paths, unlike deleting an unknown asset, which is
  // not found.
  auto none = DeleteRelease(s(), Ctx(), 999);
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());

  auto v3 = CreateRelease(s(), Ctx(), 1, "v1.0", "c1", "Again", "", 0, 0, {{"x", "/d/x", 1}});
  ASSERT_TRUE(v3) << "a deleted tag can be released again";
  // Removing the asset gives back its path and leaves the release in place.
  EXPECT_EQ(*DeleteReleaseAsset(s(), Ctx(), *v3, "x"), "/d/x");
  EXPECT_THAT(ReleaseByTag(s(), Ctx(), 1, "v1.0")->Assets, IsEmpty());
}

// Pages, events sent to receivers and clients name releases by id, so the newest release's id
// never comes back for another one: not after it is deleted, in its repository or another, and
// not after a restart.
TEST_F(CIFiles, ReleaseIdsAreNeverHandedOutTwice) {
  auto release = [&](std::int64_t repo, const std::string& tag) -> std::int64_t {
    auto id = CreateRelease(s(), Ctx(), repo, tag, "c", tag, "", 0, 0, {{"a", "/d/" + tag, 1}});
    EXPECT_TRUE(id) << tag << ": " << id.error().Text();
    // After a failure the 0 also fails the comparison of ids below, as no earlier id is smaller.
    return id.value_or(0);
  };
  int made = 0;
  std::int64_t newest = release(1, "v1");
  newest = std::max(newest, release(1, "v2"));
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "deleted, then a restart" : "deleted");
    // The highest id is removed on purpose. If ids were taken as the highest present plus one,
    // then after deleting 2 from {1, 2} the next release would be 2 again.
    ASSERT_TRUE(DeleteRelease(s(), Ctx(), newest));
    if (restart) {
      // The old store is closed before the same file is opened again, so the new one knows only
      // what was saved on disk.
      store_.reset();
      store_ = testing::MustOpen(dir_.Sub("wendrix.db"));
      ASSERT_TRUE(store_);
    }
    // The other repository goes first, so the first id after the deletion is asked for outside the
    // repository that lost its release.
    for (std::int64_t repo : {std::int64_t{2}, std::int64_t{1}}) {
      const std::int64_t next = release(repo, "w" + std::to_string(++made));
      EXPECT_GT(next, newest) << "repository " << repo;
      // The next id must exceed this one too, and the second round deletes the last release made
      // in the first.
      newest = next;
    }
  }
}

}  // namespace
}  // namespace wendrix::store
