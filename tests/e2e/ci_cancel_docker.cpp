// A person's cancel closes the job's log with one stamped "canceled by a user" line after all of
// the job's output, on every road: the job's API route, the job page's form, a forced cancel of
// a doNotInterrupt job and the pipeline's cancel; for jobs of the built-in runner on the real
// engine and for jobs of separate runners, whose later report is ignored. A queued job that the
// pipeline's cancel withdraws gets no such line, and a job that a newer pipeline stops keeps
// its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "base/strings.h"
#include "docker_jobs.h"
#include "gitsite.h"
#include "store/ci/job_runs.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "store/ci/runners.h"
#include "support/browser.h"
#include "support/dockerengine.h"
#include "support/runner_double.h"

namespace wendrix::e2e {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kMainFile = R"YAML(
default:
  image: wendrix-test/busybox:1
.slow:
  script:
    - echo started
    - while true; do echo tick; sleep 1; done
by-api:
  extends: .slow
by-form:
  extends: .slow
guarded:
  extends: .slow
  doNotInterrupt: true
)YAML";

constexpr const char* kWholeFile = R"YAML(
stages: [first, later]
default:
  image: wendrix-test/busybox:1
whole:
  stage: first
  script:
    - echo started
    - while true; do echo tick; sleep 1; done
later:
  stage: later
  script: [echo never]
)YAML";

constexpr const char* kAgainFile = R"YAML(
default:
  image: wendrix-test/busybox:1
  interruptible: true
again:
  script:
    - echo started
    - while true; do echo tick; sleep 1; done
)YAML";

constexpr const char* kAgainQuickFile = R"YAML(
default:
  image: wendrix-test/busybox:1
  interruptible: true
again:
  script: [echo quick]
)YAML";

constexpr const char* kFollowFile = R"YAML(
default:
  image: wendrix-test/busybox:1
follow:
  script:
    - echo started
    - while true; do echo tick; sleep 1; done
)YAML";

constexpr std::string_view kUserLine = "\tcanceled by a user\n";
constexpr std::string_view kNewerLine =
    "\tcanceled because a newer pipeline started for the same ref\n";

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size()))
    ++n;
  return n;
}

