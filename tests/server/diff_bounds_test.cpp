// The pages that show a diff read it within the same bounds: the commit page, the compare page, a
// merge request's Changes tab and the new merge-request form. A change too large for a page is
// cut, its headline still counts the whole change as git does, and the cut notice says how many
// files it leaves out. The plain-text diff of a merge request is git's own text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "authored_repo.h"
#include "base/exec.h"
#include "base/strings.h"
#include "http/form.h"
#include "push_site.h"
#include "server/code/commit_diff.h"
#include "store/repos.h"
#include "store/tokens.h"
#include "support/testutil.h"

namespace wendrix::server::testing {
namespace {

using ::testing::HasSubstr;

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// 325 files: seven small ones, a CSV of 300,001 lines, then 317 small ones; git counts
// 325 files changed, 300,580 insertions.
Files largeChange() {
  Files files;
  for (int i = 1; i <= 7; ++i) files["a" + std::to_string(i) + ".txt"] = "before\n";
  std::string csv = "id,name,value\n";
  for (int i = 1; i <= 300000; ++i)
    csv += std::to_string(i) + ",item" + std::to_string(i) + "," + std::to_string(i % 997) + "\n";
  files["data.csv"] = std::move(csv);
  for (int i = 0; i < 317; ++i) {
    std::string name = std::to_string(1000 + i);
    files["z" + name + ".txt"] = i < 255 ? "after\nand more\n" : "after\n";
  }
  return files;
}

TEST(DiffBounds, ACutDiffCountsTheWholeChangeAndSaysWhatItLeavesOut) {
  PushSite push;
  push.Commit({{"README.md", "# site\n"}});
  push.Send("main");
  const std::string head = push.Feature("csv", largeChange());
  const store::MergeRequest mr = push.Open("csv");
  const store::Session ann = push.site_.SignIn("ann", base::Now() + std::chrono::hours(1));
  const std::string mr_page = "/ann/site/-/merge-requests/" + std::to_string(mr.Number);
  const std::pair<std::string, std::string> pages[] = {
      {"commit page", "/ann/site/-/commit/" + head},
      {"compare page", "/ann/site/-/compare?from=main&to=csv"},
      {"Changes tab", mr_page + "?tab=changes"},
      {"new merge-request form", "/ann/site/-/merge-requests/new?source=csv&target=main"},
  };
  for (const auto& [name, target] : pages) {
    auto w = push.site_.Do("GET", target, {{"Cookie", "wendrix_session=" + ann.ID}});
    ASSERT_EQ(w->Code(), 200) << name;
    const std::string page = w->Body();
    const std::string bar = Slice(page, "<div class=\"diffbar\">", "</div>");
    EXPECT_THAT(bar, HasSubstr("<span>325 files changed</span>")) << name;
    EXPECT_THAT(bar, HasSubstr("<span class=\"add\">+300580</span>")) << name;
    // The CSV is shown up to the cut with its own counts; the files after it are counted in the
    // notice, and each file shown has its row in the tree.
    const std::size_t shown = occurrences(page, "<section class=\"difffile");
    EXPECT_GE(shown, 8u) << name;
    EXPECT_LT(shown, 325u) << name;
    EXPECT_THAT(Slice(page, "data-path=\"data.csv\"", "</header>"), HasSubstr("+300001</span>"))
        << name;
    const std::string notice = "This diff is too large to show whole; " +
                               std::to_string(325 - shown) + " files after the cut are left out.";
    EXPECT_TRUE(base::Contains(page, notice)) << name << ": no notice \"" << notice << "\"";
    EXPECT_EQ(occurrences(Slice(page, "<nav class=\"difftree\"", "</nav>"), "<a href=\"#diff-"),
              shown)
        << name;
    EXPECT_LT(page.size(), 2 * kPageDiffBytes) << name;
  }
  // The merge request's tab counts every file of the change.
  auto w = push.site_.Do("GET", mr_page, {{"Cookie", "wendrix_session=" + ann.ID}});
  EXPECT_THAT(Slice(w->Body(), "<a href=\"?tab=changes\"", "</a>"), HasSubstr("<b>325</b>"));
}

// Every view of a change reads it with one git diff, also when it is too large to show whole:
// the lines within the page's bounds and the counts of the rest come from the same run. The
// merge request's link preview reads its counts once, and a card asked again reads no diff.
TEST(DiffBounds, EveryViewReadsTheChangeOnce) {
  PushSite push;
  push.Commit({{"README.md", "# site\n"}});
  push.Send("main");
  std::string big;
  for (int i = 0; i < 12000; ++i) big += "line " + std::to_string(i) + "\n";
  const std::string head = push.Feature("big", {{"big.txt", big}, {"small.txt", "x\n"}});
  const store::MergeRequest mr = push.Open("big");
  const store::Session ann = push.site_.SignIn("ann", base::Now() + std::chrono::hours(1));
  wendrix::testing::TempDir tmp;
  const std::string runs = tmp.Sub("runs");
  const std::string git =
      tmp.Write("bin/git", "#!/bin/sh\necho \"$*\" >> '" + runs + "'\nexec git \"$@\"\n");
  ASSERT_EQ(::chmod(git.c_str(), 0755), 0);
  push.site_.srv.Git = git;
  auto diffs = [&] {
    std::size_t n = 0;
    for (const std::string& line : base::Split(base::ReadFile(runs).value_or(""), "\n"))
      n += base::Contains(" " + line + " ", " diff ");
    return n;
  };
  const std::string mr_page = "/ann/site/-/merge-requests/" + std::to_string(mr.Number);
  const std::pair<std::string, std::string> pages[] = {
      {"commit page", "/ann/site/-/commit/" + head},
      {"compare page", "/ann/site/-/compare?from=main&to=big"},
      {"merge request", mr_page},
      {"Changes tab", mr_page + "?tab=changes"},
      {"new merge-request form", "/ann/site/-/merge-requests/new?source=big&target=main"},
  };
  for (const auto& [name, target] : pages) {
    const std::size_t before = diffs();
    auto w = push.site_.Do("GET", target, {{"Cookie", "wendrix_session=" + ann.ID}});
    ASSERT_EQ(w->Code(), 200) << name;
    // Cut inside big.txt, which keeps the count of its whole change.
    EXPECT_THAT(Slice(w->Body(), "data-path=\"big.txt\"", "</header>"), HasSubstr("+12000</span>"))
        << name;
    EXPECT_EQ(diffs() - before, 1u) << name << ":\n" << base::ReadFile(runs).value_or("");
  }

  // On a public repository a page carries its link preview, which counts the same change: the
  // page reads it once all the same, and the preview picture asked afterwards reads no diff.
  ASSERT_TRUE(store::UpdateRepo(push.site_.Store(), Ctx(), push.repo_.ID, "", "public"));
  const std::string head2 = push.Feature("more", {{"more.txt", big + "more\n"}});
  const store::MergeRequest mr2 = push.Open("more");
  const std::string mr2_page = "/ann/site/-/merge-requests/" + std::to_string(mr2.Number);
  const std::string commit2 = "/ann/site/-/commit/" + head2;
  for (const auto& [name, target] :
       {std::pair<std::string, std::string>{"merge request", mr2_page}, {"commit page", commit2}}) {
    const std::size_t before = diffs();
    auto w = push.site_.Do("GET", target);
    ASSERT_EQ(w->Code(), 200) << name;
    EXPECT_EQ(diffs() - before, 1u) << name << ":\n" << base::ReadFile(runs).value_or("");
  }
  for (const std::string& page : {mr2_page, commit2}) {
    const std::string card = "/-/card.png?path=" + http::QueryEscape(page);
    std::size_t before = diffs();
    auto first = push.site_.Do("GET", card);
    ASSERT_EQ(first->Code(), 200) << first->Body();
    EXPECT_EQ(diffs(), before) << page << ": the card counted the change again";
    auto again = push.site_.Do("GET", card);
    ASSERT_EQ(again->Code(), 200);
    EXPECT_EQ(again->SentHeaders().Get("X-Card-Cache"), "hit");
    EXPECT_EQ(diffs(), before) << page << ": a card asked again read the change";
  }
  // The card of a change no page read counts it with one git run, and none when asked again.
  push.Feature("cold", {{"cold.txt", "cold\n"}});
  const std::string card =
      "/-/card.png?path=" +
      http::QueryEscape("/ann/site/-/merge-requests/" + std::to_string(push.Open("cold").Number));
  std::size_t before = diffs();
  auto first = push.site_.Do("GET", card);
  ASSERT_EQ(first->Code(), 200) << first->Body();
  EXPECT_EQ(diffs() - before, 1u) << base::ReadFile(runs).value_or("");
  before = diffs();
  auto again = push.site_.Do("GET", card);
  ASSERT_EQ(again->Code(), 200);
  EXPECT_EQ(again->SentHeaders().Get("X-Card-Cache"), "hit");
  EXPECT_EQ(diffs(), before) << "a card asked again read the change";
}

// The plain-text diff of a merge request is git's own three-dot diff, byte for byte; a merge
// request whose branch is gone answers 404 before anything is sent.
TEST(DiffBounds, TheMergeRequestsTextDiffIsGitsOwn) {
  Files files;
  for (int i = 0; i < 40; ++i)
    files["f" + std::to_string(i) + ".txt"] = std::string(3000, static_cast<char>('a' + i % 26));
  PushSite push;
  push.Commit({{"README.md", "# site\n"}});
  push.Send("main");
  push.Feature("topic", files);
  const store::MergeRequest mr = push.Open("topic");
  const store::MergeRequest gone = push.Open("no-such-branch");
  auto token = store::CreateToken(push.site_.Store(), Ctx(), push.owner_.ID, "t");
  ASSERT_TRUE(token) << token.error().Text();
  auto w = push.site_.Do(
      "GET", "/api/v1/repos/ann/site/merge-requests/" + std::to_string(mr.Number) + "/diff",
      {{"Authorization", "Bearer " + *token}});
  ASSERT_EQ(w->Code(), 200) << w->Body();
  EXPECT_EQ(w->SentHeaders().Get("Content-Type"), "text/plain; charset=utf-8");
  base::Command git;
  git.argv = {"git",         "-C",
              push.bare_,    "diff",
              "--no-color",  "--find-renames",
              "--unified=3", "refs/heads/main...refs/heads/topic"};
  const base::Output want = wendrix::testing::RunCommand(git);
  ASSERT_EQ(want.exit_code, 0) << want.err;
  EXPECT_GT(want.out.size(), 100000u);
  EXPECT_EQ(w->Body().size(), want.out.size());
  EXPECT_TRUE(w->Body() == want.out) << "the answer differs from git's diff";
  auto missing = push.site_.Do(
      "GET", "/api/v1/repos/ann/site/merge-requests/" + std::to_string(gone.Number) + "/diff",
      {{"Authorization", "Bearer " + *token}});
  EXPECT_EQ(missing->Code(), 404);
  EXPECT_EQ(missing->Body(), "404 page not found\n");
}

}  // namespace
}  // namespace wendrix::server::testing
