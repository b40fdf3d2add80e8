// Tag listing, creation and deletion, release tags, and the guards on names and revisions,
// against real bare repositories.
#include "gitrepo/tags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unordered_map>

#include "base/files.h"
#include "base/strings.h"
#include "gitrepo/read.h"
#include "support/gitfixture.h"
#include "support/testutil.h"

namespace wendrix::gitrepo {
namespace {

using wendrix::testing::KeyOf;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A program that does not exist: a guard that answers with its own error has run no git.
constexpr std::string_view kNoGit = "/nonexistent/git";

// main with two commits, a branch "release" (also the name of a tag), light and annotated tags.
class Tags : public ::testing::Test {
 protected:
  void SetUp() override {
    b_.Write("a.txt", "a\n");
    first_ = b_.Commit("first", 1700000000);
    b_.Write("a.txt", "b\n");
    second_ = b_.Commit("second commit", 1700000100);
    b_.Branch("release", first_);
    dir_ = b_.Bare(tmp_.Sub("repo.git"));
  }

  std::string git(const std::vector<std::string>& args) {
    return base::Trim(testing::Git(args, dir_));
  }

  base::Context ctx_ = base::Context::Background();
  testing::TempDir tmp_;
  testing::RepoBuilder b_{tmp_.Sub("work")};
  std::string dir_, first_, second_;
};

TEST(UsableTag, Cases) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case kCases[] = {
      {"v1.0", true},
      {"release/2024", true},
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {"", false},
      {"-v1", false},
      {"/v1", false},
      {"v1/", false},
      {"v1..2", false},
      {"a//b", false},
      {"a@{1}", false},
      {"a b", false},
      {"a\tb", false},
      {"a\nb", false},
      {"a\\b", false},
      {"a:b", false},
      {"a[b", false},
      {"a~1", false},
      {"a^", false},
      {"a?", false},
      {"a*", false},
  };
  for (const auto& c : kCases) {
    auto st = usableTag(c.name);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << base::Quote(c.name);
    if (!st) {
      EXPECT_EQ(KeyOf(st.error()), "err.tag");
    }
  }
}

TEST_F(Tags, CreateLightAndAnnotated) {
  auto v1 = CreateTag(ctx_, "git", dir_, "v1", "main~1", "   \n ", "rix", "rix@x.test");
  ASSERT_TRUE(v1) << v1.error().Text();
  auto v2 = CreateTag(ctx_, "git", dir_, "v2", "  main ", "  Release two\n\nNotes.  ", "rix",
                      "rix@commits.example.test");
  ASSERT_TRUE(v2) << v2.error().Text();
  // Each reports the tag it made, with the id it was given.
  using Ids = std::unordered_map<std::string, std::string>;
  EXPECT_THAT(v1->before, IsEmpty());
  EXPECT_EQ(v1->after, (Ids{{"refs/tags/v1", first_}}));
  EXPECT_THAT(v2->before, IsEmpty());
  EXPECT_EQ(v2->after, (Ids{{"refs/tags/v2", git({"rev-parse", "refs/tags/v2"})}}));
  EXPECT_EQ(git({"cat-file", "-t", "refs/tags/v1"}), "commit");
  EXPECT_EQ(git({"rev-parse", "refs/tags/v1"}), first_);
  EXPECT_EQ(git({"cat-file", "-t", "refs/tags/v2"}), "tag");
  EXPECT_EQ(git({"rev-parse", "refs/tags/v2^{commit}"}), second_);
  EXPECT_EQ(
      git({"for-each-ref", "--format=%(taggername) %(taggeremail)|%(contents)", "refs/tags/v2"}),
      "rix <rix@commits.example.test>|Release two\n\nNotes.");
  EXPECT_TRUE(HasTag(ctx_, "git", dir_, "v2"));
  // The private home folder made inside the repository is gone again.
  auto entries = base::ListDir(dir_);
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) EXPECT_FALSE(e.starts_with("home-")) << e;
}

