// The pipeline pages in headless Chromium while the store changes under them: a new pipeline's
// row appears, a pill changes its class, a row whose stages changed gets new dots with the
// open pop-up kept for the same stage, and asking stops for good once nothing is active; the
// pipeline page and the overview's head bar follow their pipeline the same way. No console or
// content security policy problems; screenshots at two widths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "base/files.h"
#include "base/strings.h"
#include "gitrepo/bare.h"
#include "httpclient.h"
#include "store/ci/jobs.h"
#include "store/ci/pipeline_status.h"
#include "store/ci/pipelines.h"
#include "store/repos.h"
#include "support/browser.h"
#include "support/gitfixture.h"

namespace wendrix::server::testing {
namespace {

using std::chrono::hours;
using ::testing::IsEmpty;

store::NewJob liveJob(std::string name, std::string stage) {
  store::NewJob j;
  j.Name = std::move(name);
  j.Stage = std::move(stage);
  j.Image = "busybox";
  j.Script = "true";
  return j;
}

// Counts the JSON requests the pages make, then hands every request to the site.
struct Counting {
  explicit Counting(http::Handler next) : next_(std::move(next)) {}
  http::Handler handler() {
    return [this](http::ResponseWriter& w, http::Request& r) {
      if (base::Contains(r.Header().Get("Accept"), "application/json")) ++json;
      next_(w, r);
    };
  }
  std::atomic<int> json{0};

