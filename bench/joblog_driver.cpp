// Job-log throughput: one script that prints many lines, run once with plain "docker run" into a
// file and once as a job of the built-in runner (workspace, container, the log stamped, masked,
// batched and stored); prints both times, the lines stored per second and the ratio of the
// job's time to docker's (target: at most 1.5). bench/joblog.sh prepares the image and runs it.
//   joblog_driver <empty work folder> <image> <lines>
#include <chrono>
#include <cstdio>
#include <string>

#include "base/exec.h"
#include "base/files.h"
#include "base/strings.h"
#include "gitrepo/bare.h"
#include "runner/runner.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "store/repos.h"
#include "store/store.h"
#include "store/users.h"

namespace {

using namespace wendrix;
using Clock = std::chrono::steady_clock;

int fail(const std::string& what, const Error& err) {
  std::fprintf(stderr, "joblog_driver: %s: %s\n", what.c_str(), err.Text().c_str());
  return 1;
}

Result<base::Output> run(const std::vector<std::string>& argv, const std::string& dir = "") {
  base::Command cmd;
  cmd.argv = argv;
  cmd.dir = dir;
  auto out = TRY(base::Run(base::Context::Background(), cmd));
  if (!out.ok()) return Fail(Error(argv[0] + ": " + base::Trim(out.err)));
  return out;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: joblog_driver <empty work folder> <image> <lines>\n", stderr);
    return 2;
  }
  const std::string work = base::AbsPath(argv[1]), image = argv[2];
  const long lines = std::stol(argv[3]);
  const std::string script = "i=1; while [ $i -le " + std::to_string(lines) +
                             " ]; do echo \"line $i of the job's output\"; i=$((i+1)); done";
  auto ctx = base::Context::Background();

  // Plain docker: the same script in the same image, its output into a file.
  const std::string file = base::JoinPath(work, "docker-out.txt");
  auto t0 = Clock::now();
  if (auto out =
          run({"sh", "-c", "docker run --rm \"$0\" sh -c \"$1\" > \"$2\"", image, script, file});
      !out)
    return fail("docker run", out.error());
  double plain = seconds(Clock::now() - t0);
  auto printed = base::ReadFile(file);
  if (!printed || base::Split(base::Trim(*printed), "\n").size() != static_cast<size_t>(lines))
    return fail("docker run", Error("the script did not print every line"));

  // The same script as a job: a store, a repository with one commit, a pipeline of one job.
  const std::string state = base::JoinPath(work, "state"), storage = base::JoinPath(work, "data");
  if (auto made = base::MakeDirs(state, 0750); !made) return fail("state", made.error());
  auto db = store::Store::Open(base::JoinPath(state, "wendrix.db"), std::string(32, 'k'));
  if (!db) return fail("store", db.error());
  auto user = store::UpsertUser(**db, ctx, 1, "bench", "", false);
  if (!user) return fail("user", user.error());
  auto repo = store::CreateRepo(**db, ctx, store::RepoOwner::kUser, user->ID, "chatty", "", "main",
                                "public");
  if (!repo) return fail("repository", repo.error());
  const std::string src = base::JoinPath(work, "src");
  if (auto made = base::MakeDirs(src, 0755); !made) return fail("source", made.error());
  (void)base::WriteFileAtomic(base::JoinPath(src, "README"), "chatty\n");
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"git", "init", "-q", "-b", "main"},
           {"git", "add", "README"},
           {"git", "-c", "user.name=Bench", "-c", "user.email=bench@example.test", "commit", "-q",
            "-m", "one"},
           {"git", "clone", "-q", "--bare", ".",
            *gitrepo::Dir(storage, repo->OwnerPath, repo->Name)}})
    if (auto out = run(step, src); !out) return fail("repository", out.error());
  auto sha = run({"git", "rev-parse", "HEAD"}, src);
  if (!sha) return fail("repository", sha.error());
  store::NewJob job;
  job.Name = "chatty";
  job.Stage = "test";
  job.Image = image;
  job.Script = script;
  auto pid = store::CreatePipeline(**db, ctx, repo->ID, base::Trim(sha->out), "refs/heads/main",
                                   "push", "bench", "one", {job});
  if (!pid) return fail("pipeline", pid.error());
  auto pipeline = store::PipelineByID(**db, ctx, repo->ID, *pid);
  auto jobs = store::JobsByPipeline(**db, ctx, *pid);
  if (!pipeline || !jobs || jobs->size() != 1) return fail("pipeline", Error("no job"));
  if (auto running = store::MarkJobRunning(**db, ctx, jobs->front().ID); !running)
    return fail("pipeline", running.error());

  runner::Runner r;
  r.Store = db->get();
  r.Storage = storage;
  r.Docker = "docker";
  r.Rows = runner::StoreRows(**db);
  t0 = Clock::now();
  runner::RunOutcome outcome = r.runOne(ctx, *pipeline, jobs->front());
  double job_time = seconds(Clock::now() - t0);
  if (!outcome.Err) return fail("job", outcome.Err.error());
  auto stored = store::JobsByPipeline(**db, ctx, *pid);
  if (!stored) return fail("job", stored.error());
  long count = 0;
  for (const auto& line : base::Split(stored->front().Log, "\n"))
    if (line.find("\tline ") != std::string::npos) ++count;
  if (count != lines) return fail("job", Error("the stored log lacks lines"));

  std::printf("joblog: %ld lines\n", lines);
  std::printf("  docker run > file: %.2f s (%.0f lines/s)\n", plain, lines / plain);
  std::printf("  wendrix job:       %.2f s (%.0f lines/s stored)\n", job_time, lines / job_time);
  std::printf("  ratio (job / docker run): %.2f (target: at most 1.5)\n", job_time / plain);
  (void)(*db)->Close();
  return 0;
}
