// The cached git reads against a real repository: the same answers as git's, keys and
// buckets, answers under object ids computed with those ids, and the invalidation after a
// change of refs with the refresh that follows it.
#include "server/repo/gitcache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <mutex>

#include "base/files.h"
#include "base/strings.h"
#include "gitrepo/bare.h"
#include "readcache/readcache.h"
#include "server/core/server.h"
#include "server/repo/cards.h"
#include "site.h"
#include "support/gitfixture.h"
#include "support/testutil.h"

namespace wendrix::server {
namespace {

using readcache::Bucket;
using wendrix::testing::TempDir;

using testing::Ctx;

// Readable forms of the results, errors included, so that two answers compare as texts.
std::string show(const std::string& s) { return s; }
std::string show(const gitrepo::Commit& c) {
  return c.SHA + "|" + c.Short + "|" + c.Author + "|" + c.Email + "|" + c.Date + "|" +
         std::to_string(c.Unix) + "|" + c.Subject + "|" + c.Body;
}
std::string show(const gitrepo::Entry& e) {
  return e.Mode + " " + e.Type + " " + e.SHA + " " + e.Name;
}
std::string show(const gitrepo::Counts& c) {
  return std::to_string(c.commits) + "/" + std::to_string(c.branches) + "/" +
         std::to_string(c.tags);
}
std::string show(const gitrepo::BlobContent& b) {
  return (b.binary ? "binary:" : "text:") + b.text;
}
std::string show(const gitrepo::BranchTip& t) {
  return t.Name + " " + t.SHA + " " + t.Date + " " + t.Subject;
}
std::string show(const gitrepo::TagInfo& t) {
  return t.Name + (t.Annotated ? " annotated " : " light ") + t.CommitSHA + " " +
         std::to_string(t.Unix) + " " + t.CommitSubject + " | " + t.Message;
}
std::string show(const gitrepo::AheadBehindCounts& c) {
  return "ahead " + std::to_string(c.ahead) + " behind " + std::to_string(c.behind);
}
template <class T>
std::string show(const std::vector<T>& list) {
  std::string out;
  for (const auto& v : list) out += show(v) + "\n";
  return out;
}
template <class T>
std::string show(const std::unordered_map<std::string, T>& map) {
  std::map<std::string, std::string> sorted;
  for (const auto& [k, v] : map) sorted[k] = show(v);
  std::string out;
  for (const auto& [k, v] : sorted) out += k + " => " + v + "\n";
  return out;
}
std::string show(const TouchMap& t) {
  std::string out;
  for (const TouchMap::Path& p : t.paths)
    out += std::string(t.Name(p)) + " => " + show(t.commits[p.commit]) + "\n";
  return out;
}
std::string show(const std::shared_ptr<const TreeOutline>& o) {
  return std::to_string(o->Count) + (o->Whole ? " whole\n" : " counted\n") + show(o->Entries);
}
std::string show(const std::shared_ptr<const TouchMap>& t) { return show(*t); }
template <class T>
std::string show(const Result<T>& r) {
  return r ? "ok " + show(*r) : "error " + r.error().Text();
}

// One repository for all tests of the suite:
//   c1 first   README.md, docs/guide.md, bin.dat (NUL)       tag v1 (light)
//   c2 second  docs/guide.md                                 branch feature
//   c3 third   README.md                                     tag v2 (annotated), main
class GitCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new TempDir();
    builder_ = new wendrix::testing::RepoBuilder(tmp_->Sub("work"));
    auto& b = *builder_;
    b.Write("README.md", "# Site\nhello\n");
    b.Write("docs/guide.md", "v1\n");
    b.Write("bin.dat", std::string("ab\0cd", 5));
    c_[1] = b.Commit("first", 1700000000);
    b.Tag("v1", c_[1]);
    b.Write("docs/guide.md", "v2\n");
    c_[2] = b.Commit("second\n\nwith a body", 1700100000, "Bo Tester", "bo@example.test");
    b.Branch("feature");
    b.Write("README.md", "# Site\nhello again\n");
    c_[3] = b.Commit("third", 1700200000);
    b.Tag("v2", c_[3], "Release two", 1700250000);
  }
  static void TearDownTestSuite() {
    delete builder_;
    delete tmp_;
  }

