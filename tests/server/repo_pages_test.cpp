// The head commit of the overview and of a file page, and the commit graph's nodes, with their
// authors matched to users; the row builders of the repository pages: README and licence choice,
// sizes, the order of a folder listing, the side tree's open and active marks, Markdown names, and
// the file name of the raw view's Content-Disposition.
#include "server/code/repo_pages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "authored_repo.h"
#include "base/strings.h"
#include "readcache/readcache.h"
#include "server/code/commit_rows.h"
#include "server/code/raw.h"
#include "server/people/people.h"
#include "server/repo/activity.h"
#include "server/repo/gitcache.h"
#include "store/ci/jobs.h"
#include "store/ci/pipeline_status.h"
#include "store/ci/pipelines.h"
#include "store/forks.h"
#include "store/users.h"

namespace wendrix::server {
namespace {

// Checks the repository pages at two levels. The page tests commit to a repository fixture of
// their own, fetch finished HTML and cut one region out of it, so that markup elsewhere on the
// page cannot satisfy a check. What they store or commit has to come before the fetch that should
// show it. The tests near the end call the row builders and name helpers directly, some on entries
// that this function makes from plain path names, where a trailing slash marks a folder.
std::vector<gitrepo::Entry> entries(const std::vector<std::string>& names) {
  std::vector<gitrepo::Entry> out;
  for (const std::string& n : names) {
    // "a/b/" becomes a tree of mode 040000 named "a/b", without its slash; "a/b/c.txt" becomes a
    // blob that keeps its whole path. Paths are not split into levels and parents are not added,
    // so a test that needs the folder "a" lists "a/" itself.
    bool dir = n.ends_with("/");
    out.push_back({dir ? "040000" : "100644", dir ? "tree" : "blob", "x",
                   dir ? n.substr(0, n.size() - 1) : n});
  }
  return out;
}

// The head commit of the overview and of a file page, and the graph's nodes: a commit whose
// author e-mail names a user shows that user's picture and page; one whose e-mail names
// nobody shows its own name, escaped, with an identicon in the bar and an initial in the graph.
TEST(HeadCommitAuthors, OverviewFilePageAndGraph) {
  testing::AuthoredRepo repo;
  store::Store& st = repo.site.st();
  // Set before the first page is fetched. Only ann gets a picture; the other author has no user to
  // carry one, which leaves the identicon and the initial as what the pages can show for that
  // commit.
  ASSERT_TRUE(store::SetUserAvatar(st, testing::Ctx(), repo.ann.UserID,
                                   "https://pics.example/ann.png", "remote", ""));
  // The name holds double quotes, an ampersand and single quotes, which HTML escaping rewrites.
  // The raw form can therefore appear in a page only if a place prints the name unescaped.
  const std::string hostile = "Mal \"x\" & 'y' Ltd";
  // The order gives both cases from one repository: the stranger's commit comes second and is the
  // head that the overview shows, while a.txt was last touched by Ann's. Her commit name differs
  // from her user name, so the link text "ann" has to come from the user matched by e-mail.
  const std::string anns = repo.Commit("Ann on her laptop", "ann@laptop.example", "a.txt", "a");
  const std::string strangers = repo.Commit(hostile, "mal@nowhere.example", "b.txt", "b");

  const std::string ann_pic = "<img class=\"mark round\" src=\"https://pics.example/ann.png\"";
  const std::string overview = repo.Page("/ann/web");
  struct Case {
    std::string name, bar;
    bool user;
  };
  const Case cases[] = {
      {"overview", testing::Slice(overview, "<div class=\"headbar\"", "head-sha"), false},
      {"file page",
       testing::Slice(repo.Page("/ann/web/-/blob/a.txt"), "<div class=\"headbar\"", "head-sha"),
       true},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.bar.empty()) << c.name;
    // The flag is compared with each result, so every case is tested both ways: link and picture
    // must be there for a user and missing for a stranger, and the identicon and escaped name the
    // reverse.
    EXPECT_EQ(c.bar.find("href=\"/users/ann\">ann</a>") != std::string::npos, c.user) << c.name;
    EXPECT_EQ(c.bar.find(ann_pic) != std::string::npos, c.user) << c.name;
    EXPECT_EQ(c.bar.find(identiconSVG("mal@nowhere.example")) != std::string::npos, !c.user)
        << c.name;
    EXPECT_EQ(c.bar.find(base::HTMLEscape(hostile)) != std::string::npos, !c.user) << c.name;
    EXPECT_EQ(c.bar.find(hostile), std::string::npos) << c.name;
  }

