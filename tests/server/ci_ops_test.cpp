// The pipeline and job operations that the forms and the API share: their refusals row by row
// (role, pause, missing branch, missing pipeline or job, expired manual jobs, protected running
// jobs, job states, retry modes), what each changes in the store, the force switch and the job
// names of messages; and the web forms that call them. Pipelines are started from a real bare
// repository with the git client.
#include "server/ci/ci_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "base/strings.h"
#include "gitrepo/bare.h"
#include "http/form.h"
#include "i18n/i18n.h"
#include "server/ci/pipeline_forms.h"
#include "server/core/errors.h"
#include "site.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "store/members.h"
#include "store/repos.h"
#include "store/sessions.h"
#include "store/users.h"
#include "support/gitfixture.h"

namespace wendrix::server::testing {
namespace {

using wendrix::testing::KeyOf;

// One job that starts by itself and one that waits for a person, both with the default image. A
// pipeline started from this file therefore has two jobs, which StartsOnTheBranchRef counts.
const char* const kOpsFile =
    "default:\n  image: busybox\n"
    "build:\n  script: [make]\n"
    "deploy:\n  script: [ship]\n  when: manual\n";

// A job definition in which only what the operations look at can vary: the name, manual or not,
// protected against interruption, allowed to fail. An empty when is an ordinary job that needs
// nobody to play it.
store::NewJob newJob(std::string name, std::string when = "", bool dni = false,
                     bool allow = false) {
  store::NewJob j;
  j.Name = std::move(name);
  j.Stage = "test";
  j.Image = "busybox";
  j.Script = "true";
  j.When = std::move(when);
  j.DoNotInterrupt = dni;
  j.AllowFailure = allow;
  return j;
}

// A site with one private repository and one user per role that matters here: ann owns it, dave is
// a developer, rita a reporter. The store row and the bare git repository are both real, so an
// operation can be followed from its role check through git to the rows it writes. Table tests
// build a new one for each row, so no row sees the pipelines of another.
class CIOps {
 public:
  CIOps() : site({.storage = dir.Sub("storage")}), work(dir.Sub("work")) {
    site.srv.Git = "git";
    site.srv.Cfg.CI.Enabled = true;
    ann = user(1, "ann");
    rita = user(2, "rita");
    dave = user(3, "dave");
    auto made = store::CreateRepo(site.Store(), Ctx(), store::RepoOwner::kUser, ann.ID, "site", "",
                                  "main", "private");
    EXPECT_TRUE(made);
    repo = *made;
    EXPECT_TRUE(store::SetMember(site.Store(), Ctx(), store::ScopeKind::kRepo, repo.ID, "rita",
                                 "reporter"));
    EXPECT_TRUE(store::SetMember(site.Store(), Ctx(), store::ScopeKind::kRepo, repo.ID, "dave",
                                 "developer"));
    // main carries the pipeline file; "plain" and the tag "release" name a commit without one.
    work.Write("README", "hi\n");
    plain = work.Commit("plain", 1'700'000'000);
    work.Branch("plain");
    work.Tag("release", plain);
    // The pipeline file is written only after the branch and the tag were set on the first commit.
    // Written earlier, it would be part of that commit too, and the cases that need a commit
    // without a pipeline file would start one.
    work.Write("wend-ci-cd.yml", kOpsFile);
    head = work.Commit("ci", 1'700'000'100);
    // The bare repository must lie where gitrepo::Dir puts the owner and name of the store row
    // above; the row alone gives the operations no branches to resolve.
    work.Bare(*gitrepo::Dir(dir.Sub("storage"), "ann", "site"));
  }

  // The auth number identifies the account, so each user of the fixture gets a number of their
  // own.
  store::User user(std::int64_t auth, const std::string& name) {
    auto u = store::UpsertUser(site.Store(), Ctx(), auth, name, "", false);
    EXPECT_TRUE(u);
    return *u;
  }

  // A pipeline of its own commit with the jobs.
  std::int64_t Pipe(const std::vector<store::NewJob>& jobs, std::int64_t repo_id = 0) {
    // The counter gives each pipeline another commit name, "c1", then "c2", so two pipelines of
    // one test never share a commit. These names are not commits in git: jobs made here come from
    // the list, not from a pipeline file. A repo_id of 0 stands for the fixture's own repository.
    auto p = store::OpenPipeline(
        site.Store(), Ctx(),
        {repo_id ? repo_id : repo.ID, "c" + std::to_string(++n), "refs/heads/main"}, "ann", "title",
        jobs);
    EXPECT_TRUE(p);
    return p->ID;
  }
  // Tests pick jobs by index, so they rely on this list having the order in which the definitions
  // were given to Pipe.
  std::vector<store::Job> Jobs(std::int64_t pipeline) {
    auto list = store::JobsByPipeline(site.Store(), Ctx(), pipeline);
    EXPECT_TRUE(list);
    return *list;
  }
  // Puts the job straight into a state, as the runner or a newer pipeline would have.
  void Set(std::int64_t job, std::string_view status, std::string_view reason = "") {
    // Writing the row directly skips the state checks of the operations, which is how a test
    // reaches states such as "running" without a runner. The reason is overwritten as well:
    // leaving it out clears the one set before.
    EXPECT_TRUE(site.Store().Exec(Ctx(),
                                  "UPDATE jobs SET status = ?, failure_reason = ? WHERE id = ?",
                                  {std::string(status), std::string(reason), job}));
  }

  // The directory is declared before the site and the work tree because members are built in this
  // order and both take a path from it. It is also destroyed after them.
  wendrix::testing::TempDir dir;
  Site site;
  wendrix::testing::RepoBuilder work;
  store::User ann, rita, dave;
  store::Repo repo;
  std::string plain, head;
  int n = 0;
};

// Counts matches that overlap too, since the search goes on one character after the last hit: "aa"
// occurs twice in "aaa". The log lines looked for here cannot overlap, so for them it is a plain
// count.
std::size_t countOf(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// An error's status and key, or {0, ""} for success.
template <class T>
std::pair<int, std::string> outcome(const Result<T>& r) {
  if (r) return {0, ""};
  // Status and key are compared together because several refusals share a status: err.jobState,
  // err.jobExpired and err.doNotInterrupt are all 409, and the number alone would let one pass for
  // another.
  return {statusOf(r.error()), KeyOf(r.error())};
}

TEST(OpRunPipeline, Refusals) {
  struct Case {
    const char* name;
    std::string who;
    std::string branch;
    bool paused = false;
    int status;
    std::string key;
  };
  // Each row has one reason to be refused. The paused and missing-branch rows use a developer, so
  // the role check cannot be what stops them, and "release" does exist in git, but only as a tag.
  const Case kCases[] = {
      {"a reporter", "rita", "main", false, 403, "err.forbidden"},
      {"CI paused", "dave", "main", true, 409, "err.ciPaused"},
      {"no such branch", "dave", "nope", false, 400, "err.branchMissing"},
      {"a tag is never run as a branch", "dave", "release", false, 400, "err.branchMissing"},
  };
  for (const auto& c : kCases) {
    CIOps t;
    // The pause is set on the repository value handed to the operation, not in the store, so the
    // refusal has to come from that argument.
    t.repo.CIPaused = c.paused;
    const store::User& who = c.who == "rita" ? t.rita : t.dave;
    auto id = opRunPipeline(t.site.srv, Ctx(), who, t.repo, c.branch, "web");
    EXPECT_EQ(outcome(id), std::make_pair(c.status, c.key)) << c.name;
    // A refusal must come before anything is written. A listing that fails counts as a failure
    // here too, instead of passing for an empty list.
    auto list = store::ListPipelines(t.site.Store(), Ctx(), t.repo.ID);
    EXPECT_TRUE(list && list->empty()) << c.name << ": nothing started";
  }
}

TEST(OpRunPipeline, StartsOnTheBranchRef) {
  struct Case {
    const char* name;
    std::string branch, source;
    std::string ref, sha;  // Empty ref: no pipeline (id 0).
    std::string wantSource;
  };
  CIOps probe;
  // A name that cannot be a branch, being empty or holding "..", a colon or a blank, is replaced
  // by the default branch. That differs from a well-formed name that does not exist, such as
  // "nope" above, which is refused with 400. An empty source is stored as "api".
  const Case kCases[] = {
      {"the branch", "main", "web", "refs/heads/main", probe.head, "web"},
      {"empty text: default branch", "", "", "refs/heads/main", probe.head, "api"},
      {"dots: default branch", "main..plain", "api", "refs/heads/main", probe.head, "api"},
      {"colon: default branch", "main:x", "api", "refs/heads/main", probe.head, "api"},
      {"blank: default branch", "ma in", "api", "refs/heads/main", probe.head, "api"},
      {"a commit without pipeline file", "plain", "web", "", "", ""},
  };
  for (const auto& c : kCases) {
    CIOps t;
    auto id = opRunPipeline(t.site.srv, Ctx(), t.dave, t.repo, c.branch, c.source);
    ASSERT_TRUE(id) << c.name << ": " << id.error().Text();
    // A commit without a pipeline file is no error: the call succeeds with id 0, and there is no
    // pipeline row to look up. Callers have to tell 0 from a real id.
    if (c.ref.empty()) {
      EXPECT_EQ(*id, 0) << c.name;
      continue;
    }
    auto p = store::PipelineByID(t.site.Store(), Ctx(), t.repo.ID, *id);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->Ref, c.ref) << c.name;
    EXPECT_EQ(p->CommitSHA, t.head) << c.name;
    EXPECT_EQ(p->Source, c.wantSource) << c.name;
    EXPECT_EQ(p->Actor, "dave") << c.name;
    // Both jobs of the pipeline file are stored at once, the manual one included, although it
    // waits to be played.
    EXPECT_EQ(t.Jobs(*id).size(), 2u) << c.name;
  }
}

TEST(OpRunPipeline, ABranchWinsOverATagOfTheSameName) {
  CIOps t;
  // A tag "main" on the commit without pipeline file; git alone would prefer the tag.
  wendrix::testing::Git(
      {"-C", *gitrepo::Dir(t.dir.Sub("storage"), "ann", "site"), "tag", "main", t.plain});
  // If the operation passed the bare name to git, it would get the tag's commit, which has no
  // pipeline file, and the id would be 0. The lookup below would then find nothing.
  auto id = opRunPipeline(t.site.srv, Ctx(), t.dave, t.repo, "main", "web");
  ASSERT_TRUE(id) << id.error().Text();
  auto p = store::PipelineByID(t.site.Store(), Ctx(), t.repo.ID, *id);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->CommitSHA, t.head);
  EXPECT_EQ(p->Ref, "refs/heads/main");
}

TEST(OpJobActionForce, ErrorTableAndEffects) {
  struct Case {
    const char* name;
    std::string who = "dave";
    // Makes the pipeline and returns the job's id; the job may be in another pipeline.
    std::function<std::pair<std::int64_t, std::int64_t>(CIOps&)> setup;
    std::string action;
    bool force = false;
    int status = 0;
    std::string key;
    // In the rows that are refused it holds the state the job had before, which shows that the
    // refusal changed nothing.
    store::JobStatus after = store::JobStatus::kUnknown;  // Checked when set.
  };
  // A pipeline with one job in the state; its ids.
  auto one = [](std::string status, std::string reason = "", std::string when = "",
                bool dni = false) {
    // The inner function copies the arguments because it runs later, in the loop over the table,
    // when the parameters of the outer call are gone. References to them would dangle.
    return [=](CIOps& t) {
      auto p = t.Pipe({newJob("build", when, dni)});
      auto j = t.Jobs(p)[0].ID;
      // An empty status leaves the job as the store created it, which is how the rows that play a
      // fresh manual job get one.
      if (!status.empty()) t.Set(j, status, reason);
      return std::make_pair(p, j);
    };
  };
  using S = store::JobStatus;
  // Whether a withdrawn job has expired depends on its being manual: canceled_by_newer_pipeline
  // refuses a manual job with err.jobExpired but lets an ordinary one be queued again. Protection
  // counts only while a job runs, so a queued protected job is canceled without force. An unknown
  // action shares the key err.jobState with a wrong state but answers 400 instead of 409.
  const std::vector<Case> kCases = {
      {"a reporter may not play", "rita", one("", "", "manual"), "play", false, 403,
       "err.forbidden"},
      {"a developer plays a manual job", "dave", one("", "", "manual"), "play", false, 0, "",
       S::kQueued},
      {"the owner plays too", "ann", one("", "", "manual"), "play", false, 0, "", S::kQueued},
      {"a pipeline of another repository", "dave",
       [](CIOps& t) {
         // The pipeline and its job exist and belong together, but the operation is called with
         // the fixture's repository. The answer must be the same 404 as for an id that does not
         // exist, even though ann owns both repositories.
         auto other = store::CreateRepo(t.site.Store(), Ctx(), store::RepoOwner::kUser, t.ann.ID,
                                        "other", "", "main", "private");
         auto p = t.Pipe({newJob("build")}, other->ID);
         return std::make_pair(p, t.Jobs(p)[0].ID);
       },
       "play", false, 404, "err.notFound"},
      {"a job of another pipeline", "dave",
       [](CIOps& t) {
         // Both pipelines are in the right repository and both ids are valid; only the pair is
         // wrong. Looking the job up by its id alone would cancel a job of q through the address
         // of p.
         auto p = t.Pipe({newJob("build")});
         auto q = t.Pipe({newJob("build")});
         return std::make_pair(p, t.Jobs(q)[0].ID);
       },
       "cancel", false, 404, "err.notFound"},
      {"play of a manual job a newer pipeline withdrew", "dave",
       one("canceled", "canceled_by_newer_pipeline", "manual"), "play", false, 409,
       "err.jobExpired", S::kCanceled},
      {"retry of a stale manual job", "dave", one("canceled", "canceled_stale_manual", "manual"),
       "retry", false, 409, "err.jobExpired", S::kCanceled},
      {"retry of an interruptible job a newer pipeline withdrew", "dave",
       one("canceled", "canceled_by_newer_pipeline"), "retry", false, 0, "", S::kQueued},
      {"retry of a failed job", "dave", one("failed", "script_failure"), "retry", false, 0, "",
       S::kQueued},
      {"retry of a running job", "dave", one("running"), "retry", false, 409, "err.jobState",
       S::kRunning},
      {"play of a queued job", "dave", one("queued"), "play", false, 409, "err.jobState",
       S::kQueued},
      {"cancel of a running protected job without force", "dave", one("running", "", "", true),
       "cancel", false, 409, "err.doNotInterrupt", S::kRunning},
      {"cancel of a running protected job with force", "dave", one("running", "", "", true),
       "cancel", true, 0, "", S::kCanceled},
      {"cancel of a queued protected job needs no force", "dave", one("queued", "", "", true),
       "cancel", false, 0, "", S::kCanceled},
      {"cancel of a finished job", "dave", one("success"), "cancel", false, 409, "err.jobState",
       S::kSuccess},
      {"an unknown action", "dave", one("manual", "", "manual"), "skip", false, 400, "err.jobState",
       S::kManual},
  };
  for (const auto& c : kCases) {
    CIOps t;
    auto [pipe, job] = c.setup(t);
    const store::User& who = c.who == "rita" ? t.rita : c.who == "ann" ? t.ann : t.dave;
    auto got = opJobActionForce(t.site.srv, Ctx(), who, t.repo, pipe, job, c.action, c.force);
    EXPECT_EQ(outcome(got), std::make_pair(c.status, c.key)) << c.name;
    // Rows without an expected state stop here. Among them is the job of another pipeline, whose
    // state could not be read from the jobs of this one.
    if (c.after == S::kUnknown) continue;
    auto jobs = t.Jobs(pipe);
    ASSERT_EQ(jobs.size(), 1u) << c.name;
    EXPECT_EQ(jobs[0].Status, c.after) << c.name;
    // On success the returned job must be the one read after the change. A copy loaded before the
    // update would still carry the old state.
    if (got) {
      EXPECT_EQ(got->ID, job) << c.name;
      EXPECT_EQ(got->Status, c.after) << c.name << ": the job as stored afterwards";
    }
  }
}

// The cancel of a job that ran on no runner of this server writes the closing line of its log,
// once; a cancel of a job that waited writes none.
TEST(OpJobActionForce, ACanceledRunIsClosedOnce) {
  CIOps t;
  auto p = t.Pipe({newJob("build"), newJob("wait")});
  auto jobs = t.Jobs(p);
  t.Set(jobs[0].ID, "running");
  // Gives the log some content first, so that the check for its beginning proves that the closing
  // line is appended and the earlier output kept.
  ASSERT_TRUE(store::AppendJobLog(t.site.Store(), Ctx(), jobs[0].ID, "x\tstarted\n"));
  for (const auto& j : jobs)
    ASSERT_TRUE(opJobActionForce(t.site.srv, Ctx(), t.dave, t.repo, p, j.ID, "cancel", false))
        << j.Name;
  // Force is given and the cancel is still refused: it lifts only the protection of
  // doNotInterrupt, not the rule that a finished job cannot be canceled. This second attempt must
  // not add a second closing line either.
  auto again = opJobActionForce(t.site.srv, Ctx(), t.dave, t.repo, p, jobs[0].ID, "cancel", true);
  EXPECT_EQ(outcome(again), std::make_pair(409, std::string("err.jobState")));
  jobs = t.Jobs(p);
  // The search text begins with the tab that separates the message from the field before it, so it
  // matches a whole message and leaves open what that field holds.
  EXPECT_EQ(countOf(jobs[0].Log, "\tcanceled by a user\n"), 1u) << jobs[0].Log;
  EXPECT_THAT(jobs[0].Log, ::testing::StartsWith("x\tstarted\n"));
  EXPECT_THAT(jobs[0].Log, ::testing::EndsWith("\tcanceled by a user\n"));
  EXPECT_EQ(jobs[1].Log, "") << "the waiting job never ran";
  for (const auto& j : jobs) EXPECT_EQ(j.Reason, store::JobReason::kCanceledByUser) << j.Name;
}

TEST(OpJobActionForce, MessagesNameTheJob) {
  CIOps t;
  // The job is both manual and protected, so the same job can meet both refusals in turn: first as
  // a protected job that is running, then as a manual job that was withdrawn.
  auto p = t.Pipe({newJob("deploy prod", "manual", true)});
  auto j = t.Jobs(p)[0].ID;
  t.Set(j, "running");
  auto got = opJobActionForce(t.site.srv, Ctx(), t.dave, t.repo, p, j, "cancel", false);
  ASSERT_FALSE(got);
  EXPECT_EQ(KeyOf(got.error()), "err.doNotInterrupt");
  // The text is built from the error's key and its argument, the job name. Only the beginning is
  // compared, which leaves the advice that follows free to change.
  EXPECT_THAT(i18n::Text(i18n::Lang("en"), got.error()),
              ::testing::StartsWith("deploy prod is marked doNotInterrupt and is running"));
  t.Set(j, "canceled", "canceled_stale_manual");
  auto expired = opJobActionForce(t.site.srv, Ctx(), t.dave, t.repo, p, j, "play", false);
  ASSERT_FALSE(expired);
  EXPECT_THAT(i18n::Text(i18n::Lang("en"), expired.error()),
              ::testing::StartsWith("deploy prod has expired"));
}

TEST(OpRetryPipeline, ModesAndRefusals) {
  struct Case {
    const char* name;
    std::string who = "dave";
    std::vector<std::string> statuses;  // Of the pipeline's jobs, in order.
    std::string mode;
    int status = 0;
    std::string key;
    bool newPipeline = false;             // Else the same pipeline on success.
    std::vector<store::JobStatus> after;  // Of the retried pipeline's jobs, when given.
  };
  using S = store::JobStatus;
  // Both modes need at least one failed job, and a canceled one does not count as failed. With
  // {success, failed}, "failed" queues the second job again in the same pipeline, while "all"
  // makes a new pipeline with both jobs queued. The mode is trimmed first, so " all " works and a
  // blank one falls back to "failed". The unknown mode is tried on a pipeline with a failed job,
  // so only the mode can be the reason for its 400.
  const Case kCases[] = {
      {"a reporter", "rita", {"failed"}, "failed", 403, "err.forbidden"},
      {"all on a pipeline without failed job",
       "dave",
       {"success", "success"},
       "all",
       409,
       "err.pipeNoFailed"},
      {"failed on a pipeline without failed job",
       "dave",
       {"success", "canceled"},
       "failed",
       409,
       "err.pipeNoFailed"},
      {"an unknown mode", "dave", {"failed"}, "some", 400, "err.pipeRetryMode"},
      {"all with blanks around it",
       "dave",
       {"success", "failed"},
       " all ",
       0,
       "",
       true,
       {S::kQueued, S::kQueued}},
      {"failed", "dave", {"success", "failed"}, "failed", 0, "", false, {S::kSuccess, S::kQueued}},
      {"blank counts as failed",
       "dave",
       {"success", "failed"},
       "  ",
       0,
       "",
       false,
       {S::kSuccess, S::kQueued}},
  };
  for (const auto& c : kCases) {
    CIOps t;
    std::vector<store::NewJob> defs;
    for (std::size_t i = 0; i < c.statuses.size(); ++i)
      defs.push_back(newJob("j" + std::to_string(i)));
    auto p = t.Pipe(defs);
    auto jobs = t.Jobs(p);
    // The list read before this loop gives the ids only; its status fields are out of date
    // afterwards, which is why the states are read again after the retry.
    for (std::size_t i = 0; i < jobs.size(); ++i) t.Set(jobs[i].ID, c.statuses[i]);
    const store::User& who = c.who == "rita" ? t.rita : t.dave;
    auto got = opRetryPipeline(t.site.srv, Ctx(), who, t.repo, p, c.mode);
    EXPECT_EQ(outcome(got), std::make_pair(c.status, c.key)) << c.name;
    if (!got) continue;
    EXPECT_EQ(*got != p, c.newPipeline) << c.name;
    std::vector<store::JobStatus> now;
    // Reads the jobs through the returned id, so for "all" these are the jobs of the new pipeline,
    // not of the one that was retried.
    for (const auto& j : t.Jobs(*got)) now.push_back(j.Status);
    EXPECT_EQ(now, c.after) << c.name;
  }
  CIOps t;
  // The store of this fixture is new and has no pipelines, so 999 names none. The mode is a valid
  // one, which leaves the missing pipeline as the only reason to refuse.
  auto missing = opRetryPipeline(t.site.srv, Ctx(), t.dave, t.repo, 999, "all");
  EXPECT_EQ(outcome(missing), std::make_pair(404, std::string("err.notFound")));
}

TEST(OpCancelPipeline, ProtectedJobsForceAndWhatIsCanceled) {
  CIOps t;
  // Covers the kinds of job a cancel can meet: two that are protected and will run, one that
  // waits, one that is manual and one that will be finished. The states are set by index below, so
  // the order of this list matters.
  auto p = t.Pipe({newJob("deploy", "", true), newJob("db migrate", "", true), newJob("lint"),
                   newJob("publish", "manual"), newJob("done")});
  auto jobs = t.Jobs(p);
  t.Set(jobs[0].ID, "running");
  t.Set(jobs[1].ID, "running");
  t.Set(jobs[4].ID, "success");

  // Force is given in this call and the next, so neither refusal can come from the protected jobs:
  // force does not replace the role, nor the check that the pipeline exists.
  auto reporter = opCancelPipeline(t.site.srv, Ctx(), t.rita, t.repo, p, true);
  EXPECT_EQ(outcome(reporter), std::make_pair(403, std::string("err.forbidden")));
  auto missing = opCancelPipeline(t.site.srv, Ctx(), t.dave, t.repo, p + 100, true);
  EXPECT_EQ(outcome(missing), std::make_pair(404, std::string("err.notFound")));

  auto refused = opCancelPipeline(t.site.srv, Ctx(), t.dave, t.repo, p, false);
  // Stops the test on a mismatch, because the next line reads the error and a successful result
  // has none.
  ASSERT_EQ(outcome(refused), std::make_pair(409, std::string("err.doNotInterrupt")));
  EXPECT_THAT(i18n::Text(i18n::Lang("en"), refused.error()),
              ::testing::StartsWith("\"deploy\", \"db migrate\" is marked doNotInterrupt"));
  // The refusal covers the whole pipeline. The unprotected jobs "lint" and "publish" must not be
  // canceled either, or a refused cancel would leave the pipeline half stopped.
  for (const auto& j : t.Jobs(p)) EXPECT_NE(j.Status, store::JobStatus::kCanceled) << j.Name;

  ASSERT_TRUE(opCancelPipeline(t.site.srv, Ctx(), t.dave, t.repo, p, true));
  std::vector<store::JobStatus> now;
  for (const auto& j : t.Jobs(p)) now.push_back(j.Status);
  using S = store::JobStatus;
  EXPECT_EQ(now,
            (std::vector<S>{S::kCanceled, S::kCanceled, S::kCanceled, S::kCanceled, S::kSuccess}))
      << "the manual job is canceled too, the finished one stays";
  // No runner of this server holds the running jobs (a separate runner's, whose later report
  // is ignored), so the cancel closes their logs; jobs that never ran get no such line.
  for (const auto& j : t.Jobs(p)) {
    // These are the two jobs put into the running state above. The job "done" is finished and not
    // canceled, so it must not get the line either.
    const bool ran = j.Name == "deploy" || j.Name == "db migrate";
    EXPECT_EQ(countOf(j.Log, "\tcanceled by a user\n"), ran ? 1u : 0u) << j.Name << ": " << j.Log;
  }
  // The jobs' states were set behind the back of the operations, so this shows that the cancel
  // itself brings the pipeline's status up to date. One job that succeeded does not keep the
  // pipeline from counting as canceled.
  auto pipe = store::PipelineByID(t.site.Store(), Ctx(), t.repo.ID, p);
  ASSERT_TRUE(pipe);
  EXPECT_EQ(pipe->Status, store::PipelineStatus::kCanceled) << "rolled up";
  // No force is needed now, since no protected job runs any more. A pipeline can thus be canceled
  // twice without error, whereas a second cancel of a single job is refused with err.jobState.
  EXPECT_TRUE(opCancelPipeline(t.site.srv, Ctx(), t.dave, t.repo, p, false))
      << "nothing left to cancel is no error";
}

// Names are put in quotes because a job name may contain blanks, and quotes inside a name get a
// backslash, so the end of each name stays clear in a message. An empty list gives empty text.
TEST(JobNames, QuotedAndJoined) {
  store::Job a, b, c;
  a.Name = "deploy";
  b.Name = "db migrate";
  c.Name = "say \"hi\"";
  EXPECT_EQ(jobNames(std::vector<store::Job>{a, b}), "\"deploy\", \"db migrate\"");
  EXPECT_EQ(jobNames(std::vector<store::Job>{c}), "\"say \\\"hi\\\"\"");
  EXPECT_EQ(jobNames(std::vector<store::Job>{}), "");
}

TEST(ForceParam, QueryThenForm) {
  struct Case {
    const char* name;
    std::string query, form;
    bool want;
  };
  // Only the exact values "true" and "1" mean force. A query value that is not empty decides
  // alone, so force=0 there beats force=true in the form, while an empty query value counts as
  // absent and lets the form decide.
  const Case kCases[] = {
      {"true", "force=true", "", true},
      {"1", "force=1", "", true},
      {"yes is not force", "force=yes", "", false},
      {"TRUE is not force", "force=TRUE", "", false},
      {"none", "", "", false},
      {"the form", "", "force=true", true},
      {"the form's 1", "", "force=1", true},
      {"the query decides", "force=0", "force=true", false},
      {"an empty query value", "force=", "force=1", true},
  };
  for (const auto& c : kCases) {
    http::Headers h;
    // The body is read as form fields only under this content type, so without the header the rows
    // that send force in the form would see none.
    if (!c.form.empty()) h.Add("Content-Type", "application/x-www-form-urlencoded");
    auto r = http::Request::Make("POST", "/x" + (c.query.empty() ? "" : "?" + c.query), h, c.form);
    EXPECT_EQ(forceParam(r), c.want) << c.name;
  }
}

// A form POST as the user, with the session's form token unless csrf is given.
std::unique_ptr<http::Recorder> postAs(CIOps& t, const store::User& u, const std::string& target,
                                       std::vector<std::pair<std::string, std::string>> fields,
                                       bool with_csrf = true) {
  // The session id is made from the user name, "tok-dave" for dave, and the same id goes into the
  // cookie below. The session's own CSRF value is what the form has to repeat.
  auto session = store::CreateSession(t.site.Store(), Ctx(), u.ID, "tok-" + u.Username,
                                      base::Now() + std::chrono::hours(1));
  EXPECT_TRUE(session);
  http::Values form;
  for (const auto& [k, v] : fields) form.Add(k, v);
  if (with_csrf) form.Set("csrf", session->CSRF);
  // Keeps the body from being empty when a case has neither fields nor a form token.
  form.Add("x", "");
  http::Headers h;
  h.Add("Cookie", "wendrix_session=" + session->ID);
  return t.site.Do("POST", target, h, form.Encode());
}

TEST(PipelineForms, AnswersOfEachForm) {
  struct Case {
    const char* name;
    std::string who;
    // The form's path below /ann/site/-/pipelines, "{p}" and "{j}" replaced by the ids of a
    // pipeline whose first job ("deploy", protected) runs and whose second failed.
    std::string path;
    std::vector<std::pair<std::string, std::string>> fields;
    int status;
    std::string location;       // "{p}", "{j}" and "{new}" (the newest pipeline) replaced.
    std::string notice, error;  // Parts of the one-shot cookies; "" when none is set.
    bool csrf = true;
  };
  // Refusals come in two shapes. A missing role, a missing form token, an id that is no number or
  // an unknown job is answered with an error status and no redirect. The other refusals send the
  // browser back with 303 and put the reason in the error cookie, even for the cancel of pipeline
  // 999. The back field is followed only for a retry in place and only within the repository;
  // "all" goes to the new pipeline whatever it says.
  const Case kCases[] = {
      {"run", "dave", "", {{"ref", "main"}}, 303, "/ann/site/-/pipelines", "Pipeline", ""},
      {"run as a reporter", "rita", "", {{"ref", "main"}}, 403, "", "", ""},
      {"run without form token", "dave", "", {{"ref", "main"}}, 400, "", "", "", false},
      {"run on a missing branch",
       "dave",
       "",
       {{"ref", "nope"}},
       303,
       "/ann/site/-/pipelines",
       "",
       "branch"},
      {"retry all goes to the new pipeline",
       "dave",
       "/{p}/retry",
       {{"mode", "all"}, {"back", "/ann/site"}},
       303,
       "/ann/site/-/pipelines/{new}",
       "retried",
       ""},
      {"retry failed keeps a safe back link",
       "dave",
       "/{p}/retry",
       {{"mode", "failed"}, {"back", "/ann/site/-/merge-requests/3"}},
       303,
       "/ann/site/-/merge-requests/3",
       "retried",
       ""},
      {"an unsafe back link",
       "dave",
       "/{p}/retry",
       {{"mode", "failed"}, {"back", "/ann/other"}},
       303,
       "/ann/site/-/pipelines/{p}",
       "retried",
       ""},
      {"an unknown retry mode",
       "dave",
       "/{p}/retry",
       {{"mode", "x"}},
       303,
       "/ann/site/-/pipelines/{p}",
       "",
       "mode"},
      {"retry of no pipeline", "dave", "/x/retry", {{"mode", "all"}}, 404, "", "", ""},
      {"cancel without force",
       "dave",
       "/{p}/cancel",
       {},
       303,
       "/ann/site/-/pipelines/{p}",
       "",
       "doNotInterrupt"},
      {"cancel with force=yes",
       "dave",
       "/{p}/cancel",
       {{"force", "yes"}},
       303,
       "/ann/site/-/pipelines/{p}",
       "",
       "doNotInterrupt"},
      {"cancel with force=true",
       "dave",
       "/{p}/cancel",
       {{"force", "true"}},
       303,
       "/ann/site/-/pipelines/{p}",
       "Canceled",
       ""},
      {"cancel of a missing pipeline",
       "dave",
       "/999/cancel",
       {},
       303,
       "/ann/site/-/pipelines/999",
       "",
       "found"},
      {"cancel of the protected job",
       "dave",
       "/{p}/jobs/{j}/cancel",
       {},
       303,
       "/ann/site/-/pipelines/{p}/jobs/{j}",
       "",
       "doNotInterrupt"},
      {"play of a running job",
       "dave",
       "/{p}/jobs/{j}/play",
       {},
       303,
       "/ann/site/-/pipelines/{p}/jobs/{j}",
       "",
       "state"},
      {"play of a job of no pipeline here", "dave", "/{p}/jobs/999999/play", {}, 404, "", "", ""},
  };
  // Used twice for each row: on the path before the request, when there is no new pipeline yet and
  // 0 is passed for it, and on the expected location afterwards, when the newest id is known.
  auto fill = [](std::string text, std::int64_t p, std::int64_t j, std::int64_t latest) {
    text = base::ReplaceAll(text, "{p}", std::to_string(p));
    text = base::ReplaceAll(text, "{j}", std::to_string(j));
    return base::ReplaceAll(text, "{new}", std::to_string(latest));
  };
  for (const auto& c : kCases) {
    CIOps t;
    // One running protected job and one failed job let the same pipeline serve all the rows: the
    // first makes cancel and play fail, the second gives both retry modes something to retry.
    auto p = t.Pipe({newJob("deploy", "", true), newJob("test")});
    auto jobs = t.Jobs(p);
    t.Set(jobs[0].ID, "running");
    t.Set(jobs[1].ID, "failed", "script_failure");
    const store::User& who = c.who == "rita" ? t.rita : t.dave;
    auto w =
        postAs(t, who, fill("/ann/site/-/pipelines" + c.path, p, jobs[0].ID, 0), c.fields, c.csrf);
    EXPECT_EQ(w->Code(), c.status) << c.name << ": " << w->Body();
    auto list = store::ListPipelines(t.site.Store(), Ctx(), t.repo.ID);
    // The list has the newest pipeline first. It is read after the request, so after "retry all"
    // the front is the pipeline the form has just made; in the other retry rows it is still p.
    const std::int64_t latest = list && !list->empty() ? list->front().ID : 0;
    // For the rows without a redirect the expected location is empty, so this also checks that an
    // error answer sends no Location header.
    EXPECT_EQ(w->SentHeaders().Get("Location"), fill(c.location, p, jobs[0].ID, latest)) << c.name;
    const std::string notice = SetCookieOf(*w, "wendrix_notice");
    const std::string error = SetCookieOf(*w, "wendrix_error");
    // Both cookies are checked in each row, because an empty expectation means that none may be
    // set: a success must not carry an error along, nor a refusal a notice.
    if (c.notice.empty()) {
      EXPECT_EQ(notice, "") << c.name;
    } else {
      EXPECT_THAT(notice, ::testing::HasSubstr(c.notice)) << c.name;
    }
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.name;
    } else {
      EXPECT_THAT(error, ::testing::HasSubstr(c.error)) << c.name;
    }
  }
}

// The owner path has two parts, so the check has to compare the whole path of the repository and
// not just a first segment. An empty result tells the caller to choose its own target, as the form
// does when it goes to the pipeline's page.
TEST(SafeRepoBack, OwnPathsOnly) {
  store::Repo repo;
  repo.OwnerPath = "team/web";
  repo.Name = "site";
  struct Case {
    const char* name;
    std::string in, want;
  };
  // Blanks around the path are trimmed, but a blank, tab or line feed inside it is refused. After
  // the repository's path must come the end or a slash, which is why /team/web/sitex fails
  // although it starts with the same letters. The path with dots has the right beginning too, but
  // would lead out of the repository once a browser resolves it.
  const Case kCases[] = {
      {"the repository", " /team/web/site ", "/team/web/site"},
      {"a pipeline", "/team/web/site/-/pipelines/4", "/team/web/site/-/pipelines/4"},
      {"a merge request", "/team/web/site/-/merge-requests/2", "/team/web/site/-/merge-requests/2"},
      {"another repository with the same start", "/team/web/sitex", ""},
      {"dots", "/team/web/site/../../x", ""},
      {"a query", "/team/web/site/-/pipelines?x=1", ""},
      {"a backslash", "/team/web/site/\\evil", ""},
      {"a line feed", "/team/web/site/a\nb", ""},
      {"a tab", "/team/web/site/\t/x", ""},
      {"a space", "/team/web/site/a b", ""},
      {"another site", "https://evil.example/team/web/site", ""},
      {"empty", "", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(safeRepoBack(c.in, repo), c.want) << c.name;
}

}  // namespace
}  // namespace wendrix::server::testing
