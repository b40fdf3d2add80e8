// The log route of a running job asked as the job page asks every 1.5 seconds: the text after
// an offset 2 KB before the end, of a 20 MB log and of a 20 KB log. The answer must not cost
// more with the size of what went before; prints the ratio of the two (the goal is at most
// 1.5). Then a job printing twenty thousand lines through the runner's sink and batches while
// another client writes to the same database: prints that client's 99th percentile (the goal
// is under 50 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "http/request.h"
#include "http/response.h"
#include "runner/joblog.h"
#include "runner/runner.h"
#include "server/core/server.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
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
  // A log_size of 0 leaves the running job's log empty.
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
    job = (*store::JobsByPipeline(*db, Ctx(), p))[0].ID;
    (void)store::MarkJobRunning(*db, Ctx(), job);
    // Written straight, past the cap that the runner's appends keep, in the parts of 64 KiB the
    // runner's batches store.
    const std::string log = logOf(log_size);
    constexpr std::size_t kPart = 64 << 10;
    for (std::size_t at = 0; at < log.size(); at += kPart) {
      const std::string part = log.substr(at, kPart);
      (void)db->Exec(Ctx(), "INSERT INTO job_log_parts (job_id, bytes, text) VALUES (?, ?, ?)",
                     {job, static_cast<std::int64_t>(part.size()), part});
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
  std::int64_t job = 0;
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

// Milliseconds per profile write of another client while a job prints 20,000 lines; the 99th
// percentile, over at least 300 writes.
double otherWritesP99() {
  Site s(0);
  auto ann = *store::UserByUsername(*s.db, Ctx(), "ann");
  const std::int64_t job = s.job;
  std::atomic<bool> done{false};
  std::vector<double> waits;
  std::thread other([&] {
    for (int i = 0; !done.load() || i < 300; ++i) {
      auto start = std::chrono::steady_clock::now();
      if (!store::SetProfile(*s.db, Ctx(), ann.ID, "Ann", "bio " + std::to_string(i))) std::abort();
      waits.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
  });
  std::shared_ptr<runner::JobRows> rows = runner::StoreRows(*s.db);
  {
    runner::logBatch batch([&](const std::string& text) {
      if (!rows->AppendJobLog(Ctx(), job, text)) std::abort();
    });
    runner::logSink sink([&](const std::string& line) { batch.Add(line); });
    std::string chunk;
    for (int i = 1; i <= 20'000; ++i) {
      chunk += "line " + std::to_string(i) + " of the job's output, long enough to count\n";
      if (i % 50 == 0) {
        sink.Write(chunk);
        chunk.clear();
      }
    }
  }
  done = true;
  other.join();
  std::sort(waits.begin(), waits.end());
  return waits[waits.size() * 99 / 100];
}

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
  std::printf("other writes while a job prints 20,000 lines: p99 %.1f ms (goal < 50)\n",
              wendrix::server::otherWritesP99());
  benchmark::Shutdown();
  return 0;
}
