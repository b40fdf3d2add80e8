// The page of a running job in headless Chromium while its log grows in the store: a new
// section, coloured lines and a line that arrives in two pieces appear numbered without a
// reload; search, wrapping and the stage filter work; the page reloads when the job ends. No
// console or content security policy problems; screenshots at two widths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "base/files.h"
#include "base/strings.h"
#include "httpclient.h"
#include "store/ci/jobs.h"
#include "store/ci/pipeline_status.h"
#include "store/ci/pipelines.h"
#include "store/repos.h"
#include "support/browser.h"

namespace wendrix::server::testing {
namespace {

using std::chrono::hours;
using ::testing::IsEmpty;

// The test moves the job and writes its log through the store itself, so the image and script only
// fill the definition.
store::NewJob consoleJob(std::string name, std::string stage) {
  store::NewJob j;
  j.Name = std::move(name);
  j.Stage = std::move(stage);
  j.Image = "busybox";
  j.Script = "true";
  return j;
}

TEST(JobBrowser, ARunningJobsLogGrowsInPlace) {
  if (!wendrix::testing::HaveChromium())
    GTEST_SKIP() << "/usr/bin/chromium is missing (scripts/setup installs it)";
  Site site;
  auto ann = *store::UpsertUser(site.Store(), Ctx(), 1, "ann", "", false);
  auto session = site.SignIn("ann", base::Now() + hours(24));
  auto repo = *store::CreateRepo(site.Store(), Ctx(), store::RepoOwner::kUser, ann.ID, "site", "",
                                 "main", "private");
  // The handler raises this count while the test thread polls it, hence the atomic. It is declared
  // before web, so it outlives the server that uses it.
  std::atomic<int> logAsks{0};
  // An ask is counted before it is handled. An ask numbered above a count read after an append
  // therefore reads the log with that append in it, which twoAsks below relies on.
  http::Handler counting = [&](http::ResponseWriter& w, http::Request& r) {
    if (r.Path().ends_with("/log")) ++logAsks;
    site.handler(w, r);
  };
  Listening web(counting);

  // One job in the first stage and two in the second give the stage filter something to hide and
  // something to keep. The build job comes first, as jobs[0] below expects.
  auto made = store::CreatePipeline(
      site.Store(), Ctx(), repo.ID, "0123456789abcdef", "refs/heads/main", "push", "ann",
      "the title",
      {consoleJob("build", "build"), consoleJob("unit", "test"), consoleJob("lint", "test")});
  ASSERT_TRUE(made);
  const auto jobs = *store::JobsByPipeline(site.Store(), Ctx(), *made);
  const std::int64_t build = jobs[0].ID;
  ASSERT_TRUE(*store::MarkJobRunning(site.Store(), Ctx(), build));
  const std::string e = "\x1b";
  auto append = [&](const std::string& text) {
    ASSERT_TRUE(store::AppendJobLog(site.Store(), Ctx(), build, text));
  };
  append(
      "2026-03-01T14:02:01+01:00\tsection_start:prepare:Preparing the docker executor\n"
      "2026-03-01T14:02:02+01:00\tUsing docker\n"
      "2026-03-01T14:02:08+01:00\tsection_end:prepare:Preparing the docker executor\t00:07\n"
      "2026-03-01T14:02:09+01:00\tsection_start:script:Running script\n"
      "2026-03-01T14:02:10+01:00\t$ make\n");

  auto started = wendrix::testing::Browser::Start();
  ASSERT_TRUE(started) << started.error().Text();
  auto& b = **started;
  // The repository is private, so ann's session has to be in the browser before the page is asked
  // for.
  ASSERT_TRUE(wendrix::testing::SetSessionCookie(b, web.URL("/healthz"), session.ID));
  const std::string page =
      "/ann/site/-/pipelines/" + std::to_string(*made) + "/jobs/" + std::to_string(build);
  auto problems = b.Load(web.URL(page));
  ASSERT_TRUE(problems) << problems.error().Text();
  EXPECT_THAT(*problems, IsEmpty());
  // A value on window lives only as long as its document. While it reads 1 the page was not
  // reloaded; once it is undefined, it was.
  ASSERT_EQ(*b.Eval("window.__before = 1"), "1");
  // Eval answers in JSON text: this number comes back bare, while strings such as the time below
  // keep their quotes.
  EXPECT_EQ(*b.Eval("document.querySelectorAll('[data-line]').length"), "2");
  // Times are shown in UTC: 14:02:02 at +01:00 becomes 13:02:02.
  EXPECT_EQ(*b.Eval("document.querySelector('[data-line=\"1\"] .ts').textContent"), "\"13:02:02\"");
  // A failed evaluation, as may happen in the middle of a reload, counts as "not yet" and is tried
  // again for up to 30 seconds.
  auto waitEval = [&](const std::string& expr) {
    return wendrix::testing::WaitFor([&] { return b.Eval(expr).value_or("") == "true"; },
                                     std::chrono::seconds(30));
  };
  // Waits until the page has asked twice since now: the second ask comes only after the answer
  // to the first was taken in.
  auto twoAsks = [&] {
    const int from = logAsks.load();
    return wendrix::testing::WaitFor([&] { return logAsks.load() >= from + 2; },
                                     std::chrono::seconds(30));
  };

  // The first half of a line is held back until its end comes.
  append("2026-03-01T14:02:11+01:00\t" + e + "[32mpartial");
  // Without this wait the count below would still be 2 merely because the page had not asked yet.
  ASSERT_TRUE(twoAsks());
  EXPECT_EQ(*b.Eval("document.querySelectorAll('[data-line]').length"), "2");
  append("ly green" + e +
         "[0m done\n"
         "2026-03-01T14:02:12+01:00\tsection_end:script:Running script\t00:03\n"
         "2026-03-01T14:02:13+01:00\tsection_start:after:After script\n"
         "2026-03-01T14:02:14+01:00\t" +
         e +
         "[1;31mred and bold\n"
         "no stamp here\n");
  // Two lines from before plus three new ones; the markers again count for nothing. Once the fifth
  // is there, the checks below can read the page without waiting.
  ASSERT_TRUE(waitEval("document.querySelectorAll('[data-line]').length === 5"));
  // The colour was set in the first piece and reset in the second, yet it makes one span. Text
  // without a style stands bare, with no span around it.
  EXPECT_EQ(*b.Eval("document.querySelector('[data-line=\"3\"] code').innerHTML"),
            "\"<span class=\\\"ansi-fg-green\\\">partially green</span> done\"");
  EXPECT_EQ(*b.Eval("document.querySelector('[data-line=\"3\"] .ts').textContent"), "\"13:02:11\"");
  // The section was on the page before its end marker came, so the duration had to be added to it
  // in place.
  EXPECT_EQ(*b.Eval("document.querySelector('[data-line=\"3\"]').closest('.logsec')"
                    ".querySelector('.secdur').textContent"),
            "\"00:03\"");
  EXPECT_EQ(*b.Eval("document.querySelector('.logsec:last-child .sectitle').textContent"),
            "\"After script\"");
  EXPECT_EQ(*b.Eval("document.querySelector('.logsec:last-child [data-line=\"4\"] "
                    "code span').className"),
            "\"ansi-bold ansi-fg-red\"");
  EXPECT_EQ(*b.Eval("document.querySelector('[data-line=\"5\"] .ts').textContent"), "\"\"");
  EXPECT_EQ(*b.Eval("window.__before"), "1") << "no reload while the job runs";

  // Search marks the hits and shows the first; wrapping; the stage filter.
  ASSERT_TRUE(
      b.Eval("document.querySelector('[data-log-search] input').value = 'GREEN'; "
             "document.querySelector('[data-log-search]').requestSubmit(); true"));
  EXPECT_EQ(*b.Eval("[...document.querySelectorAll('.logline.hit')].map(l => "
                    "l.dataset.line).join()"),
            "\"3\"");
  EXPECT_EQ(*b.Eval("document.querySelector('.logline.on').dataset.line"), "\"3\"");
  // click() gives undefined, so the trailing true supplies a value for Eval to return.
  ASSERT_TRUE(b.Eval("document.querySelector('[data-log-wrap]').click(); true"));
  // The log starts out wrapped, so the first click turns wrapping off.
  EXPECT_EQ(*b.Eval("document.querySelector('[data-log]').classList.contains('nowrap')"), "true");
  EXPECT_EQ(*b.Eval("document.querySelector('[data-log-wrap]').getAttribute('aria-pressed')"),
            "\"false\"");
  // Setting value from a script fires no change event, so the test sends one itself.
  ASSERT_TRUE(
      b.Eval("const s = document.querySelector('[data-stage-select]'); s.value = 'test'; "
             "s.dispatchEvent(new Event('change')); true"));
  EXPECT_EQ(*b.Eval("[...document.querySelectorAll('.related [data-stage]')].filter(i => "
                    "!i.hidden).map(i => i.dataset.stage).join()"),
            "\"test,test\"");
  // Wrapping goes back on for the screenshots.
  ASSERT_TRUE(b.Eval("document.querySelector('[data-log-wrap]').click(); true"));
  // A screenshot that cannot be taken fails the test; one that cannot be written to disk does not.
  for (int width : {1400, 700}) {
    ASSERT_TRUE(b.SetViewport(width, 900));
    auto png = b.CapturePNG();
    ASSERT_TRUE(png) << png.error().Text();
    (void)base::WriteFileAtomic("job-" + std::to_string(width) + ".png", *png, 0644);
  }
  ASSERT_TRUE(b.SetViewport(1400, 900));

  // The job ends: the page reloads and shows it finished, no longer following.
  ASSERT_TRUE(*store::FinishJob(site.Store(), Ctx(), build, store::JobStatus::kRunning,
                                store::JobStatus::kSuccess, ""));
  // Both halves are needed: the missing mark shows that the document is new, and readyState that
  // it is fully parsed before the checks below query it.
  ASSERT_TRUE(waitEval("window.__before === undefined && document.readyState === 'complete'"));
  EXPECT_EQ(*b.Eval("document.querySelector('.jobhead [data-job-status]').className"),
            "\"status passed\"");
  EXPECT_EQ(*b.Eval("document.querySelector('[data-console]').hasAttribute('data-running')"),
            "false");
  // The server has now rendered the whole log, and it numbers as many lines as the script did
  // piece by piece.
  EXPECT_EQ(*b.Eval("document.querySelectorAll('[data-line]').length"), "5");
  // Load reported on the first load only; this asks again after the growing log, the clicks and
  // the reload.
  auto late = b.Problems();
  ASSERT_TRUE(late) << late.error().Text();
  EXPECT_THAT(*late, IsEmpty());
}

}  // namespace
}  // namespace wendrix::server::testing
