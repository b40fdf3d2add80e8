// The read queries against real repositories built by the fixture.
#include "gitrepo/read.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "base/files.h"
#include "gitrepo/run.h"
#include "support/gitfixture.h"
#include "support/testutil.h"

namespace wendrix::gitrepo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Stands for "no object" in the range tests: as the old end it opens the range down to the first
// commit, as the new end it makes the range empty.
const std::string kZero(40, '0');
// A hex escape takes in every hex digit that follows it. The letter j and the blank are not hex
// digits, so the literal needs no splitting; a name with, say, an "a" after an escape would.
const std::string kUnicodeName = "d\xC3\xA9j\xC3\xA0 vu.txt";  // "déjà vu.txt"
const std::string kQuotedName = "say \"hi\"\\.txt";

// One repository for all read tests:
//   c1 first        README.md, docs/guide.md, a/b/c.txt             tag v1 (light)
//   c2 second       docs/guide.md, bin.dat (NUL), digits.txt, déjà vu.txt, say "hi"\.txt
//   c3 third        a/b/c.txt                                       tag v2 (annotated)
//   c4 feature work feature.txt (on branch feature, from c2)
//   c5 merge        main merges feature
class ReadTest : public ::testing::Test {
 protected:
  // gtest calls this once, before the suite's first test, and the tests then share the result. The
  // commit times rise from c1 to c5, so a newest-first listing has one fixed order even across the
  // two branches.
  static void SetUpTestSuite() {
    tmp_ = new testing::TempDir();
    testing::RepoBuilder b(tmp_->Sub("work"));
    b.Write("README.md", "hello\n");
    b.Write("docs/guide.md", "v1\n");
    b.Write("a/b/c.txt", "c1\n");
    c_[1] = b.Commit("first", 1700000000, "Ann Example", "ann@example.test", "+0200");
    b.Tag("v1", c_[1]);
    b.Write("docs/guide.md", "v2\n");
    // The length is given because a string built from the bare literal would end at the NUL: the
    // file would hold "ab" and no longer count as binary.
    b.Write("bin.dat", std::string("ab\0cd", 5));
    // Ten bytes with no line end, so the limits 10, 4 and 1 in the blob test count digits exactly.
    b.Write("digits.txt", "0123456789");
    b.Write(kUnicodeName, "unicode\n");
    b.Write(kQuotedName, "quoted\n");
    // The surplus blank lines and the indent before "Body" are deliberate: Show and Messages must
    // both give the body as "Body line one\nline two".
    c_[2] = b.Commit("second\n\n\n  Body line one\nline two\n\n\n", 1700100000, "Bo Tester",
                     "bo@example.test");
    // The branch has to be made before the next commit, so that feature forks at c2 and c3 is on
    // main only. Otherwise the merge below would not join two lines of history.
    b.Branch("feature");
    b.Write("a/b/c.txt", "c3\n");
    c_[3] = b.Commit("third", 1700200000);
    // The message makes this an annotated tag, an object of its own. refs/tags/v2 therefore holds
    // the tag object's id and not c3, which the ref test relies on.
    b.Tag("v2", c_[3], "Release two\n\nWith notes.", 1700250000);
    b.Checkout("feature");
    b.Write("feature.txt", "f\n");
    c_[4] = b.Commit("feature work", 1700300000);
    b.Checkout("main");
    c_[5] = b.Merge("feature", "merge feature", 1700400000);
    dir_ = b.Bare(tmp_->Sub("repo.git"));
    empty_ = testing::EmptyBare(tmp_->Sub("empty.git"));
  }
  // Runs after the suite's last test. The repositories live in this folder, so it cannot be
  // released per test.
  static void TearDownTestSuite() { delete tmp_; }

  // Keeps the order of the commits, so one ElementsAre on the result checks the count, the
  // identity and the order together.
  static std::vector<std::string> shas(const std::vector<Commit>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.push_back(c.SHA);
    return out;
  }

  base::Context ctx_ = base::Context::Background();
  // gtest makes a new fixture object for each test; what the suite shares must be static, and
  // inline lets it be defined here.
  static inline testing::TempDir* tmp_ = nullptr;
  // Slot 0 stays empty so that c_[n] is the commit called cn in the table above.
  static inline std::string c_[6];
  static inline std::string dir_, empty_;
};