// An annotated tag reads as one "git tag -a" makes: the message cleaned up by git's rules
// (comment lines and surplus blank lines dropped), the tagger as given.
TEST_F(Tags, AnnotatedTagsAsGitWritesThem) {
  const std::string message = "# a comment\n\n  Title  \n\n\n\nBody line\n# another\n";
  ASSERT_TRUE(CreateTag(ctx_, "git", dir_, "ours", "main", message, "rix", "rix@x.test"));
  ASSERT_TRUE(Tag(ctx_, "git", dir_, "empty", second_, "", "rix", "rix@x.test", "n@x.test"));
  testing::Git({"tag", "-a", "-m", "  Title  \n\n\n\nBody line", "theirs", "main"}, dir_);
  auto body = [&](const std::string& tag) {
    std::string text = testing::Git({"cat-file", "tag", "refs/tags/" + tag}, dir_);
    return text.substr(text.find("\n\n"));
  };
  EXPECT_EQ(body("ours"), body("theirs"));
  EXPECT_EQ(body("ours"), "\n\n  Title\n\nBody line\n");
  EXPECT_EQ(body("empty"), "\n\n");
  EXPECT_EQ(git({"for-each-ref", "--format=%(taggername) %(taggeremail)", "refs/tags/ours"}),
            "rix <rix@x.test>");
  // A tag of the name that exists stays as it is.
  auto again = Tag(ctx_, "git", dir_, "ours", first_, "x", "rix", "rix@x.test", "n@x.test");
  ASSERT_FALSE(again);
  EXPECT_EQ(git({"rev-parse", "refs/tags/ours^{commit}"}), second_);
}

TEST_F(Tags, CreateRefusals) {
  ASSERT_TRUE(CreateTag(ctx_, "git", dir_, "v1", "main", "", "rix", "rix@x.test"));
  struct Case {
    std::string name, rev, message, key;
    std::string_view git = "git";
  };
  const Case kCases[] = {
      {"bad name", "main", "", "err.tagChar", kNoGit},
      {"-v2", "main", "", "err.tag", kNoGit},
      // Screened revisions never reach git.
      {"v2", "main..release", "", "err.tagRef", kNoGit},
      {"v2", "-main", "", "err.tagRef", kNoGit},
      {"v2", "  ", "", "err.tagRef", kNoGit},
      {"v2", "main\\x", "", "err.tagRef", kNoGit},
      {"v2", "no-such-branch", "", "err.tagRef"},
      {"v1", "main", "", "err.tagExists"},
      {"v2", "main", " " + std::string(5001, 'm') + " ", "err.tagLong"},
  };
  for (const auto& c : kCases) {
    auto st = CreateTag(ctx_, c.git, dir_, c.name, c.rev, c.message, "rix", "rix@x.test");
    ASSERT_FALSE(st) << c.name << " " << c.rev;
    EXPECT_EQ(KeyOf(st.error()), c.key) << c.name << " " << c.rev << ": " << st.error().Text();
  }
  // The refused revision is reported trimmed.
  auto st = CreateTag(ctx_, "git", dir_, "v2", " nope ", "", "rix", "rix@x.test");
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().AsLocalised(), nullptr);
  EXPECT_EQ(st.error().AsLocalised()->args.at(0).Text(), "nope");
  // A message of exactly 5000 bytes is fine.
  EXPECT_TRUE(CreateTag(ctx_, "git", dir_, "v3", "main", std::string(5000, 'm'), "rix", "r@x"));
  EXPECT_EQ(git({"tag", "-l"}), "v1\nv3");
}

