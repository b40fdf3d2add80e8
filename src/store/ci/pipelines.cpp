// CI pipelines: the row reader, opening one pipeline per trigger with its jobs, recording a
// pipeline file that could not be used, and the lookups and lists.
#include "store/ci/pipelines.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "store/ci/ci_internal.h"
#include "store/core.h"

namespace wendrix::store {

namespace {

// One pairing of a status with its stored text. PipelineStatusText and ParsePipelineStatus both
// search the same table, so writing and reading cannot drift apart.
struct Named {
  std::string_view text;
  PipelineStatus status;
};
// kUnknown has no entry: it turns into empty text, and any text not listed here parses to
// kUnknown. A new status needs a row here before it can be stored and read back.
constexpr Named kStatuses[] = {
    {"queued", PipelineStatus::kQueued}, {"running", PipelineStatus::kRunning},
    {"manual", PipelineStatus::kManual}, {"success", PipelineStatus::kSuccess},
    {"failed", PipelineStatus::kFailed}, {"canceled", PipelineStatus::kCanceled},
};

// Applied by the pipelines helper below, so to ListPipelines and FindPipelines; PipelinesForMR
// returns its whole list.
constexpr int kListLimit = 50;

// Name and alias are written even when empty, the other keys only when they hold something. A
// service with just name "db" and alias "main" becomes {"name":"db","alias":"main"}; ordered_json
// keeps the keys in the order they were added.
std::string servicesJSON(const std::vector<Service>& services) {
  auto list = nlohmann::ordered_json::array();
  for (const Service& s : services) {
    // The outer braces make an object, not an array, because each inner pair starts with a string.
    nlohmann::ordered_json o = {{"name", s.Name}, {"alias", s.Alias}};
    if (!s.Command.empty()) o["command"] = s.Command;
    if (!s.Entrypoint.empty()) o["entrypoint"] = s.Entrypoint;
    if (!s.Variables.empty()) o["variables"] = s.Variables;
    list.push_back(std::move(o));
  }
  return jsonText(list);
}

// duration_cast cuts toward zero: 1500 ms is stored as 1, and 900 ms as 0.
std::int64_t wholeSeconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// The key as it is stored: "push" for an empty source.
PipelineKey normalised(const PipelineKey& key) {
  // Works on a copy, so the caller's key stays as it was. Both openers normalise before any
  // look-up, because kPushOf compares the source with the literal 'push' and an empty one would
  // not match.
  PipelineKey k = key;
  if (k.Source.empty()) k.Source = kSourcePush;
  return k;
}

// Chooses the uniqueness rule in OpenPipeline: such a trigger gets one pipeline per commit and ref
// (kPushOf), any other one per full key. TargetSHA plays no part in the choice.
bool pushOnly(const PipelineKey& k) { return k.Source == kSourcePush && k.MRID == 0; }

// The placeholders are filled by position, so their order must stay that of fullKeyArgs.
constexpr std::string_view kFullKey =
    "repo_id = ? AND commit_sha = ? AND ref = ? AND source = ? AND mr_id = ? AND target_sha = ?";
// The source is a literal here, which is why pushOfArgs supplies three values and not four. mr_id
// and target_sha are left out so that a push pipeline adopted by a merge request still counts.
constexpr std::string_view kPushOf =
    "repo_id = ? AND commit_sha = ? AND ref = ? AND source = 'push'";

Args fullKeyArgs(const PipelineKey& k) {
  return {k.RepoID, k.CommitSHA, k.Ref, k.Source, k.MRID, k.TargetSHA};
}
Args pushOfArgs(const PipelineKey& k) { return {k.RepoID, k.CommitSHA, k.Ref}; }

// The id of the first row, or 0 when there is none.
Result<std::int64_t> firstID(Conn& c, const base::Context& ctx, const std::string& sql,
                             const Args& args) {
  // Only ErrNotFound becomes 0; every other error is passed on, so a failing database is not
  // mistaken for a missing pipeline. The query must select the id as its first column.
  auto row = c.QueryRow(ctx, sql, args);
  if (!row) return row.error().Is(ErrNotFound) ? Result<std::int64_t>(0) : Fail(row.error());
  return row->Int(0);
}

// The oldest pipeline with the full key (pipelineKeyID).
Result<std::int64_t> pipelineKeyID(Conn& c, const base::Context& ctx, const PipelineKey& k) {
  // CreatePipeline inserts without testing the key, so several rows may share one; taking the
  // lowest id gives repeated triggers the same answer.
  return firstID(c, ctx,
                 "SELECT id FROM pipelines WHERE " + std::string(kFullKey) + " ORDER BY id LIMIT 1",
                 fullKeyArgs(k));
}

// The newest push pipeline of the commit and ref, whatever merge request adopted it.
Result<std::int64_t> newestPush(Conn& c, const base::Context& ctx, const PipelineKey& k) {
  return firstID(
      c, ctx,
      "SELECT id FROM pipelines WHERE " + std::string(kPushOf) + " ORDER BY id DESC LIMIT 1",
      pushOfArgs(k));
}

// Steps that find the pipeline a trigger already has: the full key, then for a push without
// merge request any push pipeline of the commit and ref (existingPipeline).
Result<std::int64_t> existingPipeline(Conn& c, const base::Context& ctx, const PipelineKey& k) {
  std::int64_t id = TRY(pipelineKeyID(c, ctx, k));
  // Adoption changes mr_id and target_sha, so the full key of the original push no longer matches.
  // Without this second look-up, a repeated push would not find the pipeline that a merge request
  // has taken over.
  if (id == 0 && pushOnly(k)) id = TRY(newestPush(c, ctx, k));
  return id;
}

// What of a stored job must equal a planned one for a merge request to adopt its pipeline.
struct JobSig {
  // Only these six fields decide a match; needs, variables, tags and the rest are not compared.
  // The defaulted operator== compares them member by member.
  std::string name, stage, image, script, when;
  bool allow = false;
  bool operator==(const JobSig&) const = default;
};

// The order matters, because the caller compares whole lists place by place: equal jobs in another
// order do not match. Equal positions fall back to the id, which is normally the order of
// insertion.
Result<std::vector<JobSig>> loadJobSigs(Conn& c, const base::Context& ctx,
                                        std::int64_t pipeline_id) {
  std::vector<JobSig> out;
  TRY(c.Each(ctx,
             "SELECT name, stage, image, script, when_mode, allow_failure FROM jobs "
             "WHERE pipeline_id = ? ORDER BY position, id",
             {pipeline_id}, [&](const Row& r) -> Status {
               // The braces fill JobSig by position, so the selected columns must keep the order
               // of its members, with allow_failure last.
               out.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Bool(5)});
               return {};
             }));
  return out;
}

