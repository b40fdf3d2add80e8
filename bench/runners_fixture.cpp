// Prepares the state folder for bench/runners.sh: the instance key, a user with a repository,
// the given number of global runners (their tokens printed one a line) and the given number of
// queued jobs, each declaring the artifact "big.bin", which the server offers to the global
// runners first.
//   runners_fixture <state folder> <storage folder> <runner count> <job count>
#include <cstdio>
#include <string>

#include "base/files.h"
#include "fixture.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "store/ci/runners.h"
#include "store/repos.h"
#include "store/store.h"
#include "store/users.h"

namespace {

int fail(const std::string& what, const wendrix::Error& err) {
  std::fprintf(stderr, "runners_fixture: %s: %s\n", what.c_str(), err.Text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace wendrix;
  if (argc != 5) {
    std::fputs(
        "usage: runners_fixture <state folder> <storage folder> <runner count> <job count>\n",
        stderr);
    return 2;
  }
  const std::string state = argv[1], storage = argv[2];
  const int count = std::stoi(argv[3]);
  const int job_count = std::stoi(argv[4]);
  auto db = bench::NewState(state);
  if (!db) return fail("state", db.error());
  if (auto made = base::MakeDirs(storage, 0755); !made) return fail("storage", made.error());
  auto ctx = base::Context::Background();
  auto user = store::UpsertUser(**db, ctx, 1, "bench", "", false);
  if (!user) return fail("user", user.error());
  auto repo =
      store::CreateRepo(**db, ctx, store::RepoOwner::kUser, user->ID, "app", "", "main", "private");
  if (!repo) return fail("repository", repo.error());
  std::vector<std::string> tokens;
  for (int i = 0; i < count; ++i) {
    auto reg = store::CreateRunnerRegToken(**db, ctx, store::RunnerOwner::kGlobal, 0, user->ID);
    if (!reg) return fail("registration token", reg.error());
    auto made = store::RegisterRunner(**db, ctx, *reg, "r" + std::to_string(i), "bench");
    if (!made) return fail("runner", made.error());
    tokens.push_back(made->token);
  }
  store::NewJob nj;
  nj.Name = "upload";
  nj.Stage = "build";
  nj.ArtifactPaths = {"big.bin"};
  for (int i = 0; i < job_count; ++i) {
    auto p = store::CreatePipeline(**db, ctx, repo->ID, std::string(40, 'a'), "refs/heads/main",
                                   "push", "bench", "bench", {nj});
    if (!p) return fail("pipeline", p.error());
    auto queued = (*db)->Exec(ctx, "UPDATE jobs SET status = 'queued' WHERE pipeline_id = ?", {*p});
    if (!queued) return fail("job", queued.error());
  }
  for (const auto& t : tokens) std::printf("%s\n", t.c_str());
  if (auto closed = (*db)->Close(); !closed) return fail("store", closed.error());
  return 0;
}
