// Pipeline and job operations shared by the web forms and the JSON API.
#include "server/ci/ci_ops.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "access/roles.h"
#include "base/format.h"
#include "base/strings.h"
#include "gitrepo/read.h"
#include "gitrepo/run.h"
#include "http/request.h"
#include "runner/joblog.h"
#include "runner/runner.h"
#include "server/ci/ci_area.h"
#include "server/ci/ci_plan.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "server/repo/gitcache.h"
#include "server/repo/refops.h"
#include "server/repo/repo_guard.h"
#include "store/ci/pipeline_retry.h"
#include "store/ci/pipeline_status.h"
#include "store/ci/pipelines.h"

namespace wendrix::server {

namespace {

// The file every pipeline is planned from.
constexpr std::string_view kCIFileName = "wend-ci-cd.yml";

Error ciFail(int status, std::string key, base::Args args = {}) {
  return opError(status, Error::Localised(std::move(key), std::move(args)));
}

// The caller's role, refused below developer.
Status requireDeveloper(Server& s, const base::Context& ctx, const store::User& user,
                        const store::Repo& repo) {
  access::Role role = TRY(repoRole(s, ctx, user, repo));
  if (!role.CanWriteCode()) return Fail(forbidden());
  return {};
}

// The pipeline of this repository: 404 when it is not there, 400 for another failure.
Result<store::Pipeline> pipelineOf(Server& s, const base::Context& ctx, const store::Repo& repo,
                                   std::int64_t pipeline_id) {
  auto p = store::PipelineByID(*s.Store, ctx, repo.ID, pipeline_id);
  if (!p) return Fail(notFound(p.error()));
  return p;
}

// The pipeline's jobs; a failed read counts as none.
std::vector<store::Job> jobsOrNone(Server& s, const base::Context& ctx, std::int64_t pipeline_id) {
  return store::JobsByPipeline(*s.Store, ctx, pipeline_id).value_or(std::vector<store::Job>{});
}

std::optional<store::Job> jobByID(const std::vector<store::Job>& jobs, std::int64_t job_id) {
  for (const auto& j : jobs)
    if (j.ID == job_id) return j;
  return std::nullopt;
}

// A manual job that a newer pipeline or the stale-manual rule withdrew cannot be started again.
bool expiredManual(const store::Job& j) {
  if (j.Status != store::JobStatus::kCanceled) return false;
  return j.Reason == store::JobReason::kCanceledStaleManual ||
         (j.Reason == store::JobReason::kCanceledByNewerPipeline && j.When == "manual");
}

bool runningProtected(const store::Job& j) {
  return j.Status == store::JobStatus::kRunning && j.DoNotInterrupt;
}

// A job a person canceled, and the state the cancel found it in.
struct canceledJob {
  std::int64_t id = 0;
  store::JobStatus from{};
};

// Stops the runner's work on the canceled jobs that were queued or running and rolls the
// pipeline up; the roll-up's outcome is the runner's and the next reader's concern, not the
// caller's. A running job that no task of this server's runner holds (a separate runner's,
// whose later report is ignored) gets the closing line of its log here; the runner's own task
// writes it for the jobs it reached, after their last output.
void settle(Server& s, const base::Context& ctx, std::int64_t pipeline_id,
            const std::vector<canceledJob>& canceled) {
  using enum store::JobStatus;
  std::vector<std::int64_t> stop;
  for (const auto& c : canceled)
    if (c.from == kRunning || c.from == kQueued) stop.push_back(c.id);
  std::vector<std::int64_t> reached;
  if (auto ci = ciRunner(s); ci && !stop.empty()) reached = ci->Interrupt(stop);
  for (const auto& c : canceled) {
    if (c.from != kRunning || std::find(reached.begin(), reached.end(), c.id) != reached.end())
      continue;
    (void)store::NoteCanceledByUser(*s.Store, base::Context::Background(), c.id,
                                    runner::stamp("canceled by a user"));
  }
  (void)store::RefreshPipelineStatus(*s.Store, ctx, pipeline_id);
}

// A job transition's outcome: a store failure is 400, a job that was not in a state the
// transition starts from is 409 "err.jobState".
Status changed(const Result<bool>& r) {
  if (!r) return Fail(opError(400, r.error()));
  if (!*r) return Fail(ciFail(409, "err.jobState"));
  return {};
}

}  // namespace

Result<std::int64_t> opRunPipeline(Server& s, const base::Context& ctx, const store::User& user,
                                   const store::Repo& repo, std::string_view branch_in,
                                   std::string_view source) {
  TRY(requireDeveloper(s, ctx, user, repo));
  if (repo.CIPaused) return Fail(ciFail(409, "err.ciPaused"));
  const std::string branch = safeRev(branch_in, repo.DefaultBranch);
  const std::string ref = gitrepo::BranchRef(branch);
  const std::string dir = TRY(gdir(s, repo));
  // The full ref, so a tag of the same name is never run under the branch's name; and only
  // while the branch is there, as git's lookup of a missing one goes on to other refs.
  if (!gitrepo::HasRef(ctx, s.Git, dir, ref)) return Fail(ciFail(400, "err.branchMissing"));
  const std::string sha =
      gitOne(ctx, s.Git, dir, gitrepo::WithRevs({"rev-parse", "--verify"}, {ref + "^{commit}"}));
  if (sha.empty()) return Fail(ciFail(400, "err.branchMissing"));
  return startPipeline(s, ctx, repo, sha, ref, user.Username,
                       source.empty() ? std::string_view("api") : source, "", std::nullopt);
}

Result<store::Job> opJobActionForce(Server& s, const base::Context& ctx, const store::User& user,
                                    const store::Repo& repo, std::int64_t pipeline_id,
                                    std::int64_t job_id, std::string_view action, bool force) {
  TRY(requireDeveloper(s, ctx, user, repo));
  const store::Pipeline p = TRY(pipelineOf(s, ctx, repo, pipeline_id));
  const std::optional<store::Job> job = jobByID(jobsOrNone(s, ctx, p.ID), job_id);
  if (!job) return Fail(notFound());
  if ((action == "play" || action == "retry") && expiredManual(*job))
    return Fail(ciFail(409, "err.jobExpired", {job->Name}));
  if (action == "retry") {
    TRY(changed(store::RetryJob(*s.Store, ctx, job->ID)));
  } else if (action == "cancel") {
    if (runningProtected(*job) && !force)
      return Fail(ciFail(409, "err.doNotInterrupt", {job->Name}));
    auto from = store::CancelJobFrom(*s.Store, ctx, job->ID);
    TRY(changed(from.map([](const auto& f) { return f.has_value(); })));
    settle(s, ctx, p.ID, {{job->ID, **from}});
  } else if (action == "play") {
    TRY(changed(store::QueueJob(*s.Store, ctx, job->ID)));
  } else {
    return Fail(ciFail(400, "err.jobState"));
  }
  wakeRunner(s);
  if (auto now = jobByID(jobsOrNone(s, ctx, p.ID), job_id)) return *now;
  return *job;
}

Result<std::int64_t> opRetryPipeline(Server& s, const base::Context& ctx, const store::User& user,
                                     const store::Repo& repo, std::int64_t pipeline_id,
                                     std::string_view mode_in) {
  std::string mode = base::Trim(mode_in);
  if (mode.empty()) mode = "failed";
  TRY(requireDeveloper(s, ctx, user, repo));
  const store::Pipeline p = TRY(pipelineOf(s, ctx, repo, pipeline_id));
  if (mode != "all" && mode != "failed") return Fail(ciFail(400, "err.pipeRetryMode"));
  const std::vector<store::Job> jobs = TRY(store::JobsByPipeline(*s.Store, ctx, p.ID));
  bool anyFailed = false;
  for (const auto& j : jobs) anyFailed = anyFailed || j.Status == store::JobStatus::kFailed;
  if (!anyFailed) return Fail(ciFail(409, "err.pipeNoFailed"));
  if (mode == "all") {
    auto made = store::ClonePipeline(*s.Store, ctx, repo.ID, p.ID);
    if (!made) return Fail(notFound(made.error()));
    wakeRunner(s);
    return *made;
  }
  auto retried = store::RetryFailedJobs(*s.Store, ctx, p.ID);
  if (!retried) return Fail(opError(400, retried.error()));
  if (!*retried) return Fail(ciFail(409, "err.pipeNoFailed"));
  wakeRunner(s);
  return p.ID;
}

Status opCancelPipeline(Server& s, const base::Context& ctx, const store::User& user,
                        const store::Repo& repo, std::int64_t pipeline_id, bool force) {
  TRY(requireDeveloper(s, ctx, user, repo));
  const store::Pipeline p = TRY(pipelineOf(s, ctx, repo, pipeline_id));
  const std::vector<store::Job> jobs = jobsOrNone(s, ctx, p.ID);
  std::vector<store::Job> guarded;
  for (const auto& j : jobs)
    if (runningProtected(j)) guarded.push_back(j);
  if (!guarded.empty() && !force)
    return Fail(ciFail(409, "err.doNotInterrupt", {jobNames(guarded)}));
  std::vector<std::int64_t> open;
  for (const auto& j : jobs) {
    using enum store::JobStatus;
    if (j.Status == kQueued || j.Status == kRunning || j.Status == kManual ||
        j.Status == kPending || j.Status == kCreated) {
      open.push_back(j.ID);
    }
  }
  std::vector<canceledJob> canceled;
  for (const auto& e : TRY(store::CancelJobsFrom(*s.Store, ctx, open)))
    canceled.push_back({e.id, e.from});
  settle(s, ctx, p.ID, canceled);
  return {};
}

std::string opCIFile(Server& s, const base::Context& ctx, std::string_view ref_in,
                     const store::Repo& repo) {
  auto dir = gdir(s, repo);
  if (!dir) return "";
  // A bare name is its branch's before its tag's; the stored default branch, too, reaches git
  // only as a revision.
  const std::string ref = revKey(s, ctx, repo, safeRev(ref_in, repo.DefaultBranch)).rev;
  return gitOne(ctx, s.Git, *dir,
                gitrepo::WithRevs({"show"}, {ref + ":" + std::string(kCIFileName)}));
}

std::string jobNames(std::span<const store::Job> jobs) {
  std::vector<std::string> quoted;
  quoted.reserve(jobs.size());
  for (const auto& j : jobs) quoted.push_back(base::Quote(j.Name));
  return base::Join(quoted, ", ");
}

bool forceParam(http::Request& r) {
  std::string v = r.Query().Get("force");
  if (v.empty()) v = r.FormValue("force");
  return v == "true" || v == "1";
}

}  // namespace wendrix::server
