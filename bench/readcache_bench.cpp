// The git reads a repository's file page needs (newest commit, root listing, whole tree, last
// commit per path, README), answered from a warm read cache and straight from git. Every git
// start is counted by a wrapper: a warm cached read must start none, which is the basis of
// the page-latency goal.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/exec.h"
#include "base/files.h"
#include "base/strings.h"
#include "gitrepo/bare.h"
#include "readcache/readcache.h"
#include "server/core/server.h"
#include "server/repo/gitcache.h"

namespace wendrix::server {
namespace {

base::Context Ctx() { return base::Context::Background(); }

void git(const std::vector<std::string>& args, const std::string& dir) {
  base::Command cmd;
  cmd.argv = {"git", "-C", dir};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  base::Env env = base::Env::FromProcess();
  env.Set("GIT_CONFIG_NOSYSTEM", "1");
  env.Set("GIT_CONFIG_GLOBAL", "/dev/null");
  env.Set("GIT_AUTHOR_NAME", "Ann");
  env.Set("GIT_AUTHOR_EMAIL", "ann@example.test");
  env.Set("GIT_COMMITTER_NAME", "Ann");
  env.Set("GIT_COMMITTER_EMAIL", "ann@example.test");
  cmd.env = env;
  auto out = base::Run(Ctx(), cmd);
  if (!out || !out->ok()) std::abort();
}

// A repository of 200 files in 20 folders over 50 commits, its bare copy on a storage path,
// and two servers on it: one with a read cache, one without. git is a wrapper that counts
// its starts.
struct Fixture {
  Fixture() {
    const char* tmp = std::getenv("TMPDIR");
    dir = *base::MakeTempDir(tmp && *tmp ? tmp : "/tmp", "wendrix-bench-");
    std::string work = dir + "/work";
    (void)base::MakeDirs(work, 0755);
    git({"init", "-q", "--initial-branch", "main"}, work);
    for (int c = 0; c < 50; ++c) {
      for (int f = c * 4; f < c * 4 + 4; ++f) {
        std::string path =
            work + "/dir" + std::to_string(f % 20) + "/file" + std::to_string(f) + ".go";
        (void)base::MakeDirs(base::DirName(path), 0755);
        (void)base::WriteFileAtomic(path, "package x\n// " + std::to_string(c) + "\n", 0644);
      }
      (void)base::WriteFileAtomic(work + "/README.md", "# Bench\n\nRound " + std::to_string(c),
                                  0644);
      git({"add", "-A"}, work);
      git({"commit", "-q", "-m", "round " + std::to_string(c)}, work);
    }
    std::string storage = dir + "/storage";
    std::string bare = *gitrepo::Dir(storage, "ann", "bench");
    (void)base::MakeDirs(base::DirName(bare), 0755);
    git({"clone", "-q", "--bare", work, bare}, dir);
    spawns = dir + "/spawns";
    std::string wrapper = dir + "/git";
    (void)base::WriteFileAtomic(wrapper, "#!/bin/sh\necho x >> '" + spawns + "'\nexec git \"$@\"\n",
                                0755);
    for (Server* s : {&cached, &plain}) {
      s->Git = wrapper;
      s->AdoptStorage(storage);
    }
    SetReadCache(cached, *readcache::Cache::Open(dir + "/cachepath", 0));
    repo.ID = 1;
    repo.OwnerPath = "ann";
    repo.Name = "bench";
    repo.DefaultBranch = "main";
  }
  ~Fixture() { (void)base::RemoveAll(dir); }

  std::int64_t Spawns() const {
    auto text = base::ReadFile(spawns);
    return text ? static_cast<std::int64_t>(std::count(text->begin(), text->end(), '\n')) : 0;
  }

  std::string dir, spawns;
  Server cached, plain;
  store::Repo repo;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The reads of the file page at the default branch; false when one failed.
bool filePage(Server& s, const store::Repo& repo) {
  bool ok = true;
  ok &= cLastCommit(s, Ctx(), repo, "main", "").has_value();
  ok &= cTree(s, Ctx(), repo, "main", "").has_value();
  ok &= cTreeOutline(s, Ctx(), repo, "main", 2000).has_value();
  ok &= cTouchShared(s, Ctx(), repo, "main").has_value();
  ok &= cDoc(s, Ctx(), repo, "main", "README.md", 200000).has_value();
  return ok;
}

void run(benchmark::State& state, Server& s) {
  Fixture& f = fixture();
  if (!filePage(s, f.repo)) state.SkipWithError("a read failed");  // Warms the cache.
  std::int64_t before = f.Spawns();
  for (auto _ : state) {
    if (!filePage(s, f.repo)) state.SkipWithError("a read failed");
  }
  double per = static_cast<double>(f.Spawns() - before) / static_cast<double>(state.iterations());
  state.counters["git_starts_per_page"] = per;
  if (&s == &f.cached && per != 0) state.SkipWithError("a warm cached read started git");
}

void BM_FilePageWarmCache(benchmark::State& state) { run(state, fixture().cached); }
BENCHMARK(BM_FilePageWarmCache)->Unit(benchmark::kMicrosecond);

void BM_FilePageWithoutCache(benchmark::State& state) { run(state, fixture().plain); }
BENCHMARK(BM_FilePageWithoutCache)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wendrix::server