TEST_F(ReadTest, LogPagesAndCommitFields) {
  // The newest-first history is c5, c4, c3, c2, c1. Skipping 1 drops c5, and a count of 2 then
  // takes c4 and c3.
  auto page = LogPage(ctx_, "git", dir_, "main", 1, 2);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_THAT(shas(*page), ElementsAre(c_[4], c_[3]));

  auto all = Log(ctx_, "git", dir_, "", 50);  // Empty revision: HEAD.
  ASSERT_TRUE(all);
  EXPECT_THAT(shas(*all), ElementsAre(c_[5], c_[4], c_[3], c_[2], c_[1]));

  // A negative skip acts as 0, so the page starts at the tip, c5.
  auto one = LogPage(ctx_, "git", dir_, "main", -3, 0);  // Count 0 asks for one commit.
  ASSERT_TRUE(one);
  EXPECT_THAT(shas(*one), ElementsAre(c_[5]));

  auto first = Show(ctx_, "git", dir_, c_[1]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->SHA, c_[1]);
  EXPECT_EQ(first->Short, c_[1].substr(0, 10));
  EXPECT_EQ(first->Author, "Ann Example");
  EXPECT_EQ(first->Email, "ann@example.test");
  // 2023-11-14 22:13:20 UTC is already the 15th in the author's zone.
  EXPECT_EQ(first->Date, "2023-11-15");
  EXPECT_EQ(first->Unix, 1700000000);
  EXPECT_EQ(first->Subject, "first");
  EXPECT_EQ(first->Body, "");

  auto second = Show(ctx_, "git", dir_, c_[2]);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Author, "Bo Tester");
  EXPECT_EQ(second->Subject, "second");
  EXPECT_EQ(second->Body, "Body line one\nline two");
}

TEST_F(ReadTest, MissingRevisionsAndEmptyRepository) {
  // For a page an unknown revision is an empty result, not a failure. Show, asked for the same
  // name below, must report an error instead.
  auto missing = LogPage(ctx_, "git", dir_, "no-such-branch", 0, 10);
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_THAT(*missing, IsEmpty());

  auto notFound = Show(ctx_, "git", dir_, "no-such-branch");
  ASSERT_FALSE(notFound);
  EXPECT_TRUE(notFound.error().Is(ErrCommitNotFound));
  EXPECT_EQ(notFound.error().Text(), "commit niet gevonden");

  // "No commit" comes back as a success with an empty SHA, so a caller has to look at SHA as well
  // as at the result.
  auto lastMissing = LastCommit(ctx_, "git", dir_, "no-such-branch", "docs");
  ASSERT_TRUE(lastMissing) << lastMissing.error().Text();
  EXPECT_EQ(lastMissing->SHA, "");

  // Two ways to meet a repository without commits: through HEAD, which leads to no commit yet, and
  // through a branch name that does not exist. Every query but Show must read both as empty.
  for (const std::string& rev : {std::string(), std::string("main")}) {
    SCOPED_TRACE("revision '" + rev + "'");
    auto log = LogPage(ctx_, "git", empty_, rev, 0, 10);
    ASSERT_TRUE(log) << log.error().Text();
    EXPECT_THAT(*log, IsEmpty());
    auto msgs = Messages(ctx_, "git", empty_, rev, 10);
    ASSERT_TRUE(msgs) << msgs.error().Text();
    EXPECT_THAT(*msgs, IsEmpty());
    for (const std::string& path : {std::string(), std::string("README.md")}) {
      auto last = LastCommit(ctx_, "git", empty_, rev, path);
      ASSERT_TRUE(last) << last.error().Text();
      EXPECT_EQ(last->SHA, "");
    }
    auto touch = Touch(ctx_, "git", empty_, rev);
    ASSERT_TRUE(touch) << touch.error().Text();
    EXPECT_THAT(touch->paths, IsEmpty());
    auto tree = TreeAll(ctx_, "git", empty_, rev);
    ASSERT_TRUE(tree) << tree.error().Text();
    EXPECT_THAT(*tree, IsEmpty());
    int walked = 0;
    // The callback would return true each time, so it never ends the walk itself; a count of 0
    // afterwards shows that it was not called.
    auto walk = WalkTree(ctx_, "git", empty_, rev, [&](Entry&&) { return ++walked > 0; });
    ASSERT_TRUE(walk) << walk.error().Text();
    EXPECT_EQ(walked, 0);
    auto stats = Stats(ctx_, "git", empty_, rev);
    ASSERT_TRUE(stats) << stats.error().Text();
    // None of the counts can be negative, so a sum of 0 means that all three are 0.
    EXPECT_EQ(stats->commits + stats->branches + stats->tags, 0);
    auto show = Show(ctx_, "git", empty_, rev);
    ASSERT_FALSE(show);
    EXPECT_EQ(show.error().Text(), "commit niet gevonden");
  }
  auto refs = Refs(ctx_, "git", empty_);
  ASSERT_TRUE(refs);
  EXPECT_THAT(*refs, IsEmpty());
}