// Source, status and jobs stay as they are: an adopted pipeline is still a 'push' one, so kPushOf
// keeps finding it.
Status setMergeRequest(Conn& c, const base::Context& ctx, std::int64_t id, const PipelineKey& k) {
  TRY(c.Exec(ctx, "UPDATE pipelines SET mr_id = ?, target_sha = ? WHERE id = ?",
             {k.MRID, k.TargetSHA, id}));
  return {};
}

// A push pipeline of the commit and ref, not yet taken by another merge request or target,
// whose jobs match the planned ones; it then belongs to the merge request. 0 when none.
Result<std::int64_t> claimMatchingPush(Conn& c, const base::Context& ctx, const PipelineKey& k,
                                       const std::vector<NewJob>& jobs) {
  std::vector<JobSig> want;
  // An empty when-mode is compared as "on_success", the text insertPipelineJobs stores for it;
  // otherwise such a job would never equal its own stored row.
  for (const NewJob& j : jobs)
    want.push_back({j.Name, j.Stage, j.Image, j.Script, j.When.empty() ? "on_success" : j.When,
                    j.AllowFailure});
  auto candidates =
      TRY(c.Query(ctx,
                  "SELECT id, mr_id, target_sha FROM pipelines WHERE " + std::string(kPushOf) +
                      " AND (mr_id = 0 OR mr_id = ?) AND (target_sha = '' OR "
                      "target_sha = ?) ORDER BY id DESC",
                  {k.RepoID, k.CommitSHA, k.Ref, k.MRID, k.TargetSHA}));
  for (const Row& cand : candidates) {
    std::int64_t id = cand.Int(0);
    // This pipeline already belongs to the same merge request and target, so it is returned
    // without comparing jobs. For merge request 7 and target "abc", a row (7, "abc") returns here,
    // while a row (0, "") must first pass the comparison below.
    if (cand.Int(1) == k.MRID && cand.Text(2) == k.TargetSHA) return id;
    // A different number of jobs also counts as a mismatch; the loop then tries the next older
    // candidate.
    if (TRY(loadJobSigs(c, ctx, id)) != want) continue;
    TRY(setMergeRequest(c, ctx, id, k));
    return id;
  }
  return 0;
}

