// Offers and takes of jobs: the job_runs rows, the exclusive claim by a separate runner, the
// jobs separate runners hold, and the log appends they are allowed.
#include "store/ci/job_runs.h"

#include <cstdio>

#include "store/ci/ci_internal.h"
#include "store/core.h"

namespace wendrix::store {

namespace {

using std::chrono::nanoseconds;

// join_where follows the shared FROM text, so it can add further joins before its WHERE, using the
// aliases j and p.
std::string jobSelect(std::string_view join_where) {
  return "SELECT " + std::string(kJobColumns) + " FROM " + std::string(kJobFrom) + " " +
         std::string(join_where);
}

// A job's row names this runner (and the runner is a separate one).
constexpr std::string_view kHeldBy =
    "status = 'running' AND EXISTS (SELECT 1 FROM job_runs r WHERE r.job_id = jobs.id AND "
    "r.runner_id = ? AND r.runner_id > 0)";

}  // namespace

std::string offerTimeText(OfferTime t) {
  // floor, not truncation, keeps the fraction from going negative before the epoch: a quarter
  // second before it becomes second -1 plus 750,000,000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::string out = base::FormatRFC3339(base::Time(secs.time_since_epoch()));
  auto frac = std::chrono::duration_cast<nanoseconds>(t - secs).count();
  if (frac == 0) return out;
  char digits[16];
  // The zero padding keeps the place value of small fractions: 5,000,000 ns gives ".005000000",
  // trimmed below to ".005". The trimming stops at a nonzero digit because a zero fraction has
  // already returned.
  std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(frac));
  std::string f(digits);
  while (f.back() == '0') f.pop_back();
  out.insert(out.size() - 1, f);  // Before the "Z".
  return out;
}

OfferTime parseOfferTime(std::string_view text) {
  auto secs = base::ParseRFC3339(text);
  if (!secs) return OfferTime{};
  OfferTime out{std::chrono::duration_cast<OfferTime::duration>(secs->time_since_epoch())};
  std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return out;
  long long frac = 0;
  int n = 0;
  // Reads at most nine digits and passes over any further ones, so finer fractions are cut, not
  // rounded.
  for (std::size_t i = dot + 1; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (n < 9) {
      frac = frac * 10 + (text[i] - '0');
      ++n;
    }
  }
  // Scales a short fraction up to nanoseconds: for ".25" frac is 25 and n is 2, and seven
  // multiplications by ten give 250,000,000.
  for (; n < 9; ++n) frac *= 10;
  return out + std::chrono::duration_cast<OfferTime::duration>(nanoseconds(frac));
}

JobRun JobRunOf(Store& st, const base::Context& ctx, std::int64_t job_id) {
  auto row = st.QueryRow(
      ctx, "SELECT runner_id, runner_name, offer_tier, offer_at FROM job_runs WHERE job_id = ?",
      {job_id});
  if (!row) return {};
  return JobRun{row->Int(0), row->Text(1), static_cast<int>(row->Int(2)),
                parseOfferTime(row->Text(3))};
}

// One upsert serves the first offer and each later one. It relies on job_id being unique in
// job_runs, and its update names just the offer columns, so a runner recorded earlier is kept.
Status SetJobOffer(Store& st, const base::Context& ctx, std::int64_t job_id, int tier,
                   OfferTime at) {
  TRY(st.Exec(ctx,
              "INSERT INTO job_runs (job_id, offer_tier, offer_at) VALUES (?, ?, ?) "
              "ON CONFLICT(job_id) DO UPDATE SET offer_tier = excluded.offer_tier, "
              "offer_at = excluded.offer_at",
              {job_id, tier, offerTimeText(at)}));
  return {};
}

// The empty offer_at is what takes the job out of OfferedJobs, which selects on that column; the
// job's own status is not touched.
Status ClearJobOffer(Store& st, const base::Context& ctx, std::int64_t job_id) {
  TRY(st.Exec(ctx, "UPDATE job_runs SET offer_at = '', offer_tier = 0 WHERE job_id = ?", {job_id}));
  return {};
}

