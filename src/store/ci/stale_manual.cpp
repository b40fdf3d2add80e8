// Expiry of manual CI jobs nobody plays: the day count setting and the superseded and age rules.
#include "store/ci/stale_manual.h"

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "store/ci/ci_internal.h"
#include "store/ci/pipeline_status.h"
#include "store/ci/pipelines.h"
#include "store/repo_stale.h"
#include "store/store.h"

namespace wendrix::store {

namespace {

// Cancels waiting manual jobs under two rules: a newer pipeline of the same branch and merge
// request replaced theirs, or the pipeline has waited too long. ExpireSupersededManual applies the
// first rule for one new pipeline, SweepStaleManual applies both across all repositories. Each
// collects candidates by query and hands them to expireAll, which cancels through
// expirePipelineManual and appends reports to the caller's list. There is no transaction around a
// whole run: after a failure, earlier cancellations and their reports remain.
constexpr std::string_view kStaleKey = "stale_manual_days";
constexpr std::string_view kSuperseded = "superseded";
constexpr std::string_view kStale = "stale";

// SQL that holds when the pipeline under the alias is a recorded pipeline-file failure: exactly
// one job, and that the synthetic one OpenPipeline's failure path writes.
std::string configFailure(std::string_view alias) {
  const std::string a(alias);
  // All four values must equal what a recorded failure holds, or such pipelines would begin to
  // supersede older ones. A single job that shares the name but has another script does not match.
  // The subqueries use the alias f, so the caller's alias must be a different one.
  return "((SELECT count(*) FROM jobs f WHERE f.pipeline_id = " + a +
         ".id) = 1 AND EXISTS (SELECT 1 FROM jobs f WHERE f.pipeline_id = " + a +
         ".id AND f.name = '" + std::string(kConfigFailureJob) +
         "' AND f.script = 'exit 1' AND f.image = 'alpine:3.20' AND f.position = 0))";
}

// A decimal integer with an optional sign and nothing else.
std::optional<std::int64_t> parseDays(std::string_view text) {
  // std::from_chars accepts a minus but no plus, so the plus goes first: "+14" gives 14.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Text left over, as in "14d", a number too large for 64 bits and an empty text, also one that
  // was only "+", give no value.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// One pipeline to expire, as a query found it.
struct Candidate {
  std::int64_t RepoID = 0;
  std::int64_t PipelineID = 0;
  std::string Ref;
  std::int64_t Days = 0;  // The limit that applied (the age rule only).
};

// Expires the candidates in order, each with the job reason and its message; a pipeline with
// expired jobs adds a report with the report reason.
Status expireAll(Store& st, const base::Context& ctx, const std::vector<Candidate>& todo,
                 std::string_view report, JobReason reason, base::Time now,
                 std::vector<ExpiredManual>& expired) {
  for (const Candidate& c : todo) {
    const std::string message =
        report == kStale ? staleMessage(c.Days) : std::string(kSupersededMessage);
    // The first failure ends the run and leaves the remaining candidates untouched.
    std::int64_t n = TRY(expirePipelineManual(st, ctx, c.PipelineID, reason, message, now));
    // A pipeline whose waiting jobs were played or canceled since the query gives 0 and no report.
    if (n > 0) expired.push_back({c.RepoID, c.PipelineID, c.Ref, n, std::string(report)});
  }
  return {};
}

}  // namespace

// A missing, unreadable or negative setting gives the default, while a failed read is passed on as
// an error. A stored 0 is kept, and the sweep then skips the age rule for repositories without
// their own value.
Result<std::int64_t> StaleManualDays(Store& st, const base::Context& ctx) {
  auto row = st.QueryRow(ctx, "SELECT value FROM instance_settings WHERE key = ?",
                         {std::string(kStaleKey)});
  if (!row) {
    if (row.error().Is(ErrNotFound)) return kDefaultStaleManualDays;
    return Fail(row.error());
  }
  auto days = parseDays(row->Text(0));
  if (!days || *days < 0) return kDefaultStaleManualDays;
  return *days;
}

Status SetStaleManualDays(Store& st, const base::Context& ctx, std::int64_t days) {
  if (days < 0 || days > kMaxStaleManualDays) return Fail(Error("stale manual days out of range"));
  // The upsert keeps one row per key, which needs a uniqueness constraint on key.
  TRY(st.Exec(ctx,
              "INSERT INTO instance_settings (key, value) VALUES (?, ?) "
              "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
              {std::string(kStaleKey), std::to_string(days)}));
  return {};
}

// A negative repository value means that the instance's applies; 0 is a choice of its own. With 14
// for the instance, -1 gives 14 and 0 gives 0, which turns the age rule off.
std::int64_t EffectiveStaleDays(std::int64_t repo_days, std::int64_t instance_days) {
  return repo_days < 0 ? instance_days : repo_days;
}

Result<std::int64_t> EffectiveStaleManualDays(Store& st, const base::Context& ctx,
                                              std::int64_t repo_id) {
  const std::int64_t own = TRY(RepoStaleManualDays(st, ctx, repo_id));
  // The same rule as EffectiveStaleDays, but the instance setting is read only when the repository
  // has no value.
  if (own >= 0) return own;
  return StaleManualDays(st, ctx);
}

// The number is the limit, not the age: a job expired after 20 days under a limit of 14 still
// reads "14 days".
std::string staleMessage(std::int64_t days) {
  return "manual job expired (obsolete): the pipeline waited only for manual action for more "
         "than " +
         std::to_string(days) + " days";
}

Result<std::int64_t> expirePipelineManual(Store& st, const base::Context& ctx,
                                          std::int64_t pipeline_id, JobReason reason,
                                          std::string_view message, base::Time now) {
  const std::vector<Job> jobs = TRY(JobsByPipeline(st, ctx, pipeline_id));
  // The flags run parallel to jobs, so blocked[i] belongs to jobs[i].
  const std::vector<bool> blocked = manualBlocked(jobs, predecessorIndexes(jobs));
  const std::string at = base::FormatRFC3339(now);
  const std::string line = at + "\t" + std::string(message) + "\n";
  const std::string_view why = JobReasonText(reason);
  std::int64_t count = 0;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const Job& j = jobs[i];
    // Besides the manual jobs, queued ones that manualBlocked marks are canceled, since they wait
    // behind a manual job; other queued jobs stay.
    if (j.Status != JobStatus::kManual && !(j.Status == JobStatus::kQueued && blocked[i])) continue;
    // Guarded by the status just read: a job played, started or canceled meanwhile stays.
    auto changed = st.TxValue<bool>(ctx, [&](Conn& c) {
      return detail::updateJobWithLog(c, ctx, j.ID, line,
                                      "status = 'canceled', failure_reason = ?, finished_at = ?",
                                      {why, at}, "status = ?", {JobStatusText(j.Status)});
    });
    if (!changed) return Fail(changed.error());
    if (*changed) ++count;
  }
  // The pipeline's status is worked out once, after the last job, and only when something changed.
  if (count > 0) TRY(RefreshPipelineStatus(st, ctx, pipeline_id));
  return count;
}

// The new pipeline is joined as n and must lie in the same repository. If 5 and 7 belong to no
// merge request and 8 to merge request 3, all on one ref, a new 9 without merge request expires 5
// and 7 and leaves 8. When 9 is a recorded pipeline-file failure, nothing expires, because it
// offers no jobs in place of the old ones.
Status ExpireSupersededManual(Store& st, const base::Context& ctx, std::int64_t repo_id,
                              std::string_view ref, std::int64_t new_pipeline_id, base::Time now,
                              std::vector<ExpiredManual>& expired) {
  // A push pipeline and a merge-request pipeline of one branch never supersede each other:
  // only older pipelines of the same merge request (0 for none) count.
  auto rows = TRY(st.Query(
      ctx,
      "SELECT DISTINCT p.id, p.ref FROM pipelines p JOIN pipelines n ON n.id = ?3 "
      "WHERE p.repo_id = ?1 AND n.repo_id = ?1 AND p.ref = ?2 AND p.id < n.id "
      "AND p.mr_id = n.mr_id "
      "AND EXISTS (SELECT 1 FROM jobs j WHERE j.pipeline_id = p.id AND j.status = 'manual') "
      "AND NOT " +
          configFailure("n") + " ORDER BY p.id",
      {repo_id, ref, new_pipeline_id}));
  std::vector<Candidate> todo;
  for (const Row& r : rows) todo.push_back({repo_id, r.Int(0), r.Text(1), 0});
  return expireAll(st, ctx, todo, kSuperseded, JobReason::kCanceledByNewerPipeline, now, expired);
}

Status SweepStaleManual(Store& st, const base::Context& ctx, base::Time now,
                        std::vector<ExpiredManual>& expired) {
  const std::int64_t instance = TRY(StaleManualDays(st, ctx));

  // One usable newer pipeline is enough. If 5 waits and 6 is a recorded pipeline-file failure, 5
  // stays; once a usable 7 exists, 5 expires.
  auto superseded = TRY(st.Query(
      ctx,
      "SELECT DISTINCT p.repo_id, p.id, p.ref FROM pipelines p "
      "WHERE EXISTS (SELECT 1 FROM jobs j WHERE j.pipeline_id = p.id AND j.status = 'manual') "
      "AND EXISTS (SELECT 1 FROM pipelines n WHERE n.repo_id = p.repo_id AND n.ref = p.ref "
      "AND n.mr_id = p.mr_id AND n.id > p.id AND NOT " +
          configFailure("n") + ") ORDER BY p.id"));
  std::vector<Candidate> todo;
  for (const Row& r : superseded) todo.push_back({r.Int(0), r.Int(1), r.Text(2), 0});
  // This runs before the age query, so a pipeline whose status it moves away from "manual" is not
  // found again below and reported twice.
  TRY(expireAll(st, ctx, todo, kSuperseded, JobReason::kCanceledByNewerPipeline, now, expired));

  // Only pipelines whose own status is "manual" can age out; one that is still running keeps its
  // manual jobs. Age counts from creation, not from when the waiting began.
  auto waiting = TRY(
      st.Query(ctx,
               "SELECT p.repo_id, p.id, p.ref, p.created_at, r.stale_manual_days FROM pipelines p "
               "JOIN repos r ON r.id = p.repo_id WHERE p.status = 'manual' ORDER BY p.id"));
  todo.clear();
  for (const Row& r : waiting) {
    const std::int64_t days = EffectiveStaleDays(r.Int(4), instance);
    if (days <= 0) continue;
    auto created = base::ParseRFC3339(r.Text(3));
    // Without a readable creation time there is no age, so the pipeline is left alone.
    if (!created) continue;
    // Reaching the limit is enough: with 14 days, a pipeline expires at 336 hours and stays at
    // 335.
    if (now - *created < std::chrono::hours(24) * days) continue;
    todo.push_back({r.Int(0), r.Int(1), r.Text(2), days});
  }
  return expireAll(st, ctx, todo, kStale, JobReason::kCanceledStaleManual, now, expired);
}

}  // namespace wendrix::store