TEST_F(ReadTest, RangesAndPushedCommits) {
  // The old end is left out and the new end is included: c1 to c3 gives c3 and c2.
  auto range = RangeLog(ctx_, "git", dir_, c_[1], c_[3]);
  ASSERT_TRUE(range);
  EXPECT_THAT(shas(*range), ElementsAre(c_[3], c_[2]));
  auto fromNothing = RangeLog(ctx_, "git", dir_, kZero, c_[2]);
  ASSERT_TRUE(fromNothing);
  EXPECT_THAT(shas(*fromNothing), ElementsAre(c_[2], c_[1]));
  // The limit keeps the newest commits: of c3, c2 and c1 the oldest is dropped.
  auto newest = RangeLog(ctx_, "git", dir_, kZero, c_[3], 2);
  ASSERT_TRUE(newest);
  EXPECT_THAT(shas(*newest), ElementsAre(c_[3], c_[2]));

  auto pushed = CommitsSince(ctx_, "git", dir_, "", c_[2]);
  ASSERT_TRUE(pushed);
  ASSERT_EQ(pushed->size(), 2u);
  EXPECT_EQ((*pushed)[0].SHA, c_[2]);
  EXPECT_EQ((*pushed)[0].Name, "Bo Tester");
  EXPECT_EQ((*pushed)[0].Email, "bo@example.test");
  EXPECT_EQ((*pushed)[0].Unix, 1700100000);
  // c4 is not an ancestor of c3 but came in through the merge, so it counts as new together with
  // the merge commit c5. c2 and c1 are reachable from c3 and stay out.
  auto since = CommitsSince(ctx_, "git", dir_, c_[3], c_[5]);
  ASSERT_TRUE(since);
  ASSERT_EQ(since->size(), 2u);
  EXPECT_EQ((*since)[1].SHA, c_[4]);

  // A deleted ref: nothing, and git does not even run.
  EXPECT_THAT(*RangeLog(ctx_, "/nonexistent/git", dir_, c_[1], kZero), IsEmpty());
  EXPECT_THAT(*CommitsSince(ctx_, "/nonexistent/git", dir_, c_[1], ""), IsEmpty());
}

TEST_F(ReadTest, MessagesOldestFirst) {
  // The order is the reverse of LogPage's, so index 0 is c1 and index 4 the merge commit c5.
  auto all = Messages(ctx_, "git", dir_, "main", 500);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 5u);
  EXPECT_EQ((*all)[0].Subject, "first");
  EXPECT_EQ((*all)[1].Body, "Body line one\nline two");
  EXPECT_EQ((*all)[1].Author, "Bo Tester");
  EXPECT_EQ((*all)[1].Email, "bo@example.test");
  EXPECT_FALSE((*all)[3].Merge);
  EXPECT_TRUE((*all)[4].Merge);

  // The limit is applied before the order is turned round: the newest two are c5 and c4, handed
  // back as c4, c5. Turning first would give c1 and c2.
  auto newest = Messages(ctx_, "git", dir_, "", 2);
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->size(), 2u);
  EXPECT_EQ((*newest)[0].Subject, "feature work");
  EXPECT_EQ((*newest)[1].Subject, "merge feature");
}

