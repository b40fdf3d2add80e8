// The log route of a running job asked as the job page asks every 1.5 seconds: the text after
// an offset 2 KB before the end, of a 20 MB log and of a 20 KB log. The answer must not cost
// more with the size of what went before; prints the ratio of the two (the goal is at most
// 1.5).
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
#include "store/jobs.h"
#include "store/pipelines.h"
#include "store/repos.h"
#include "store/store.h"
#include "store/users.h"

namespace wendrix::server {
namespace {

base::Context Ctx() { return base::Context::Background(); }

// A log of about size bytes: stamped lines of 100 characters, as a job writes them.
std::string logOf(std::size_t size) {
  const std::string line = "2026-03-01T14:02:03+01:00\t" + std::string(99, 'x') + "\n";
  std::string out;
  out.reserve(size + line.size());
  while (out.size() < size) out += line;
  return out;
}

// The public repository ann/site with one pipeline whose job runs with a log of the size.
struct Site {
  explicit Site(std::size_t log_size) {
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
    store::NewJob j;
    j.Name = "build";
    j.Stage = "build";
    j.Image = "busybox";
    j.Script = "make";
    const auto p = *store::CreatePipeline(*db, Ctx(), site.ID, std::string(40, 'a'),
                                          "refs/heads/main", "push", "ann", "change", {j});
    const auto job = (*store::JobsByPipeline(*db, Ctx(), p))[0].ID;
    (void)store::MarkJobRunning(*db, Ctx(), job);
    // Written straight, past the cap that the runner's appends keep, in the parts of 64 KiB the
    // runner's batches store.
    const std::string log = logOf(log_size);
    constexpr std::size_t kPart = 64 << 10;
    for (std::size_t at = 0; at < log.size(); at += kPart) {
      (void)db->Exec(Ctx(), "INSERT INTO job_log_parts (job_id, text) VALUES (?, ?)",
                     {job, log.substr(at, kPart)});
    }
    (void)db->Exec(Ctx(), "UPDATE jobs SET log_bytes = ? WHERE id = ?",
                   {static_cast<std::int64_t>(log.size()), job});
    target = "/ann/site/-/pipelines/" + std::to_string(p) + "/jobs/" + std::to_string(job) +
             "/log?offset=" + std::to_string(log.size() - 2048);
  }
  ~Site() {
    db.reset();
    (void)base::RemoveAll(dir);
  }

  // One answer; aborts on anything but 200 with the 2 KB.
  void ask() {
    http::Headers h;
    h.Add("Accept", "application/json");
    auto r = http::Request::Make("GET", target, h);
    r.SetRemoteAddr("127.0.0.1:4000");
    http::Recorder w;
    handler(w, r);
    if (w.Code() != 200 || w.Body().size() < 2048) std::abort();
  }

  std::string dir;
  std::unique_ptr<store::Store> db;
  Server srv;
  http::Handler handler;
  std::string target;
};

Site& small() {
  static Site s(20 << 10);
  return s;
}
Site& large() {
  static Site s(20 << 20);
  return s;
}

void BM_LogTailOf20KB(benchmark::State& state) {
  Site& s = small();
  for (auto _ : state) s.ask();
}
BENCHMARK(BM_LogTailOf20KB)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();

void BM_LogTailOf20MB(benchmark::State& state) {
  Site& s = large();
  for (auto _ : state) s.ask();
}
BENCHMARK(BM_LogTailOf20MB)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();

// Keeps the median time per answer of each benchmark for the ratio.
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
  // Both fixtures first: building the large one changes how the allocator returns memory, and
  // the two must be timed under the same conditions.
  wendrix::server::small();
  wendrix::server::large();
  wendrix::server::Ratio report;
  benchmark::RunSpecifiedBenchmarks(&report);
  const double small = report.times["BM_LogTailOf20KB"];
  const double large = report.times["BM_LogTailOf20MB"];
  if (small > 0 && large > 0)
    std::printf("job log tail: 20 MB log / 20 KB log = %.2f (goal <= 1.5)\n", large / small);
  benchmark::Shutdown();
  return 0;
}