  void SetUp() override {
    storage_ = dir_.Sub("storage");
    bare_ = builder_->Bare(*gitrepo::Dir(storage_, "ann", "site"));
    // A git that counts its starts, so a test can tell a hit from a read of git.
    spawns_ = dir_.Sub("spawns");
    std::string wrapper =
        dir_.Write("bin/git", "#!/bin/sh\necho x >> '" + spawns_ + "'\nexec git \"$@\"\n");
    ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
    for (Server* s : {&cached_, &plain_}) {
      s->Git = wrapper;
      s->AdoptStorage(storage_);
    }
    auto cache = readcache::Cache::Open(dir_.Sub("cachepath"), 0);
    ASSERT_TRUE(cache) << cache.error().Text();
    SetReadCache(cached_, *cache);
    repo_.ID = 7;
    repo_.OwnerPath = "ann";
    repo_.Name = "site";
    repo_.DefaultBranch = "main";
  }

  int spawns() {
    auto text = base::ReadFile(spawns_);
    return text ? static_cast<int>(std::count(text->begin(), text->end(), '\n')) : 0;
  }
  readcache::Cache& cache() { return *ReadCache(cached_); }
  bool stored(Bucket b, const std::string& key) {
    return base::Exists(base::JoinPath(cache().Dir(), readcache::Cache::Rel(repo_.ID, b, key)));
  }

  static inline TempDir* tmp_ = nullptr;
  static inline wendrix::testing::RepoBuilder* builder_ = nullptr;
  static inline std::string c_[4];
  TempDir dir_;
  std::string storage_, bare_, spawns_;
  Server cached_, plain_;  // The same server settings, with and without a cache.
  store::Repo repo_;
};

using Read = std::function<std::string(Server&, const store::Repo&, const std::string& rev)>;

const std::vector<std::pair<std::string, Read>>& reads() {
  static const std::vector<std::pair<std::string, Read>> kReads = {
      {"last commit",
       [](Server& s, const store::Repo& r, const std::string& rev) {
         return show(cLastCommit(s, Ctx(), r, rev, ""));
       }},
      {"last commit of a folder",
       [](Server& s, const store::Repo& r, const std::string& rev) {
         return show(cLastCommit(s, Ctx(), r, rev, "docs"));
       }},
      {"root tree", [](Server& s, const store::Repo& r,
                       const std::string& rev) { return show(cTree(s, Ctx(), r, rev, "")); }},
      {"folder tree", [](Server& s, const store::Repo& r,
                         const std::string& rev) { return show(cTree(s, Ctx(), r, rev, "docs")); }},
      {"missing folder",
       [](Server& s, const store::Repo& r, const std::string& rev) {
         return show(cTree(s, Ctx(), r, rev, "nothing"));
       }},
      {"tree outline",
       [](Server& s, const store::Repo& r, const std::string& rev) {
         return show(cTreeOutline(s, Ctx(), r, rev, 100));
       }},
      {"tree outline past its bound",
       [](Server& s, const store::Repo& r, const std::string& rev) {
         return show(cTreeOutline(s, Ctx(), r, rev, 2));
       }},
      {"language", [](Server& s, const store::Repo& r,
                      const std::string& rev) { return "lang " + repoLanguage(s, Ctx(), rev, r); }},
      {"touch", [](Server& s, const store::Repo& r,
                   const std::string& rev) { return show(cTouch(s, Ctx(), r, rev)); }},
      {"readme",
       [](Server& s, const store::Repo& r, const std::string& rev) {
         return show(cDoc(s, Ctx(), r, rev, "README.md", 200000));
       }},
      {"readme cut",
       [](Server& s, const store::Repo& r, const std::string& rev) {
         return show(cDoc(s, Ctx(), r, rev, "README.md", 4));
       }},
      {"binary file",
       [](Server& s, const store::Repo& r, const std::string& rev) {
         return show(cDoc(s, Ctx(), r, rev, "bin.dat", 100));
       }},
      {"file size",
       [](Server& s, const store::Repo& r, const std::string& rev) {
         auto size = cBlobSize(s, Ctx(), r, rev, "docs/guide.md");
         return size ? "ok " + std::to_string(*size) : "error " + size.error().Text();
       }},
      {"missing file size",
       [](Server& s, const store::Repo& r, const std::string& rev) {
         auto size = cBlobSize(s, Ctx(), r, rev, "nothing.txt");
         return size ? "ok " + std::to_string(*size) : "error " + size.error().Text();
       }},
      {"history", [](Server& s, const store::Repo& r,
                     const std::string& rev) { return show(cLogPage(s, Ctx(), r, rev, 0, 20)); }},
      {"history page two",
       [](Server& s, const store::Repo& r, const std::string& rev) {
         return show(cLogPage(s, Ctx(), r, rev, 1, 1));
       }},
      {"stats", [](Server& s, const store::Repo& r,
                   const std::string& rev) { return show(cStats(s, Ctx(), r, rev)); }},
      {"refs", [](Server& s, const store::Repo& r,
                  const std::string&) { return show(cRefs(s, Ctx(), r)); }},
      {"branches", [](Server& s, const store::Repo& r,
                      const std::string&) { return show(cBranches(s, Ctx(), r)); }},
      {"tags", [](Server& s, const store::Repo& r,
                  const std::string&) { return show(cTags(s, Ctx(), r)); }},
      {"branch tips", [](Server& s, const store::Repo& r,
                         const std::string&) { return show(cBranchTips(s, Ctx(), r)); }},
      {"tag list", [](Server& s, const store::Repo& r,
                      const std::string&) { return show(cListTags(s, Ctx(), r)); }},
      {"ahead and behind of feature",
       [](Server& s, const store::Repo& r, const std::string& rev) {
         return show(cAheadBehind(s, Ctx(), r, "feature", rev));
       }},
      {"ahead and behind against main's full ref name",
       [](Server& s, const store::Repo& r, const std::string& rev) {
         return show(cAheadBehind(s, Ctx(), r, rev, "refs/heads/main"));
       }},
  };
  return kReads;
}