class CancelSite {
 public:
  // separate: the built-in runner is paused and four separate runners of ann's take her jobs.
  explicit CancelSite(bool separate) {
    auto image = testing::EnsureBusyboxImage();
    EXPECT_TRUE(image) << image.error().Text();
    ann = site.User("ann");
    repo = site.Repo(ann, "site", "private");
    ReserveJobIDs(*site.db, repo.ID, separate ? 9'000'000'000 : 8'000'000'000);
    site.AddConfig("ci:\n  enabled: true\n  concurrency: 6\n");
    if (separate) {
      EXPECT_TRUE(base::WriteFileAtomic(site.state() + "/runner-settings.json",
                                        R"({"paused": true})", 0600));
      EXPECT_TRUE(store::SetUserRunnerPref(*site.db, Ctx(), ann.ID, "own_first"));
    }
    // Every branch starts from a commit without a pipeline file.
    work.Write("README", "cancel\n");
    work.Commit("start", 1'699'999'000);
    site.Start();
    if (::testing::Test::HasFatalFailure()) return;
    token = site.Token(ann);
    for (int i = 0; separate && i < 4; ++i) {
      auto reg =
          store::CreateRunnerRegToken(*site.db, Ctx(), store::RunnerOwner::kUser, ann.ID, ann.ID);
      EXPECT_TRUE(reg) << reg.error().Text();
      if (!reg) return;
      testing::TestRunner::Options opts;
      opts.base_url = site.URL("");
      opts.machine = site.dir.Sub("machine-" + std::to_string(i));
      opts.name = "box-" + std::to_string(i);
      auto made = testing::TestRunner::Register(opts, *reg);
      EXPECT_TRUE(made) << made.error().Text();
      if (!made) return;
      (*made)->Start();
      runners.push_back(std::move(*made));
    }
  }
  ~CancelSite() {
    for (auto& r : runners) r->Stop();
  }

  // Commits the file on the branch (made from main when new) and pushes the branch; the
  // pipeline the push planned.
  std::int64_t Push(const std::string& branch, const std::string& file) {
    if (branch != "main" && !branches_.contains(branch)) {
      work.Branch(branch, "main");
      branches_.insert(branch);
    }
    work.Checkout(branch);
    work.Write("wend-ci-cd.yml", file);
    ++commits_;
    const std::string sha =
        work.Commit(branch + " " + std::to_string(commits_), 1'700'000'000 + commits_);
    auto pushed = site.Git({"push", "-q", site.URL(repo, "ann", token), branch}, work.work());
    EXPECT_EQ(pushed.exit_code, 0) << pushed.err << site.server->Out();
    // The push plans its pipeline in the work that follows its answer.
    EXPECT_TRUE(site.PushesProcessed()) << site.server->Out();
    for (const auto& p :
         store::ListPipelines(*site.db, Ctx(), repo.ID).value_or(std::vector<store::Pipeline>{}))
      if (p.CommitSHA == sha && p.Ref == "refs/heads/" + branch) return p.ID;
    ADD_FAILURE() << "no pipeline for " << branch << "\n" << site.server->Out();
    return 0;
  }

  std::map<std::string, store::Job> Jobs(std::int64_t pipeline) {
    std::map<std::string, store::Job> out;
    for (auto& j :
         store::JobsByPipeline(*site.db, Ctx(), pipeline).value_or(std::vector<store::Job>{}))
      out[j.Name] = j;
    return out;
  }
  store::Job Job(std::int64_t pipeline, const std::string& name) { return Jobs(pipeline)[name]; }
  // Every job of the pipeline with its state and log, for a failure's message.
  std::string Describe(std::int64_t pipeline) {
    std::string out;
    for (const auto& [name, j] : Jobs(pipeline))
      out += name + " " + std::string(store::JobStatusText(j.Status)) + " " +
             std::string(store::JobReasonText(j.Reason)) + ":\n" + j.Log + "\n";
    return out;
  }

  // Waits until the job's log holds the text.
  bool WaitLog(std::int64_t pipeline, const std::string& name, std::string_view text,
               std::chrono::seconds limit = std::chrono::minutes(3)) {
    return testing::WaitFor([&] { return Job(pipeline, name).Log.find(text) != std::string::npos; },
                            limit);
  }

  CurlAnswer API(const std::string& path) {
    return Curl(site.URL("/api/v1/projects/ann/site" + path),
                {"-X", "POST", "-H", "Authorization: Bearer " + token});
  }

  GitSite site;
  store::User ann;
  store::Repo repo;
  std::string token;
  std::vector<std::unique_ptr<testing::TestRunner>> runners;
  testing::RepoBuilder work{site.dir.Sub("work")};

 private:
  std::set<std::string> branches_;
  int commits_ = 0;
};

// Cancels the running jobs of the two pipelines, one road each, and checks the closing lines.
void cancelEveryRoad(CancelSite& cs) {
  const std::int64_t main = cs.Push("main", kMainFile);
  const std::int64_t whole = cs.Push("whole", kWholeFile);
  ASSERT_TRUE(main && whole);
  for (auto [pipe, name] : {std::pair{main, "by-api"}, std::pair{main, "by-form"},
                            std::pair{main, "guarded"}, std::pair{whole, "whole"}}) {
    ASSERT_TRUE(cs.WaitLog(pipe, name, "started\n")) << name << ":\n"
                                                     << cs.Describe(pipe) << cs.site.server->Out();
  }
  const std::string mainPath = "/pipelines/" + std::to_string(main);
  auto jobs = cs.Jobs(main);

  auto byAPI = cs.API(mainPath + "/jobs/" + std::to_string(jobs["by-api"].ID) + "/cancel");
  EXPECT_EQ(byAPI.code, 200) << byAPI.body;
  auto byForm = PostForm(cs.site, cs.ann,
                         "/ann/site/-/pipelines/" + std::to_string(main) + "/jobs/" +
                             std::to_string(jobs["by-form"].ID) + "/cancel",
                         {});
  EXPECT_EQ(byForm.code, 303) << byForm.body;
  EXPECT_EQ(ErrorOf(byForm), "");
  const std::string guarded = mainPath + "/jobs/" + std::to_string(jobs["guarded"].ID) + "/cancel";
  EXPECT_EQ(cs.API(guarded).code, 409) << "a running doNotInterrupt job needs force";
  auto forced = cs.API(guarded + "?force=true");
  EXPECT_EQ(forced.code, 200) << forced.body;
  auto wholeCancel = cs.API("/pipelines/" + std::to_string(whole) + "/cancel");
  EXPECT_EQ(wholeCancel.code, 200) << wholeCancel.body;

  for (auto [pipe, name] : {std::pair{main, "by-api"}, std::pair{main, "by-form"},
                            std::pair{main, "guarded"}, std::pair{whole, "whole"}}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(cs.WaitLog(pipe, name, kUserLine, std::chrono::minutes(2)))
        << cs.Job(pipe, name).Log << cs.site.server->Out();
  }
  // A separate runner's report of the stopped run comes after the line and is ignored.
  for (const auto& r : cs.runners) {
    EXPECT_TRUE(testing::WaitFor([&] { return r->Finished().size() == r->Jobs().size(); },
                                 std::chrono::minutes(2)))
        << "runner " << r->id() << " never reported its job's end";
  }
  for (auto [pipe, name] : {std::pair{main, "by-api"}, std::pair{main, "by-form"},
                            std::pair{main, "guarded"}, std::pair{whole, "whole"}}) {
    SCOPED_TRACE(name);
    const store::Job j = cs.Job(pipe, name);
    EXPECT_EQ(j.Status, store::JobStatus::kCanceled);
    EXPECT_EQ(j.Reason, store::JobReason::kCanceledByUser);
    EXPECT_EQ(count(j.Log, kUserLine), 1u) << j.Log;
    EXPECT_THAT(j.Log, EndsWith(std::string(kUserLine))) << "the line closes the log";
    EXPECT_LT(j.Log.find("started\n"), j.Log.find(kUserLine));
    const store::JobRun run = store::JobRunOf(*cs.site.db, Ctx(), j.ID);
    if (cs.runners.empty()) {
      EXPECT_EQ(run.RunnerID, 0) << "the built-in runner ran it";
    } else {
      EXPECT_THAT(run.RunnerName, ::testing::StartsWith("box-"));
    }
  }
  const store::Job later = cs.Job(whole, "later");
  EXPECT_EQ(later.Status, store::JobStatus::kCanceled);
  EXPECT_THAT(later.Log, Not(HasSubstr("canceled by a user"))) << "it never ran";
  for (std::int64_t p : {main, whole}) {
    auto pipe = store::PipelineByID(*cs.site.db, Ctx(), cs.repo.ID, p);
    ASSERT_TRUE(pipe);
    EXPECT_EQ(pipe->Status, store::PipelineStatus::kCanceled) << p;
  }
}

TEST(CancelLine, EveryRoadOnTheBuiltInRunner) {
  CancelSite cs(false);
  ASSERT_FALSE(::testing::Test::HasFailure()) << cs.site.server->Out();
  // An interruptible job that a newer pipeline of its branch stops, beside the canceled ones.
  const std::int64_t old = cs.Push("again", kAgainFile);
  ASSERT_TRUE(cs.WaitLog(old, "again", "started\n")) << cs.site.server->Out();
  cancelEveryRoad(cs);
  const std::int64_t newer = cs.Push("again", kAgainQuickFile);
  ASSERT_NE(newer, old);
  ASSERT_TRUE(cs.WaitLog(old, "again", kNewerLine, std::chrono::minutes(2)))
      << cs.Job(old, "again").Log << cs.site.server->Out();
  const store::Job stopped = cs.Job(old, "again");
  EXPECT_EQ(stopped.Status, store::JobStatus::kCanceled);
  EXPECT_EQ(stopped.Reason, store::JobReason::kCanceledByNewerPipeline);
  EXPECT_EQ(count(stopped.Log, kNewerLine), 1u) << stopped.Log;
  EXPECT_EQ(count(stopped.Log, kUserLine), 0u) << stopped.Log;
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        auto p = store::PipelineByID(*cs.site.db, Ctx(), cs.repo.ID, newer);
        return p && store::PipelineFinished(p->Status);
      },
      std::chrono::minutes(2)))
      << cs.site.server->Out();
}

