// Publishing a release with one large asset: the job's artifact copied into release storage,
// the row stored and the tag made (opPublishRelease, as the API runs it), beside "cp" of the
// same file on the same disk in the same run; prints both times and the ratio (publish / cp;
// the target is at most 1.3). bench/release_publish.sh runs it.
//   release_publish <empty work folder> <size in MiB> <runs>
#include "server/releases/release_publish.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "base/exec.h"
#include "base/files.h"
#include "base/strings.h"
#include "gitrepo/bare.h"
#include "server/core/server.h"
#include "store/ci/artifacts.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "store/repos.h"
#include "store/store.h"
#include "store/users.h"

namespace {

using namespace wendrix;
using Clock = std::chrono::steady_clock;

int fail(const std::string& what, const Error& err) {
  std::fprintf(stderr, "release_publish: %s: %s\n", what.c_str(), err.Text().c_str());
  return 1;
}

Status run(const std::vector<std::string>& argv, const std::string& dir = "") {
  base::Command cmd;
  cmd.argv = argv;
  cmd.dir = dir;
  auto out = TRY(base::Run(base::Context::Background(), cmd));
  if (!out.ok()) return Fail(Error(argv[0] + ": " + base::Trim(out.err)));
  return {};
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: release_publish <empty work folder> <size in MiB> <runs>\n", stderr);
    return 2;
  }
  const std::string work = base::AbsPath(argv[1]);
  const long mib = std::stol(argv[2]);
  const int runs = std::max(1, std::stoi(argv[3]));
  auto ctx = base::Context::Background();
  const std::string state = base::JoinPath(work, "state"), storage = base::JoinPath(work, "data");
  for (const std::string& dir : {state, storage}) {
    if (auto made = base::MakeDirs(dir, 0750); !made) return fail("folders", made.error());
  }

  // A repository with one commit, and a pipeline whose "build" job left the artifact.
  auto db = store::Store::Open(base::JoinPath(state, "wendrix.db"), std::string(32, 'k'));
  if (!db) return fail("store", db.error());
  auto user = store::UpsertUser(**db, ctx, 1, "bench", "", false);
  if (!user) return fail("user", user.error());
  auto repo =
      store::CreateRepo(**db, ctx, store::RepoOwner::kUser, user->ID, "app", "", "main", "public");
  if (!repo) return fail("repository", repo.error());
  const std::string src = base::JoinPath(work, "src");
  if (auto made = base::MakeDirs(src, 0755); !made) return fail("source", made.error());
  (void)base::WriteFileAtomic(base::JoinPath(src, "README"), "app\n");
  const std::string bare = *gitrepo::Dir(storage, "bench", "app");
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"git", "init", "-q", "-b", "main"},
           {"git", "add", "."},
           {"git", "-c", "user.name=bench", "-c", "user.email=b@x", "commit", "-qm", "first"},
           {"git", "clone", "-q", "--bare", ".", bare}}) {
    if (auto ok = run(step, src); !ok) return fail("git", ok.error());
  }
  base::Command head;
  head.argv = {"git", "-C", bare, "rev-parse", "HEAD"};
  auto commit = base::Run(ctx, head);
  if (!commit || !commit->ok()) return fail("git", Error("rev-parse"));
  const std::string sha = base::Trim(commit->out);
  auto pipeline =
      store::CreatePipeline(**db, ctx, repo->ID, sha, "refs/heads/main", "push", "bench", "first",
                            {{.Name = "build", .Stage = "build", .Script = "x"},
                             {.Name = "publish", .Stage = "deploy", .Script = "x"}});
  if (!pipeline) return fail("pipeline", pipeline.error());
  auto jobs = store::JobsByPipeline(**db, ctx, *pipeline);
  if (!jobs || jobs->size() != 2) return fail("jobs", Error("two jobs"));
  if (auto ok =
          (*db)->Exec(ctx, "UPDATE jobs SET status = 'success' WHERE id = ?", {(*jobs)[0].ID});
      !ok)
    return fail("jobs", ok.error());
  const std::string artifact = base::JoinPath(storage, "artifacts/big.bin");
  if (auto made = base::MakeDirs(base::DirName(artifact), 0755); !made)
    return fail("artifact", made.error());
  if (auto ok = run({"sh", "-c", "head -c $(($1 << 20)) /dev/urandom > \"$2\"", "sh",
                     std::to_string(mib), artifact});
      !ok)
    return fail("artifact", ok.error());
  // An uploaded artifact has long been written out; the file just made must not be written out
  // while either side is timed.
  if (auto ok = run({"sync", artifact}); !ok) return fail("artifact", ok.error());
  if (auto ok = store::AddArtifact(**db, ctx, (*jobs)[0].ID, "dist/big.bin", artifact, mib << 20,
                                   std::nullopt);
      !ok)
    return fail("artifact row", ok.error());

  // Alternately cp and a publication of a new tag, RUNS times each; both read the same file.
  server::Server srv;
  srv.Store = db->get();
  srv.Git = "git";
  srv.Cfg.Git.CommitEmailDomain = "users.noreply.bench";
  srv.Cfg.Git.NoreplyEmail = "noreply@bench";
  srv.AdoptStorage(storage);
  std::vector<double> cps, durables, publishes;
  for (int i = 0; i < runs; ++i) {
    const std::string copy = base::JoinPath(work, "copy.bin");
    auto t0 = Clock::now();
    if (auto ok = run({"cp", artifact, copy}); !ok) return fail("cp", ok.error());
    cps.push_back(seconds(Clock::now() - t0));
    // A publication leaves its copy on the disk before the row is stored; the same of cp.
    if (auto ok = run({"sync", copy}); !ok) return fail("sync", ok.error());
    durables.push_back(seconds(Clock::now() - t0));
    (void)base::RemoveAll(copy);
    server::releaseRequest req;
    req.Tag = "v" + std::to_string(i + 1);
    req.Commit = sha;
    req.Assets.push_back({"build", "dist/big.bin", ""});
    t0 = Clock::now();
    auto id = server::opPublishRelease(srv, ctx, *repo, {}, (*jobs)[1], req);
    publishes.push_back(seconds(Clock::now() - t0));
    if (!id) return fail("publish", id.error());
  }
  std::sort(cps.begin(), cps.end());
  std::sort(durables.begin(), durables.end());
  std::sort(publishes.begin(), publishes.end());
  const double cp = cps[cps.size() / 2], durable = durables[durables.size() / 2],
               publish = publishes[publishes.size() / 2];
  std::printf(
      "cp           %.3f s (median of %d)\ncp and sync  %.3f s\npublish      %.3f s (median of "
      "%d)\n"
      "ratio        %.2f beside cp (target at most 1.3), %.2f beside cp and sync\n",
      cp, runs, durable, publish, runs, publish / cp, publish / durable);
  return 0;
}