TEST_F(ReadTest, LastCommitAndTouch) {
  auto docs = LastCommit(ctx_, "git", dir_, "main", "docs");
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->SHA, c_[2]);
  EXPECT_EQ(docs->Short, c_[2].substr(0, 10));
  EXPECT_EQ(docs->Email, "bo@example.test");
  EXPECT_EQ(docs->Unix, 1700100000);
  EXPECT_EQ(docs->Subject, "second");
  // LastCommit leaves Date and Body empty; code that needs them has to ask Show.
  EXPECT_EQ(docs->Date, "");
  EXPECT_EQ(docs->Body, "");
  EXPECT_EQ(LastCommit(ctx_, "git", dir_, "", "")->SHA, c_[5]);
  EXPECT_EQ(LastCommit(ctx_, "git", dir_, "main", "never/touched")->SHA, "");

  auto touch = Touch(ctx_, "git", dir_, "main");
  ASSERT_TRUE(touch) << touch.error().Text();
  std::map<std::string, std::string> got;
  std::string order;
  // A path entry holds an index into touch->commits, and its name is read through the Touched
  // object, so an entry means nothing apart from the object it came from.
  for (const Touched::Path& p : touch->paths) {
    got[std::string(touch->Name(p))] = touch->commits[p.commit].SHA;
    // The map sorts its keys, so the order in which Touch lists the paths has to be recorded
    // separately.
    order += std::string(touch->Name(p)) + "\n";
  }
  // A path listed twice would collapse to one key in the map and make the sizes differ.
  EXPECT_EQ(touch->paths.size(), got.size()) << "each path once";
  // A folder carries the newest commit that changed anything below it: "a" has c3 through
  // a/b/c.txt. feature.txt has c4 and not c5, because the merge only brought that change over.
  std::map<std::string, std::string> want = {
      {"a/b/c.txt", c_[3]},  {"a/b", c_[3]},       {"a", c_[3]},           {"docs/guide.md", c_[2]},
      {"docs", c_[2]},       {"README.md", c_[1]}, {"bin.dat", c_[2]},     {"digits.txt", c_[2]},
      {kUnicodeName, c_[2]}, {kQuotedName, c_[2]}, {"feature.txt", c_[4]},
  };
  EXPECT_EQ(got, want);
  std::string sorted;
  // std::string compares its bytes as unsigned, so the map's order is byte order: "docs/guide.md"
  // comes before the name starting with d and byte C3, since "o" is 6F.
  for (const auto& [path, sha] : got) sorted += path + "\n";
  EXPECT_EQ(order, sorted) << "the paths in byte order";
  const Commit* abc = touch->Find("a/b/c.txt");
  ASSERT_NE(abc, nullptr);
  EXPECT_EQ(abc->Author, "Ann Example");
  EXPECT_EQ(abc->Subject, "third");
  EXPECT_EQ(abc->Unix, 1700200000);
  EXPECT_EQ(abc->Email, "");
  // Find wants the whole path: the beginning of "a/b/c.txt" does not match, and the root has no
  // entry.
  EXPECT_EQ(touch->Find("a/b/c"), nullptr);
  EXPECT_EQ(touch->Find(""), nullptr);
}

