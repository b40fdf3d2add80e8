// One job of a pipeline on this server: work folder, checkout, caches and inputs, the job
// script, the job token and environment, the container, then artifacts and caches.
#include <unistd.h>

#include <future>
#include <mutex>
#include <set>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "gitrepo/bare.h"
#include "gitrepo/history.h"
#include "gitrepo/run.h"
#include "runner/folders.h"
#include "runner/joblog.h"
#include "runner/runner.h"
#include "runner/workspace.h"
#include "store/ci/job_tokens.h"
#include "store/repos.h"

namespace wendrix::runner {

namespace {

// The work folders of the runs going on in this process. Two job names of one pipeline can
// come down to one folder name ("a b" and "a_b"); the second to run at the same time gets the
// folder name with its job id added, so neither clears the other's workspace.
std::mutex g_workMu;
std::set<std::string> g_work;

std::string claimWorkDir(const std::string& dir, std::int64_t job_id) {
  std::lock_guard lock(g_workMu);
  std::string chosen = dir;
  for (int n = 0; g_work.count(chosen); ++n)
    chosen = dir + "-" + std::to_string(job_id) + (n ? "-" + std::to_string(n) : "");
  g_work.insert(chosen);
  return chosen;
}

void releaseWorkDir(const std::string& dir) {
  std::lock_guard lock(g_workMu);
  g_work.erase(dir);
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

bool hexID(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

std::string Runner::storage() const {
  std::shared_lock lock(mu);
  return Storage;
}

control Runner::controls() const {
  std::shared_lock lock(mu);
  return ctl;
}

std::string Runner::name() const {
  std::shared_lock lock(mu);
  return Name;
}

void Runner::finishWorkDir(const std::string& dir) const {
  if (controls().keep) return;
  (void)clearWorkDir(dir);
  ::rmdir(base::DirName(dir).c_str());  // The pipeline's folder, once it is empty.
}

std::string Runner::cacheRoot(std::int64_t repo_id) const {
  return base::JoinPath(base::JoinPath(storage(), "cache"), std::to_string(repo_id));
}

std::string Runner::cacheDir(std::int64_t repo_id, std::string_view key) const {
  return base::JoinPath(cacheRoot(repo_id), cacheKeyFolder(key));
}

Status Runner::restoreCache(std::int64_t repo_id, const std::string& work, const store::Job& j,
                            std::string_view owner) const {
  if (j.CachePaths.empty()) return {};
  // A folder of an earlier repository that had this id is never read.
  if (!owner.empty() && !markedBy(cacheRoot(repo_id), owner)) return {};
  std::string dir = cacheDir(repo_id, j.CacheKey);
  for (const auto& path : j.CachePaths) {
    if (!relativeInside(path)) continue;
    std::string src = base::JoinPath(dir, path);
    auto info = TRY(base::Lstat(src));
    // Only files are cached; a folder there (left by a longer cache path) is passed over.
    if (!info.exists || !info.is_regular) continue;
    TRY(copyInside(src, work, path));
  }
  return {};
}

Status Runner::saveCache(std::int64_t repo_id, const std::string& work, const store::Job& j,
                         std::string_view owner) const {
  if (j.CachePaths.empty()) return {};
  if (!owner.empty()) TRY(claimFolder(cacheRoot(repo_id), owner));
  std::string dir = cacheDir(repo_id, j.CacheKey);
  for (const auto& path : j.CachePaths) {
    if (!relativeInside(path)) continue;
    // Written under a temporary name and renamed, so a job restoring at the same time reads
    // either the old file or the new one.
    auto copied = copyOutside(work, path, base::JoinPath(dir, path));
    if (!copied) {
      if (copied.error().Is(base::ErrNotExist) || copied.error().Is(ErrOutside)) continue;
      return Fail(copied.error());
    }
  }
  return {};
}

Status Runner::prepareWork(const base::Context& ctx, const std::string& work, std::int64_t repo_id,
                           const std::string& sha, const store::Job& j, const FillFunc& clone,
                           const FillFunc& inputs, std::string_view script,
                           std::string_view owner) const {
  if (auto st = clearWorkDir(work); !st)
    return Fail(Errorf("runner_system_failure: work dir: %w", st.error()));
  TRY(base::MakeDirs(work, 0755));
  if (clone) {
    if (auto st = clone(ctx, work); !st) return Fail(Errorf("clone: %w", st.error()));
  }
  // A pipeline's commit is always a full hexadecimal id.
  if (!hexID(sha)) return Fail(Errorf("checkout %s: %w", sha, Error("not a commit id")));
  if (auto out = execOut(ctx, gitProgram(),
                         gitrepo::WithRevs({"-C", work, "switch", "--quiet", "--detach"}, {sha}));
      !out)
    return Fail(Errorf("checkout %s: %w", sha, out.error()));
  TRY(restoreCache(repo_id, work, j, owner));
  if (inputs) TRY(inputs(ctx, work));
  auto written = writeInside(work, ".wendrix-job.sh", script, 0755);
  if (!written) return Fail(written.error());
  return {};
}

RunOutcome Runner::runOne(const base::Context& ctx, const store::Pipeline& p, const store::Job& j) {
  RunOutcome result;
  auto repo = store::RepoByID(*Store, ctx, p.RepoID);
  if (!repo) {
    result.Err = Fail(repo.error());
    return result;
  }
  auto placed = gitrepo::Dir(base::AbsPath(storage()), repo->OwnerPath, repo->Name);
  if (!placed) {
    result.Err = Fail(placed.error());
    return result;
  }

  std::shared_ptr<JobRows> rows = Rows;
  std::int64_t job_id = j.ID;
  // The job's output is appended a batch at a time; what is left goes when the run ends,
  // before its caller writes the job's end.
  logBatch batch([rows, job_id](const std::string& text) {
    // Lines written after a cancellation are still stored.
    if (rows) (void)rows->AppendJobLog(base::Context::Background(), job_id, text);
  });
  logSink sink([&batch](const std::string& line) { batch.Add(line); });
  sink.section("prepare", "Preparing the docker executor");
  auto fail = [&](Error err) {
    sink.closeSection();
    result.Err = Fail(std::move(err));
    return result;
  };

  std::string data = base::AbsPath(storage());
  std::string work = claimWorkDir(
      base::JoinPath(base::JoinPath(base::JoinPath(data, "work"), std::to_string(p.ID)),
                     safeSegment(j.Name)),
      j.ID);
  struct Release {
    std::string dir;
    ~Release() { releaseWorkDir(dir); }
  } release{work};

  struct Finish {
    const Runner& r;
    std::string dir;
    ~Finish() { r.finishWorkDir(dir); }
  } finish{*this, work};

  std::string git = gitProgram();
  const std::string& bare = *placed;
  // No checkout of the default branch: the checkout of the pipeline's commit that follows
  // writes the files once. The remote's address is set while that checkout runs (its own lock
  // file, not the index's).
  std::future<void> seturl;
  auto clone = [&](const base::Context& c, const std::string& dir) -> Status {
    // The repository is reached by its path: its git service gets the pinned settings itself.
    TRY(execOut(
        c, git,
        {"clone", "--no-hardlinks", "--no-checkout",
         "--upload-pack=" + gitrepo::PinnedService(git, "upload-pack", bare), "--", bare, dir}));
    if (const std::string& base = JobBaseURL.empty() ? BaseURL : JobBaseURL; !base.empty()) {
      std::string url = std::string(base::TrimRightView(base, "/")) + "/" + repo->OwnerPath + "/" +
                        repo->Name + ".git";
      std::vector<std::string> args{"-C", dir, "remote", "set-url", "origin", url};
      seturl = std::async(std::launch::async,
                          [c, git, args = std::move(args)] { (void)execOut(c, git, args); });
    }
    return {};
  };
  auto inputs = [&](const base::Context& c, const std::string& dir) {
    return materialize(c, dir, p, j);
  };
  placeNote note{name(), hostName(), "/workspace", p.ID, j.ID};
  const std::string owner = repoMark(*repo);
  // The commit's time, for the job's variables, is read from the repository while the work
  // folder is prepared: a read that neither waits for the other.
  std::future<Result<std::string>> commit_time =
      std::async(std::launch::async, [&ctx, git, bare, sha = p.CommitSHA] {
        return gitrepo::CommitterTimestamp(ctx, git, bare, sha);
      });
  auto prepared = prepareWork(ctx, work, repo->ID, p.CommitSHA, j, clone, inputs,
                              shellScript(note, j.Before, j.Script, j.After), owner);
  if (seturl.valid()) seturl.wait();
  if (!prepared) return fail(prepared.error());

  auto token = store::CreateJobToken(*Store, ctx, j.ID);
  if (!token) return fail(token.error());
  auto env = environment(ctx, *token, *repo, p, j, JobSite::kBuiltIn, commit_time.get());
  if (!env) return fail(env.error());
  result.Mask = env->mask;
  sink.setSecrets(env->mask);

  if (auto st = execContainer(ctx, sink, work, env->vars, j, &result.ExitCode); !st) {
    result.Err = st;
    return result;
  }
  if (auto st = collect(ctx, work, j); !st) {
    result.Err = st;
    return result;
  }
  result.Err = saveCache(repo->ID, work, j, owner);
  return result;
}

}  // namespace wendrix::runner
