// The job state machine: every transition is one conditional UPDATE naming the states it starts
// from, so that racing tasks (the runner loop, separate runners, people, newer pipelines, the
// stale-manual sweeper) settle by the database; log text is appended within the log's cap.
#include "store/ci/jobs.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/format.h"
#include "store/ci/ci_internal.h"
#include "store/ci/pipeline_status.h"
#include "store/core.h"

namespace wendrix::store {

namespace {

constexpr std::string_view kAbandonedLine =
    "Wendrix herstartte terwijl deze job liep; het proces is weg.\n";
constexpr std::string_view kNewerPipelineNote =
    "canceled because a newer pipeline started for the same ref";

std::string joined(std::string_view a, std::string_view b) {
  std::string out(a);
  out += b;
  return out;
}

// The job's pipeline becomes "running" again after a play or a retry; a lost update here is
// corrected by the next roll-up, so its failure does not fail the transition.
void reopenPipeline(Store& st, const base::Context& ctx, std::int64_t job_id) {
  (void)st.Exec(ctx,
                "UPDATE pipelines SET status = 'running', finished_at = NULL "
                "WHERE id = (SELECT pipeline_id FROM jobs WHERE id = ?)",
                {job_id});
}

}  // namespace

namespace detail {

std::string cappedAppend(std::int64_t stored, std::string_view text) {
  constexpr auto kCap = static_cast<std::int64_t>(kMaxJobLogBytes);
  if (stored > kCap) return {};
  if (stored + static_cast<std::int64_t>(text.size()) <= kCap) return std::string(text);
  std::size_t cut = static_cast<std::size_t>(kCap - stored);
  // Back up to the first byte of a character, so the log never ends inside one.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += base::Sprintf("%s\tlog truncated at %d bytes; later output was dropped\n", now(),
                       static_cast<long long>(kCap));
  return out;
}

Result<bool> updateJobWithLog(Conn& c, const base::Context& ctx, std::int64_t job_id,
                              std::string_view text, std::string_view set, const Args& set_args,
                              std::string_view where, const Args& where_args) {
  std::string cond = "id = ?";
  if (!where.empty()) cond += joined(" AND (", where) + ")";
  Args cond_args{job_id};
  cond_args.insert(cond_args.end(), where_args.begin(), where_args.end());

  std::string sets;
  Args args;
  std::string piece;
  if (!text.empty()) {
    // The stored size is kept beside the log, so the cap never reads the log back.
    auto row = c.QueryRow(ctx, "SELECT log_bytes FROM jobs WHERE " + cond, cond_args);
    if (!row) {
      if (row.error().Is(ErrNotFound)) return false;
      return Fail(row.error());
    }
    std::int64_t stored = row->Int(0);
    if (stored < 0) {
      // A log written before the size was kept: measured once, and its text moved to the
      // first part, so that the row stays small and later changes of it stay cheap. The
      // caller's transaction holds the write lock, so the update below finds the same row.
      auto measured = TRY(c.QueryRow(ctx,
                                     "SELECT length(CAST(log AS BLOB)) + COALESCE((SELECT "
                                     "SUM(bytes) FROM job_log_parts "
                                     "WHERE job_id = ?1), 0) FROM jobs WHERE id = ?1",
                                     {job_id}));
      stored = measured.Int(0);
      TRY(c.Exec(ctx,
                 "INSERT INTO job_log_parts (job_id, bytes, text) "
                 "SELECT id, length(CAST(log AS BLOB)), log FROM jobs "
                 "WHERE id = ? AND log != ''",
                 {job_id}));
      sets = "log = '', ";
    }
    piece = cappedAppend(stored, text);
    sets += "log_bytes = ?";
    args.push_back(stored + static_cast<std::int64_t>(piece.size()));
  }
  if (!set.empty()) {
    if (!sets.empty()) sets += ", ";
    sets += set;
    args.insert(args.end(), set_args.begin(), set_args.end());
  }
  args.insert(args.end(), cond_args.begin(), cond_args.end());
  auto res = TRY(c.Exec(ctx, "UPDATE jobs SET " + sets + " WHERE " + cond, args));
  if (res.rows_affected != 1) return false;
  // An append: the text goes into a part of its own; nothing already stored is rewritten.
  if (!piece.empty())
    TRY(c.Exec(ctx, "INSERT INTO job_log_parts (job_id, bytes, text) VALUES (?, ?, ?)",
               {job_id, static_cast<std::int64_t>(piece.size()), piece}));
  return true;
}

}  // namespace detail