TEST_F(ReadTest, TreesAndNamesThatOpen) {
  auto root = Tree(ctx_, "git", dir_, "main", "");
  ASSERT_TRUE(root) << root.error().Text();
  std::map<std::string, std::string> types;
  // Mode and type are joined so that one comparison covers both. Going through a map leaves the
  // order of the listing unchecked here.
  for (const auto& e : *root) types[e.Name] = e.Mode + " " + e.Type;
  EXPECT_EQ(types, (std::map<std::string, std::string>{{"README.md", "100644 blob"},
                                                       {"a", "040000 tree"},
                                                       {"bin.dat", "100644 blob"},
                                                       {"digits.txt", "100644 blob"},
                                                       {"docs", "040000 tree"},
                                                       {"feature.txt", "100644 blob"},
                                                       {kUnicodeName, "100644 blob"},
                                                       {kQuotedName, "100644 blob"}}));
  // Names from a listing open as they are, non-ASCII and quotes included.
  for (const std::string& name : {kUnicodeName, kQuotedName}) {
    auto blob = Blob(ctx_, "git", dir_, "main", name, 100);
    ASSERT_TRUE(blob) << name << ": " << blob.error().Text();
    EXPECT_FALSE(blob->binary);
  }

  auto docs = Tree(ctx_, "git", dir_, "main", "docs");
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->size(), 1u);
  // Tree names an entry relative to the folder asked for, whereas TreeAll below gives the path
  // from the root.
  EXPECT_EQ((*docs)[0].Name, "guide.md");
  EXPECT_EQ((*docs)[0].SHA.size(), 40u);
  // A missing folder or revision is an error for Tree, so it cannot be mistaken for an empty
  // folder.
  EXPECT_FALSE(Tree(ctx_, "git", dir_, "main", "nope"));
  EXPECT_FALSE(Tree(ctx_, "git", dir_, "no-such-branch", ""));

  auto all = TreeAll(ctx_, "git", dir_, "");
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (const auto& e : *all)
    if (e.Name.starts_with("a")) names.push_back(e.Name + " " + e.Type);
  EXPECT_THAT(names, ElementsAre("a tree", "a/b tree", "a/b/c.txt blob"));

  // The walk hands over what the listing holds, in its order, and stops git when told to.
  std::vector<std::string> listed, walked;
  for (const auto& e : *all) listed.push_back(e.Mode + " " + e.Type + " " + e.SHA + " " + e.Name);
  ASSERT_TRUE(WalkTree(ctx_, "git", dir_, "", [&](Entry&& e) {
    walked.push_back(e.Mode + " " + e.Type + " " + e.SHA + " " + e.Name);
    return true;
  }));
  EXPECT_EQ(walked, listed);
  // With two entries or fewer, the walk below would end at 2 by itself and prove nothing about
  // stopping early.
  ASSERT_GE(listed.size(), 3u);
  walked.clear();
  // Returning false ends the walk. The second entry makes the size 2, the test 2 < 2 fails, and
  // the walk still counts as a success.
  ASSERT_TRUE(WalkTree(ctx_, "git", dir_, "", [&](Entry&& e) {
    walked.push_back(e.Name);
    return walked.size() < 2;
  }));
  EXPECT_EQ(walked.size(), 2u);
  // The revision names a blob, not a tree: an error, and not a walk over nothing.
  EXPECT_FALSE(WalkTree(ctx_, "git", dir_, "main:digits.txt", [](Entry&&) { return true; }));
}

TEST_F(ReadTest, BlobsWithLimitsAndBinaryFiles) {
  struct Case {
    const char* name;
    std::string path;
    std::int64_t limit;
    std::string text;
    bool binary;
  };
  // A file of exactly the limit is not cut. The marker comes on top of the limit: 4 bytes kept
  // plus 13 of marker give 17. In bin.dat the NUL is the third byte, so with limit 1 the binary
  // check has to look further than the text it may return.
  const Case kCases[] = {
      {"at the limit", "digits.txt", 10, "0123456789", false},
      {"cut", "digits.txt", 4, "0123\n\xE2\x80\xA6 afgekapt", false},
      {"existence test", "digits.txt", 1, "0\n\xE2\x80\xA6 afgekapt", false},
      {"binary, large limit", "bin.dat", 100000, "", true},
      {"binary, small limit", "bin.dat", 1, "", true},
  };
  for (const auto& c : kCases) {
    auto blob = Blob(ctx_, "git", dir_, "main", c.path, c.limit);
    ASSERT_TRUE(blob) << c.name << ": " << blob.error().Text();
    EXPECT_EQ(blob->text, c.text) << c.name;
    EXPECT_EQ(blob->binary, c.binary) << c.name;
  }
  // One line feed, three bytes for the ellipsis, one blank and eight letters.
  EXPECT_EQ(kCutMarker.size(), 13u);
  EXPECT_FALSE(Blob(ctx_, "git", dir_, "main", "missing.txt", 10));

  auto size = BlobSize(ctx_, "git", dir_, "main", "digits.txt");
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 10);
  EXPECT_FALSE(BlobSize(ctx_, "git", dir_, "main", "missing.txt"));
}

