/*
 * Checks how plain facts about repositories and what belongs to them become the Render of a card.
 * File, commit, merge request, pipeline and release builders take a finished repository card as
 * their base, which repo() supplies here; the tests look for its avatar "PNG" to show that it came
 * through. Issue, group and user builders start from the URLs and their own facts instead. Facts
 * are compared as whole lists, so order matters as much as content, and a missing value must leave
 * no empty entry behind. Clipped text counts its ellipsis within the limit.
 */
#include "card/builders.h"

#include <gtest/gtest.h>

#include "logo/logo.h"

namespace wendrix::card {
namespace {

using Facts = std::vector<std::string>;

const URLs kURLs{"https://x.test/o/r", "https://x.test/-/card.png?path=%2Fo%2Fr",
                 "https://x.test/api/v1/oembed?url=x"};

// The base card for the other tests. Its avatar is just a marker string, since repoCard passes
// those bytes on without decoding them. Passing nullopt for the stars means the count is unknown,
// which differs from 0.
Render repo(std::string description = "A tool.", std::optional<std::int64_t> stars = 3) {
  RepoFacts f;
  f.OwnerPath = "acme";
  f.Name = "rocket";
  f.Description = std::move(description);
  f.Language = "Go";
  f.Stars = stars;
  f.CommitID = "0123456789abcdef0123456789abcdef01234567";
  f.CommitSubject = "Fix the countdown";
  f.Avatar = "PNG";
  return repoCard(kURLs, f);
}

TEST(Avatar, LogosBecomePNG) {
  EXPECT_TRUE(avatarType("image/png"));
  EXPECT_TRUE(avatarType("image/jpeg"));
  EXPECT_TRUE(avatarType("image/gif"));
  EXPECT_FALSE(avatarType("image/svg+xml"));
  EXPECT_FALSE(avatarType("image/x-icon"));
  EXPECT_FALSE(avatarType(""));
  // One red pixel as GIF comes back as a PNG of that pixel.
  const std::string gif(
      "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00"
      "\x00\x02\x02\x44\x01\x00;",
      35);
  // The length of 35 given above is needed because the GIF holds zero bytes, at which a plain C
  // string would end.
  std::string png = avatarPNG(gif);
  ASSERT_TRUE(png.starts_with("\x89PNG"));
  // Decoding the result again checks the pixel itself, so the test does not depend on how the
  // encoder lays out its bytes.
  auto img = logo::Decode(base::Context::Background(), png);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 1);
  EXPECT_EQ(img->pix, (std::vector<std::uint8_t>{255, 0, 0, 255}));
  // Input that cannot be decoded gives an empty string, the same as no avatar at all.
  EXPECT_EQ(avatarPNG("<svg/>"), "");
  EXPECT_EQ(avatarPNG(""), "");
}

TEST(RepoCard, Fields) {
  Render r = repo();
  EXPECT_EQ(r.Title, "acme/rocket");
  EXPECT_EQ(r.Description, "A tool.");
  EXPECT_EQ(r.Theme, "#1f6feb");
  EXPECT_EQ(r.Kind, "repository");
  // The commit fact joins the first 8 characters of the ID with the subject.
  EXPECT_EQ(r.Facts, (Facts{"Go", "3 stars", "01234567 Fix the countdown"}));
  EXPECT_EQ(r.Initial, "rocket");
  EXPECT_EQ(r.Avatar, "PNG");
  EXPECT_EQ(r.URL, kURLs.Page);
  EXPECT_EQ(r.Image, kURLs.Image);
  EXPECT_EQ(r.OEmbed, kURLs.OEmbed);

  // Zero stars is a known count and is shown; only nullopt drops the fact, and the later facts
  // then move up by one.
  EXPECT_EQ(repo("", 0).Facts[1], "0 stars");
  EXPECT_EQ(repo("", 1).Facts[1], "1 star");
  EXPECT_EQ(repo("", std::nullopt).Facts, (Facts{"Go", "01234567 Fix the countdown"}));

  RepoFacts bare;
  bare.OwnerPath = "o";
  bare.Name = "r";
  EXPECT_TRUE(repoCard(kURLs, bare).Facts.empty());
}

TEST(RepoCard, ReadmeWhenTheDescriptionIsEmpty) {
  // A description that is only a heading counts as empty, because the excerpt leaves headings out
  // and no prose remains.
  EXPECT_TRUE(needsReadme(""));
  EXPECT_TRUE(needsReadme("# only a heading"));
  EXPECT_FALSE(needsReadme("A tool."));
  RepoFacts f;
  f.Readme = "# Rocket\n\n" + std::string(100, 'a') + " " + std::string(100, 'b') + "\n";
  Render r = repoCard(kURLs, f);
  // The excerpt is clipped to 180 characters: 100 + 1 space + 78 + the ellipsis. The README's
  // heading is gone before the counting starts.
  EXPECT_EQ(r.Description, std::string(100, 'a') + " " + std::string(78, 'b') + "\u2026");
  f.Description = "Own words.";
  EXPECT_EQ(repoCard(kURLs, f).Description, "Own words.");
  // A long commit subject is clipped in its fact.
  f.CommitID = "abc";
  f.CommitSubject = std::string(80, 's');
  // The subject alone is clipped to 72 characters, 71 and the ellipsis; the ID and the space come
  // on top. An ID shorter than 8 characters is used whole.
  EXPECT_EQ(repoCard(kURLs, f).Facts, (Facts{"abc " + std::string(71, 's') + "\u2026"}));
}

TEST(FileCard, LinesRangeAndBinary) {
  const Render base = repo();
  std::string text;
  for (int i = 1; i <= 20; ++i) text += "line " + std::to_string(i) + "\n";
  FileFacts f{"acme/rocket", "src/main.go", text, ParseLines("L3-40")};
  Render r = fileCard(base, f);
  EXPECT_EQ(r.Title, "main.go");
  EXPECT_EQ(r.Kind, "file");
  EXPECT_EQ(r.Theme, "#1f6feb");
  EXPECT_EQ(r.Description.substr(0, 13), "line 3\nline 4");
  EXPECT_TRUE(r.Description.ends_with("line 14"));
  EXPECT_EQ(r.Facts, (Facts{"acme/rocket", "Go", "L3-14"}));
  EXPECT_EQ(r.Initial, "main.go");
  EXPECT_EQ(r.Avatar, "PNG");
  EXPECT_EQ(r.URL, base.URL);

  f.Range = ParseLines("L5");
  EXPECT_EQ(fileCard(base, f).Facts, (Facts{"acme/rocket", "Go", "L5"}));
  EXPECT_EQ(fileCard(base, f).Description, "line 5");

  // Without a range the excerpt is the first 8 lines and there is no line fact.
  f.Range = {};
  Render all = fileCard(base, f);
  EXPECT_EQ(all.Facts, (Facts{"acme/rocket", "Go"}));
  EXPECT_TRUE(all.Description.ends_with("line 8"));

  // A file without text is treated as binary. The repository's language, Go, does not carry over
  // to this card.
  f.Path = "docs/NOTES";
  f.Text.reset();
  Render bin = fileCard(base, f);
  EXPECT_EQ(bin.Title, "NOTES");
  EXPECT_EQ(bin.Description, "Binary file");
  EXPECT_EQ(bin.Kind, "file");
  EXPECT_EQ(bin.Facts, (Facts{"acme/rocket"}));
}

TEST(CommitCard, Fields) {
  // An ID is 7 to 64 hex digits in either case; the rows sit on both sides of each bound.
  EXPECT_TRUE(validCommitID("abcdef0"));
  EXPECT_TRUE(validCommitID("ABCDEF0123"));
  EXPECT_TRUE(validCommitID(std::string(64, 'a')));
  EXPECT_FALSE(validCommitID("abcdef"));
  EXPECT_FALSE(validCommitID("abcdefg"));
  EXPECT_FALSE(validCommitID(std::string(65, 'a')));
  EXPECT_FALSE(validCommitID(""));

  // The three numbers of Changes are lines added, lines removed and files touched, in that order.
  CommitFacts c{"0123456789abcdef", "Ann Smith", std::string(100, 'x'), "Body *text*.",
                Changes{12, 3, 2}};
  Render r = commitCard(repo(), c);
  // The title is clipped to 90 characters: 89 and the ellipsis.
  EXPECT_EQ(r.Title, std::string(89, 'x') + "\u2026");
  EXPECT_EQ(r.Description, "Body text.");
  EXPECT_EQ(r.Theme, "#0c3f86");
  EXPECT_EQ(r.Kind, "commit");
  EXPECT_EQ(r.Facts, (Facts{"Ann Smith", "01234567", "+12 \u22123", "2 files"}));
  EXPECT_EQ(r.Initial, "Ann Smith");
  EXPECT_EQ(r.Avatar, "PNG");
  // Zero removed lines still print as a minus and 0, while an absent diff below drops both the
  // line counts and the file count.
  c.Diff = Changes{1, 0, 1};
  EXPECT_EQ(commitCard(repo(), c).Facts, (Facts{"Ann Smith", "01234567", "+1 \u22120", "1 file"}));
  c.Diff.reset();
  EXPECT_EQ(commitCard(repo(), c).Facts, (Facts{"Ann Smith", "01234567"}));
}

TEST(MRCard, StateThemeAndFacts) {
  MRFacts mr;
  mr.Number = 7;
  mr.Title = "Add telemetry";
  mr.Description = "Adds **telemetry**.";
  mr.Source = "feature";
  mr.Target = "main";
  mr.Author = "ann";
  mr.Status = "open";
  mr.Draft = true;
  Render r = mrCard(repo(), mr);
  EXPECT_EQ(r.Title, "!7 Add telemetry");
  EXPECT_EQ(r.Description, "Adds telemetry.");
  EXPECT_EQ(r.Kind, "merge_request");
  EXPECT_EQ(r.Theme, "#1f6feb");
  // An open draft shows "draft" in place of "open", but keeps the theme of an open request.
  EXPECT_EQ(r.Facts, (Facts{"draft", "feature \u2192 main", "ann"}));
  EXPECT_EQ(r.Initial, "ann");
  EXPECT_EQ(r.Avatar, "PNG");

  struct Case {
    std::string status;
    bool draft;
    std::string state, theme;
  };
  // The draft flag matters only while the request is open: merged and closed win over it.
  const Case kCases[] = {
      {"open", false, "open", "#1f6feb"},
      {"merged", false, "merged", "#146c43"},
      {"merged", true, "merged", "#146c43"},
      {"closed", true, "closed", "#5c6b80"},
  };
  for (const auto& c : kCases) {
    mr.Status = c.status;
    mr.Draft = c.draft;
    Render got = mrCard(repo(), mr);
    EXPECT_EQ(got.Facts[0], c.state) << c.status;
    EXPECT_EQ(got.Theme, c.theme) << c.status;
  }
  // mr still holds the last row of the table, closed and a draft, hence "closed" below. The 9
  // files are not shown, unlike on a commit card.
  mr.Diff = Changes{5, 1, 9};
  mr.Pipeline = "passed";
  EXPECT_EQ(mrCard(repo(), mr).Facts,
            (Facts{"closed", "feature \u2192 main", "ann", "+5 \u22121", "passed"}));
}

TEST(PipeCard, StatusThemeAndRef) {
  // The branch prefix refs/heads/ is cut from the ref fact; a tag's ref further down stays whole.
  PipeFacts p{42, "passed", "refs/heads/main", "Fix the countdown", "ann"};
  Render r = pipeCard(repo(), "rocket", p);
  EXPECT_EQ(r.Title, "#42 passed");
  EXPECT_EQ(r.Description, "Fix the countdown");
  EXPECT_EQ(r.Theme, "#146c43");
  EXPECT_EQ(r.Kind, "pipeline");
  EXPECT_EQ(r.Facts, (Facts{"passed", "main", "Fix the countdown", "ann"}));
  EXPECT_EQ(r.Initial, "rocket");
  EXPECT_EQ(r.Avatar, "PNG");

  // Pending and canceled share the blue that repository cards use; the other three statuses have
  // colours of their own.
  const std::pair<const char*, const char*> kThemes[] = {{"failed", "#9f2d2d"},
                                                         {"passed", "#146c43"},
                                                         {"running", "#9a6700"},
                                                         {"pending", "#1f6feb"},
                                                         {"canceled", "#1f6feb"}};
  for (const auto& [status, theme] : kThemes) {
    p.Status = status;
    EXPECT_EQ(pipeCard(repo(), "rocket", p).Theme, theme) << status;
  }
  PipeFacts tag{3, "failed", "refs/tags/2.0", "", ""};
  EXPECT_EQ(pipeCard(repo(), "rocket", tag).Facts, (Facts{"failed", "refs/tags/2.0"}));
  // The empty ref leaves no gap in the facts, and the title is clipped to 72 characters like a
  // commit subject.
  PipeFacts long_title{4, "running", "", std::string(80, 't'), "bot"};
  EXPECT_EQ(pipeCard(repo(), "rocket", long_title).Facts,
            (Facts{"running", std::string(71, 't') + "\u2026", "bot"}));
}

TEST(ReleaseCard, NewestOrNone) {
  // With no release the card still stands: a general title, the repository's path as description,
  // and no facts.
  Render none = releaseCardOnly(kURLs, "acme", "rocket", std::nullopt, "");
  EXPECT_EQ(none.Title, "Releases");
  EXPECT_EQ(none.Description, "acme/rocket");
  EXPECT_TRUE(none.Facts.empty());
  EXPECT_EQ(none.Theme, "#146c43");
  EXPECT_EQ(none.Kind, "release");
  EXPECT_EQ(none.Initial, "rocket");
  EXPECT_TRUE(none.Avatar.empty());
  EXPECT_EQ(none.URL, kURLs.Page);

  Render spring = releaseCardOnly(kURLs, "acme", "rocket",
                                  ReleaseFacts{"2.0", "Spring", "# Notes\n\nFaster."}, "");
  EXPECT_EQ(spring.Title, "2.0 \u00b7 Spring");
  EXPECT_EQ(spring.Description, "Faster.");
  EXPECT_EQ(spring.Facts, (Facts{"acme/rocket", "2.0"}));
  // A release without a name is titled by its tag alone, with no dangling separator.
  EXPECT_EQ(releaseCardOnly(kURLs, "acme", "rocket", ReleaseFacts{"2.0", "", ""}, "").Title, "2.0");

  // This variant takes avatar and URLs from the repository card; releaseCardOnly is handed them
  // directly.
  Render with_repo = releaseCard(repo(), "acme", "rocket", ReleaseFacts{"2.0", "Spring", ""});
  EXPECT_EQ(with_repo.Avatar, "PNG");
  EXPECT_EQ(with_repo.URL, kURLs.Page);
  EXPECT_EQ(with_repo.Title, "2.0 \u00b7 Spring");
}

TEST(IssueCard, Fields) {
  // The labels are joined into a single fact, so an empty list removes one entry and not two.
  IssueFacts i{12, "Crash on start", "It *crashes*.", "bob", "open", {"bug", "p1"}};
  Render r = issueCard(kURLs, i, "LOGO");
  EXPECT_EQ(r.Title, "#12 Crash on start");
  EXPECT_EQ(r.Description, "It crashes.");
  EXPECT_EQ(r.Theme, "#9a6700");
  EXPECT_EQ(r.Kind, "issue");
  EXPECT_EQ(r.Facts, (Facts{"open", "bug, p1", "bob"}));
  EXPECT_EQ(r.Initial, "bob");
  EXPECT_EQ(r.Avatar, "LOGO");
  i.Labels.clear();
  EXPECT_EQ(issueCard(kURLs, i, "").Facts, (Facts{"open", "bob"}));
}

TEST(GroupAndUserCards, Fields) {
  Render g = groupCard(kURLs, GroupFacts{"Team", "The *team*.", 1, "LOGO"});
  EXPECT_EQ(g.Title, "Team");
  EXPECT_EQ(g.Description, "The team.");
  EXPECT_EQ(g.Theme, "#6f42c1");
  EXPECT_EQ(g.Kind, "group");
  EXPECT_EQ(g.Facts, (Facts{"1 repository"}));
  EXPECT_EQ(g.Initial, "Team");
  EXPECT_EQ(g.Avatar, "LOGO");
  // A count of zero is still a fact here and takes the plural.
  EXPECT_EQ(groupCard(kURLs, GroupFacts{"T", "", 0, ""}).Facts, (Facts{"0 repositories"}));
  EXPECT_EQ(groupCard(kURLs, GroupFacts{"T", "", 5, ""}).Facts, (Facts{"5 repositories"}));

  // Name and biography are trimmed. The initial comes from the account name "ann", not from the
  // display name used as title.
  Render u = userCard(kURLs, UserFacts{"ann", "  Ann Smith ", " Builds *rockets*. ", 2});
  EXPECT_EQ(u.Title, "Ann Smith");
  EXPECT_EQ(u.Description, "Builds rockets.");
  EXPECT_EQ(u.Theme, "#1f6feb");
  EXPECT_EQ(u.Kind, "user");
  EXPECT_EQ(u.Facts, (Facts{"2 repositories"}));
  EXPECT_EQ(u.Initial, "ann");
  EXPECT_TRUE(u.Avatar.empty());
  // Text of nothing but whitespace counts as missing: the title falls back to the account name and
  // the description to a fixed phrase.
  Render blank = userCard(kURLs, UserFacts{"ann", "   ", "  \n ", 1});
  EXPECT_EQ(blank.Title, "ann");
  EXPECT_EQ(blank.Description, "Public profile");
  EXPECT_EQ(blank.Facts, (Facts{"1 repository"}));
  // A biography of a heading only has an empty excerpt, not the stand-in text.
  EXPECT_EQ(userCard(kURLs, UserFacts{"ann", "", "# Me", 0}).Description, "");
}

}  // namespace
}  // namespace wendrix::card