TEST_F(Tags, DeleteAndHasTag) {
  ASSERT_TRUE(CreateTag(ctx_, "git", dir_, "v1", "main", "", "rix", "rix@x.test"));
  EXPECT_FALSE(HasTag(ctx_, kNoGit, dir_, "v 1"));  // Refused before git runs.
  auto bad = DeleteTag(ctx_, kNoGit, dir_, "a..b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(KeyOf(bad.error()), "err.tag");
  auto missing = DeleteTag(ctx_, "git", dir_, "v9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(KeyOf(missing.error()), "err.tagMissing");
  testing::Git({"pack-refs", "--all"}, dir_);  // A packed tag goes as well as a loose one.
  ASSERT_TRUE(DeleteTag(ctx_, "git", dir_, "v1"));
  EXPECT_FALSE(HasTag(ctx_, "git", dir_, "v1"));
  // A branch of the same name is not a tag.
  EXPECT_FALSE(HasTag(ctx_, "git", dir_, "release"));
}

TEST_F(Tags, ReleaseTagIdentity) {
  struct Case {
    std::string tag, name, email, want;
  };
  const Case kCases[] = {
      {"r1", "ann", "ann@commits.example.test", "ann <ann@commits.example.test>"},
      // Either part blank: the server's own identity, never half of the given one.
      {"r2", "ann", "", "Wendrix <noreply@example.test>"},
      {"r3", "  ", "ann@commits.example.test", "Wendrix <noreply@example.test>"},
  };
  for (const auto& c : kCases) {
    auto st = Tag(ctx_, "git", dir_, c.tag, second_, "Release " + c.tag, c.name, c.email,
                  "noreply@example.test");
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(git({"for-each-ref", "--format=%(taggername) %(taggeremail)", "refs/tags/" + c.tag}),
              c.want)
        << c.tag;
    EXPECT_EQ(git({"cat-file", "-t", "refs/tags/" + c.tag}), "tag");
  }
  auto dup = Tag(ctx_, "git", dir_, "r1", second_, "again", "ann", "a@x", "noreply@example.test");
  ASSERT_FALSE(dup);
  EXPECT_THAT(dup.error().Text(), HasSubstr("already exists"));
}

TEST_F(Tags, ListNewestFirstWithDetails) {
  testing::RepoBuilder& b = b_;
  // An annotated and a light tag of the same second are listed by name; a tag named like a
  // branch keeps its own name; a tag of a tag peels one level.
  b.Tag("zeta", first_, "Zeta\n\nbody text", 1700000000);
  b.Tag("alpha", first_);
  b.Tag("release", second_, "Rel", 1700000200);
  b.Tag("outer", "release", "Outer", 1700000300);
  std::string dir = b.Bare(tmp_.Sub("listed.git"));
  std::string release_obj = base::Trim(testing::Git({"rev-parse", "refs/tags/release"}, dir));

  auto tags = ListTags(ctx_, "git", dir);
  ASSERT_TRUE(tags) << tags.error().Text();
  std::vector<std::string> names;
  for (const auto& t : *tags) names.push_back(t.Name);
  EXPECT_THAT(names, ElementsAre("outer", "release", "alpha", "zeta"));

  const TagInfo& outer = (*tags)[0];
  EXPECT_TRUE(outer.Annotated);
  EXPECT_EQ(outer.CommitSHA, release_obj);
  EXPECT_EQ(outer.Message, "Outer");
  const TagInfo& rel = (*tags)[1];
  EXPECT_EQ(rel.CommitSHA, second_);
  EXPECT_EQ(rel.CommitSubject, "second commit");
  EXPECT_EQ(rel.Unix, 1700000200);
  const TagInfo& alpha = (*tags)[2];
  EXPECT_FALSE(alpha.Annotated);
  EXPECT_EQ(alpha.CommitSHA, first_);
  EXPECT_EQ(alpha.CommitSubject, "first");
  EXPECT_EQ(alpha.Message, "");
  EXPECT_EQ(alpha.Unix, 1700000000);
  const TagInfo& zeta = (*tags)[3];
  EXPECT_TRUE(zeta.Annotated);
  EXPECT_EQ(zeta.Message, "Zeta\n\nbody text");
  EXPECT_EQ(zeta.CommitSubject, "first");

  std::string empty = testing::EmptyBare(tmp_.Sub("empty.git"));
  auto none = ListTags(ctx_, "git", empty);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());
}

TEST_F(Tags, ResolveCommitGivesTheFullID) {
  auto id = resolveCommit(ctx_, "git", dir_, " release ");
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, first_);
}

}  // namespace
}  // namespace wendrix::gitrepo