// The newest failed push pipeline of the commit and ref that recorded a pipeline-file failure
// and is free for this merge request and target. 0 when none.
Result<std::int64_t> configFailurePush(Conn& c, const base::Context& ctx, const PipelineKey& k) {
  // No jobs are compared, since a pipeline file that could not be used yields none to compare; a
  // job named kConfigFailureJob in a failed pipeline is the sign.
  return firstID(c, ctx,
                 "SELECT p.id FROM pipelines p WHERE p.repo_id = ? AND p.commit_sha = ? AND "
                 "p.ref = ? AND p.source = 'push' AND p.status = 'failed' AND "
                 "(p.mr_id = 0 OR p.mr_id = ?) AND (p.target_sha = '' OR p.target_sha = ?) AND "
                 "EXISTS (SELECT 1 FROM jobs j WHERE j.pipeline_id = p.id AND j.name = ?) "
                 "ORDER BY p.id DESC LIMIT 1",
                 {k.RepoID, k.CommitSHA, k.Ref, k.MRID, k.TargetSHA, kConfigFailureJob});
}

// Upper-case digits are refused, so the caller lowers the text first. Empty text passes.
bool isHex(std::string_view s) {
  for (char ch : s)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  return true;
}

// The condition is pasted into the SQL as it stands, so it must be built from fixed text that
// names the table "p", with every value passed through args. The newest pipelines come first.
Result<std::vector<Pipeline>> pipelines(Store& st, const base::Context& ctx,
                                        const std::string& where, const Args& args) {
  std::vector<Pipeline> out;
  TRY(st.Each(ctx,
              "SELECT " + std::string(kPipelineColumns) + " FROM pipelines p WHERE " + where +
                  " ORDER BY p.id DESC LIMIT " + std::to_string(kListLimit),
              args, [&](const Row& r) -> Status {
                out.push_back(scanPipeline(r));
                return {};
              }));
  return out;
}

}  // namespace

// The returned view points at a string literal in the table and stays valid for the whole run.
std::string_view PipelineStatusText(PipelineStatus s) {
  for (const Named& n : kStatuses)
    if (n.status == s) return n.text;
  return "";
}

PipelineStatus ParsePipelineStatus(std::string_view text) {
  for (const Named& n : kStatuses)
    if (n.text == text) return n.status;
  return PipelineStatus::kUnknown;
}

// "manual" does not count as finished, so a roll-up to it clears the finish time.
bool PipelineFinished(PipelineStatus s) {
  return s == PipelineStatus::kSuccess || s == PipelineStatus::kFailed ||
         s == PipelineStatus::kCanceled;
}