TEST_F(GitCacheTest, CachedReadsGiveWhatGitGives) {
  const std::vector<std::string> revs = {"main", "v1",  "v2", c_[2], base::ToUpper(c_[2]),
                                         "HEAD", "nope"};
  std::vector<std::pair<std::string, const Read*>> succeeded;
  for (const auto& rev : revs) {
    for (const auto& [name, read] : reads()) {
      std::string label = name + " of \"" + rev + "\"";
      std::string want = read(plain_, repo_, rev);
      EXPECT_EQ(read(cached_, repo_, rev), want) << label << " (first read)";
      EXPECT_EQ(read(cached_, repo_, rev), want) << label << " (second read)";
      if (want.starts_with("ok ")) succeeded.emplace_back(rev, &read);
    }
  }
  EXPECT_GT(cache().Usage().Hits, 0);

  // Once warm, every answer that git gave without error comes from the cache alone; a failed
  // query is asked again.
  int before = spawns();
  for (const auto& [rev, read] : succeeded) (void)(*read)(cached_, repo_, rev);
  for (const std::string& rev : {std::string("main"), c_[2]})
    (void)repoLanguage(cached_, Ctx(), rev, repo_);
  EXPECT_EQ(spawns() - before, 0) << "a warm cached read starts no git";
  // A failure is asked of git again, and once more by HEAD's branch for its error.
  (void)cTree(cached_, Ctx(), repo_, "HEAD", "nothing");
  EXPECT_EQ(spawns() - before, 2) << "a failure is never stored";
  // Without a cache every read asks git: it resolves the bare name (a branch before a tag),
  // then reads.
  before = spawns();
  (void)cTree(plain_, Ctx(), repo_, "main", "");
  (void)cTree(plain_, Ctx(), repo_, "main", "");
  EXPECT_EQ(spawns() - before, 4);
}