  const std::string svg = testing::Slice(overview, "<svg class=\"commitgraph-svg\"", "</svg>");
  const std::string ann_node = testing::Slice(svg, "/-/commit/" + anns + "\"", "</a>");
  const std::string mal_node = testing::Slice(svg, "/-/commit/" + strangers + "\"", "</a>");
  // The checks for missing markup below would pass on an empty slice, so the test stops here if a
  // node was not found in the graph.
  ASSERT_FALSE(ann_node.empty());
  ASSERT_FALSE(mal_node.empty());
  EXPECT_NE(ann_node.find("<image href=\"https://pics.example/ann.png\""), std::string::npos);
  EXPECT_EQ(ann_node.find("<text"), std::string::npos);
  EXPECT_EQ(mal_node.find("<image"), std::string::npos);
  // The initial is the first letter of the stranger's name, "Mal ...".
  EXPECT_NE(mal_node.find(">M</text>"), std::string::npos);
  EXPECT_EQ(svg.find(hostile), std::string::npos);
}

// Sets just the four fields these tests vary; the rest of the job keeps its defaults. An empty
// when is an ordinary job, and "manual" one that waits to be started by hand.
store::NewJob newJob(const std::string& name, const std::string& stage, bool allow_failure = false,
                     const std::string& when = "") {
  store::NewJob j;
  j.Name = name;
  j.Stage = stage;
  j.AllowFailure = allow_failure;
  j.When = when;
  return j;
}

// The head commit's pipeline shows its display status, not the stored one: a running build
// with a manual deploy after it is "running" and live, with one stage dot per stage; a
// pipeline that succeeded with a tolerated failure is "warning", not live, and counts as
// having a failed job. The overview shows the stage dots and the running time; the file page
// only the status link.
TEST(HeadPipeline, DisplayStatusStagesAndLiveFlag) {
  testing::AuthoredRepo repo;
  store::Store& st = repo.site.st();
  const auto ctx = testing::Ctx();
  // Two commits give each pipeline its own SHA. The second touches only b.txt, so a.txt still
  // belongs to the older commit, and its file page shows the finished pipeline while the overview
  // shows the running one.
  const std::string older = repo.Commit("Ann", "ann@example.test", "a.txt", "a");
  const std::string head = repo.Commit("Ann", "ann@example.test", "b.txt", "b");
  const std::string ref = "refs/heads/" + repo.repo.DefaultBranch;

  // Both jobs are in the stage "test", so the pipeline has a single stage that must combine a
  // tolerated failure and a success into one "warning" dot.
  auto done = store::CreatePipeline(st, ctx, repo.repo.ID, older, ref, "push", "ann", "a",
                                    {newJob("lint", "test", true), newJob("unit", "test")});
  ASSERT_TRUE(done) << done.error().Text();
  const std::vector<store::Job> done_jobs = store::JobsByPipeline(st, ctx, *done).value();
  for (const store::Job& j : done_jobs) {
    // FinishJob is given the state the job leaves, kRunning, along with the one it enters, so the
    // job has to be marked running first. The dereferenced result is asserted as well, to be sure
    // that the job really changed state.
    ASSERT_TRUE(*store::MarkJobRunning(st, ctx, j.ID));
    const store::JobStatus to =
        j.Name == "lint" ? store::JobStatus::kFailed : store::JobStatus::kSuccess;
    ASSERT_TRUE(*store::FinishJob(st, ctx, j.ID, store::JobStatus::kRunning, to, ""));
  }
  // Refreshed after the loop, when both jobs have ended, so that the pipeline's status is drawn
  // from their final states.
  ASSERT_TRUE(store::RefreshPipelineStatus(st, ctx, *done));

  auto live = store::CreatePipeline(
      st, ctx, repo.repo.ID, head, ref, "push", "ann", "b",
      {newJob("build", "build"), newJob("deploy", "deploy", false, "manual")});
  ASSERT_TRUE(live) << live.error().Text();
  const std::vector<store::Job> live_jobs = store::JobsByPipeline(st, ctx, *live).value();
  for (const store::Job& j : live_jobs) {
    // Only build is started. The manual deploy stays untouched, which is why its stage is expected
    // as "pending" while the pipeline as a whole is "running".
    if (j.Name == "build") {
      ASSERT_TRUE(*store::MarkJobRunning(st, ctx, j.ID));
    }
  }
  ASSERT_TRUE(store::RefreshPipelineStatus(st, ctx, *live));

  struct Stage {
    std::string name, status;
  };
  struct Case {
    std::string sha;
    std::int64_t id;
    std::string status, label;
    bool live, failed;
    std::vector<Stage> stages;
  };
  const Case cases[] = {
      {head,
       *live,
       "running",
       "Running",
       true,
       false,
       {{"build", "running"}, {"deploy", "pending"}}},
      {older, *done, "warning", "Warning", false, true, {{"test", "warning"}}},
  };
  for (const Case& c : cases) {
    CommitRow row;
    // The SHA is the only field set beforehand; the pipeline fields checked below are filled in by
    // attachHeadPipeline from that commit and the repository.
    row.SHA = c.sha;
    attachHeadPipeline(repo.site.srv(), ctx, &row, i18n::Parse("en"), repo.repo);
    EXPECT_EQ(row.PipeID, c.id) << c.status;
    EXPECT_EQ(row.PipeStatus, c.status);
    EXPECT_EQ(row.PipeLabel, c.label) << c.status;
    EXPECT_EQ(row.PipeLive, c.live) << c.status;
    EXPECT_EQ(row.PipeFailed, c.failed) << c.status;
    // Only the length is compared, because the time itself differs from run to run.
    EXPECT_EQ(row.PipeDuration.size(), 8u) << c.status << ": " << row.PipeDuration;
    // This has to stop the test on a mismatch, since the loop indexes the row's stages up to the
    // expected count and would read past the end of a shorter list.
    ASSERT_EQ(row.PipeStages.size(), c.stages.size()) << c.status;
    for (std::size_t i = 0; i < c.stages.size(); ++i) {
      EXPECT_EQ(row.PipeStages[i].Name, c.stages[i].name) << c.status;
      EXPECT_EQ(row.PipeStages[i].Status, c.stages[i].status) << c.status;
    }
  }
  // A row without a SHA finds no pipeline and keeps the id 0, so 0 stands for "no pipeline" in a
  // row.
  CommitRow none;
  attachHeadPipeline(repo.site.srv(), ctx, &none, i18n::Parse("en"), repo.repo);
  EXPECT_EQ(none.PipeID, 0);

  const std::string bar =
      testing::Slice(repo.Page("/ann/web"), "<div class=\"headbar\"", "head-sha");
  // The overview's bar follows the running pipeline's detail document.
  const std::string pipe_url = "/ann/web/-/pipelines/" + std::to_string(*live);
  EXPECT_TRUE(base::Contains(bar, "<span class=\"headpipe\" data-head-pipe data-pipe=\"" +
                                      std::to_string(*live) + "\" data-live=\"" + pipe_url +
                                      "\" data-live-on=\"1\">"))
      << bar;
  EXPECT_TRUE(base::Contains(bar, "<a class=\"status running\" data-pipe-status href=\"" +
                                      pipe_url + "\"><span data-pipe-label>Running</span></a>"))
      << bar;
  EXPECT_TRUE(base::Contains(bar,
                             "class=\"stage-dot running\" data-stage=\"build\" "
                             "data-tip=\"build: running\" aria-label=\"build: running\""))
      << bar;
  EXPECT_TRUE(base::Contains(bar, "class=\"stage-dot pending\" data-stage=\"deploy\"")) << bar;
  EXPECT_TRUE(base::Contains(bar, "<li data-job=\"")) << "the stage pop-ups list the jobs";
  EXPECT_TRUE(base::Contains(bar, "class=\"pipe-duration\"")) << bar;

  const std::string file_bar =
      testing::Slice(repo.Page("/ann/web/-/blob/a.txt"), "<div class=\"headbar\"", "head-sha");
  // The branch has a newer pipeline by now, but the file page goes by the last commit of a.txt.
  // Its link is also plainer than the overview's: no data attributes and no inner label span.
  EXPECT_TRUE(base::Contains(file_bar, "class=\"status warning\" href=\"/ann/web/-/pipelines/" +
                                           std::to_string(*done) + "\">Warning</a>"))
      << file_bar;
  EXPECT_FALSE(base::Contains(file_bar, "stage-dot")) << file_bar;
  EXPECT_FALSE(base::Contains(file_bar, "pipe-duration")) << file_bar;

  // The commit list holds both commits and so both states; the branches page has only the branch's
  // tip, whose pipeline is running.
  const std::string commits = repo.Page("/ann/web/-/commits");
  EXPECT_TRUE(base::Contains(commits, "class=\"pipe pipe-running\"")) << "commit list";
  EXPECT_TRUE(base::Contains(commits, "class=\"pipe pipe-warning\"")) << "commit list";
  EXPECT_TRUE(base::Contains(repo.Page("/ann/web/-/branches"), "class=\"pipe pipe-running\""));
}

// The overview shows the repository's contribution calendar: the commit whose author e-mail
// names a user counts, the one that names nobody (and was not pushed through the server)
// does not.
TEST(OverviewCalendar, CountsTheRepositorysContributions) {
  testing::AuthoredRepo repo;
  EXPECT_TRUE(base::Contains(
      testing::Slice(repo.Page("/ann/web"), "<section class=\"card heat\"", "</section>"),
      "No contributions in the last 12 months"));
  (void)repo.Commit("Ann", "ann@example.test", "a.txt", "a");
  (void)repo.Commit("Mal", "mal@nowhere.example", "b.txt", "b");
  // The first calendar marked the repository as read back; later commits arrive by pushes
  // through the server, so the history is read again here.
  ASSERT_TRUE(backfillRepo(repo.site.srv(), testing::Ctx(), repo.repo));
  const std::string heat =
      testing::Slice(repo.Page("/ann/web"), "<section class=\"card heat\"", "</section>");
  ASSERT_FALSE(heat.empty());
  EXPECT_TRUE(base::Contains(heat, "1 contribution in the last 12 months")) << heat;
  EXPECT_TRUE(base::Contains(heat, "class=\"heat-day l1\" title=\"1 contribution on ")) << heat;
  EXPECT_FALSE(base::Contains(heat, "heat-day l2")) << heat;
}

// A fork shows its origin in the side panel, as a link when the viewer may read the upstream
// and as a plain note otherwise; the fork count of a repository counts the forks the viewer
// may read.
TEST(OverviewForks, OriginAndCount) {
  testing::AuthoredRepo repo;
  testing::CreateSite& site = repo.site;
  store::Store& st = site.st();
  // Creates the repository through the site's own form as ann and then looks up its id. The checks
  // are EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value; on
  // failure the id is 0.
  auto make = [&](const std::string& name, const std::string& visibility) {
    auto made = site.Post(&repo.ann, "/new/repo", {{"name", name}, {"visibility", visibility}});
    EXPECT_EQ(made->Code(), 303) << name;
    auto stored = store::RepoByPath(st, testing::Ctx(), "ann", name);
    EXPECT_TRUE(stored) << name;
    return stored ? stored->ID : 0;
  };
  const std::int64_t open_copy = make("open-copy", "public");
  const std::int64_t closed_copy = make("closed-copy", "private");
  const std::int64_t secret = make("secret", "private");
  const std::int64_t secret_copy = make("secret-copy", "public");
  // ann/web gets one public and one private fork, so a visitor counts 1 and the owner 2. The
  // public secret-copy has a private upstream, which is the case where the origin must not be
  // named to a visitor.
  ASSERT_TRUE(store::SetForkOf(st, testing::Ctx(), open_copy, repo.repo.ID));
  ASSERT_TRUE(store::SetForkOf(st, testing::Ctx(), closed_copy, repo.repo.ID));
  ASSERT_TRUE(store::SetForkOf(st, testing::Ctx(), secret_copy, secret));

  struct Case {
    std::string name, path;
    bool signed_in;
    std::string shown, absent;
  };
  // The closing quotes in the absent texts matter. Without its quote, repo-fork would also match
  // the class repo-forks of the count link, and /ann/secret would match addresses that begin with
  // /ann/secret-copy.
  const Case cases[] = {
      {"upstream, visitor", "/ann/web", false,
       "<a class=\"repo-forks\" href=\"/ann/web/-/forks\">1 fork</a>", "repo-fork\""},
      {"upstream, owner", "/ann/web", true,
       "<a class=\"repo-forks\" href=\"/ann/web/-/forks\">2 forks</a>", "repo-fork\""},
      {"readable upstream", "/ann/open-copy", false,
       "<p class=\"repo-fork\">Fork of <a href=\"/ann/web\">ann/web</a></p>", "/-/forks\">1"},
      {"hidden upstream", "/ann/secret-copy", false, "<p class=\"repo-fork\">Fork</p>",
       "/ann/secret\""},
      {"upstream readable to its owner", "/ann/secret-copy", true,
       "<p class=\"repo-fork\">Fork of <a href=\"/ann/secret\">ann/secret</a></p>",
       "<p class=\"repo-fork\">Fork</p>"},
      {"no fork", "/ann/secret", true,
       "<a class=\"repo-forks\" href=\"/ann/secret/-/forks\">1 fork</a>", "repo-fork\""},
  };
  for (const Case& c : cases) {
    auto w = site.Get(c.signed_in ? &repo.ann : nullptr, c.path);
    ASSERT_EQ(w->Code(), 200) << c.name;
    const std::string side = testing::Slice(w->Body(), "<aside class=\"repo-about\"", "</aside>");
    EXPECT_TRUE(base::Contains(side, c.shown)) << c.name << "\n" << side;
    EXPECT_FALSE(base::Contains(side, c.absent)) << c.name << "\n" << side;
  }
}

// With the read cache, the folder, file and commit list pages start no git once warm, and
// after a push that moves the branch (announced as every push announces it) they show the
// pushed content.
TEST(CachedPages, WarmPagesStartNoGitAndAPushShowsTheNewContent) {
  testing::AuthoredRepo repo;
  Server& srv = repo.site.srv();
  wendrix::testing::TempDir tmp;
  const std::string spawns = tmp.Sub("spawns");
  // The script adds one line to a file for each start and then replaces itself with the real git,
  // so arguments, output and exit status pass through unchanged. The number of lines is the number
  // of git processes the server started.
  const std::string wrapper =
      tmp.Write("bin/git", "#!/bin/sh\necho x >> '" + spawns + "'\nexec git \"$@\"\n");
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
  srv.Git = wrapper;
  auto cache = readcache::Cache::Open(tmp.Sub("cache"), 0);
  ASSERT_TRUE(cache) << cache.error().Text();
  SetReadCache(srv, *cache);
  auto started = [&] {
    // Before the first git start the file does not exist; it then reads as empty text and counts
    // as 0.
    std::string text = base::ReadFile(spawns).value_or("");
    return std::count(text.begin(), text.end(), '\n');
  };
  // The commit is made outside the server, so refsChanged has to announce it. Waiting for the
  // refresher keeps its background work from starting git later, in the middle of the count, and
  // lets the pages fetched afterwards show the new state.
  auto push = [&](const std::string& path, const std::string& text) {
    std::string sha = repo.Commit("Ann", "ann@example.test", path, text);
    refsChanged(srv, repo.repo);
    EXPECT_TRUE(repoArea(srv).Refresher().WaitIdle(std::chrono::seconds(60)));
    return sha;
  };
  // The folder has to exist in the work tree before a file is committed into it.
  ASSERT_TRUE(base::MakeDirs(repo.site.dir.Sub("work/docs"), 0755));
  const std::string first = push("docs/a.txt", "first text");

  struct Page {
    std::string path, before, after;  // What it shows before and after the second push.
  };
  const Page pages[] = {
      {"/ann/web/-/tree/docs", "/-/commit/" + first, "b.txt"},
      {"/ann/web/-/blob/docs/a.txt", "first text", "second text"},
      {"/ann/web/-/commits", "first text", "second text"},
  };
  for (const Page& p : pages) {
    std::string body = repo.Page(p.path);
    EXPECT_TRUE(base::Contains(body, p.before)) << p.path;
    EXPECT_FALSE(base::Contains(body, p.after)) << p.path;
  }
  // Taken after the first round, which may start git to fill the cache. The second round asks for
  // the same pages and must leave the count as it is.
  const auto before = started();
  for (const Page& p : pages) (void)repo.Page(p.path);
  EXPECT_EQ(started(), before) << "warm pages are answered from the cache";
  // Confirms that the cache really holds something.
  EXPECT_GT(ReadCache(srv)->Holding().Entries, 0);

  (void)push("docs/a.txt", "second text");
  const std::string third = push("docs/b.txt", "third text");
  for (const Page& p : pages) {
    std::string body = repo.Page(p.path);
    EXPECT_TRUE(base::Contains(body, p.after)) << p.path;
  }
  // Only the file page is checked for the old text to be gone; the commit list rightly keeps the
  // first commit in its history.
  EXPECT_FALSE(base::Contains(repo.Page("/ann/web/-/blob/docs/a.txt"), "first text"));
  EXPECT_TRUE(base::Contains(repo.Page("/ann/web/-/tree/docs"), "/-/commit/" + third));
  // Paths that do not exist still answer 404 with the cache in place, for a folder and for a file.
  EXPECT_EQ(repo.site.Get(nullptr, "/ann/web/-/tree/gone")->Code(), 404);
  EXPECT_EQ(repo.site.Get(nullptr, "/ann/web/-/blob/docs/gone.txt")->Code(), 404);
}

// Long texts stay within a page's share: a line past the line limit is cut with a note and the
// raw link, and a README or Markdown file past the read limit is linked or shown as lines, not
// rendered. Shorter ones render as before.
TEST(LongTexts, LinesAreCutAndLargeMarkdownIsLinkedNotRendered) {
  testing::AuthoredRepo repo;
  ASSERT_TRUE(base::MakeDirs(repo.site.dir.Sub("work/docs"), 0755));
  ASSERT_TRUE(base::MakeDirs(repo.site.dir.Sub("work/small"), 0755));
  // The run of 10000 letters fills the line limit exactly and the marker starts at the next byte.
  // Finding all the letters but not the marker shows that the cut falls right at the limit,
  // neither earlier nor later.
  const std::string longLine = std::string(10000, 'a') + "AFTER-THE-CUT" + std::string(20000, 'b');
  // Grows by 41 bytes a turn and stops at 250018, the first multiple past 250000. It is one single
  // line, and the marker is in its first 41 bytes, so even a short rendered excerpt would show it.
  std::string bigMarkdown;
  while (bigMarkdown.size() < 250000) bigMarkdown += "Some **strong** words and PAST-THE-LIMIT ";
  (void)repo.CommitFiles(
      "Ann", "ann@example.test",
      {{"line.txt", longLine + "\nshort second line\n"},
       {"docs/README.md", bigMarkdown},
       {"long.md", bigMarkdown},
       {"small/README.md", "# Small\n\n" + std::string(20000, 'c') + " **end**"}},
      "Long texts");

  const std::string file = repo.Page("/ann/web/-/blob/line.txt");
  const std::string first = testing::Slice(file, "<tr id=\"L1\">", "</tr>");
  EXPECT_TRUE(base::Contains(first, std::string(10000, 'a')));
  EXPECT_FALSE(
      base::Contains(testing::Slice(file, "<table class=\"code\">", "</table>"), "AFTER-THE-CUT"));
  // On failure only the last 400 bytes of the row are printed, as the row is over 10000 long. The
  // size test before the subtraction keeps a shorter row from wrapping the unsigned result.
  EXPECT_TRUE(base::Contains(
      first,
      "<span class=\"linecut\">This line goes on past 10000 bytes; the rest is in the raw file. "
      "<a href=\"/ann/web/-/raw/line.txt?rev=" +
          repo.repo.DefaultBranch + "\">Raw</a></span>"))
      << first.substr(first.size() > 400 ? first.size() - 400 : 0);
  EXPECT_TRUE(base::Contains(testing::Slice(file, "<tr id=\"L2\">", "</tr>"), "short second line"));
  EXPECT_FALSE(base::Contains(file, "<tr id=\"L3\">"));
  EXPECT_LT(file.size(), 150000u);

  const std::string folder = repo.Page("/ann/web/-/tree/docs");
  const std::string readme = testing::Slice(folder, "<article class=\"readme\"", "</article>");
  EXPECT_TRUE(base::Contains(readme,
                             "This README is too large to show here; open it: <a "
                             "href=\"/ann/web/-/blob/docs/README.md?rev=" +
                                 repo.repo.DefaultBranch + "\">README.md</a>"))
      << readme;
  EXPECT_FALSE(base::Contains(folder, "PAST-THE-LIMIT"));
  // The README alone is 250018 bytes, so a page under 100000 cannot contain it in some other form
  // either.
  EXPECT_LT(folder.size(), 100000u);

  const std::string md = repo.Page("/ann/web/-/blob/long.md");
  // The long file falls back to the numbered code rows: no Markdown source block, and the
  // asterisks stay as typed instead of becoming strong tags.
  EXPECT_FALSE(base::Contains(md, "class=\"mdsource\""));
  EXPECT_FALSE(base::Contains(md, "<strong>"));
  EXPECT_TRUE(base::Contains(md, "<tr id=\"L1\">"));

  // A README within the limit still renders, its long line and all.
  const std::string small = repo.Page("/ann/web/-/tree/small");
  // Its paragraph has 20000 letters, twice the line limit of the code view, and is still whole:
  // that limit does not apply to rendered Markdown.
  EXPECT_TRUE(base::Contains(small, "<strong>end</strong>"));
  EXPECT_TRUE(base::Contains(small, std::string(20000, 'c')));
}

TEST(FindDocs, Cases) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string readme, licence;
  };
  // An empty string means that nothing was found. Names are matched without regard to case and
  // ranked by form, so README.md wins from third place and LICENSE replaces a COPYING listed
  // before it. Between names of equal rank, such as README and readme, the earlier entry stays.
  const Case kCases[] = {
      {"README.md wins", {"readme", "Readme.markdown", "README.md"}, "README.md", ""},
      {"readme.txt is none", {"readme.txt"}, "", ""},
      {"a folder named readme is none", {"readme/"}, "", ""},
      {"first of one rank", {"README", "readme"}, "README", ""},
      {"LICENSE replaces COPYING", {"COPYING", "LICENSE"}, "", "LICENSE"},
      {"LICENSE.md before copying", {"LICENSE.md", "copying"}, "", "LICENSE.md"},
      {"licence.txt is none", {"licence.txt"}, "", ""},
  };
  for (const Case& c : kCases) {
    auto [readme, licence] = findDocs(entries(c.files));
    EXPECT_EQ(readme, c.readme) << c.name;
    EXPECT_EQ(licence, c.licence) << c.name;
  }
}