// scanPipeline reads these columns by index, so a column added, removed or moved here must change
// there too. The "p." prefix obliges each query to name the table "p".
const std::string_view kPipelineColumns =
    "p.id, p.repo_id, p.commit_sha, p.ref, p.status, p.created_at, p.finished_at, p.source, "
    "p.actor, p.commit_title, p.started_at, p.mr_id, p.target_sha";

Pipeline scanPipeline(const Row& row) {
  Pipeline p;
  p.ID = row.Int(0);
  p.RepoID = row.Int(1);
  p.CommitSHA = row.Text(2);
  p.Ref = row.Text(3);
  p.Status = ParsePipelineStatus(row.Text(4));
  // Keeps the raw text of a status the table does not know, which kUnknown alone would lose.
  if (p.Status == PipelineStatus::kUnknown) p.OtherStatus = row.Text(4);
  p.CreatedAt = row.Time(5);
  p.FinishedAt = row.Time(6);
  p.Source = row.Text(7);
  p.Actor = row.Text(8);
  p.CommitTitle = row.Text(9);
  p.StartedAt = row.Time(10);
  p.MRID = row.Int(11);
  p.TargetSHA = row.Text(12);
  return p;
}

namespace detail {

// Runs on the caller's connection, inside its transaction, so a job that fails to insert ends the
// call with an error before the rest are written. The thirty columns, placeholders and values
// match by position and must change together. An empty list writes nothing.
Status insertPipelineJobs(Conn& c, const base::Context& ctx, std::int64_t pipeline_id,
                          std::int64_t repo_id, const std::vector<NewJob>& jobs) {
  for (const NewJob& j : jobs) {
    // Both branches are views, so no temporary string is made; the view into j.When lasts as long
    // as the job list.
    std::string_view when = j.When.empty() ? "on_success" : std::string_view(j.When);
    // A new job starts as "manual" or "queued", even when it has needs: waiting is not stored, but
    // worked out from the needs and stages by predecessorIndexes.
    TRY(c.Exec(ctx,
               "INSERT INTO jobs (pipeline_id, repo_id, name, stage, position, status, image, "
               "script, needs_json, needs_set, variables_json, artifact_paths, "
               "artifact_expire_seconds, allow_failure, before_script, after_script, when_mode, "
               "timeout_seconds, tags_json, cache_paths, cache_key, resource_group, "
               "optional_json, retry_max, retry_when, services_json, environment_name, "
               "environment_url, interruptible, do_not_interrupt) VALUES (?, ?, ?, ?, ?, ?, ?, "
               "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               {pipeline_id,
                repo_id,
                j.Name,
                j.Stage,
                j.Position,
                when == "manual" ? "manual" : "queued",
                j.Image,
                j.Script,
                stringListJSON(j.Needs),
                j.NeedsSet,
                stringMapJSON(j.Variables),
                stringListJSON(j.ArtifactPaths),
                static_cast<long long>(wholeSeconds(j.ArtifactExpire)),
                j.AllowFailure,
                j.Before,
                j.After,
                when,
                static_cast<long long>(wholeSeconds(j.Timeout)),
                stringListJSON(j.Tags),
                stringListJSON(j.CachePaths),
                j.CacheKey,
                j.ResourceGroup,
                stringListJSON(j.Optional),
                j.RetryMax,
                stringListJSON(j.RetryWhen),
                servicesJSON(j.Services),
                j.Environment,
                j.EnvironmentURL,
                j.Interruptible,
                j.DoNotInterrupt}));
  }
  return {};
}

}  // namespace detail