TEST_F(GitCacheTest, KeysAndBuckets) {
  std::string upper = base::ToUpper(c_[2]);
  std::string tagObject = builder_->RevParse("refs/tags/v2");
  ASSERT_NE(tagObject, c_[3]);
  struct Case {
    std::string name, rev;
    Bucket bucket;
    std::string key;  // The key form of the revision.
  };
  const Case kCases[] = {
      {"full id", c_[1], Bucket::kSha, c_[1]},
      {"branch", "main", Bucket::kSha, c_[3]},
      {"another branch", "feature", Bucket::kSha, c_[2]},
      {"light tag", "v1", Bucket::kSha, c_[1]},
      {"annotated tag: its tag object", "v2", Bucket::kSha, tagObject},
      {"full ref name", "refs/heads/feature", Bucket::kSha, c_[2]},
      {"upper-case id", upper, Bucket::kSha, c_[2]},
      {"HEAD", "HEAD", Bucket::kSha, c_[3]},
      {"short id", c_[1].substr(0, 10), Bucket::kSha, c_[1]},
      {"unknown name", "nope", Bucket::kRefs, "nope"},
  };
  for (const auto& c : kCases) {
    RevKey k = revKey(cached_, Ctx(), repo_, c.rev);
    EXPECT_EQ(k.bucket, c.bucket) << c.name;
    EXPECT_EQ(k.key, c.key) << c.name;
    ASSERT_TRUE(cLastCommit(cached_, Ctx(), repo_, c.rev, "docs")) << c.name;
    EXPECT_TRUE(stored(c.bucket, "last:" + c.key + ":docs")) << c.name;
  }

  // A full id needs no ref map: nothing else is stored.
  SetReadCache(cached_, *readcache::Cache::Open(dir_.Sub("fresh"), 0));
  ASSERT_TRUE(cLastCommit(cached_, Ctx(), repo_, c_[1], ""));
  EXPECT_EQ(cache().Usage().Entries, 1);
  EXPECT_TRUE(stored(Bucket::kSha, "last:" + c_[1] + ":"));
  // Stats always live in the "refs" bucket under the revision as given.
  ASSERT_TRUE(cStats(cached_, Ctx(), repo_, "main"));
  EXPECT_TRUE(stored(Bucket::kRefs, "stats:main"));
  // Two limits are two entries.
  ASSERT_TRUE(cDoc(cached_, Ctx(), repo_, "main", "README.md", 80000));
  ASSERT_TRUE(cDoc(cached_, Ctx(), repo_, "main", "README.md", 200000));
  EXPECT_TRUE(stored(Bucket::kSha, "doc:80000:" + c_[3] + ":README.md"));
  EXPECT_TRUE(stored(Bucket::kSha, "doc:200000:" + c_[3] + ":README.md"));
  // Ahead and behind live under object ids only when both revisions are (or resolve to) one.
  ASSERT_TRUE(cAheadBehind(cached_, Ctx(), repo_, "feature", c_[1]));
  EXPECT_TRUE(stored(Bucket::kSha, "ab:" + c_[2] + ":" + c_[1]));
  ASSERT_TRUE(cAheadBehind(cached_, Ctx(), repo_, "HEAD", c_[1]));
  EXPECT_TRUE(stored(Bucket::kSha, "ab:" + c_[3] + ":" + c_[1]));
  EXPECT_TRUE(stored(Bucket::kRefs, "name:HEAD")) << "HEAD is resolved once for the refs";
  // Without a cache one git run resolves the name by its kind to the id git is asked for; a
  // full ref name reads that ref alone (git's own lookup of a missing one would go on to other
  // refs).
  int before = spawns();
  RevKey k = revKey(plain_, Ctx(), repo_, "main");
  EXPECT_EQ(k.rev, c_[3]);
  EXPECT_EQ(k.named, "refs/heads/main");
  EXPECT_EQ(spawns(), before + 1);
  k = revKey(plain_, Ctx(), repo_, "refs/tags/v1");
  EXPECT_EQ(k.rev, c_[1]);
  EXPECT_EQ(k.named, "refs/tags/v1");
  EXPECT_EQ(spawns(), before + 2);
  k = revKey(plain_, Ctx(), repo_, "refs/tags/nope");
  EXPECT_EQ(k.rev, gitrepo::kNoRef);
  EXPECT_EQ(k.key, "refs/tags/nope");
  EXPECT_EQ(spawns(), before + 3);
  // With a cache the ref map answers the same.
  k = revKey(cached_, Ctx(), repo_, "refs/tags/nope");
  EXPECT_EQ(k.bucket, Bucket::kRefs);
  EXPECT_EQ(k.rev, gitrepo::kNoRef);
  EXPECT_EQ(k.named, gitrepo::kNoRef);
}

// The cached ref map can be older than the repository for a moment (a push whose refsChanged
// has not run yet). A name resolved through it is asked of git by the id it resolved to, so
// what is stored under that id is that id's answer, never the new commit's.
TEST_F(GitCacheTest, AnAnswerUnderAnIdIsThatIdsAnswer) {
  (void)revKey(cached_, Ctx(), repo_, "main");  // main is c3 in the cached name.
  wendrix::testing::Git({"update-ref", "refs/heads/main", c_[1]}, bare_);

  auto tree = cTree(cached_, Ctx(), repo_, "main", "docs");
  ASSERT_TRUE(tree);
  EXPECT_EQ(show(*tree), show(*gitrepo::Tree(Ctx(), "git", bare_, c_[3], "docs")));
  auto underC3 = cTree(cached_, Ctx(), repo_, c_[3], "docs");
  EXPECT_EQ(show(underC3), show(gitrepo::Tree(Ctx(), "git", bare_, c_[3], "docs")));

  // After the change is announced, the name resolves to the new commit.
  refsChanged(cached_, repo_);
  ASSERT_TRUE(repoArea(cached_).Refresher().WaitIdle(std::chrono::seconds(60)));
  EXPECT_EQ(show(cTree(cached_, Ctx(), repo_, "main", "docs")),
            show(gitrepo::Tree(Ctx(), "git", bare_, c_[1], "docs")));
}

