// The common job read: every job reader selects the same columns of jobs joined with its
// pipeline and decodes them with scanJob; the stored texts of job states and reasons.
#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "store/ci/ci_internal.h"
#include "store/ci/jobs.h"
#include "store/core.h"

namespace wendrix::store {

namespace {

// Expects obj to be a JSON object. A missing key or a value that is not an array gives an empty
// list, and elements that are not strings are dropped while the rest keep their order: ["a", 1,
// "b"] gives a, b.
std::vector<std::string> stringList(const nlohmann::json& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// A services_json text that does not decode gives no services.
std::vector<Service> servicesFromJSON(std::string_view text) {
  // With exceptions off, malformed text parses to a discarded value, which is not an array, so the
  // one check below covers both bad syntax and a wrong top-level type.
  auto v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  std::vector<Service> out;
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    // An element that is not an object discards the whole list, services already decoded included.
    // A field of the wrong type inside an object is milder: that field keeps its default and the
    // service stays.
    if (!e.is_object()) return {};
    Service s;
    if (auto it = e.find("name"); it != e.end() && it->is_string()) s.Name = it->get<std::string>();
    if (auto it = e.find("alias"); it != e.end() && it->is_string())
      s.Alias = it->get<std::string>();
    s.Command = stringList(e, "command");
    s.Entrypoint = stringList(e, "entrypoint");
    if (auto it = e.find("variables"); it != e.end() && it->is_object()) {
      for (const auto& [k, val] : it->items())
        if (val.is_string()) s.Variables.emplace(k, val.get<std::string>());
    }
    out.push_back(std::move(s));
  }
  return out;
}

struct Named {
  std::string_view text;
  JobStatus status;
};
// Read in both directions, by JobStatusText and ParseJobStatus, so a new status needs one row here
// to survive being stored and read back. The same words stand as literals in SQL conditions such
// as status = 'running'; renaming one means changing those statements and the stored rows too.
constexpr Named kStatuses[] = {
    {"created", JobStatus::kCreated}, {"pending", JobStatus::kPending},
    {"queued", JobStatus::kQueued},   {"manual", JobStatus::kManual},
    {"running", JobStatus::kRunning}, {"success", JobStatus::kSuccess},
    {"failed", JobStatus::kFailed},   {"canceled", JobStatus::kCanceled},
    {"skipped", JobStatus::kSkipped},
};

struct NamedReason {
  std::string_view text;
  JobReason reason;
};
// kNone has no row, so it is written as the empty text, and a text not listed here reads back as
// kNone.
constexpr NamedReason kReasons[] = {
    {"script_failure", JobReason::kScriptFailure},
    {"runner_system_failure", JobReason::kRunnerSystemFailure},
    {"job_execution_timeout", JobReason::kJobExecutionTimeout},
    {"canceled_by_user", JobReason::kCanceledByUser},
    {"canceled_by_newer_pipeline", JobReason::kCanceledByNewerPipeline},
    {"canceled_stale_manual", JobReason::kCanceledStaleManual},
};

}  // namespace

std::string_view JobStatusText(JobStatus s) {
  for (const Named& n : kStatuses)
    if (n.status == s) return n.text;
  return "";
}

// An unlisted text becomes kUnknown instead of failing the read, so one odd row does not make a
// whole pipeline unreadable. JobFinished counts kUnknown as not finished.
JobStatus ParseJobStatus(std::string_view text) {
  for (const Named& n : kStatuses)
    if (n.text == text) return n.status;
  return JobStatus::kUnknown;
}

bool JobFinished(JobStatus s) {
  return s == JobStatus::kSuccess || s == JobStatus::kFailed || s == JobStatus::kCanceled ||
         s == JobStatus::kSkipped;
}

std::string_view JobReasonText(JobReason r) {
  for (const NamedReason& n : kReasons)
    if (n.reason == r) return n.text;
  return "";
}

JobReason ParseJobReason(std::string_view text) {
  for (const NamedReason& n : kReasons)
    if (n.text == text) return n.reason;
  return JobReason::kNone;
}

// The status is tested along with the reason because a reason alone does not say that the job
// ended canceled. A job canceled by a user, or with no recorded reason, is not obsolete.
bool Job::Obsolete() const {
  return Status == JobStatus::kCanceled && (Reason == JobReason::kCanceledByNewerPipeline ||
                                            Reason == JobReason::kCanceledStaleManual);
}

// "manual" is the fallback for a canceled job with any other reason, kNone included;
// WithdrawRepoJobs, for example, cancels without writing a reason. The word is unrelated to the
// job status of the same text.
std::string_view Job::CancelReason() const {
  if (Status != JobStatus::kCanceled) return "";
  if (Reason == JobReason::kCanceledByNewerPipeline) return "superseded";
  if (Reason == JobReason::kCanceledStaleManual) return "stale";
  return "manual";
}

// Failures and cancellations share the one Reason field, so the status decides whether it may be
// read as a failure.
JobReason Job::FailureReason() const {
  return Status == JobStatus::kFailed ? Reason : JobReason::kNone;
}

// The parts in id order: the inner query's order is kept by the aggregate over it (SQLite runs
// it as a co-routine), and its index yields that order by itself.
#define WENDRIX_JOB_LOG                                                                     \
  "(j.log || COALESCE((SELECT group_concat(text, '') FROM (SELECT text FROM job_log_parts " \
  "WHERE job_id = j.id ORDER BY id)), ''))"

// Built from the same macro as the log column in kJobColumns, so that columnsWithoutLog can find
// it there as an exact substring. A separately typed copy that differed by one space would make
// find return npos and the replace throw.
const std::string_view detail::kJobLogExpr = WENDRIX_JOB_LOG;

// The order is a contract with scanJob, which reads by position from 0 (j.id) to 37
// (j.do_not_interrupt). A new column belongs at the end, with its read added there; one put in the
// middle shifts each later index. The names need the aliases j and p of kJobFrom.
const std::string_view kJobColumns =
    "j.id, j.pipeline_id, j.repo_id, j.name, j.stage, j.position, j.status, j.image, j.script, "
    "j.needs_json, j.needs_set, j.variables_json, j.artifact_paths, j.artifact_expire_seconds, "
    "j.allow_failure, " WENDRIX_JOB_LOG
    ", p.commit_sha, p.ref, j.before_script, j.after_script, j.when_mode, "
    "j.timeout_seconds, j.tags_json, j.cache_paths, j.cache_key, j.resource_group, "
    "j.optional_json, j.started_at, j.finished_at, j.retry_max, j.retry_when, j.attempt, "
    "j.services_json, j.environment_name, j.environment_url, j.interruptible, j.failure_reason, "
    "j.do_not_interrupt";

// An inner join: a job whose pipeline row is gone does not appear in reads built on this.
const std::string_view kJobFrom = "jobs j JOIN pipelines p ON p.id = j.pipeline_id";

// The row must begin with kJobColumns in their order. Extra columns after them are ignored, which
// OfferedJobs uses; a column before them would shift every field, so RemoteRunningJobs strips its
// leading one first.
Job scanJob(const Row& r) {
  Job j;
  j.ID = r.Int(0);
  j.PipelineID = r.Int(1);
  j.RepoID = r.Int(2);
  j.Name = r.Text(3);
  j.Stage = r.Text(4);
  j.Position = static_cast<int>(r.Int(5));
  j.Status = ParseJobStatus(r.Text(6));
  j.Image = r.Text(7);
  j.Script = r.Text(8);
  j.Needs = stringListFromJSON(r.Text(9));
  j.NeedsSet = r.Bool(10);
  j.Variables = stringMapFromJSON(r.Text(11));
  j.ArtifactPaths = stringListFromJSON(r.Text(12));
  j.ArtifactExpire = std::chrono::seconds(r.Int(13));
  j.AllowFailure = r.Bool(14);
  // Position 15 is filled in either form of the select, by the log or by the empty text of
  // columnsWithoutLog, so the indexes after it hold for both.
  j.Log = r.Text(15);
  j.CommitSHA = r.Text(16);
  j.Ref = r.Text(17);
  j.Before = r.Text(18);
  j.After = r.Text(19);
  j.When = r.Text(20);
  j.Timeout = std::chrono::seconds(r.Int(21));
  j.Tags = stringListFromJSON(r.Text(22));
  j.CachePaths = stringListFromJSON(r.Text(23));
  j.CacheKey = r.Text(24);
  j.ResourceGroup = r.Text(25);
  j.Optional = stringListFromJSON(r.Text(26));
  j.StartedAt = r.Time(27);
  j.FinishedAt = r.Time(28);
  j.RetryMax = static_cast<int>(r.Int(29));
  j.RetryWhen = stringListFromJSON(r.Text(30));
  j.Attempt = static_cast<int>(r.Int(31));
  j.Services = servicesFromJSON(r.Text(32));
  j.Environment = r.Text(33);
  j.EnvironmentURL = r.Text(34);
  j.Interruptible = r.Bool(35);
  j.Reason = ParseJobReason(r.Text(36));
  j.DoNotInterrupt = r.Bool(37);
  return j;
}

Result<std::vector<Job>> JobsByPipeline(Store& st, const base::Context& ctx,
                                        std::int64_t pipeline_id) {
  auto conn = TRY(st.Acquire(ctx));
  return detail::jobsOf(*conn, ctx, pipeline_id, /*with_log=*/true);
}

Result<std::vector<Job>> JobStatesByPipeline(Store& st, const base::Context& ctx,
                                             std::int64_t pipeline_id) {
  auto conn = TRY(st.Acquire(ctx));
  return detail::jobsOf(*conn, ctx, pipeline_id, /*with_log=*/false);
}

Result<LogPiece> JobLogFrom(Store& st, const base::Context& ctx, std::int64_t job_id,
                            std::int64_t offset) {
  auto conn = TRY(st.Acquire(ctx));
  // In place: the live job page asks every few seconds for the end of a log that may be
  // megabytes long. The log is the row's own text (a log from before parts were kept) followed
  // by its parts in id order; only the pieces at or after the offset are read, and all of them
  // from one snapshot, so a part appended meanwhile is either wholly in or wholly out.
  TRY(conn->Exec(ctx, "BEGIN"));
  // The reads sit in a lambda so that a failing TRY leaves just the lambda and the transaction is
  // still ended below. A TRY in the function body would return with the transaction open on the
  // connection.
  auto read = [&]() -> Result<LogPiece> {
    constexpr std::int64_t kAll = std::numeric_limits<std::int64_t>::max();
    LogPiece out;
    // Size is taken as the full length of the row's own text, not of the piece read, because the
    // start of the first part is counted from it.
    auto own = TRY(conn->ReadBytes(ctx, "jobs", "log", job_id, offset, kAll));
    out.Size = own.Size;
    out.Text = std::move(own.Data);
    // Ids and lengths are gathered first, without the text, so that parts lying wholly before the
    // offset cost no read of their content.
    std::vector<std::pair<std::int64_t, std::int64_t>> parts;  // Id and length in bytes.
    TRY(conn->Each(ctx,
                   "SELECT id, bytes FROM job_log_parts WHERE job_id = ? "
                   "ORDER BY id",
                   {job_id}, [&](const Row& r) -> Status {
                     parts.emplace_back(r.Int(0), r.Int(1));
                     return {};
                   }));
    for (const auto& [id, len] : parts) {
      // With 100 bytes of own text, parts of 50 and 30 bytes and offset 120, the first part starts
      // at 100 and is read from its byte 20, giving 30 bytes; the second starts at 150 and is read
      // whole, giving 30 more. Size ends at 180.
      const std::int64_t start = out.Size;
      out.Size += len;
      // Size has already grown by the skipped part, so it ends as the length of the whole log even
      // when no text is returned. A part ending exactly at the offset holds nothing new and is
      // skipped.
      if (out.Size <= offset) continue;
      auto piece = TRY(conn->ReadBytes(ctx, "job_log_parts", "text", id,
                                       std::max<std::int64_t>(0, offset - start), kAll));
      out.Text += piece.Data;
    }
    return out;
  };
  Result<LogPiece> got = read();
  // A failed COMMIT replaces a good result with its error. After a failed read the read's own
  // error is returned, whatever the ROLLBACK gives.
  if (auto ended = conn->Exec(ctx, got ? "COMMIT" : "ROLLBACK"); !ended && got)
    return Fail(ended.error());
  return got;
}

Result<std::int64_t> CountRunningJobs(Store& st, const base::Context& ctx) {
  auto row = TRY(st.QueryRow(ctx, "SELECT COUNT(*) FROM jobs WHERE status = 'running'"));
  return row.Int(0);
}

// An empty group means no limit. The job's own row is left out so that it cannot block itself. The
// answer may be outdated by the time it is used; ClaimJob repeats the test inside its UPDATE.
Result<bool> ResourceBusy(Store& st, const base::Context& ctx, std::int64_t repo_id,
                          std::string_view group, std::int64_t job_id) {
  if (group.empty()) return false;
  auto row = TRY(st.QueryRow(ctx,
                             "SELECT COUNT(*) FROM jobs WHERE repo_id = ? AND resource_group = ? "
                             "AND status = 'running' AND id != ?",
                             {repo_id, group, job_id}));
  return row.Int(0) > 0;
}

// Looks at pipelines of the same repository and ref with a lower id, so a pipeline never finds its
// own jobs or those of a newer one. Of several matches the lowest job id is returned.
std::optional<Job> ProtectedBlocker(Store& st, const base::Context& ctx, std::int64_t repo_id,
                                    std::string_view ref, std::int64_t pipeline_id) {
  auto row = st.QueryRow(ctx,
                         "SELECT " + std::string(kJobColumns) + " FROM " + std::string(kJobFrom) +
                             " WHERE j.status = 'running' AND j.do_not_interrupt = 1 AND "
                             "p.repo_id = ? AND p.ref = ? AND p.id < ? ORDER BY j.id LIMIT 1",
                         {repo_id, ref, pipeline_id});
  if (!row) return std::nullopt;
  return scanJob(*row);
}

namespace {

// where is pasted into the statement after existing conditions, so it must be fixed SQL that is
// empty or starts with " AND"; values go through args.
Result<std::vector<Job>> protectedJobs(Store& st, const base::Context& ctx, std::string_view where,
                                       const Args& args) {
  const std::string sql = "SELECT " + std::string(kJobColumns) + " FROM " + std::string(kJobFrom) +
                          " WHERE j.status = 'running' AND j.do_not_interrupt = 1" +
                          std::string(where) + " ORDER BY j.id";
  std::vector<Job> out;
  TRY(st.Each(ctx, sql, args, [&](const Row& r) -> Status {
    out.push_back(scanJob(r));
    return {};
  }));
  return out;
}

}  // namespace

// A repo_id of 0 or below selects the protected jobs of all repositories.
Result<std::vector<Job>> RunningProtectedJobs(Store& st, const base::Context& ctx,
                                              std::int64_t repo_id) {
  if (repo_id > 0) return protectedJobs(st, ctx, " AND j.repo_id = ?", {repo_id});
  return protectedJobs(st, ctx, "", {});
}

// Id 0 stands for the built-in runner or nobody, so ids below 1 give an empty list without a
// query. EXISTS tests the job_runs row without joining it, which leaves the shared FROM text
// unchanged.
Result<std::vector<Job>> RunnerProtectedJobs(Store& st, const base::Context& ctx,
                                             std::int64_t runner_id) {
  if (runner_id < 1) return std::vector<Job>{};
  return protectedJobs(
      st, ctx, " AND EXISTS (SELECT 1 FROM job_runs r WHERE r.job_id = j.id AND r.runner_id = ?)",
      {runner_id});
}

namespace detail {

std::string columnsWithoutLog() {
  std::string cols(kJobColumns);
  cols.replace(cols.find(detail::kJobLogExpr), detail::kJobLogExpr.size(), "''");
  return cols;
}

// Both statements are built once, on the first call, and reused. The id breaks ties between jobs
// of equal position, so the order is the same on each read.
Result<std::vector<Job>> jobsOf(Conn& c, const base::Context& ctx, std::int64_t pipeline_id,
                                bool with_log) {
  static const std::string kWith = "SELECT " + std::string(kJobColumns) + " FROM " +
                                   std::string(kJobFrom) +
                                   " WHERE j.pipeline_id = ? ORDER BY j.position, j.id";
  static const std::string kWithout = "SELECT " + columnsWithoutLog() + " FROM " +
                                      std::string(kJobFrom) +
                                      " WHERE j.pipeline_id = ? ORDER BY j.position, j.id";
  std::vector<Job> out;
  TRY(c.Each(ctx, with_log ? kWith : kWithout, {pipeline_id}, [&](const Row& r) -> Status {
    out.push_back(scanJob(r));
    return {};
  }));
  return out;
}

}  // namespace detail

}  // namespace wendrix::store