// Tries three ways in turn: the pipeline the trigger already has, for a merge request a matching
// push pipeline to adopt, and last a new row with its jobs. All of it runs in one transaction, so
// a pipeline is not left behind without its jobs. Only the insert path sets the second member of
// the result to true.
Result<OpenedPipeline> OpenPipeline(Store& st, const base::Context& ctx, const PipelineKey& key,
                                    std::string_view actor, std::string_view commit_title,
                                    const std::vector<NewJob>& jobs) {
  const PipelineKey k = normalised(key);
  return st.TxValue<OpenedPipeline>(ctx, [&](Conn& c) -> Result<OpenedPipeline> {
    if (std::int64_t id = TRY(existingPipeline(c, ctx, k)); id != 0) return OpenedPipeline{id};
    if (k.MRID != 0) {
      if (std::int64_t id = TRY(claimMatchingPush(c, ctx, k, jobs)); id != 0)
        return OpenedPipeline{id};
    }
    // The insert itself tests that the trigger has no pipeline yet.
    std::string absent = pushOnly(k) ? std::string(kPushOf) : std::string(kFullKey);
    // These nine values fill the SELECT list; the key values for the NOT EXISTS test follow. A
    // plain push thus binds 9 + 3 = 12 values, any other trigger 9 + 6 = 15.
    Args args{k.RepoID, k.CommitSHA,  k.Ref,  k.Source,   now(),
              actor,    commit_title, k.MRID, k.TargetSHA};
    // Must choose by the same test as the condition text above, or the number of values no longer
    // fits the placeholders.
    for (Value& v : pushOnly(k) ? pushOfArgs(k) : fullKeyArgs(k)) args.push_back(std::move(v));
    auto res = TRY(c.Exec(ctx,
                          "INSERT INTO pipelines (repo_id, commit_sha, ref, status, source, "
                          "created_at, actor, commit_title, mr_id, target_sha) "
                          "SELECT ?, ?, ?, 'queued', ?, ?, ?, ?, ?, ? WHERE NOT EXISTS "
                          "(SELECT 1 FROM pipelines WHERE " +
                              absent + ")",
                          args));
    // last_insert_id belongs to this pipeline only when a row was really added, so the count is
    // tested first. res keeps the id while the job inserts follow.
    if (res.rows_affected == 1) {
      TRY(detail::insertPipelineJobs(c, ctx, res.last_insert_id, k.RepoID, jobs));
      // Must follow the job inserts, since it derives the status from them. Jobs ready to run
      // leave the pipeline "queued", a lone manual job makes it "manual", and an empty job list
      // makes it "success".
      TRY(detail::rollUpOpened(c, ctx, res.last_insert_id));
      return OpenedPipeline{res.last_insert_id, true};
    }
    // No row was added because the trigger already has a pipeline, so that one is looked up again
    // and returned.
    if (std::int64_t id = TRY(existingPipeline(c, ctx, k)); id != 0) return OpenedPipeline{id};
    return Fail(Error("pipeline ontbreekt na een lege insert"));
  });
}

// The values repeat those RecordConfigFailure writes and must change with them. The name alone is
// not enough, because an ordinary job could bear it; image, script, position and being the only
// job must fit too.
bool IsConfigFailure(const std::vector<Job>& jobs) {
  if (jobs.size() != 1) return false;
  const Job& j = jobs.front();
  return j.Name == kConfigFailureJob && j.Image == "alpine:3.20" && j.Script == "exit 1" &&
         j.Position == 0;
}