// A file larger than memory allows must not be read whole: a "git" that never stops writing
// still gives the cut text.
TEST_F(ReadTest, BlobStopsReadingAtTheLimit) {
  // The script ignores its arguments, and exec puts yes in the shell's place, so no shell is left
  // between Blob and the endless writer. A Blob that waited for the end of the output would hang
  // here.
  auto fake = tmp_->Write("endless-git", "#!/bin/sh\nexec yes 0123456789\n");
  ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
  auto blob = Blob(ctx_, fake, dir_, "main", "digits.txt", 15);
  ASSERT_TRUE(blob) << blob.error().Text();
  // One line is 11 bytes with its line feed, which leaves 4 of the 15 for the next line.
  EXPECT_EQ(blob->text, std::string("0123456789\n0123") + std::string(kCutMarker));
}

// A cut never splits a character: it moves back to the character's first byte.
TEST_F(ReadTest, BlobCutKeepsCharactersWhole) {
  // "a", "é" (2 bytes), "€" (3 bytes), "😀" (4 bytes), "z".
  auto fake = tmp_->Write("utf8-git",
                          "#!/bin/sh\nprintf 'a\\303\\251\\342\\202\\254\\360\\237\\230\\200z'\n");
  ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
  const std::string marker(kCutMarker);
  struct Case {
    std::int64_t limit;
    std::string text;
  };
  // By offset: a is byte 0, é 1-2, € 3-5, the emoji 6-9 and z 10, 11 bytes in all. Limit 5 would
  // end inside €, so the cut moves back to offset 3; limit 6 ends right after it and keeps it.
  // Limit 11 holds the whole text and adds no marker.
  const Case kCases[] = {
      {2, "a" + marker},
      {3, "a\xC3\xA9" + marker},
      {4, "a\xC3\xA9" + marker},
      {5, "a\xC3\xA9" + marker},
      {6, "a\xC3\xA9\xE2\x82\xAC" + marker},
      {9, "a\xC3\xA9\xE2\x82\xAC" + marker},
      {10, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" + marker},
      {11, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"},
  };
  for (const auto& c : kCases) {
    auto blob = Blob(ctx_, fake, dir_, "main", "any.txt", c.limit);
    ASSERT_TRUE(blob) << c.limit << ": " << blob.error().Text();
    EXPECT_EQ(blob->text, c.text) << "limit " << c.limit;
  }
}

TEST_F(ReadTest, RefsBranchesTagsAndCounts) {
  auto refs = Refs(ctx_, "git", dir_);
  ASSERT_TRUE(refs);
  EXPECT_EQ(refs->at("refs/heads/main"), c_[5]);
  EXPECT_EQ(refs->at("refs/heads/feature"), c_[4]);
  EXPECT_EQ(refs->at("refs/tags/v1"), c_[1]);
  EXPECT_NE(refs->at("refs/tags/v2"), c_[3]);  // The tag object, not the commit.
  // Two branches and two tags; HEAD is not listed as a ref of its own.
  EXPECT_EQ(refs->size(), 4u);

  EXPECT_THAT(*Branches(ctx_, "git", dir_), ElementsAre("feature", "main"));
  EXPECT_THAT(*Tags(ctx_, "git", dir_), ElementsAre("v1", "v2"));
  EXPECT_FALSE(Branches(ctx_, "git", tmp_->Sub("not-a-repo")));

  EXPECT_TRUE(HasBranch(ctx_, "git", dir_, "feature"));
  // The beginning of an existing branch name is not a match.
  EXPECT_FALSE(HasBranch(ctx_, "git", dir_, "feat"));
  EXPECT_FALSE(HasBranch(ctx_, "git", dir_, ""));
  EXPECT_TRUE(HasCommit(ctx_, "git", dir_, c_[2]));
  // The id exists, but it is the tag object's. HasCommit does not follow the tag to c3.
  EXPECT_FALSE(HasCommit(ctx_, "git", dir_, refs->at("refs/tags/v2")));
  EXPECT_FALSE(HasCommit(ctx_, "git", dir_, "deadbeef"));

  auto stats = Stats(ctx_, "git", dir_, "");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->commits, 5);
  EXPECT_EQ(stats->branches, 2);
  EXPECT_EQ(stats->tags, 2);
  // Only the commit count depends on the revision: v2 leads to c3, which has c2 and c1 behind it.
  EXPECT_EQ(Stats(ctx_, "git", dir_, "v2")->commits, 3);
  // A revision without history (a default branch that does not exist) has no commits, and the
  // repository its branches and tags all the same.
  for (const std::string& rev : {std::string("missing"), std::string(kNoRef)}) {
    auto none = Stats(ctx_, "git", dir_, rev);
    ASSERT_TRUE(none) << rev << ": " << none.error().Text();
    EXPECT_EQ(none->commits, 0) << rev;
    EXPECT_EQ(none->branches, 2) << rev;
    EXPECT_EQ(none->tags, 2) << rev;
  }
  // A folder that is no repository must fail, unlike a revision without history, or a broken path
  // would pass for an empty project.
  EXPECT_FALSE(Stats(ctx_, "git", tmp_->Sub("not-a-repo"), ""));

  auto stat = DiffStat(ctx_, "git", dir_, c_[1], c_[3]);
  ASSERT_TRUE(stat);
  EXPECT_EQ(std::count(stat->begin(), stat->end(), '\n'), 1);
  // Seven characters are compared because git may abbreviate an id to more than that, depending on
  // the repository.
  EXPECT_TRUE(stat->starts_with(c_[3].substr(0, 7)));

  EXPECT_THAT(*Subjects(ctx_, "git", dir_, "main", 2),
              ElementsAre("merge feature", "feature work"));
  // A count of 0 still gives a subject, and v1 has only c1 in its history.
  EXPECT_THAT(*Subjects(ctx_, "git", dir_, "v1", 0), ElementsAre("first"));
  EXPECT_FALSE(Subjects(ctx_, "git", dir_, "", 3));  // No HEAD default here.
}

// A branch and a tag of one name are each listed under that name, never as "heads/x".
TEST(ShortNames, SameNameForBranchAndTag) {
  testing::TempDir tmp;
  testing::RepoBuilder b(tmp.Sub("work"));
  b.Commit("one", 1700000000);
  // For a branch that shares its name with a tag, git's own short form is "heads/v1". The tag
  // called main sets up the same clash for the default branch.
  b.Branch("v1");
  b.Tag("v1", "HEAD");
  b.Tag("main", "HEAD");
  std::string dir = b.Bare(tmp.Sub("repo.git"));
  auto ctx = base::Context::Background();
  EXPECT_THAT(*Branches(ctx, "git", dir), ElementsAre("main", "v1"));
  EXPECT_THAT(*Tags(ctx, "git", dir), ElementsAre("main", "v1"));
}

TEST(RefHelpers, AllZeroAndBranchOfRef) {
  // An empty id counts as all zero, because it holds no other character.
  EXPECT_TRUE(allZero(""));
  EXPECT_TRUE(allZero(std::string(40, '0')));
  EXPECT_FALSE(allZero("000a"));
  // Only the leading refs/heads/ is removed, so slashes within the branch name stay. With nothing
  // left after it there is no branch.
  EXPECT_EQ(BranchOfRef("refs/heads/feat/x"), "feat/x");
  EXPECT_EQ(BranchOfRef("refs/heads/"), std::nullopt);
  EXPECT_EQ(BranchOfRef("refs/tags/v1"), std::nullopt);
  // Git reports a branch without commits as a failure, and this text tells that case from real
  // errors such as the one below, which must not pass for an empty history.
  EXPECT_TRUE(
      emptyHistory(Error("fatal: your current branch 'main' does not have any commits yet")));
  EXPECT_FALSE(emptyHistory(Error("fatal: not a git repository")));
}

TEST(Runner, FailureTextIsGitsTrimmedStandardError) {
  testing::TempDir tmp;
  auto out =
      run(base::Context::Background(), "", std::nullopt, {"-C", tmp.Sub("missing"), "status"});
  ASSERT_FALSE(out);
  // The comparison is exact: the line feed that ends git's message must be gone, and git has to
  // answer in English.
  EXPECT_EQ(out.error().Text(),
            "fatal: cannot change to '" + tmp.Sub("missing") + "': No such file or directory");
  // This program fails without writing anything, so the error text falls back to the exit status.
  auto silent = run(base::Context::Background(), "/bin/false", std::nullopt, {});
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Text(), "exit status 1");
  auto ok = run(base::Context::Background(), "git", std::nullopt, {"--version"});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->ends_with("\n"));  // Untrimmed.
}

}  // namespace
}  // namespace wendrix::gitrepo