namespace {

// Shared as text because SetJobRunner runs it through the store, while ClaimJob must run it on its
// transaction's connection.
constexpr std::string_view kSetRunner =
    "INSERT INTO job_runs (job_id, runner_id, runner_name) VALUES (?, ?, ?) "
    "ON CONFLICT(job_id) DO UPDATE SET runner_id = excluded.runner_id, "
    "runner_name = excluded.runner_name";

}  // namespace

// Neither checks nor changes the job's status; ClaimJob is the path that ties the record to a
// guarded start.
Status SetJobRunner(Store& st, const base::Context& ctx, std::int64_t job_id,
                    std::int64_t runner_id, std::string_view runner_name) {
  TRY(st.Exec(ctx, kSetRunner, {job_id, runner_id, runner_name}));
  return {};
}

// The job_runs columns are appended after kJobColumns so that the positions scanJob reads stay as
// they are.
Result<Offered> OfferedJobs(Store& st, const base::Context& ctx) {
  std::string cols(kJobColumns);
  auto rows = TRY(st.Query(
      ctx, "SELECT " + cols + ", r.runner_id, r.runner_name, r.offer_tier, r.offer_at FROM " +
               std::string(kJobFrom) +
               " JOIN job_runs r ON r.job_id = j.id "
               "WHERE j.status = 'queued' AND r.offer_at <> '' ORDER BY j.id"));
  Offered out;
  for (const auto& row : rows) {
    Job j = scanJob(row);
    std::size_t n = row.size();
    // Counted from the end of the row, so these four reads stay right when kJobColumns gains a
    // column.
    out.runs[j.ID] = JobRun{row.Int(n - 4), row.Text(n - 3), static_cast<int>(row.Int(n - 2)),
                            parseOfferTime(row.Text(n - 1))};
    out.jobs.push_back(std::move(j));
  }
  return out;
}

Result<bool> ClaimJob(Store& st, const base::Context& ctx, std::int64_t job_id,
                      std::int64_t runner_id, std::string_view runner_name) {
  return st.TxValue<bool>(ctx, [&](Conn& c) -> Result<bool> {
    // Taken once, so that a first job and its pipeline get the same start time.
    std::string at = now();
    // The status and group tests sit in the UPDATE itself, leaving no gap between checking and
    // taking. If jobs 7 and 8 of one repository share a group and 7 has been claimed, the
    // statement for 8 finds 7 running and changes no row.
    auto res = TRY(c.Exec(
        ctx,
        "UPDATE jobs SET status = 'running', failure_reason = '', started_at = ? "
        "WHERE id = ? AND status = 'queued' AND (resource_group = '' OR NOT EXISTS ("
        "SELECT 1 FROM jobs o WHERE o.repo_id = jobs.repo_id AND "
        "o.resource_group = jobs.resource_group AND o.status = 'running' AND o.id <> jobs.id))",
        {at, job_id}));
    // This return comes before the other writes, so a lost claim leaves the pipeline, the recorded
    // runner and the offer as they were.
    if (res.rows_affected != 1) return false;
    // The pipeline's start time is set once, by its first job.
    TRY(c.Exec(ctx,
               "UPDATE pipelines SET status = 'running', started_at = COALESCE(started_at, ?) "
               "WHERE id = (SELECT pipeline_id FROM jobs WHERE id = ?)",
               {at, job_id}));
    TRY(c.Exec(ctx, kSetRunner, {job_id, runner_id, runner_name}));
    // Without this, a job put back to "queued" later would at once count as offered again under
    // its old instant.
    TRY(c.Exec(ctx, "UPDATE job_runs SET offer_at = '' WHERE job_id = ?", {job_id}));
    return true;
  });
}