// Stores a pipeline that is failed from the start, with one failed job whose log carries the
// message. No roll-up follows, because status and finish time are written directly. When the
// trigger already has a pipeline, that one is returned and the message is not stored.
Result<OpenedPipeline> RecordConfigFailure(Store& st, const base::Context& ctx,
                                           const PipelineKey& key, std::string_view message) {
  const PipelineKey k = normalised(key);
  return st.TxValue<OpenedPipeline>(ctx, [&](Conn& c) -> Result<OpenedPipeline> {
    if (std::int64_t id = TRY(existingPipeline(c, ctx, k)); id != 0) return OpenedPipeline{id};
    if (k.MRID != 0) {
      if (std::int64_t id = TRY(configFailurePush(c, ctx, k)); id != 0) {
        TRY(setMergeRequest(c, ctx, id, k));
        return OpenedPipeline{id};
      }
    }
    // Read once, so the pipeline's creation and finish and the job's finish all carry the same
    // time.
    std::string at = now();
    Args args{k.RepoID, k.CommitSHA, k.Ref, k.Source, at, at, k.MRID, k.TargetSHA};
    // Eight values fill the SELECT list and the six of the full key follow, 14 in all. Here the
    // insert tests the full key even for a plain push, whose wider look-up was done by
    // existingPipeline above.
    for (Value& v : fullKeyArgs(k)) args.push_back(std::move(v));
    auto res = TRY(c.Exec(ctx,
                          "INSERT INTO pipelines (repo_id, commit_sha, ref, status, source, "
                          "created_at, finished_at, actor, commit_title, mr_id, target_sha) "
                          "SELECT ?, ?, ?, 'failed', ?, ?, ?, '', '', ?, ? WHERE NOT EXISTS "
                          "(SELECT 1 FROM pipelines WHERE " +
                              std::string(kFullKey) + ")",
                          args));
    if (res.rows_affected == 1) {
      TRY(c.Exec(
          ctx,
          "INSERT INTO jobs (pipeline_id, repo_id, name, stage, position, status, image, "
          "script, needs_json, needs_set, variables_json, artifact_paths, "
          "artifact_expire_seconds, allow_failure, log, finished_at) VALUES (?, ?, ?, "
          "'test', 0, 'failed', 'alpine:3.20', 'exit 1', '[]', 0, '{}', '[]', 0, 0, ?, ?)",
          {res.last_insert_id, k.RepoID, kConfigFailureJob, detail::cappedAppend(0, message), at}));
      return OpenedPipeline{res.last_insert_id, true};
    }
    if (std::int64_t id = TRY(pipelineKeyID(c, ctx, k)); id != 0) return OpenedPipeline{id};
    return Fail(Error("pipeline ontbreekt na een lege insert"));
  });
}

// Opens a new pipeline on every call, without looking for an existing one. The source is stored as
// given, so an empty one does not become "push", and mr_id and target_sha are left to the table's
// defaults.
Result<std::int64_t> CreatePipeline(Store& st, const base::Context& ctx, std::int64_t repo_id,
                                    std::string_view commit_sha, std::string_view ref,
                                    std::string_view source, std::string_view actor,
                                    std::string_view commit_title,
                                    const std::vector<NewJob>& jobs) {
  return st.TxValue<std::int64_t>(ctx, [&](Conn& c) -> Result<std::int64_t> {
    auto res = TRY(c.Exec(ctx,
                          "INSERT INTO pipelines (repo_id, commit_sha, ref, status, source, "
                          "created_at, actor, commit_title) VALUES (?, ?, ?, 'queued', ?, ?, ?, ?)",
                          {repo_id, commit_sha, ref, source, now(), actor, commit_title}));
    TRY(detail::insertPipelineJobs(c, ctx, res.last_insert_id, repo_id, jobs));
    TRY(detail::rollUpOpened(c, ctx, res.last_insert_id));
    return res.last_insert_id;
  });
}

Result<std::vector<Pipeline>> ListPipelines(Store& st, const base::Context& ctx,
                                            std::int64_t repo_id) {
  return pipelines(st, ctx, "p.repo_id = ?", {repo_id});
}