Result<bool> MarkJobRunning(Store& st, const base::Context& ctx, std::int64_t job_id) {
  std::string at = now();
  auto res = TRY(st.Exec(ctx,
                         "UPDATE jobs SET status = 'running', failure_reason = '', started_at = ? "
                         "WHERE id = ? AND status = 'queued'",
                         {at, job_id}));
  if (res.rows_affected != 1) return false;
  // The pipeline's start time is set once, by its first job; its finish time is left alone.
  (void)st.Exec(ctx,
                "UPDATE pipelines SET status = 'running', started_at = COALESCE(started_at, ?) "
                "WHERE id = (SELECT pipeline_id FROM jobs WHERE id = ?)",
                {at, job_id});
  return true;
}

Result<bool> FinishJobReason(Store& st, const base::Context& ctx, std::int64_t job_id,
                             JobStatus from, JobStatus to, std::string_view log, JobReason reason) {
  std::string_view why = JobReasonText(reason);
  return st.TxValue<bool>(ctx, [&](Conn& c) {
    return detail::updateJobWithLog(
        c, ctx, job_id, log,
        "status = ?, finished_at = ?, failure_reason = CASE WHEN ? = '' THEN failure_reason "
        "ELSE ? END",
        {JobStatusText(to), now(), why, why}, "status = ?", {JobStatusText(from)});
  });
}

Result<bool> FinishJob(Store& st, const base::Context& ctx, std::int64_t job_id, JobStatus from,
                       JobStatus to, std::string_view log) {
  return FinishJobReason(st, ctx, job_id, from, to, log, JobReason::kNone);
}

Result<bool> RequeueJob(Store& st, const base::Context& ctx, std::int64_t job_id, JobStatus from,
                        int attempt, std::string_view log) {
  return st.TxValue<bool>(ctx, [&](Conn& c) {
    return detail::updateJobWithLog(c, ctx, job_id, log,
                                    "status = 'queued', failure_reason = '', attempt = ?, "
                                    "started_at = NULL, finished_at = NULL",
                                    {attempt}, "status = ?", {JobStatusText(from)});
  });
}

Result<bool> RetryJob(Store& st, const base::Context& ctx, std::int64_t job_id) {
  auto res = TRY(st.Exec(ctx,
                         "UPDATE jobs SET status = 'queued', failure_reason = '', "
                         "finished_at = NULL WHERE id = ? AND status IN ('failed', 'canceled')",
                         {job_id}));
  if (res.rows_affected != 1) return false;
  reopenPipeline(st, ctx, job_id);
  return true;
}

Result<std::optional<JobStatus>> CancelJobFrom(Store& st, const base::Context& ctx,
                                               std::int64_t job_id) {
  const std::vector<CanceledFrom> canceled = TRY(CancelJobsFrom(st, ctx, {&job_id, 1}));
  if (canceled.empty()) return std::nullopt;
  return canceled.front().from;
}

Result<std::vector<CanceledFrom>> CancelJobsFrom(Store& st, const base::Context& ctx,
                                                 std::span<const std::int64_t> job_ids) {
  return st.TxValue<std::vector<CanceledFrom>>(
      ctx, [&](Conn& c) -> Result<std::vector<CanceledFrom>> {
        std::vector<CanceledFrom> out;
        for (const std::int64_t id : job_ids) {
          auto row = c.QueryRow(ctx, "SELECT status FROM jobs WHERE id = ?", {id});
          if (!row) {
            if (row.error().Is(ErrNotFound)) continue;
            return Fail(row.error());
          }
          const std::string from = row->Text(0);
          auto res = TRY(c.Exec(ctx,
                                "UPDATE jobs SET status = 'canceled', failure_reason = "
                                "'canceled_by_user', finished_at = ? WHERE id = ? AND status = ? "
                                "AND status IN ('created', 'pending', 'queued', 'manual', "
                                "'running')",
                                {now(), id, from}));
          if (res.rows_affected == 1) out.push_back({id, ParseJobStatus(from)});
        }
        return out;
      });
}

Result<bool> CancelJob(Store& st, const base::Context& ctx, std::int64_t job_id) {
  auto from = TRY(CancelJobFrom(st, ctx, job_id));
  return from.has_value();
}

Result<bool> NoteCanceledByUser(Store& st, const base::Context& ctx, std::int64_t job_id,
                                std::string_view line) {
  return st.TxValue<bool>(ctx, [&](Conn& c) {
    return detail::updateJobWithLog(c, ctx, job_id, line, "", {},
                                    "status = 'canceled' AND failure_reason = 'canceled_by_user'",
                                    {});
  });
}

