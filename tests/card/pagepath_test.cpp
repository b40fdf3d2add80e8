/*
 * Pins down the two steps that turn a page path into the thing a card describes. ParsePagePath
 * trims and splits the path, chooses between site, group, user and repository, and for a
 * repository leaves the segments after the name in Rest. ParseRepoPage takes such segments and
 * chooses the page inside the repository, falling back to the repository itself for what it can't
 * use. Both loops compare just the fields that belong to the expected kind, so the others are left
 * open.
 */
#include "card/pagepath.h"

#include <gtest/gtest.h>

namespace wendrix::card {
namespace {

using K = PagePath::Card;
using Segs = std::vector<std::string>;

TEST(ParsePagePath, Cases) {
  struct Case {
    std::string_view in;
    K kind;
    std::string path, a, b;  // Group or user in a; owner and name in a and b.
    Segs rest;
  };
  // Path is normalised to one leading slash and no trailing one, but keeps ".git", which is taken
  // off Name alone; "/o/.git" therefore has an empty Name. A lone segment is the site, as is
  // anything here under "-", and "groups" or "users" need a second segment to count.
  const Case kCases[] = {
      {"", K::kSite, "/"},
      {"  \t", K::kSite, "/"},
      {"///", K::kSite, "/"},
      {"/o/r/", K::kRepo, "/o/r", "o", "r"},
      {"  /o/r  ", K::kRepo, "/o/r", "o", "r"},
      {"o/r", K::kRepo, "/o/r", "o", "r"},
      {"/o/r.git", K::kRepo, "/o/r.git", "o", "r"},
      {"/o/.git", K::kRepo, "/o/.git", "o", ""},
      {"/o/git", K::kRepo, "/o/git", "o", "git"},
      {"/o/r/-/blob/src/a.go",
       K::kRepo,
       "/o/r/-/blob/src/a.go",
       "o",
       "r",
       {"-", "blob", "src", "a.go"}},
      {"/-/card.png", K::kSite, "/-/card.png"},
      {"/-/lang", K::kSite, "/-/lang"},
      {"/help", K::kSite, "/help"},
      {"/groups", K::kSite, "/groups"},
      {"/users", K::kSite, "/users"},
      {"/groups/team/settings", K::kGroup, "/groups/team/settings", "team"},
      {"/groups/team", K::kGroup, "/groups/team", "team"},
      {"/users/ann/", K::kUser, "/users/ann", "ann"},
      {"/users/ann/repos", K::kUser, "/users/ann/repos", "ann"},
  };
  for (const auto& c : kCases) {
    PagePath p = ParsePagePath(c.in);
    EXPECT_EQ(p.Kind, c.kind) << c.in;
    EXPECT_EQ(p.Path, c.path) << c.in;
    if (c.kind == K::kGroup) {
      EXPECT_EQ(p.Group, c.a) << c.in;
    }
    if (c.kind == K::kUser) {
      EXPECT_EQ(p.User, c.a) << c.in;
    }
    if (c.kind == K::kRepo) {
      EXPECT_EQ(p.Owner, c.a) << c.in;
      EXPECT_EQ(p.Name, c.b) << c.in;
      EXPECT_EQ(p.Rest, c.rest) << c.in;
    }
  }
}

TEST(ParseRepoPage, Dispatch) {
  using R = RepoPage::Card;
  struct Case {
    Segs rest;
    R kind;
    std::string arg;
    std::int64_t number;
  };
  // The leading "-" is required: "tree" without it means the repository. A blob without a path is
  // still a file, while a commit without an id is not a commit. Issue 0 and pipeline -3 fall back
  // to the repository, as does the twenty-digit number, which exceeds 64 bits.
  const Case kCases[] = {
      {{}, R::kRepo},
      {{"-", "tree", "src"}, R::kRepo},
      {{"-", "settings"}, R::kRepo},
      {{"-", "issues"}, R::kRepo},
      {{"-", "merge-requests", "new"}, R::kRepo},
      {{"tree", "main"}, R::kRepo},
      {{"-", "blob", "src", "a.go"}, R::kFile, "src/a.go"},
      {{"-", "blob"}, R::kFile, ""},
      {{"-", "commit", "abc1234"}, R::kCommit, "abc1234"},
      {{"-", "commit"}, R::kRepo},
      {{"-", "issues", "12"}, R::kIssue, "", 12},
      {{"-", "issues", "0"}, R::kRepo},
      {{"-", "issues", "abc"}, R::kRepo},
      {{"-", "issues", "+3"}, R::kIssue, "", 3},
      {{"-", "merge-requests", "7"}, R::kMergeRequest, "", 7},
      // Any number reaches the lookup, which finds no merge request 0 or -1.
      {{"-", "merge-requests", "0"}, R::kMergeRequest, "", 0},
      {{"-", "merge-requests", "-1"}, R::kMergeRequest, "", -1},
      {{"-", "merge-requests", "x"}, R::kRepo},
      {{"-", "pipelines", "42"}, R::kPipeline, "", 42},
      {{"-", "pipelines", "-3"}, R::kRepo},
      {{"-", "pipelines", "99999999999999999999"}, R::kRepo},
      {{"-", "releases"}, R::kReleases},
      {{"-", "releases", "2.0"}, R::kReleases},
  };
  for (const auto& c : kCases) {
    RepoPage p = ParseRepoPage(c.rest);
    std::string name = c.rest.empty() ? "(none)" : c.rest.back();
    EXPECT_EQ(p.Kind, c.kind) << name;
    if (c.kind == R::kFile) {
      EXPECT_EQ(p.File, c.arg) << name;
    }
    if (c.kind == R::kCommit) {
      EXPECT_EQ(p.Commit, c.arg) << name;
    }
    if (c.kind == R::kIssue || c.kind == R::kMergeRequest || c.kind == R::kPipeline) {
      EXPECT_EQ(p.Number, c.number) << name;
    }
  }
  EXPECT_TRUE(IsReleasesPage({"-", "releases"}));
  // Further segments are allowed after "releases".
  EXPECT_TRUE(IsReleasesPage({"-", "releases", "new"}));
  EXPECT_FALSE(IsReleasesPage({"-", "tags"}));
  EXPECT_FALSE(IsReleasesPage({"releases"}));
}

}  // namespace
}  // namespace wendrix::card
