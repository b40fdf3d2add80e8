// Planning a pipeline from a commit and starting it: the pipeline file and its includes read
// with git show, the file lists read with -z so that any file name matches as written, the
// predefined variables, workflow rules and selection, and the stored result.
#include "server/ci/ci_plan.h"

#include <future>

#include "base/log.h"
#include "base/strings.h"
#include "ci/vars.h"
#include "gitrepo/bare.h"
#include "gitrepo/history.h"
#include "gitrepo/run.h"
#include "runner/runner.h"
#include "server/ci/ci_area.h"
#include "server/ci/stale_manual.h"
#include "server/ci/update_gate.h"
#include "server/core/server.h"
#include "store/ci/pipeline_status.h"
#include "store/ci/pipelines.h"
#include "store/repos.h"

namespace wendrix::server {

namespace {

// Turns a commit into a stored pipeline. startPipeline asks planPipeline for the job list, stores
// it or the planning error, then withdraws older work on the ref and wakes the runner.
// planPipeline stores nothing; it reads through the git helpers, where gitShow passes a failure on
// and gitOne, gitLines and gitNames turn one into an empty result. HoldPipeline stands apart from
// this path: it only answers whether a stored pipeline has to wait.
constexpr std::string_view kPipelineFile = "wend-ci-cd.yml";

// The options go before the subcommand, where git expects them. With core.quotePath off, names
// with non-ASCII bytes are printed as they are instead of in quoted octal escapes.
std::vector<std::string> withDir(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> all{"-c", "core.quotePath=false", "-C", dir};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// File names of a -z listing.
std::vector<std::string> gitNames(const base::Context& ctx, std::string_view git,
                                  const std::string& dir, const std::vector<std::string>& args) {
  auto out = gitrepo::run(ctx, git, std::nullopt, withDir(dir, args));
  std::vector<std::string> names;
  if (!out) return names;
  // The separator's length is given explicitly, since a view built from the bare literal would
  // stop at the NUL and be empty. Git ends each name with a NUL, so the text after the last one is
  // an empty piece, which is dropped.
  for (auto& name : base::Split(*out, std::string_view("\0", 1)))
    if (!name.empty()) names.push_back(std::move(name));
  return names;
}

// Removes every trailing slash, so that "host//" becomes "host" and a path can be appended with a
// single "/".
std::string trimSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Copies a parsed job into the form the store takes. The position is the job's index among the
// selected jobs, not among all jobs of the file.
store::NewJob newJob(const ci::Pipeline& file, const ci::Job& j, int position) {
  store::NewJob n;
  n.Name = j.Name;
  n.Stage = j.Stage;
  n.Image = j.Image;
  n.Position = position;
  // The command lists are flattened to one text each, one entry per line; an entry that itself
  // spans lines is no longer distinguishable afterwards.
  n.Before = base::Join(j.Before, "\n");
  n.Script = base::Join(j.Script, "\n");
  n.After = base::Join(j.After, "\n");
  n.Needs = j.Needs;
  n.Optional = j.Optional;
  n.NeedsSet = j.NeedsSet;
  // The file's variables go in first, so the job's own win on the same name: A=1, B=2 in the file
  // and B=3 in the job give A=1, B=3.
  n.Variables = file.Variables;
  for (const auto& [k, v] : j.Variables) n.Variables[k] = v;
  n.ArtifactPaths = j.Artifacts.Paths;
  n.ArtifactExpire = j.Artifacts.ExpireIn;
  n.AllowFailure = j.AllowFailure;
  n.When = j.When;
  n.Timeout = j.Timeout;
  n.Tags = j.Tags;
  n.CachePaths = j.Cache.Paths;
  n.CacheKey = j.Cache.Key;
  n.ResourceGroup = j.ResourceGroup;
  n.RetryMax = j.Retry.Max;
  n.RetryWhen = j.Retry.When;
  for (const auto& s : j.Services)
    n.Services.push_back({s.Name, s.Alias, s.Command, s.Entrypoint, s.Variables});
  n.Environment = j.Environment.Name;
  n.EnvironmentURL = j.Environment.URL;
  n.Interruptible = j.Interruptible;
  n.DoNotInterrupt = j.DoNotInterrupt;
  return n;
}

void logError(Server& srv, std::string_view msg, const Error& err) {
  if (srv.Log) srv.Log->Error(msg, {base::ErrAttr(err)});
}

// Withdraws the interruptible jobs of the older pipelines on the ref: queued and manual ones
// in the store, running ones through the runner.
void cancelOlder(Server& srv, const base::Context& ctx, const store::Repo& repo,
                 std::string_view ref, std::int64_t pipeline_id) {
  // The store goes first because its answer names the running jobs to interrupt and the pipelines
  // whose status has to be rolled up. If it fails, nothing is interrupted.
  auto gone = store::CancelInterruptible(*srv.Store, ctx, repo.ID, ref, pipeline_id);
  if (!gone) {
    logError(srv, "interruptible", gone.error());
    return;
  }
  if (auto ci = ciRunner(srv)) ci->Interrupt(gone->Running);
  // One failed roll-up is logged and the others still run.
  for (auto id : gone->Pipelines)
    if (auto r = store::RefreshPipelineStatus(*srv.Store, ctx, id); !r)
      logError(srv, "pipelinestatus", r.error());
}

}  // namespace

Result<std::string> gitShow(const base::Context& ctx, std::string_view git, const std::string& dir,
                            std::string_view sha, std::string_view path) {
  // The empty check has to come before front(), which is undefined on an empty view. The ".." test
  // looks at the whole text, not at path segments, so a name like "a..b.yml" is refused too.
  if (path.empty() || base::Contains(path, "..") || path.front() == '/')
    return Fail(Error::Localised("ci.err.rel", {std::string(path)}));
  return gitrepo::run(
      ctx, git, std::nullopt,
      gitrepo::WithRevs({"-C", dir, "show"}, {std::string(sha) + ":" + std::string(path)}));
}

std::string gitOne(const base::Context& ctx, std::string_view git, const std::string& dir,
                   const std::vector<std::string>& args) {
  // A failed command and one that printed nothing both give "", so callers can't tell them apart.
  // Trimming also makes this unfit for file contents that must stay unchanged; gitShow is for
  // those.
  auto out = gitrepo::run(ctx, git, std::nullopt, withDir(dir, args));
  return out ? base::Trim(*out) : "";
}

std::vector<std::string> gitLines(const base::Context& ctx, std::string_view git,
                                  const std::string& dir, const std::vector<std::string>& args) {
  std::string out = gitOne(ctx, git, dir, args);
  // Returns early so that no output means no lines, rather than leaving the empty text to the
  // split.
  if (out.empty()) return {};
  return base::Split(out, "\n");
}

std::optional<std::vector<std::string>> changedFiles(const base::Context& ctx, std::string_view git,
                                                     const std::string& dir, std::string_view sha,
                                                     std::string_view previous,
                                                     const std::vector<std::string>& existing) {
  std::string base(previous);
  // Without a previous id the commit is compared with its first parent, which for a merge means
  // everything the merge brought in. A root commit has no parent, the lookup gives "", and all its
  // files count as changed.
  if (gitrepo::allZero(previous)) {
    base = gitOne(ctx, git, dir,
                  gitrepo::WithRevs({"rev-parse", "--verify"}, {std::string(sha) + "^"}));
    if (base.empty()) return existing;
  }
  // A lone "--": both are revisions, never file names.
  std::vector<std::string> args =
      gitrepo::WithRevs({"diff", "--name-only", "-z"}, {base, std::string(sha)});
  args.emplace_back("--");
  auto out = gitrepo::run(ctx, git, std::nullopt, withDir(dir, args));
  // No value means the changes are unknown; an empty list means the diff worked and found none.
  // planPipeline keeps the two apart.
  if (!out) return std::nullopt;
  std::vector<std::string> names;
  for (auto& name : base::Split(*out, std::string_view("\0", 1)))
    if (!name.empty()) names.push_back(std::move(name));
  return names;
}

Result<PlannedPipeline> planPipeline(Server& srv, const base::Context& ctx, const store::Repo& repo,
                                     std::string_view sha, std::string_view ref,
                                     std::string_view source, std::string_view previous,
                                     const std::optional<ci::MRInfo>& mr) {
  const std::string dir = TRY(gitrepo::Dir(srv.StoragePath(), repo.OwnerPath, repo.Name));
  // Any failure to read the main file counts as having no pipeline file, so it yields an empty
  // plan and not an error. Errors start with the parsing below.
  auto data = gitShow(ctx, srv.Git, dir, sha, kPipelineFile);
  if (!data || data->empty()) return PlannedPipeline{};

  // Includes are read from the same commit as the main file and pass gitShow's path checks.
  ci::IncludeReader read = [&](const std::string& path) {
    return gitShow(ctx, srv.Git, dir, sha, path);
  };
  auto file = TRY(ci::ParseIn(*data, read));

  auto parts = ci::SplitRef(ref);
  PlannedPipeline plan;
  // The reads below do not depend on each other (the file list feeds the changes only for a
  // first push), so they run side by side: a new pipeline's jobs wait for the slowest alone.
  const std::string commit(sha);
  // The tasks capture locals by reference. That holds because a future from std::async waits for
  // its task when destroyed, and the captured locals are declared before the futures and so
  // outlive them.
  auto title = std::async(std::launch::async, [&] {
    return gitOne(ctx, srv.Git, dir, gitrepo::WithRevs({"log", "-1", "--format=%s"}, {commit}));
  });
  auto when = std::async(std::launch::async, [&] {
    return gitrepo::CommitterTimestamp(ctx, srv.Git, dir, commit).value_or(std::string());
  });
  const bool first = gitrepo::allZero(previous);
  std::future<std::optional<std::vector<std::string>>> diffed;
  if (!first) {
    diffed = std::async(std::launch::async,
                        [&] { return changedFiles(ctx, srv.Git, dir, sha, previous, {}); });
  }
  auto existing = gitNames(ctx, srv.Git, dir,
                           gitrepo::WithRevs({"ls-tree", "-r", "--name-only", "-z"}, {commit}));
  // On a first push the diff needs the finished file list and runs here; otherwise it's already
  // under way. diffed may only be read in the second case, as it holds no task when first is true.
  auto changed = first ? changedFiles(ctx, srv.Git, dir, sha, previous, existing) : diffed.get();
  plan.Title = title.get();

  ci::RunInfo run;
  run.SHA = std::string(sha);
  run.Ref = std::string(ref);
  run.RefName = parts.name;
  run.RefKind = parts.kind;
  run.Title = plan.Title;
  run.CommitTime = when.get();
  run.DefaultBranch = repo.DefaultBranch;
  run.Source = std::string(source);
  run.ProjectPath = repo.FullPath();
  std::string base = trimSlash(srv.Cfg.BaseURL);
  run.ProjectURL = base + "/" + run.ProjectPath;
  run.APIURL = base + "/api/v1";
  // Planning comes before storing, so the pipeline has no id yet.
  run.PipelineID = 0;
  run.MR = mr;
  ci::Vars vars = ci::Variables(run);

  // A null list passes on that the changes are unknown, which is not the same as an empty list.
  ci::Paths changedList = changed ? &*changed : nullptr;
  if (!TRY(file.Allow(vars, changedList, &existing, false))) return plan;
  auto selected = TRY(file.Select(vars, changedList, &existing, false));
  for (std::size_t i = 0; i < selected.size(); ++i)
    plan.Jobs.push_back(newJob(file, selected[i], static_cast<int>(i)));
  return plan;
}

std::int64_t startPipeline(Server& srv, const base::Context& ctx, const store::Repo& repo,
                           std::string_view sha, std::string_view ref, std::string_view actor,
                           std::string_view source, std::string_view previous,
                           const std::optional<ci::MRInfo>& mr) {
  if (!srv.Cfg.CI.Enabled || srv.StoragePath().empty()) return 0;
  if (repo.CIPaused) {
    if (srv.Log) srv.Log->Info("ci paused", {{"repo", repo.FullPath()}});
    return 0;
  }
  // The merge request's id and target commit are part of the key; without one they are 0 and "".
  store::PipelineKey key{repo.ID,          std::string(sha),
                         std::string(ref), std::string(source),
                         mr ? mr->ID : 0,  mr ? mr->TargetSHA : ""};
  auto plan = planPipeline(srv, ctx, repo, sha, ref, source, previous, mr);
  // A planning error is stored as a pipeline of its own, with the error text, so it gets an id.
  // Only a failure to store it gives 0.
  if (!plan) {
    auto failed = store::RecordConfigFailure(*srv.Store, ctx, key, plan.error().Text());
    if (!failed) {
      logError(srv, "pipeline", failed.error());
      return 0;
    }
    if (failed->Created) cancelOlder(srv, ctx, repo, ref, failed->ID);
    return failed->ID;
  }
  // A missing file, a refusal by the workflow rules and an empty selection all end here, with
  // nothing stored and older pipelines left alone.
  if (plan->Jobs.empty()) return 0;
  auto opened = store::OpenPipeline(*srv.Store, ctx, key, actor, plan->Title, plan->Jobs);
  if (!opened) {
    logError(srv, "pipeline", opened.error());
    return 0;
  }
  // Older work is withdrawn only when this call created the pipeline. If the store did not create
  // one for the key, its id is still returned and the runner still woken.
  if (opened->Created) {
    cancelOlder(srv, ctx, repo, ref, opened->ID);
    expireSuperseded(srv, ctx, repo.ID, ref, opened->ID, base::Now());
  }
  wakeRunner(srv);
  return opened->ID;
}

// The update gate is asked first and holds a pipeline whatever its status; one created exactly at
// the gate's start time is held as well. After that, a finished pipeline is never held, which also
// spares the store lookup for a blocker.
bool HoldPipeline(Server& srv, const store::Pipeline& p) {
  // Pipelines created once an update was asked for wait until it is done.
  if (auto start = UpdateGate(srv); start && p.CreatedAt >= *start) return true;
  if (store::PipelineFinished(p.Status)) return false;
  return store::ProtectedBlocker(*srv.Store, base::Context::Background(), p.RepoID, p.Ref, p.ID)
      .has_value();
}

}  // namespace wendrix::server
