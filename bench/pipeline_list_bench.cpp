// The JSON document of a pipeline list (50 finished pipelines of 10 jobs each), asked as the
// page script asks every 3 seconds, in an installation where nothing else is active and in one
// where 200 pipelines of another repository wait in the queue: every answer ranks the whole
// queue, so the second must not cost much more. Prints the ratio of the two (the goal is at
// most 1.5).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "base/files.h"
#include "http/request.h"
#include "http/response.h"
#include "server/core/server.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "store/repos.h"
#include "store/store.h"
#include "store/users.h"

namespace wendrix::server {
namespace {

base::Context Ctx() { return base::Context::Background(); }

std::vector<store::NewJob> tenJobs() {
  std::vector<store::NewJob> jobs;
  for (int i = 0; i < 10; ++i) {
    store::NewJob j;
    j.Name = "job-" + std::to_string(i);
    j.Stage = i < 4 ? "build" : i < 8 ? "test" : "deploy";
    j.Position = i;
    j.Image = "busybox";
    j.Script = "make";
    jobs.push_back(std::move(j));
  }
  return jobs;
}

// A store with the public repository ann/site and its 50 finished pipelines, and a server on
// it; with `active`, 200 queued pipelines of another repository besides.
struct Site {
  explicit Site(int active) {
    const char* tmp = std::getenv("TMPDIR");
    dir = *base::MakeTempDir(tmp && *tmp ? tmp : "/tmp", "wendrix-bench-");
    db = std::move(*store::Store::Open(dir + "/wendrix.db", std::string(32, 'k')));
    config::Config& c = srv.Cfg;
    c.BaseURL = "http://127.0.0.1:3000";
    c.Listen = "127.0.0.1:3000";
    c.StatePath = dir;
    c.Auth.Mode = "dev";
    c.Auth.RedirectPath = "/auth/callback";
    (void)c.Validate();
    srv.Store = db.get();
    srv.AdoptStorage(dir + "/storage");
    handler = srv.Handler();

    auto ann = *store::UpsertUser(*db, Ctx(), 1, "ann", "", false);
    auto site = *store::CreateRepo(*db, Ctx(), store::RepoOwner::kUser, ann.ID, "site", "", "main",
                                   "public");
    auto other = *store::CreateRepo(*db, Ctx(), store::RepoOwner::kUser, ann.ID, "other", "",
                                    "main", "private");
    const std::string log(2048, 'x');
    for (int p = 0; p < 50; ++p) {
      auto id = *store::CreatePipeline(*db, Ctx(), site.ID, std::string(40, 'a'), "refs/heads/main",
                                       "push", "ann", "change", tenJobs());
      (void)db->Exec(Ctx(),
                     "UPDATE jobs SET status = 'success', log = ?, started_at = ?, "
                     "finished_at = ? WHERE pipeline_id = ?",
                     {log, "2026-01-01T10:00:00Z", "2026-01-01T10:01:00Z", id});
      (void)db->Exec(Ctx(),
                     "UPDATE pipelines SET status = 'success', started_at = ?, finished_at = ? "
                     "WHERE id = ?",
                     {"2026-01-01T10:00:00Z", "2026-01-01T10:02:00Z", id});
    }
    for (int p = 0; p < active; ++p)
      (void)store::CreatePipeline(*db, Ctx(), other.ID, std::string(40, 'b'), "refs/heads/main",
                                  "push", "ann", "waiting", tenJobs());
  }
  ~Site() {
    db.reset();
    (void)base::RemoveAll(dir);
  }

  // One answer of the list's JSON document; aborts on anything but 200.
  void ask() {
    http::Headers h;
    h.Add("Accept", "application/json");
    auto r = http::Request::Make("GET", "/ann/site/-/pipelines", h);
    r.SetRemoteAddr("127.0.0.1:4000");
    http::Recorder w;
    handler(w, r);
    if (w.Code() != 200 || w.Body().size() < 1000) std::abort();
  }

  std::string dir;
  std::unique_ptr<store::Store> db;
  Server srv;
  http::Handler handler;
};

Site& quiet() {
  static Site s(0);
  return s;
}
Site& busy() {
  static Site s(200);
  return s;
}

void BM_ListNoneActive(benchmark::State& state) {
  Site& s = quiet();
  for (auto _ : state) s.ask();
}
BENCHMARK(BM_ListNoneActive)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

void BM_ListWith200Active(benchmark::State& state) {
  Site& s = busy();
  for (auto _ : state) s.ask();
}
BENCHMARK(BM_ListWith200Active)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

// Keeps the median time per answer of each benchmark for the ratio: the machines these run on
// are shared, and the median of five runs is steadier than one.
class Ratio : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.aggregate_name == "median")
        times[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace
}  // namespace wendrix::server

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  wendrix::server::Ratio report;
  benchmark::RunSpecifiedBenchmarks(&report);
  const double none = report.times["BM_ListNoneActive"];
  const double busy = report.times["BM_ListWith200Active"];
  if (none > 0 && busy > 0)
    std::printf("pipeline list JSON: 200 active pipelines / none active = %.2f (goal <= 1.5)\n",
                busy / none);
  benchmark::Shutdown();
  return 0;
}