TEST_F(GitCacheTest, RefChangesDropRefsEntriesAndTheRefreshStoresFreshOnes) {
  store::Repo other = repo_;
  other.ID = 70;  // Shares the prefix "7" of the id: untouched by the drop.
  for (const store::Repo* r : {&repo_, &other}) {
    ASSERT_TRUE(cRefs(cached_, Ctx(), *r));
    ASSERT_TRUE(cBranches(cached_, Ctx(), *r));
    ASSERT_TRUE(cStats(cached_, Ctx(), *r, "main"));
    ASSERT_TRUE(cTree(cached_, Ctx(), *r, "HEAD", ""));  // HEAD resolved in the "refs" bucket.
    ASSERT_TRUE(cTree(cached_, Ctx(), *r, "main", ""));
    ASSERT_TRUE(cBranchTips(cached_, Ctx(), *r));
    ASSERT_TRUE(cListTags(cached_, Ctx(), *r));
    ASSERT_TRUE(cAheadBehind(cached_, Ctx(), *r, "feature", "main"));
    ASSERT_TRUE(cAheadBehind(cached_, Ctx(), *r, "feature", "HEAD"));
  }
  ASSERT_TRUE(stored(Bucket::kRefs, "name:HEAD"));

  // A push moves main.
  auto& b = *builder_;
  b.Write("src/app.go", "package main\n");
  b.Write("README.md", "# Site\nnewest\n");
  std::string c4 = b.Commit("fourth", 1700300000);
  wendrix::testing::Git({"push", "-q", bare_, "main"}, b.work());
  wendrix::testing::Git({"reset", "-q", "--hard", c_[3]}, b.work());  // For the next tests.

  refsChanged(cached_, repo_);
  // Right away: whatever the "refs" bucket holds is new.
  auto refs = cRefs(cached_, Ctx(), repo_);
  ASSERT_TRUE(refs);
  EXPECT_EQ(refs->at("refs/heads/main"), c4);
  EXPECT_EQ(show(cStats(cached_, Ctx(), repo_, "main")),
            show(gitrepo::Stats(Ctx(), "git", bare_, "main")));
  EXPECT_EQ(show(cBranchTips(cached_, Ctx(), repo_)),
            show(gitrepo::BranchTips(Ctx(), "git", bare_)));
  EXPECT_EQ(show(cAheadBehind(cached_, Ctx(), repo_, "feature", "main")),
            show(gitrepo::AheadBehind(Ctx(), "git", bare_, "feature", "main")));

  ASSERT_TRUE(repoArea(cached_).Refresher().WaitIdle(std::chrono::seconds(60)));
  for (const char* key : {"count:b", "count:t", "stats:main"})
    EXPECT_TRUE(stored(Bucket::kRefs, key)) << key;
  // No whole list of branches or tags is read ahead (those above were asked for): a repository
  // may have a great many.
  for (const char* key : {"branches", "tags", "listtags"})
    EXPECT_FALSE(stored(Bucket::kRefs, key)) << key;
  EXPECT_FALSE(stored(Bucket::kRefs, "name:HEAD")) << "not refreshed: gone until asked";
  for (const std::string& key : {"last:" + c4 + ":", "touch:" + c4, "tpage:0:500:" + c4 + ":",
                                 "doc:200000:" + c4 + ":README.md", "lang:" + c4})
    EXPECT_TRUE(stored(Bucket::kSha, key)) << key;
  EXPECT_TRUE(stored(Bucket::kSha, "tree:" + c_[3] + ":")) << "the old head's answers stay";
  EXPECT_TRUE(stored(Bucket::kSha, "ab:" + c_[2] + ":" + c_[3]));
  // The other repository keeps everything.
  EXPECT_TRUE(base::Exists(
      base::JoinPath(cache().Dir(), readcache::Cache::Rel(other.ID, Bucket::kRefs, "name:HEAD"))));

  // A repository without a default branch gets only the ref-level answers.
  store::Repo bare = repo_;
  bare.ID = 8;
  bare.DefaultBranch = "";
  refsChanged(cached_, bare);
  ASSERT_TRUE(repoArea(cached_).Refresher().WaitIdle(std::chrono::seconds(60)));
  EXPECT_EQ(base::ListDir(cache().Dir() + "/8").value_or(std::vector<std::string>{}),
            std::vector<std::string>{"refs"});
}