TEST(FormatSize, Cases) {
  EXPECT_EQ(formatSize(0), "0 B");
  EXPECT_EQ(formatSize(1023), "1023 B");
  EXPECT_EQ(formatSize(1024), "1.0 KiB");
  // The unit is chosen from the byte count, before rounding: 1048575 is one byte short of a MiB,
  // so it stays in KiB, and 1023.999 rounds to 1024.0.
  EXPECT_EQ(formatSize(1048575), "1024.0 KiB");
  EXPECT_EQ(formatSize(1048576), "1.0 MiB");
  // MiB is still the unit at 5 GiB: 5368709120 / 1048576 = 5120. The 64-bit type is needed because
  // 5 << 30 does not fit a 32-bit int.
  EXPECT_EQ(formatSize(std::int64_t{5} << 30), "5120.0 MiB");
}

TEST(FileRows, FoldersFirstThenByLowerCaseName) {
  // Each path is paired with the index of its commit in the list. lib/Apple and lib/apple differ
  // only in case and lead to different commits, so the lookup has to keep the case that the
  // sorting ignores.
  const TouchMap touch =
      TouchMap::Of({gitrepo::Commit{"abc", "abc", "Ann", "", "", 1, "Add apple", ""},
                    gitrepo::Commit{"def", "def", "Ann", "", "", 1, "Add another", ""}},
                   {{"lib/Apple", 0}, {"lib/apple", 1}});
  // The entries carry bare names; the folder "lib" is put in front to form the row's path and to
  // find its commit. banana has no commit in the map and keeps an empty subject.
  auto rows = fileRows(entries({"banana", "Apple", "src/"}), "lib", touch, i18n::Lang("en"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Name, "src");
  EXPECT_TRUE(rows[0].Dir);
  EXPECT_EQ(rows[0].Icon, "dir");
  EXPECT_EQ(rows[1].Path, "lib/Apple");
  EXPECT_EQ(rows[1].Subject, "Add apple");
  EXPECT_EQ(rows[1].SHA, "abc");
  EXPECT_EQ(rows[2].Name, "banana");
  EXPECT_EQ(rows[2].Subject, "");
}

TEST(TreeRows, TheWayToTheCurrentPathIsOpenAndActive) {
  auto rows =
      treeRows(entries({"a/", "a/b/", "a/b/c.txt", "ab/", "z.txt", "1/2/3/4/5/6/7/8/9/10.txt"}),
               "a/b/c.txt");
  // Returns a copy of the row. An unknown path is recorded as a failure and yields a default row,
  // so the checks after it still run.
  auto row = [&](const std::string& path) {
    for (const FileRow& r : rows) {
      if (r.Path == path) return r;
    }
    ADD_FAILURE() << path;
    return FileRow{};
  };
  EXPECT_TRUE(row("a").Open && row("a").Active);
  EXPECT_TRUE(row("a/b").Open && row("a/b").Active);
  EXPECT_EQ(row("a/b").Name, "b");
  EXPECT_EQ(row("a/b").Depth, 1);
  EXPECT_TRUE(row("a/b/c.txt").Active);
  // The current file is active but not open, as it has nothing to unfold. The folder ab stays
  // closed although its name begins like the open folder a.
  EXPECT_FALSE(row("a/b/c.txt").Open);
  EXPECT_FALSE(row("ab").Open || row("ab").Active);
  EXPECT_FALSE(row("z.txt").Active);
  // Depth counts the slashes, so a/b has 1. This path has nine, and the expected 8 is the cap that
  // keeps deep levels from being indented further.
  EXPECT_EQ(row("1/2/3/4/5/6/7/8/9/10.txt").Depth, 8);
}

TEST(IsMarkdownName, Cases) {
  EXPECT_TRUE(isMarkdownName("README.MD"));
  EXPECT_TRUE(isMarkdownName("notes.markdown"));
  // A bare readme counts as Markdown without an extension, whereas "md" below has no dot and so is
  // a name, not an extension.
  EXPECT_TRUE(isMarkdownName("Readme"));
  EXPECT_FALSE(isMarkdownName("readme.txt"));
  EXPECT_FALSE(isMarkdownName("md"));
}

// The form follows the name: a plain one stands bare, a space calls for quotes, and a quote or
// backslash inside them gets a backslash in front. A name beyond ASCII moves to filename*,
// percent-encoded byte by byte: the two bytes C3 A9 become %C3%A9 and the space %20.
TEST(ContentDisposition, Cases) {
  EXPECT_EQ(contentDisposition("inline", "a.bin"), "inline; filename=a.bin");
  EXPECT_EQ(contentDisposition("attachment", "my file.txt"),
            "attachment; filename=\"my file.txt\"");
  EXPECT_EQ(contentDisposition("attachment", "q\"b\\.txt"),
            "attachment; filename=\"q\\\"b\\\\.txt\"");
  EXPECT_EQ(contentDisposition("attachment", "caf\xC3\xA9 1.txt"),
            "attachment; filename*=utf-8''caf%C3%A9%201.txt");
}

}  // namespace
}  // namespace wendrix::server
