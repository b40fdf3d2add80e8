#include "names/names.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/exec.h"

namespace wendrix::names {
namespace {

// "" when valid, otherwise the error's key; the argument must be the whole input.
std::string outcome(const Status& s, std::string_view input) {
  if (s) return "";
  const Error::LocalisedPart* loc = s.error().AsLocalised();
  if (!loc) return "unlocalised";
  if (loc->args != base::Args{base::Arg(input)}) return loc->key + " with a wrong argument";
  return loc->key;
}

struct Case {
  std::string in;
  const char* want;
};

TEST(ValidUsername, Cases) {
  const Case cases[] = {
      {"0day", ""},
      {"a", ""},
      {"ann_b-2", ""},
      {std::string(63, 'a'), ""},
      {std::string(64, 'a'), "err.userName"},
      {"", "err.userName"},
      {"Ab", "err.userName"},
      {"-x", "err.userName"},
      {"_x", "err.userName"},
      {"a.b", "err.userName"},
      {"ann\n", "err.userName"},
      {"help", "err.userName"},
      {"g", "err.userName"},
      {"settings", "err.userName"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(ValidUsername(c.in), c.in), c.want) << c.in;
}

TEST(ValidGroupPath, Cases) {
  const Case cases[] = {
      {"newsroom", ""},
      {"team-a_1", ""},
      {std::string(63, 'g'), ""},
      {std::string(64, 'g'), "err.groupPath"},
      {"9lives", "err.groupPath"},
      {"new", "err.groupPath"},
      {"api", "err.groupPath"},
      {"Team", "err.groupPath"},
      {"", "err.groupPath"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(ValidGroupPath(c.in), c.in), c.want) << c.in;
}

TEST(ValidRepoName, Cases) {
  const Case cases[] = {
      {"My.Repo_1", ""},
      {"api", ""},  // reserved words apply to owners only
      {"g", ""},
      {"0-x", ""},
      {std::string(63, 'R'), ""},
      {std::string(64, 'R'), "err.repoName"},
      {".hidden", "err.repoName"},
      {"site.GIT", "err.repoName"},
      {"x.git", "err.repoName"},
      {"a b", "err.repoName"},
      {"-x", "err.repoName"},
      {"", "err.repoName"},
      {"é", "err.repoName"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(ValidRepoName(c.in), c.in), c.want) << c.in;
}

TEST(Slug, Examples) {
  struct SlugCase {
    const char* kind;
    std::string in;
    std::string want;  // "" for err.slug
  };
  const SlugCase cases[] = {
      {"group", "  Ærø Ståle & Co.  ", "aero-stale-co"},
      {"repo", "Web Site 2.0!", "web-site-2.0"},
      {"repo", "___", ""},
      {"group", "Help", ""},  // reserved
      {"group", "2024 plans", ""},
      {"repo", "2024 plans", "2024-plans"},
      {"repo", std::string(100, 'a'), std::string(63, 'a')},
      {"repo", std::string(62, 'a') + " b", std::string(62, 'a')},
      {"group", "Straße Œuvre Þing Ÿes", "strasse-oeuvre-thing-yes"},
      // Full lower-casing: "İ" is "i" and a combining dot above, a separator; letters whose
      // lower case lies in the folding table or in ASCII fold as their lower case does.
      {"repo", "İstanbul", "i-stanbul"},
      {"group", "İZMİR", "i-zmi-r"},
      {"repo", "\u212Aelvin \u212Bngstr\u00F6m \u1E9E", "kelvin-angstrom-ss"},
      {"repo", "ĀĒĪŌŪ Œ Ÿ", "aeiou-oe-y"},
      {"repo", "e\xCC\x81t\xC3\xA9", "e-te"},  // a combining accent is a separator
      {"repo", "--a--b--", "a-b"},
      {"repo", "._a_.", "a"},
      {"repo", "Ünïcode ΣΑΣ", "unicode"},
      {"repo", "x.GIT", ""},
      {"team", "Anything", ""},  // unknown kind
      // Letters of other scripts are separators, whatever the low byte of their code point
      // (U+0442 "т" ends in the byte of "B", U+0435 "е" in that of "5", U+0161 "š" in "a").
      {"repo", "тест", ""},
      {"repo", "Новый проект", ""},
      {"group", "Новый проект", ""},
      {"repo", "šš", ""},
      {"repo", "Łódź", "od"},
      {"repo", "Příliš žluťoučký kůň", "p-ili-lu-ou-ky-k"},
      {"repo", "тест app", "app"},
      {"group", "Ελληνικά docs", "docs"},
      {"repo", "日本語 2", "2"},
      {"repo", "مشروع", ""},
      {"repo", "x\xF0\x9F\x99\xA1y", "x-y"},  // U+1F661 ends in the byte of "a"
  };
  for (const auto& c : cases) {
    auto got = Slug(std::string_view(c.kind), c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.kind << " " << c.in << " gave " << *got;
      ASSERT_NE(got.error().AsLocalised(), nullptr);
      EXPECT_EQ(got.error().AsLocalised()->key, "err.slug");
      EXPECT_TRUE(got.error().AsLocalised()->args.empty());
    } else {
      ASSERT_TRUE(got) << c.kind << " " << c.in;
      EXPECT_EQ(*got, c.want) << c.kind << " " << c.in;
    }
  }
  EXPECT_EQ(*Slug(SlugKind::kGroup, "Design Team"), "design-team");
}

TEST(ValidBranch, Cases) {
  const Case cases[] = {
      {"feature/x-1", ""},
      {".github/ci", ""},
      {"main", ""},
      {std::string(200, 'b'), ""},
      {std::string(201, 'b'), "err.branchName"},
      {"", "err.branchName"},
      {"a//b", "err.branchName"},
      {"/a", "err.branchName"},
      {"a/", "err.branchName"},
      {"a..b", "err.branchName"},
      {"a@{1}", "err.branchName"},
      {"x.lock", "err.branchName"},
      {"a/./b", "err.branchName"},
      {"a/-b", "err.branchName"},
      {"-b", "err.branchName"},
      {"a./b", "err.branchName"},
      {"fé", "err.branchName"},
      {"a b", "err.branchName"},
      {"a~1", "err.branchName"},
      // Names git gives refs of its own: only whole names, in upper case.
      {"HEAD", "err.branchName"},
      {"FETCH_HEAD", "err.branchName"},
      {"ORIG_HEAD", "err.branchName"},
      {"AUTO_MERGE", "err.branchName"},
      {"head", ""},
      {"feature/HEAD", ""},
      {"HEADS", ""},
      // Names git reads as another ref: the full name they spell, or refs/ and the name.
      {"refs/heads/main", "err.branchName"},
      {"refs/tags/v1", "err.branchName"},
      {"heads/main", "err.branchName"},
      {"tags/v1", "err.branchName"},
      {"remotes/origin/main", "err.branchName"},
      {"refs", ""},
      {"heads", ""},
      {"feature/refs/x", ""},
      {"tagsx/v1", ""},
      {"my-heads/x", ""},
      // Spelled like a full object id, which every lookup reads as that object.
      {std::string(40, 'a'), "err.branchName"},
      {"0123456789ABCDEF0123456789abcdef01234567", "err.branchName"},
      {std::string(64, '7'), "err.branchName"},
      {std::string(39, 'a'), ""},
      {std::string(41, 'a'), ""},
      {std::string(63, '7'), ""},
      {std::string(39, 'a') + "g", ""},
      {"x/" + std::string(40, 'a'), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(ValidBranch(c.in), c.in), c.want) << c.in;
}

TEST(ValidTag, Cases) {
  const Case cases[] = {
      {"release-1.0.0_rc", ""},
      {std::string(80, 't'), ""},
      {"", "err.tag"},
      {"-x", "err.tag"},
      {"a..b", "err.tag"},
      {std::string(81, 't'), "err.tag"},
      {"x/y", "err.tagChar"},
      {"a b", "err.tagChar"},
      {"v1\n", "err.tagChar"},
      // Names git gives refs of its own, and "@", its short name for HEAD.
      {"HEAD", "err.tag"},
      {"FETCH_HEAD", "err.tag"},
      {"ORIG_HEAD", "err.tag"},
      {"MERGE_HEAD", "err.tag"},
      {"CHERRY_PICK_HEAD", "err.tag"},
      {"REVERT_HEAD", "err.tag"},
      {"BISECT_HEAD", "err.tag"},
      {"REBASE_HEAD", "err.tag"},
      {"AUTO_MERGE", "err.tag"},
      {"@", "err.tag"},
      {"Head", ""},
      {"HEAD-1", ""},
      {"v1_HEAD", ""},
      {std::string(40, 'f'), "err.tag"},
      {std::string(64, 'F'), "err.tag"},
      {"20240101", ""},
      {std::string(41, 'f'), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(ValidTag(c.in), c.in), c.want) << c.in;
}

// Each case as written, and git itself agreeing with it.
TEST(GitRefName, AgreesWithGit) {
  const struct {
    std::string name;
    bool ok;
  } kCases[] = {
      {"main", true},
      {"v1.2.3", true},
      {"feature/x_y-z", true},
      {"refs/tags/v1", true},
      {"a/-b", true},
      {"HEAD", true},
      {"caf\xc3\xa9", true},
      {"a.lock", false},
      {"a.lock/b", false},
      {"refs/tags/x.lock", false},
      {"a/.b", false},
      {".b", false},
      {"refs/tags/.x", false},
      {"a//b", false},
      {"/a", false},
      {"a/", false},
      {"a.", false},
      {"a..b", false},
      {"a@{1}", false},
      {"@", false},
      {"", false},
      {"a b", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a~1", false},
      {"a^", false},
      {"a:b", false},
      {"a?", false},
      {"a*", false},
      {"a[b", false},
      {"a\\b", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(GitRefName(c.name), c.ok) << c.name;
    base::Command git;
    git.argv = {"git", "check-ref-format", "--allow-onelevel", c.name};
    auto out = base::Run(base::Context::Background(), git);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(out->ok(), c.ok) << "git on " << c.name;
  }
}

}  // namespace
}  // namespace wendrix::names