// The values held in memory in front of the files: a warm read needs neither git nor the
// entry file, and a push that moves a branch makes every read through its name give the new
// commit's answers at once.
TEST_F(GitCacheTest, HeldAnswersFollowAPush) {
  using Snap = std::function<std::string(Server&)>;
  const std::vector<std::pair<std::string, Snap>> kReads = {
      {"root tree", [&](Server& s) { return show(cTree(s, Ctx(), repo_, "main", "")); }},
      {"readme",
       [&](Server& s) { return show(cDoc(s, Ctx(), repo_, "main", "README.md", 200000)); }},
      {"readme size",
       [&](Server& s) {
         return std::to_string(cBlobSize(s, Ctx(), repo_, "main", "README.md").value_or(-1));
       }},
      {"history", [&](Server& s) { return show(cLogPage(s, Ctx(), repo_, "main", 0, 20)); }},
      {"last commit", [&](Server& s) { return show(cLastCommit(s, Ctx(), repo_, "main", "")); }},
      {"stats", [&](Server& s) { return show(cStats(s, Ctx(), repo_, "main")); }},
  };
  std::map<std::string, std::string> before;
  for (const auto& [name, read] : kReads) before[name] = read(cached_);
  ASSERT_GT(cache().Holding().Entries, 0);

  // Warm: the files may go, the answers stay.
  for (const auto& [name, read] : kReads) (void)read(cached_);
  ASSERT_TRUE(base::RemoveAll(base::JoinPath(cache().Dir(), std::to_string(repo_.ID))));
  int spawned = spawns();
  for (const auto& [name, read] : kReads) EXPECT_EQ(read(cached_), before[name]) << name;
  EXPECT_EQ(spawns(), spawned) << "a held answer starts no git";

  // A push moves main.
  auto& b = *builder_;
  b.Write("README.md", "# Site\nafter the push\n");
  std::string c4 = b.Commit("fourth", 1700300000);
  wendrix::testing::Git({"push", "-q", bare_, "main"}, b.work());
  wendrix::testing::Git({"reset", "-q", "--hard", c_[3]}, b.work());  // For the next tests.
  refsChanged(cached_, repo_);
  for (const auto& [name, read] : kReads) {
    std::string now = read(cached_);
    EXPECT_NE(now, before[name]) << name << " shows the pushed commit";
    EXPECT_EQ(now, read(plain_)) << name << " as git gives it";
  }
  EXPECT_TRUE(base::Contains(show(cDoc(cached_, Ctx(), repo_, "main", "README.md", 200000)),
                             "after the push"));
  ASSERT_TRUE(repoArea(cached_).Refresher().WaitIdle(std::chrono::seconds(60)));
  // The old head's answers stay right: they belong to its id.
  EXPECT_EQ(show(cLogPage(cached_, Ctx(), repo_, c_[3], 0, 20)),
            show(gitrepo::LogPage(Ctx(), "git", bare_, c_[3], 0, 20)));
}

// However many answers are read, what is held in memory stays within its bound.
TEST_F(GitCacheTest, HeldAnswersStayWithinTheBound) {
  // A disk limit of 64 KiB holds at most 64 KiB in memory, and no value above 16 KiB.
  SetReadCache(cached_, *readcache::Cache::Open(dir_.Sub("small"), 64 << 10));
  ASSERT_EQ(cache().Holding().Max, 64 << 10);
  std::int64_t peak = 0;
  for (int limit = 1; limit <= 60; ++limit) {
    for (const std::string& rev : {c_[1], c_[2], c_[3]}) {
      ASSERT_TRUE(cDoc(cached_, Ctx(), repo_, rev, "README.md", limit));
      ASSERT_TRUE(cLogPage(cached_, Ctx(), repo_, rev, 0, limit));
      peak = std::max(peak, cache().Holding().Bytes);
    }
  }
  EXPECT_GT(cache().Holding().Entries, 10);
  EXPECT_LE(peak, 64 << 10);
  EXPECT_GT(peak, 32 << 10) << "the bound is used, so eviction is what kept it there";
}