// The commit prefix narrows the result, while merge request and refs widen each other: merge
// request 7 with two refs gives "p.repo_id = ? AND (p.mr_id = ? OR p.ref IN (?, ?))". An empty
// filter lists the repository's newest pipelines.
Result<std::vector<Pipeline>> FindPipelines(Store& st, const base::Context& ctx,
                                            std::int64_t repo_id, const PipelineFilter& filter) {
  std::string where = "p.repo_id = ?";
  // Values are bound by position, so each one is added in the same order as its placeholder
  // appears in the final text: repository, prefix, merge request, refs.
  Args args{repo_id};
  if (!filter.SHA.empty()) {
    // A commit id holds only lower-case hexadecimal digits: any other text matches nothing,
    // and the prefix is compared as text, never as a pattern.
    std::string sha = base::ToLower(filter.SHA);
    // A successful empty answer, given without asking the database.
    if (!isHex(sha)) return std::vector<Pipeline>{};
    where += " AND substr(p.commit_sha, 1, ?) = ?";
    // The length makes substr cut the stored id to the size of the prefix: "ab12" compares its
    // first 4 characters.
    args.push_back(static_cast<long long>(sha.size()));
    args.push_back(sha);
  }
  std::string any;
  if (filter.MRID != 0) {
    any = "p.mr_id = ?";
    args.push_back(filter.MRID);
  }
  if (!filter.Refs.empty()) {
    if (!any.empty()) any += " OR ";
    any += "p.ref IN (";
    for (std::size_t i = 0; i < filter.Refs.size(); ++i) {
      any += i == 0 ? "?" : ", ?";
      args.push_back(filter.Refs[i]);
    }
    any += ")";
  }
  // The parentheses are needed because AND binds tighter than OR; without them a ref match would
  // also bring in pipelines of other repositories.
  if (!any.empty()) where += " AND (" + any + ")";
  return pipelines(st, ctx, where, args);
}

// Matches the whole commit id, not a prefix, and takes the highest id whatever its ref or source.
Result<Pipeline> LatestPipelineByCommit(Store& st, const base::Context& ctx, std::int64_t repo_id,
                                        std::string_view commit_sha) {
  auto row = TRY(st.QueryRow(ctx,
                             "SELECT " + std::string(kPipelineColumns) +
                                 " FROM pipelines p WHERE p.repo_id = ? AND p.commit_sha = ? "
                                 "ORDER BY p.id DESC LIMIT 1",
                             {repo_id, commit_sha}));
  return scanPipeline(row);
}

// The repository is part of the condition, so an id that belongs to another repository is treated
// like one that does not exist.
Result<Pipeline> PipelineByID(Store& st, const base::Context& ctx, std::int64_t repo_id,
                              std::int64_t pipeline_id) {
  auto row = TRY(st.QueryRow(ctx,
                             "SELECT " + std::string(kPipelineColumns) +
                                 " FROM pipelines p WHERE p.id = ? AND p.repo_id = ?",
                             {pipeline_id, repo_id}));
  return scanPipeline(row);
}

// Oldest first and without a limit, unlike the lists built by the pipelines helper.
Result<std::vector<Pipeline>> PipelinesForMR(Store& st, const base::Context& ctx,
                                             std::int64_t repo_id, std::int64_t mr_id) {
  std::vector<Pipeline> out;
  TRY(st.Each(ctx,
              "SELECT " + std::string(kPipelineColumns) +
                  " FROM pipelines p WHERE p.repo_id = ? AND p.mr_id = ? ORDER BY p.id",
              {repo_id, mr_id}, [&](const Row& r) -> Status {
                out.push_back(scanPipeline(r));
                return {};
              }));
  return out;
}

Result<Pipeline> LatestMergePipeline(Store& st, const base::Context& ctx, std::int64_t repo_id,
                                     std::int64_t mr_id) {
  auto row = TRY(st.QueryRow(ctx,
                             "SELECT " + std::string(kPipelineColumns) +
                                 " FROM pipelines p WHERE p.repo_id = ? AND p.mr_id = ? "
                                 "ORDER BY p.id DESC LIMIT 1",
                             {repo_id, mr_id}));
  return scanPipeline(row);
}

// Leaves target_sha as it is, unlike setMergeRequest. The number of changed rows is not looked at,
// so an unknown pipeline id changes nothing and still returns success.
Status AttachPipelineMR(Store& st, const base::Context& ctx, std::int64_t pipeline_id,
                        std::int64_t mr_id) {
  TRY(st.Exec(ctx, "UPDATE pipelines SET mr_id = ? WHERE id = ?", {mr_id, pipeline_id}));
  return {};
}

}  // namespace wendrix::store