Result<bool> QueueJob(Store& st, const base::Context& ctx, std::int64_t job_id) {
  auto res = TRY(st.Exec(
      ctx, "UPDATE jobs SET status = 'queued' WHERE id = ? AND status = 'manual'", {job_id}));
  if (res.rows_affected != 1) return false;
  reopenPipeline(st, ctx, job_id);
  return true;
}

Result<bool> SkipJob(Store& st, const base::Context& ctx, std::int64_t job_id,
                     std::string_view log) {
  return st.TxValue<bool>(ctx, [&](Conn& c) {
    return detail::updateJobWithLog(c, ctx, job_id, log, "status = 'skipped', finished_at = ?",
                                    {now()}, "status IN ('queued', 'manual')", {});
  });
}

Status AppendJobLog(Store& st, const base::Context& ctx, std::int64_t job_id,
                    std::string_view text) {
  if (text.empty()) return {};
  return st.Tx(ctx, [&](Conn& c) -> Status {
    TRY(detail::updateJobWithLog(c, ctx, job_id, text, "", {}, "", {}));
    return {};
  });
}

Result<Abandoned> FailAbandonedJobs(Store& st, const base::Context& ctx) {
  auto running = TRY(st.Query(
      ctx, "SELECT id, pipeline_id, repo_id FROM jobs WHERE status = 'running' ORDER BY id"));
  Abandoned out;
  std::vector<std::pair<std::int64_t, std::int64_t>> pipelines;  // Id and repository.
  for (const Row& row : running) {
    // Guarded by the status: a job that ended meanwhile keeps its own outcome.
    bool changed = TRY(st.TxValue<bool>(ctx, [&](Conn& c) {
      return detail::updateJobWithLog(
          c, ctx, row.Int(0), kAbandonedLine,
          "status = 'failed', failure_reason = 'runner_system_failure', finished_at = ?", {now()},
          "status = 'running'", {});
    }));
    if (!changed) continue;
    ++out.Jobs;
    std::pair<std::int64_t, std::int64_t> p{row.Int(1), row.Int(2)};
    if (std::find(pipelines.begin(), pipelines.end(), p) == pipelines.end()) pipelines.push_back(p);
  }
  for (const auto& [id, repo_id] : pipelines) {
    Rollup r = TRY(RefreshPipelineStatus(st, ctx, id));
    if (r.Changed) out.Ended.push_back({id, repo_id, r.Status});
  }
  return out;
}

Result<Interrupted> CancelInterruptible(Store& st, const base::Context& ctx, std::int64_t repo_id,
                                        std::string_view ref, std::int64_t new_pipeline_id) {
  return st.TxValue<Interrupted>(ctx, [&](Conn& c) -> Result<Interrupted> {
    // Only older pipelines of the new one's kind: a merge-request pipeline opened for a commit
    // must not withdraw the push pipeline of that same commit, nor the pipelines of another
    // merge request from the same branch.
    auto rows =
        TRY(c.Query(ctx,
                    "SELECT j.id, j.pipeline_id, j.status FROM jobs j "
                    "JOIN pipelines p ON p.id = j.pipeline_id JOIN pipelines n ON n.id = ?3 "
                    "WHERE p.repo_id = ?1 AND n.repo_id = ?1 AND p.ref = ?2 AND p.id < n.id "
                    "AND (CASE WHEN n.mr_id = 0 THEN p.mr_id = 0 OR p.source = 'push' "
                    "ELSE p.mr_id = n.mr_id END) "
                    "AND j.interruptible = 1 AND (j.status IN ('queued', 'manual') "
                    "OR (j.status = 'running' AND j.do_not_interrupt = 0)) ORDER BY j.id",
                    {repo_id, ref, new_pipeline_id}));
    Interrupted out;
    for (const Row& r : rows)
      if (std::find(out.Pipelines.begin(), out.Pipelines.end(), r.Int(1)) == out.Pipelines.end())
        out.Pipelines.push_back(r.Int(1));
    std::string line = now() + "\t" + std::string(kNewerPipelineNote) + "\n";
    for (const Row& r : rows) {
      if (r.Text(2) == "running") {
        out.Running.push_back(r.Int(0));
        continue;
      }
      TRY(detail::updateJobWithLog(
          c, ctx, r.Int(0), line,
          "status = 'canceled', failure_reason = 'canceled_by_newer_pipeline', finished_at = ?",
          {now()}, "status IN ('queued', 'manual')", {}));
    }
    return out;
  });
}

}  // namespace wendrix::store