// Readers that miss one answer together (six views of a cold page) read it from git once, with
// a cache and without one; a reader who comes after a change of refs does not take the answer
// of a read that began before it.
TEST_F(GitCacheTest, ReadersThatMissTogetherShareOneGitRun) {
  // A git whose reads of the last commit of every path wait until the test lets them go, and
  // that logs each one.
  const std::string logs = dir_.Sub("logs"), go = dir_.Sub("go");
  const std::string held =
      dir_.Write("bin/heldgit", "#!/bin/sh\ncase \"$*\" in *' log '*--name-only*) echo x >> '" +
                                    logs + "'; while [ ! -e '" + go +
                                    "' ]; do sleep 0.02; done;; esac\nexec git \"$@\"\n");
  ASSERT_EQ(::chmod(held.c_str(), 0755), 0);
  auto logsStarted = [&] {
    std::string text = base::ReadFile(logs).value_or("");
    return std::count(text.begin(), text.end(), '\n');
  };
  const std::string want = show(gitrepo::Touch(Ctx(), "git", bare_, c_[3]));
  for (Server* s : {&cached_, &plain_}) {
    SCOPED_TRACE(s == &cached_ ? "with a cache" : "without one");
    s->Git = held;
    (void)base::RemoveAll(go);
    const auto before = logsStarted();
    std::vector<std::future<std::string>> readers;
    for (int i = 0; i < 6; ++i) {
      readers.push_back(std::async(std::launch::async,
                                   [&, s] { return show(cTouchShared(*s, Ctx(), repo_, c_[3])); }));
    }
    EXPECT_TRUE(wendrix::testing::WaitFor([&] { return repoArea(*s).Reads().Waiting() == 5; }));
    ASSERT_TRUE(base::WriteFileAtomic(go, ""));
    for (auto& r : readers) EXPECT_EQ(r.get(), want);
    EXPECT_EQ(logsStarted() - before, 1);
  }

  // A read of main under way; main moves; the next reader reads for itself.
  (void)base::RemoveAll(go);
  const auto before = logsStarted();
  auto first = std::async(std::launch::async,
                          [&] { return show(cTouchShared(plain_, Ctx(), repo_, "main")); });
  EXPECT_TRUE(wendrix::testing::WaitFor([&] { return logsStarted() == before + 1; }));
  refsChanged(plain_, repo_);
  auto second = std::async(std::launch::async,
                           [&] { return show(cTouchShared(plain_, Ctx(), repo_, "main")); });
  EXPECT_TRUE(wendrix::testing::WaitFor([&] { return logsStarted() == before + 2; }))
      << "the second reader reads anew";
  ASSERT_TRUE(base::WriteFileAtomic(go, ""));
  EXPECT_EQ(first.get(), want);
  EXPECT_EQ(second.get(), want);
}

// A refresher's workers end once they found nothing to do for the idle time, and the next
// refresh starts one again.
TEST(CacheRefresherTest, IdleWorkersEndAndComeBackOnDemand) {
  std::mutex mu;
  std::map<std::int64_t, int> runs;
  CacheRefresher refresher(
      [&](const base::Context&, const store::Repo& repo) {
        std::lock_guard lock(mu);
        ++runs[repo.ID];
      },
      std::chrono::milliseconds(50));
  EXPECT_EQ(refresher.Workers(), 0u);
  for (std::int64_t id : {1, 2, 3}) {
    store::Repo repo;
    repo.ID = id;
    refresher.Schedule(repo);
  }
  ASSERT_TRUE(refresher.WaitIdle(std::chrono::seconds(30)));
  EXPECT_TRUE(
      wendrix::testing::WaitFor([&] { return refresher.Workers() == 0; }, std::chrono::seconds(10)))
      << refresher.Workers() << " workers left";

  store::Repo again;
  again.ID = 2;
  refresher.Schedule(again);
  ASSERT_TRUE(refresher.WaitIdle(std::chrono::seconds(30)));
  std::lock_guard lock(mu);
  EXPECT_EQ(runs, (std::map<std::int64_t, int>{{1, 1}, {2, 2}, {3, 1}}));
}

}  // namespace
}  // namespace wendrix::server