 private:
  http::Handler next_;
};

// Records the page's pending 3-second timers, so a test can see that no further request will
// ever be made once none is pending.
constexpr std::string_view kTrackPolls =
    "(() => { window.__polls = 0; const plain = window.setTimeout;"
    "  window.setTimeout = function (fn, ms) {"
    "    if (ms !== 3000) return plain(fn, ms);"
    "    window.__polls++;"
    "    return plain(function () { window.__polls--; fn(); }, ms); };"
    "  return true; })()";

// ann's private repository "site" with one commit on main, real storage, and the pages served
// on 127.0.0.1 through a counter of JSON requests.
class LivePages {
 public:
  LivePages()
      : site({.storage = dir.Sub("storage")}), counting(site.handler), web(counting.handler()) {
    site.srv.Git = "git";
    wendrix::testing::RepoBuilder work(dir.Sub("work"));
    work.Write("README.md", "# site\n");
    head = work.Commit("the first commit", 1'700'000'000);
    work.Bare(*gitrepo::Dir(dir.Sub("storage"), "ann", "site"));
    auto owner = store::UpsertUser(site.Store(), Ctx(), 1, "ann", "", false);
    EXPECT_TRUE(owner);
    ann = *owner;
    session = site.SignIn("ann", base::Now() + hours(24));
    auto made = store::CreateRepo(site.Store(), Ctx(), store::RepoOwner::kUser, ann.ID, "site", "",
                                  "main", "private");
    EXPECT_TRUE(made);
    repo = *made;
  }

  std::int64_t Pipe(const std::vector<store::NewJob>& jobs, const std::string& title) {
    auto p = store::CreatePipeline(site.Store(), Ctx(), repo.ID, head, "refs/heads/main", "push",
                                   "ann", title, jobs);
    EXPECT_TRUE(p) << p.error().Text();
    return p ? *p : 0;
  }
  std::vector<store::Job> Jobs(std::int64_t p) {
    return *store::JobsByPipeline(site.Store(), Ctx(), p);
  }
  void Exec(const std::string& sql, const store::Args& args) {
    EXPECT_TRUE(site.Store().Exec(Ctx(), sql, args));
  }
  void Roll(std::int64_t p) { EXPECT_TRUE(store::RefreshPipelineStatus(site.Store(), Ctx(), p)); }

  // Starts the browser signed in as ann.
  std::unique_ptr<wendrix::testing::Browser> Browser() {
    auto started = wendrix::testing::Browser::Start();
    EXPECT_TRUE(started) << started.error().Text();
    if (!started) return nullptr;
    auto signedIn = wendrix::testing::SetSessionCookie(**started, web.URL("/healthz"), session.ID);
    EXPECT_TRUE(signedIn) << signedIn.error().Text();
    return std::move(*started);
  }

  wendrix::testing::TempDir dir;
  Site site;
  std::string head;
  Counting counting;
  Listening web;
  store::User ann;
  store::Session session;
  store::Repo repo;
};

// Waits until the expression is true in the page (each refresh comes 3 seconds apart).
bool waitEval(wendrix::testing::Browser& b, const std::string& expr) {
  return wendrix::testing::WaitFor([&] { return b.Eval(expr).value_or("") == "true"; },
                                   std::chrono::seconds(30));
}

void shot(wendrix::testing::Browser& b, int width, const std::string& name) {
  ASSERT_TRUE(b.SetViewport(width, 900));
  auto png = b.CapturePNG();
  ASSERT_TRUE(png) << png.error().Text();
  (void)base::WriteFileAtomic(name, *png, 0644);
}

TEST(PipelineBrowser, TheListFollowsTheStore) {
  if (!wendrix::testing::HaveChromium())
    GTEST_SKIP() << "/usr/bin/chromium is missing (scripts/setup installs it)";
  LivePages t;
  const auto first = t.Pipe({liveJob("compile", "build"), liveJob("unit", "test")}, "first");
  auto b = t.Browser();
  ASSERT_TRUE(b);

  auto problems = b->Load(t.web.URL("/ann/site/-/pipelines"));
  ASSERT_TRUE(problems) << problems.error().Text();
  EXPECT_THAT(*problems, IsEmpty());
  ASSERT_EQ(*b->Eval(std::string(kTrackPolls)), "true");
  const std::string row1 = "tr[data-pipe=\"" + std::to_string(first) + "\"]";
  EXPECT_EQ(*b->Eval("document.querySelectorAll('table.pipes tbody tr').length"), "1");
  EXPECT_EQ(*b->Eval("document.querySelectorAll('[style]').length"), "0");

  // Opening the build stage's pop-up; it lists its job with its queue place.
  ASSERT_TRUE(
      b->Eval("document.querySelector('" + row1 + " .stage-dot[data-stage=build]').click()"));
  EXPECT_EQ(*b->Eval("document.querySelector('" + row1 +
                     " .stage-dot[data-stage=build] + .stage-pop').matches(':popover-open')"),
            "true");
  EXPECT_EQ(*b->Eval("document.querySelector('.stage-pop:popover-open [data-queue]').textContent"),
            "\"In queue (#1)\"");
  shot(*b, 1400, "pipelines-1400.png");
  shot(*b, 700, "pipelines-700.png");
  ASSERT_TRUE(b->SetViewport(1400, 900));

  // A new pipeline comes in above the first.
  const auto second = t.Pipe({liveJob("compile", "build")}, "second");
  ASSERT_TRUE(waitEval(*b,
                       "document.querySelector('table.pipes tbody tr').getAttribute('data-pipe') "
                       "=== '" +
                           std::to_string(second) + "'"));
  EXPECT_EQ(*b->Eval("document.querySelectorAll('table.pipes tbody tr').length"), "2");

  // The first one runs: its pill changes class.
  ASSERT_TRUE(*store::MarkJobRunning(t.site.Store(), Ctx(), t.Jobs(first)[0].ID));
  ASSERT_TRUE(waitEval(*b, "document.querySelector('" + row1 +
                               " [data-pipe-status]').className === 'status running'"));
  EXPECT_EQ(*b->Eval("document.querySelector('" + row1 + " [data-pipe-label]').textContent"),
            "\"Running\"");

  // Its second stage is renamed: the dots are replaced, the open build pop-up stays open.
  EXPECT_EQ(*b->Eval("document.querySelectorAll('.stage-pop:popover-open').length"), "1");
  t.Exec("UPDATE jobs SET stage = 'verify' WHERE pipeline_id = ? AND name = 'unit'", {first});
  ASSERT_TRUE(
      waitEval(*b, "!!document.querySelector('" + row1 + " .stage-dot[data-stage=verify]')"));
  EXPECT_EQ(*b->Eval("document.querySelector('" + row1 +
                     " .stage-dot[data-stage=build] + .stage-pop').matches(':popover-open')"),
            "true");
  EXPECT_EQ(*b->Eval("document.querySelectorAll('.stage-pop:popover-open').length"), "1");

  // Everything finishes: the last answer says nothing is active and no request follows it.
  for (std::int64_t p : {first, second}) {
    for (const auto& j : t.Jobs(p))
      t.Exec("UPDATE jobs SET status = 'success', finished_at = started_at WHERE id = ?", {j.ID});
    t.Roll(p);
  }
  ASSERT_TRUE(waitEval(*b,
                       "[...document.querySelectorAll('table.pipes [data-pipe-status]')]"
                       ".every(p => p.className === 'status passed')"));
  EXPECT_TRUE(waitEval(*b, "window.__polls === 0"));
  EXPECT_GE(t.counting.json.load(), 3);
  auto late = b->Problems();
  ASSERT_TRUE(late) << late.error().Text();
  EXPECT_THAT(*late, IsEmpty());
}

TEST(PipelineBrowser, ThePipelinePageAndTheHeadBarFollowTheirPipeline) {
  if (!wendrix::testing::HaveChromium())
    GTEST_SKIP() << "/usr/bin/chromium is missing (scripts/setup installs it)";
  LivePages t;
  const auto p = t.Pipe({liveJob("compile", "build"), liveJob("unit", "test")}, "only");
  auto jobs = t.Jobs(p);
  auto b = t.Browser();
  ASSERT_TRUE(b);

  // The overview's head bar: the pipeline's pill, dots and clock follow its detail document.
  auto problems = b->Load(t.web.URL("/ann/site"));
  ASSERT_TRUE(problems) << problems.error().Text();
  EXPECT_THAT(*problems, IsEmpty());
  EXPECT_EQ(*b->Eval("document.querySelector('[data-head-pipe] [data-pipe-status]').className"),
            "\"status pending\"");
  ASSERT_TRUE(*store::MarkJobRunning(t.site.Store(), Ctx(), jobs[0].ID));
  ASSERT_TRUE(waitEval(*b,
                       "document.querySelector('[data-head-pipe] [data-pipe-status]')"
                       ".className === 'status running'"));
  EXPECT_EQ(*b->Eval("document.querySelector('[data-head-pipe] .stage-dot[data-stage=build]')"
                     ".className"),
            "\"stage-dot running\"");
  shot(*b, 1400, "overview-headpipe-1400.png");
  ASSERT_TRUE(b->SetViewport(1400, 900));

  problems = b->Load(t.web.URL("/ann/site/-/pipelines/" + std::to_string(p)));
  ASSERT_TRUE(problems) << problems.error().Text();
  EXPECT_THAT(*problems, IsEmpty());
  ASSERT_EQ(*b->Eval(std::string(kTrackPolls)), "true");
  const std::string item = "[data-job=\"" + std::to_string(jobs[0].ID) + "\"]";
  const std::string second = "[data-job=\"" + std::to_string(jobs[1].ID) + "\"]";
  EXPECT_EQ(*b->Eval("document.querySelector('" + item + " [data-job-status]').className"),
            "\"status running\"");
  EXPECT_EQ(*b->Eval("document.querySelector('" + second + " [data-job-status]').className"),
            "\"status pending\"");
  shot(*b, 1400, "pipeline-1400.png");
  shot(*b, 700, "pipeline-700.png");

  // The job fails and the next is skipped: the pills follow, the retry menu shows.
  EXPECT_EQ(*b->Eval("document.querySelector('.pipehead [data-retry-failed]').hidden"), "true");
  ASSERT_TRUE(*store::FinishJob(t.site.Store(), Ctx(), jobs[0].ID, store::JobStatus::kRunning,
                                store::JobStatus::kFailed, ""));
  ASSERT_TRUE(*store::SkipJob(t.site.Store(), Ctx(), jobs[1].ID, ""));
  t.Roll(p);
  ASSERT_TRUE(waitEval(*b,
                       "document.querySelector('.pipehead [data-pipe-status]').className === "
                       "'status failed'"));
  EXPECT_EQ(*b->Eval("document.querySelector('" + item + " [data-job-status]').className"),
            "\"status failed\"");
  EXPECT_EQ(*b->Eval("document.querySelector('" + second + " [data-job-label]').textContent"),
            "\"Skipped\"");
  EXPECT_EQ(*b->Eval("document.querySelector('.pipehead [data-retry-failed]').hidden"), "false");
  EXPECT_TRUE(waitEval(*b, "window.__polls === 0"));
  auto late = b->Problems();
  ASSERT_TRUE(late) << late.error().Text();
  EXPECT_THAT(*late, IsEmpty());
}

TEST(PipelineBrowser, PillTipsAndStagePopUps) {
  if (!wendrix::testing::HaveChromium())
    GTEST_SKIP() << "/usr/bin/chromium is missing (scripts/setup installs it)";
  LivePages t;
  const auto p = t.Pipe({liveJob("compile", "build"), liveJob("ship", "deploy")}, "blocked");
  auto jobs = t.Jobs(p);
  t.Exec("UPDATE jobs SET status = 'success' WHERE id = ?", {jobs[0].ID});
  t.Exec("UPDATE jobs SET status = 'manual', when_mode = 'manual' WHERE id = ?", {jobs[1].ID});
  t.Roll(p);
  auto b = t.Browser();
  ASSERT_TRUE(b);
  auto problems = b->Load(t.web.URL("/ann/site/-/pipelines"));
  ASSERT_TRUE(problems) << problems.error().Text();
  EXPECT_THAT(*problems, IsEmpty());

  // A blocked pipeline's pill explains itself, also after its class changes.
  const std::string pill = "document.querySelector('[data-pipe-status]')";
  EXPECT_EQ(*b->Eval(pill + ".className"), "\"status blocked\"");
  EXPECT_EQ(*b->Eval(pill + ".getAttribute('data-tip') === "
                            "document.body.getAttribute('data-blocked-tip')"),
            "true");
  EXPECT_EQ(*b->Eval(pill + ".getAttribute('aria-label').startsWith('Waiting for manual "
                            "action: Only manual jobs are left')"),
            "true");
  ASSERT_TRUE(b->Eval(pill + ".className = 'status obsolete'; true"));
  EXPECT_TRUE(waitEval(*b, pill + ".getAttribute('data-tip') === "
                                  "document.body.getAttribute('data-obsolete-tip')"));
  // Hovering an element with data-tip shows the floating tip.
  ASSERT_TRUE(b->Eval(pill + ".dispatchEvent(new PointerEvent('pointerover', {bubbles: true})); "
                             "true"));
  EXPECT_EQ(*b->Eval("document.querySelector('.float-tip').textContent === "
                     "document.body.getAttribute('data-obsolete-tip')"),
            "true");

  // A stage dot opens its pop-up and closes the other; Escape closes them all.
  const std::string dot = "document.querySelector('.stage-dot[data-stage=";
  ASSERT_TRUE(b->Eval(dot + "build]').click(); true"));
  ASSERT_TRUE(b->Eval(dot + "deploy]').click(); true"));
  EXPECT_EQ(*b->Eval("[...document.querySelectorAll('.stage-pop:popover-open')].map(p => "
                     "p.querySelector('h4').textContent).join()"),
            "\"Stage: deploy\"");
  ASSERT_TRUE(
      b->Eval("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); "
              "true"));
  EXPECT_EQ(*b->Eval("document.querySelectorAll('.stage-pop:popover-open').length"), "0");
  auto late = b->Problems();
  ASSERT_TRUE(late) << late.error().Text();
  EXPECT_THAT(*late, IsEmpty());
}

}  // namespace
}  // namespace wendrix::server::testing
