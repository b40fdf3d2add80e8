// Highlighting in process: 512 KiB of C, line by line as the file view paints it.
// bench/markup.sh compares the same source against the highlight program.
#include <benchmark/benchmark.h>

#include <string>

#include "highlight/highlight.h"
#include "markup_docs.h"

namespace {

using namespace wendrix;

void BM_HighlightSource(benchmark::State& state) {
  std::string src = bench::CSource(512 << 10);
  for (auto _ : state) {
    auto lines = highlight::Lines("module.c", src);
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_HighlightSource)->Unit(benchmark::kMillisecond);

}  // namespace