Result<std::vector<RemoteJob>> RemoteRunningJobs(Store& st, const base::Context& ctx) {
  auto rows = TRY(st.Query(ctx, "SELECT r.runner_id, " + std::string(kJobColumns) + " FROM " +
                                    std::string(kJobFrom) +
                                    " JOIN job_runs r ON r.job_id = j.id WHERE "
                                    "j.status = 'running' AND r.runner_id > 0 ORDER BY j.id"));
  std::vector<RemoteJob> out;
  for (const auto& row : rows) {
    // The runner id leads; the job's columns follow it.
    std::vector<Value> rest(row.size() - 1);
    // Moves each column down by one, so that j.id, at index 1 in this query, lands at index 0
    // where scanJob expects it.
    for (std::size_t i = 1; i < row.size(); ++i) rest[i - 1] = row[i];
    out.push_back(RemoteJob{scanJob(Row(std::move(rest))), row.Int(0)});
  }
  return out;
}

Result<std::vector<HeldJob>> WithdrawRepoJobs(Store& st, const base::Context& ctx,
                                              std::int64_t repo_id) {
  return st.TxValue<std::vector<HeldJob>>(ctx, [&](Conn& c) -> Result<std::vector<HeldJob>> {
    // Must run before the UPDATE below: once that has set the jobs to "canceled", the test for
    // 'running' would find none of them.
    auto rows = TRY(c.Query(ctx,
                            "SELECT j.id, r.runner_id FROM jobs j JOIN job_runs r ON r.job_id = "
                            "j.id WHERE j.repo_id = ? AND j.status = 'running' AND "
                            "r.runner_id > 0 ORDER BY j.id",
                            {repo_id}));
    std::vector<HeldJob> held;
    for (const auto& row : rows) held.push_back(HeldJob{row.Int(0), row.Int(1)});
    // Lists the unfinished states by name, so jobs that already ended keep their status and finish
    // time. A new unfinished state has to be added here as well.
    TRY(c.Exec(ctx,
               "UPDATE jobs SET status = 'canceled', finished_at = ? WHERE repo_id = ? AND "
               "status IN ('created', 'pending', 'queued', 'manual', 'running')",
               {now(), repo_id}));
    return held;
  });
}

Result<Job> JobForRunner(Store& st, const base::Context& ctx, std::int64_t runner_id,
                         std::int64_t job_id) {
  // Jobs taken by the built-in runner are recorded under id 0, so without this test a caller
  // passing 0 would be given them.
  if (runner_id <= 0) return Fail(ErrNotFound);
  auto row = TRY(st.QueryRow(
      ctx, jobSelect("JOIN job_runs r ON r.job_id = j.id WHERE j.id = ? AND r.runner_id = ?"),
      {job_id, runner_id}));
  return scanJob(row);
}

Result<bool> AppendRunnerLog(Store& st, const base::Context& ctx, std::int64_t runner_id,
                             std::int64_t job_id, std::string_view text) {
  if (runner_id <= 0) return false;
  return st.TxValue<bool>(ctx, [&](Conn& c) {
    // The set text is empty because nothing but the log changes. kHeldBy names jobs.id in full
    // since it is used in an UPDATE of jobs, where the alias j does not exist; its one placeholder
    // takes runner_id.
    return detail::updateJobWithLog(c, ctx, job_id, text, "", {}, kHeldBy, {runner_id});
  });
}

Result<std::vector<RunnerJob>> RunnerJobs(Store& st, const base::Context& ctx,
                                          std::int64_t runner_id, int limit) {
  // An out-of-range limit falls back to 20 and is not clamped to the nearest bound: 0 and 101 both
  // give 20.
  if (limit < 1 || limit > 100) limit = 20;
  // Selects a few columns instead of kJobColumns, so a history of up to 100 jobs does not assemble
  // their logs. Newest means the highest job id, not the latest start.
  auto rows = TRY(st.Query(ctx,
                           "SELECT j.id, j.pipeline_id, j.repo_id, j.name, j.status, "
                           "j.started_at, j.finished_at FROM job_runs r JOIN jobs j ON "
                           "j.id = r.job_id WHERE r.runner_id = ? ORDER BY j.id DESC LIMIT ?",
                           {runner_id, limit}));
  std::vector<RunnerJob> out;
  for (const auto& r : rows)
    out.push_back(RunnerJob{r.Int(0), r.Int(1), r.Int(2), r.Text(3), ParseJobStatus(r.Text(4)),
                            r.Time(5), r.Time(6)});
  return out;
}

}  // namespace wendrix::store