// The job's page open in a browser while a person cancels the job: its status turns "canceled"
// at once and the closing line comes seconds later from the job's own task. The page follows
// the log until the task has written it, shows the line without a reload by hand, and then
// settles on the finished job.
TEST(CancelLine, AnOpenJobPageShowsItWithoutAReload) {
  if (!testing::HaveChromium()) GTEST_SKIP() << "chromium is not installed";
  CancelSite cs(false);
  ASSERT_FALSE(::testing::Test::HasFailure()) << cs.site.server->Out();
  const std::int64_t pipe = cs.Push("main", kFollowFile);
  ASSERT_TRUE(cs.WaitLog(pipe, "follow", "started\n"))
      << cs.Describe(pipe) << cs.site.server->Out();
  const std::string jobPath =
      "/pipelines/" + std::to_string(pipe) + "/jobs/" + std::to_string(cs.Job(pipe, "follow").ID);

  auto started = testing::Browser::Start();
  ASSERT_TRUE(started) << started.error().Text();
  testing::Browser& b = **started;
  const WebSession session = SessionOf(cs.site, cs.ann);
  ASSERT_TRUE(testing::SetSessionCookie(b, cs.site.URL("/healthz"),
                                        session.cookie.substr(session.cookie.find('=') + 1)));
  auto loaded = b.Load(cs.site.URL("/ann/site/-" + jobPath));
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_THAT(*loaded, ::testing::IsEmpty());
  ASSERT_EQ(*b.Eval("document.querySelector('[data-console]').getAttribute('data-running')"),
            "\"1\"");

  // The page's next ask for the log is held until the cancel is answered, so it comes before
  // the job's task has stopped the run and written the closing line.
  ASSERT_TRUE(b.Eval(
      "(() => { window.__asked = false; const gate = new Promise(r => { window.__go = r; }); "
      "const fetched = window.fetch; window.fetch = (url, opts) => String(url).includes('/log') "
      "? (window.__asked = true, gate.then(() => fetched(url, opts))) : fetched(url, opts); "
      "})(); true"));
  ASSERT_TRUE(testing::WaitFor([&] { return b.Eval("window.__asked").value_or("") == "true"; },
                               std::chrono::seconds(30)));
  auto canceled = cs.API(jobPath + "/cancel");
  ASSERT_EQ(canceled.code, 200) << canceled.body;
  ASSERT_TRUE(b.Eval("window.__go(); true"));
  auto holds = [&](const std::string& expr) {
    return testing::WaitFor([&] { return b.Eval(expr).value_or("") == "true"; },
                            std::chrono::seconds(90));
  };
  const std::string shown =
      "document.querySelector('[data-log]').textContent.includes('canceled by a user')";
  ASSERT_TRUE(holds(shown)) << cs.Job(pipe, "follow").Log;
  EXPECT_TRUE(
      holds("!document.querySelector('[data-console]').hasAttribute('data-running') && " + shown))
      << "the page settles on the finished job";
}

TEST(CancelLine, EveryRoadOnSeparateRunners) {
  CancelSite cs(true);
  ASSERT_FALSE(::testing::Test::HasFailure()) << cs.site.server->Out();
  ASSERT_EQ(cs.runners.size(), 4u);
  cancelEveryRoad(cs);
}

}  // namespace
}  // namespace wendrix::e2e
