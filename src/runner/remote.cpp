// The separate-runner hand-off on the server side: claim and payload, log text, inputs,
// artifacts, the final report, and the reaping of jobs whose runner went away.
#include "runner/remote.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "ci/vars.h"
#include "runner/joblog.h"
#include "runner/routing.h"
#include "runner/workspace.h"
#include "store/ci/job_tokens.h"
#include "store/ci/pipeline_status.h"
#include "store/members.h"

namespace wendrix::runner {

// Hands jobs to separate runner programs and sees them through to their end. Claim picks and wins
// an offered job and builds its payload; log posts, input fetches and artifact uploads then act on
// the job while it runs, and RemoteFinish ends it, also for reapRemote and for a Claim whose
// payload failed. The calls for one job share an in-memory entry in handed_, and withdrawn_
// remembers deleted jobs until their runner lets go. Where locks nest, the order is the entry's
// mu, then logMu, then mu_. RunRemote is the runner's half: it carries out a payload in a work
// folder.
const Error ErrJobNotRunning("job is not running");
const Error ErrArtifactsTaken("artifacts already uploaded for this run");

namespace {

using nlohmann::ordered_json;
using store::JobStatus;

// Written by reapRemote and cut off again by RemoteFinish, so both must use this same text. It
// contains the word by which failureReason recognises a timeout.
constexpr std::string_view kTimeoutPrefix = "job_execution_timeout: ";

// A zero time is written as the first instant of year 1, as the runner program reads it.
std::string jsonTime(base::Time t) {
  return base::IsZero(t) ? "0001-01-01T00:00:00Z" : base::FormatRFC3339(t);
}

// An empty list becomes JSON null rather than [], while one entry "a" becomes ["a"].
ordered_json listOrNull(const std::vector<std::string>& v) {
  return v.empty() ? ordered_json(nullptr) : ordered_json(v);
}

ordered_json mapOrNull(const std::map<std::string, std::string>& m) {
  return m.empty() ? ordered_json(nullptr) : ordered_json(m);
}

// The keys come out in the order they are assigned here, since ordered_json keeps insertion order;
// moving a line changes the payload.
ordered_json jobJSON(const store::Job& j) {
  using std::chrono::nanoseconds;
  ordered_json services = nullptr;
  if (!j.Services.empty()) {
    services = ordered_json::array();
    for (const auto& s : j.Services) {
      // The optional keys are left out when empty, unlike the job's own empty lists, which are
      // written as null.
      ordered_json o{{"name", s.Name}, {"alias", s.Alias}};
      if (!s.Command.empty()) o["command"] = s.Command;
      if (!s.Entrypoint.empty()) o["entrypoint"] = s.Entrypoint;
      if (!s.Variables.empty()) o["variables"] = s.Variables;
      services.push_back(std::move(o));
    }
  }
  ordered_json o;
  o["ID"] = j.ID;
  o["PipelineID"] = j.PipelineID;
  o["RepoID"] = j.RepoID;
  o["Name"] = j.Name;
  o["Stage"] = j.Stage;
  o["Position"] = j.Position;
  o["Status"] = store::JobStatusText(j.Status);
  o["Image"] = j.Image;
  o["Before"] = j.Before;
  o["Script"] = j.Script;
  o["After"] = j.After;
  o["Needs"] = listOrNull(j.Needs);
  o["Optional"] = listOrNull(j.Optional);
  o["NeedsSet"] = j.NeedsSet;
  o["Variables"] = mapOrNull(j.Variables);
  o["ArtifactPaths"] = listOrNull(j.ArtifactPaths);
  o["ArtifactExpire"] = std::chrono::duration_cast<nanoseconds>(j.ArtifactExpire).count();
  o["AllowFailure"] = j.AllowFailure;
  o["When"] = j.When;
  // In nanoseconds, like ArtifactExpire: a limit of 60 seconds is written as 60000000000 here,
  // while "timeout_seconds" in the surrounding payload counts whole seconds.
  o["Timeout"] = std::chrono::duration_cast<nanoseconds>(j.Timeout).count();
  o["Tags"] = listOrNull(j.Tags);
  o["CachePaths"] = listOrNull(j.CachePaths);
  o["CacheKey"] = j.CacheKey;
  o["ResourceGroup"] = j.ResourceGroup;
  o["RetryMax"] = j.RetryMax;
  o["RetryWhen"] = listOrNull(j.RetryWhen);
  o["Attempt"] = j.Attempt;
  o["Services"] = std::move(services);
  o["Environment"] = j.Environment;
  o["EnvironmentURL"] = j.EnvironmentURL;
  o["Interruptible"] = j.Interruptible;
  o["DoNotInterrupt"] = j.DoNotInterrupt;
  o["Reason"] = store::JobReasonText(j.Reason);
  o["Log"] = j.Log;
  o["CommitSHA"] = j.CommitSHA;
  o["Ref"] = j.Ref;
  o["StartedAt"] = jsonTime(j.StartedAt);
  o["FinishedAt"] = jsonTime(j.FinishedAt);
  return o;
}

// Lets payload join the parts of the clone URL with its own slash: "base//" becomes "base", and an
// empty string stays empty.
std::string withoutTrailingSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Whose fault a runner's failure message names.
store::JobReason failureReason(std::string_view message) {
  // The words may stand anywhere in the message, and the timeout is looked for first, so a message
  // that names both a timeout and a system failure counts as a timeout. Whatever matches nothing,
  // such as "job failed", is the script's failure.
  if (message.find("job_execution_timeout") != std::string_view::npos)
    return store::JobReason::kJobExecutionTimeout;
  if (message.find("runner_system_failure") != std::string_view::npos ||
      message.find("is not available") != std::string_view::npos)
    return store::JobReason::kRunnerSystemFailure;
  return store::JobReason::kScriptFailure;
}

}  // namespace

// The dump is compact, on one line. Its replace handler puts U+FFFD for invalid bytes, where the
// library's default handler would throw.
std::string PayloadJSON(const RemotePayload& p) {
  ordered_json o;
  o["job_id"] = p.JobID;
  o["pipeline_id"] = p.PipelineID;
  o["repo_id"] = p.RepoID;
  o["job"] = jobJSON(p.Job);
  o["clone_url"] = p.CloneURL;
  o["sha"] = p.SHA;
  o["script"] = p.Script;
  o["env"] = p.Env;
  o["mask"] = p.Mask;
  o["timeout_seconds"] = p.Timeout;
  // Text from git and from users need not be UTF-8.
  return o.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

store::OfferTime Remote::now() const { return Now ? Now() : runner_.clock().Now(); }

// Never returns null. Without create, an unknown job gets an entry that only this caller sees,
// with no mask or tail, and handed_ does not grow. The shared pointer keeps an entry and its locks
// alive for calls still using it after it was erased from the map.
std::shared_ptr<Remote::handed> Remote::stateOf(std::int64_t job_id, bool create) {
  std::lock_guard lock(mu_);
  auto it = handed_.find(job_id);
  if (it != handed_.end()) return it->second;
  auto s = std::make_shared<handed>();
  if (create) handed_.emplace(job_id, s);
  return s;
}

std::vector<std::string> Remote::maskOf(std::int64_t job_id) {
  std::lock_guard lock(mu_);
  auto it = handed_.find(job_id);
  return it == handed_.end() ? std::vector<std::string>{} : it->second->mask;
}

// Reads the job from the store on every call, so a caller that has waited for a lock or a body can
// call it again to notice a finish.
Result<store::Job> Remote::runningJob(const base::Context& ctx, const store::Runner& r,
                                      std::int64_t job_id) {
  auto j = TRY(store::JobForRunner(*runner_.Store, ctx, r.ID, job_id));
  if (j.Status != JobStatus::kRunning) return Fail(ErrJobNotRunning);
  return j;
}

Result<std::optional<RemotePayload>> Remote::Claim(const base::Context& ctx,
                                                   const store::Runner& r) {
  if (runner_.storage().empty() || (runner_.Frozen && runner_.Frozen())) return std::nullopt;
  store::Store& st = *runner_.Store;
  auto offered = TRY(store::OfferedJobs(st, ctx));
  TierCache cache;
  for (const auto& job : offered.jobs) {
    // A failed lookup skips this job only; the runner may still get a later one.
    auto p = store::PipelineByID(st, ctx, job.RepoID, job.PipelineID);
    if (!p || (Hold && Hold(*p))) continue;
    auto prot = runner_.refIsProtected(ctx, job.RepoID, p->Ref);
    // When the protection of the ref cannot be read, the ref counts as protected, which is the
    // stricter case in mayRun.
    bool protected_ref = !prot || *prot;
    const auto& tiers = tiersFor(ctx, st, cache, job.RepoID, protected_ref);
    int tier = offered.runs[job.ID].OfferTier;
    // The tier is an index: with two tiers only 0 and 1 pass, while -1 or 2 skips the job. The
    // negative check must come before the cast to an unsigned index.
    if (tier < 0 || tier >= static_cast<int>(tiers.size())) continue;
    const auto& in_tier = tiers[static_cast<std::size_t>(tier)].Runners;
    if (std::none_of(in_tier.begin(), in_tier.end(),
                     [&](const store::Runner& x) { return x.ID == r.ID; }))
      continue;
    auto repo = store::RepoByID(st, ctx, job.RepoID);
    if (!repo || !mayRun(ctx, protected_ref, r, *repo)) continue;
    // The claim itself refuses a job whose resource group is busy.
    auto won = store::ClaimJob(st, ctx, job.ID, r.ID, r.Name);
    if (!won || !*won) continue;
    // From here the job is claimed, so a payload that cannot be built must end the job at once, or
    // it would stay running with nobody working on it. That report uses a background context, so
    // it does not depend on the request's own, and the loop then tries the next job.
    auto out = payload(ctx, *repo, *p, job, r);
    if (out) return std::optional<RemotePayload>(std::move(*out));
    (void)RemoteFinish(base::Context::Background(), r, job.ID, "failed",
                       "runner_system_failure: " + out.error().Text());
  }
  return std::nullopt;
}

bool Remote::mayRun(const base::Context& ctx, bool protected_ref, const store::Runner& r,
                    const store::Repo& repo) {
  store::Store& st = *runner_.Store;
  switch (r.OwnerKind) {
    case store::RunnerOwner::kGlobal:
      return true;
    case store::RunnerOwner::kGroup:
      return repo.OwnerKind == store::RepoOwner::kGroup && repo.OwnerID == r.OwnerID;
    case store::RunnerOwner::kUser: {
      // In a user's own repository only the owner is compared; the role and protected ref checks
      // below are for group repositories.
      if (repo.OwnerKind == store::RepoOwner::kUser) return repo.OwnerID == r.OwnerID;
      // A member's own machine serves a group's jobs only for one who may write code there.
      auto role = store::EffectiveRole(st, ctx, r.OwnerID, repo.ID);
      if (!role || !role->CanWriteCode()) return false;
      return !protected_ref || MaintainerOrAdmin(ctx, st, r.OwnerID, repo.ID);
    }
    case store::RunnerOwner::kUnknown:
      break;
  }
  return false;
}

// Moves the jobs from one map to the other under a single lock, so no other call finds a job
// halfway. The clock is read before locking, so a caller's Now function does not run under mu_.
void Remote::Withdraw(const std::vector<store::HeldJob>& held) {
  const store::OfferTime at = now();
  std::lock_guard lock(mu_);
  for (const store::HeldJob& h : held) {
    handed_.erase(h.JobID);
    withdrawn_[h.JobID] = withdrawnJob{h.RunnerID, at};
  }
}

bool Remote::Withdrawn(std::int64_t runner_id, std::int64_t job_id) {
  const store::OfferTime at = now();
  std::lock_guard lock(mu_);
  auto it = withdrawn_.find(job_id);
  if (it == withdrawn_.end() || it->second.runner != runner_id) return false;
  it->second.seen = at;
  return true;
}

// A withdrawn job is acknowledged once: a second report finds no entry here and gets the store's
// not-found error.
bool Remote::forgetWithdrawn(std::int64_t runner_id, std::int64_t job_id) {
  std::lock_guard lock(mu_);
  auto it = withdrawn_.find(job_id);
  if (it == withdrawn_.end() || it->second.runner != runner_id) return false;
  withdrawn_.erase(it);
  return true;
}

Result<RemotePayload> Remote::payload(const base::Context& ctx, const store::Repo& repo,
                                      const store::Pipeline& p, const store::Job& j,
                                      const store::Runner& r) {
  auto token = TRY(store::CreateJobToken(*runner_.Store, ctx, j.ID));
  auto env = TRY(runner_.environment(ctx, token, repo, p, j, Runner::JobSite::kSeparate));
  {
    // A new run: its own mask list, and no artifacts yet.
    auto fresh = std::make_shared<handed>();
    // Copied, because the list itself is moved into the payload further down.
    fresh->mask = env.mask;
    std::lock_guard lock(mu_);
    // Assignment replaces the entry of an earlier run; keeping the old one would carry over its
    // uploaded flag and refuse the new run's artifacts.
    handed_[j.ID] = std::move(fresh);
    // The database may hand a deleted job's id to a new job.
    withdrawn_.erase(j.ID);
  }
  RemotePayload out;
  out.JobID = j.ID;
  out.PipelineID = p.ID;
  out.RepoID = repo.ID;
  out.Job = j;
  out.CloneURL =
      withoutTrailingSlash(runner_.BaseURL) + "/" + repo.OwnerPath + "/" + repo.Name + ".git";
  out.SHA = p.CommitSHA;
  placeNote note{r.Name, r.Name, "", p.ID, j.ID};
  out.Script = shellScript(note, j.Before, j.Script, j.After);
  out.Env = std::move(env.vars);
  out.Mask = std::move(env.mask);
  // The job's own limit wins over the server's default: 0 with a default of 3600 sends 3600, and 0
  // with a default of 0 sends 0, meaning none.
  auto limit = j.Timeout.count() > 0 ? j.Timeout : DefaultTimeout;
  out.Timeout = limit.count() > 0 ? limit.count() : 0;
  return out;
}

Result<bool> Remote::RemoteLog(const base::Context& ctx, const store::Runner& r,
                               std::int64_t job_id, std::string_view text) {
  auto j = store::JobForRunner(*runner_.Store, ctx, r.ID, job_id);
  if (!j) {
    if (j.error().Is(store::ErrNotFound) && Withdrawn(r.ID, job_id)) return true;
    return Fail(j.error());
  }
  if (j->Status != JobStatus::kRunning) return true;
  // Comes after the status check, so an empty post still tells the runner whether to stop, and
  // leaves the held tail alone.
  if (text.empty()) return false;
  auto state = stateOf(job_id, true);
  std::lock_guard lock(state->logMu);
  std::string whole = std::move(state->tail);
  // A moved-from string has unspecified contents, so it is emptied explicitly.
  state->tail.clear();
  whole.append(text);
  std::size_t end = whole.rfind('\n');
  // With a tail of "ab" and a post of "c\nde", whole is "abc\nde" and cut is 4: "abc\n" is
  // appended and "de" is held.
  std::size_t cut = end == std::string::npos ? 0 : end + 1;
  // An unfinished line of exactly 65536 bytes still waits; with one byte more, everything is
  // appended.
  if (whole.size() - cut > kLogTail) cut = whole.size();
  std::string held = whole.substr(cut);
  whole.resize(cut);
  if (whole.empty()) {
    state->tail = std::move(held);
    return false;
  }
  auto mask = maskOf(job_id);
  std::string masked = mask.empty() ? whole : ci::Mask(whole, mask);
  // Appended only while the job still runs on this runner: a finish or a new claim that came in
  // since the check above leaves the log alone, and the runner is told to stop.
  auto appended = store::AppendRunnerLog(*runner_.Store, ctx, r.ID, job_id, masked);
  if (!appended) {
    state->tail = std::move(held);
    return Fail(appended.error());
  }
  // The tail is kept only while the job runs here. The answer is the reverse of the store's:
  // appended means carry on.
  if (*appended) state->tail = std::move(held);
  return !*appended;
}

// Both lookups come before materialize, so a refused call leaves dir as it was.
Status Remote::RemoteInputs(const base::Context& ctx, const std::string& dir,
                            const store::Runner& r, std::int64_t job_id) {
  auto j = TRY(runningJob(ctx, r, job_id));
  auto p = TRY(store::PipelineByID(*runner_.Store, ctx, j.RepoID, j.PipelineID));
  return runner_.materialize(ctx, dir, p, j);
}

Status Remote::RemoteArtifacts(const base::Context& ctx, const std::string& dir,
                               const store::Runner& r, std::int64_t job_id,
                               const std::function<Status()>& unpack) {
  // Checked before stateOf, so a call refused here adds no entry to handed_.
  TRY(runningJob(ctx, r, job_id));
  auto state = stateOf(job_id, true);
  {
    std::lock_guard lock(state->mu);
    TRY(runningJob(ctx, r, job_id));  // Again: a finish may have come in meanwhile.
    if (state->uploaded) return Fail(ErrArtifactsTaken);
    // Taken before the body is read: an upload refused half-way (an archive bomb, a broken
    // stream) is not repeated at will, nor one whose copy failed over the files it stored.
    state->uploaded = true;
  }
  // The body is read without the lock, so a slow upload holds up no finish.
  if (unpack) TRY(unpack());
  // Held until collect returns: a finish using the same entry waits until the files are taken, and
  // if the finish came first, the check below refuses the upload.
  std::lock_guard lock(state->mu);
  auto j = TRY(runningJob(ctx, r, job_id));
  return runner_.collect(ctx, dir, j);
}

Status Remote::RemoteFinish(const base::Context& ctx, const store::Runner& r, std::int64_t job_id,
                            std::string_view status, std::string_view message) {
  auto state = stateOf(job_id, false);
  std::lock_guard lock(state->mu);
  auto read = store::JobForRunner(*runner_.Store, ctx, r.ID, job_id);
  if (!read) {
    // The job went with its repository: the report ends the runner's hold, and that is all.
    if (read.error().Is(store::ErrNotFound) && forgetWithdrawn(r.ID, job_id)) return {};
    return Fail(read.error());
  }
  const store::Job& j = *read;
  if (j.Status != JobStatus::kRunning) return {};
  // Read before the tail and mask are taken, so an error here leaves both in place for a repeated
  // report.
  auto p = TRY(store::PipelineByID(*runner_.Store, ctx, j.RepoID, j.PipelineID));
  std::vector<std::string> mask;
  {
    // The unfinished last line of the runner's log is the log's end.
    std::lock_guard log_lock(state->logMu);
    if (!state->tail.empty()) {
      // Must come before the job leaves "running", since the store appends only for a running job,
      // and before the mask is moved out below, since maskOf reads that same list.
      std::string rest = std::exchange(state->tail, "") + "\n";
      std::vector<std::string> held_mask = maskOf(job_id);
      (void)store::AppendRunnerLog(*runner_.Store, ctx, r.ID, job_id,
                                   held_mask.empty() ? rest : ci::Mask(rest, held_mask));
    }
  }
  {
    std::lock_guard map_lock(mu_);
    mask = std::move(state->mask);
    auto it = handed_.find(job_id);
    // A new claim may have put its own entry under this job id meanwhile; only the entry this call
    // worked with is removed.
    if (it != handed_.end() && it->second == state) handed_.erase(it);
  }

  JobStatus to = JobStatus::kFailed;
  std::string log;
  store::JobReason reason = store::JobReason::kNone;
  if (status == "success") {
    to = JobStatus::kSuccess;
  } else if (status == "canceled") {
    to = JobStatus::kCanceled;
    log = stamp("canceled");
  } else {
    std::string msg = message.empty() ? "job failed" : std::string(message);
    // Judged on the full message, before the prefix is cut: "job_execution_timeout: no result from
    // runner r1" gives the timeout reason and logs only "no result from runner r1".
    reason = failureReason(msg);
    if (reason == store::JobReason::kJobExecutionTimeout && msg.starts_with(kTimeoutPrefix))
      msg.erase(0, kTimeoutPrefix.size());
    log = stamp(mask.empty() ? msg : ci::Mask(msg, mask));
  }

  // Called with the entry's mu held but with mu_ and logMu released, so it can call methods that
  // take mu_.
  if (Complete) {
    Complete(to, log, reason, p, j, p);
    return {};
  }
  auto done =
      store::FinishJobReason(*runner_.Store, ctx, j.ID, JobStatus::kRunning, to, log, reason);
  if (!done) return Fail(done.error());
  // False means the job had already left "running", so this call does not refresh the pipeline.
  if (*done) TRY(store::RefreshPipelineStatus(*runner_.Store, ctx, p.ID));
  return {};
}

Status Runner::RunRemote(const base::Context& ctx, const RemotePayload& payload,
                         const std::string& dir,
                         const std::function<void(const std::string& line)>& out,
                         const FillFunc& clone, const FillFunc& inputs) const {
  logSink sink(out, payload.Mask);
  sink.section("prepare", "Preparing the docker executor");
  FillFunc place;
  if (inputs) {
    place = [&inputs](const base::Context& c, const std::string& d) -> Status {
      if (auto st = inputs(c, d); !st) return Fail(Errorf("artifacts: %w", st.error()));
      return {};
    };
  }
  if (auto st = prepareWork(ctx, dir, payload.RepoID, payload.SHA, payload.Job, clone, place,
                            payload.Script);
      !st) {
    // Only the failure path closes the section here; after a successful preparation it is still
    // open when the sink goes to execContainer.
    sink.closeSection();
    return st;
  }
  // A failed container returns here, so the artifact check and the saving of the cache happen only
  // after a successful run.
  TRY(execContainer(ctx, sink, dir, payload.Env, payload.Job));
  // What the runner uploads afterwards: the same files the server would take after a local
  // run, so a folder, an absent file or a link out of the workspace is missing.
  for (const auto& path : payload.Job.ArtifactPaths) {
    if (!relativeInside(path) || !openInside(dir, path))
      return Fail(Errorf("artifact %s ontbreekt", path));
  }
  return saveCache(payload.RepoID, dir, payload.Job);
}

void Remote::reapRemote(const base::Context& ctx) {
  store::Store& st = *runner_.Store;
  {
    // A runner that stopped asking about a deleted repository's job has let it go.
    const store::OfferTime at = now();
    std::lock_guard lock(mu_);
    std::erase_if(withdrawn_,
                  [&](const auto& entry) { return at - entry.second.seen > kSilenceLimit; });
  }
  auto jobs = store::RemoteRunningJobs(st, ctx);
  // The withdrawn jobs are already pruned by now; the running ones wait for the next pass.
  if (!jobs) return;
  auto at = now();
  for (const auto& rj : *jobs) {
    const store::Job& j = rj.job;
    std::string text;
    auto r = store::RunnerByID(st, ctx, rj.RunnerID);
    store::Runner who;
    // RemoteFinish uses only the runner's id, so the job can be ended even when the runner's
    // record cannot be read.
    who.ID = rj.RunnerID;
    if (!r || r->Revoked) {
      text = "runner_system_failure: runner was removed";
    } else {
      who = *r;
      auto limit = j.Timeout.count() > 0 ? j.Timeout : DefaultTimeout;
      // DoNotInterrupt spares a job from the silence rule only; the time limit below still
      // applies. With a limit of 600 seconds, the job fails once more than 900 have passed since
      // its start.
      if (at - r->LastSeen > kSilenceLimit && !j.DoNotInterrupt) {
        text = "runner_system_failure: runner " + r->Name + " stopped responding";
      } else if (limit.count() > 0 && !base::IsZero(j.StartedAt) &&
                 at - j.StartedAt > limit + kSilenceLimit) {
        text = std::string(kTimeoutPrefix) + "no result from runner " + r->Name;
      }
    }
    // RemoteFinish reads the status again, so a result that arrived since the listing stands. Its
    // error is ignored so that the remaining jobs are still looked at.
    if (!text.empty()) (void)RemoteFinish(ctx, who, j.ID, "failed", text);
  }
}

}  // namespace wendrix::runner
