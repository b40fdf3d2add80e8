// Markdown rendering in process: a 1 MiB document of the usual shapes, and texts of 200 KB
// built to be slow (long runs of openers that never close, deep nesting) that must stay
// linear. bench/markup.sh compares the same document against cmark-gfm.
#include <benchmark/benchmark.h>

#include <string>

#include "markdown/markdown.h"
#include "markup_docs.h"

namespace {

using namespace wendrix;

// Times RenderTasks on one generated document. The text is built before the loop, so making it
// costs no measured time, while freeing each result string does count.
void BM_RenderDocument(benchmark::State& state) {
  std::string doc = bench::MarkdownDocument(1 << 20);
  for (auto _ : state) {
    std::string html = markdown::RenderTasks(doc, "/team/app/-/blob/", "main", "/team/app", {});
    benchmark::DoNotOptimize(html);
  }
  // Uses the real length, not 1 << 20: the generator stops only after a whole block and so runs a
  // little over.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_RenderDocument)->Unit(benchmark::kMillisecond);

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Each text is about 200 KB; a quadratic rule would take seconds on any of them.
std::string hostile(int which) {
  // The divisors below are the piece lengths, which keeps the total near n: "**a" has 3 bytes, so
  // n / 3 = 66666 copies give 199998 bytes.
  const std::size_t n = 200000;
  switch (which) {
    case 0:
      return repeat("[", n);
    case 1:
      return repeat("[", n / 4) + "x" + repeat("](y)", n / 4);
    case 2:
      return repeat("\\[", n / 4) + "](" + repeat(" ", n / 2) + ")";
    case 3:
      return repeat("<", n);
    case 4:
      return repeat("<p x=", n / 5) + " !>";
    case 5:
      return repeat("<a href=<a ", n / 11) + ">";
    case 6:
      return repeat("https://a.", n / 10);
    case 7:
      return repeat("(https://e.org/a%zz.png?", n / 24);
    case 8:
      return repeat("**a", n / 3);
    case 9:
      return repeat("`*", n / 2);
    case 10:
      return repeat("a | b\n", n / 6);
    case 11:
      // One group is 2000 + 1990 + 1 = 3991 bytes, so 50 copies fit. Within a group, each "<" has
      // its nearest ">" only past the blanks.
      return repeat(repeat("<", 2000) + repeat(" ", 1990) + ">", n / 3991);
    default:
      return repeat("- [ ] x\n", n / 8);
  }
}
// Indexed by the same number as the cases of hostile(), so the order must match. A new shape needs
// a case, a name here and a higher end of DenseRange.
const char* const kHostileNames[] = {"open brackets",
                                     "nested links",
                                     "hidden brackets, blank target",
                                     "open angles",
                                     "bare values up to a bad byte",
                                     "anchors sharing one href",
                                     "bare URLs without end",
                                     "bad image URLs",
                                     "strong openers",
                                     "backquotes and stars",
                                     "table-like lines",
                                     "angles before one far close",
                                     "tasks"};

void BM_RenderHostile(benchmark::State& state) {
  std::string text = hostile(static_cast<int>(state.range(0)));
  state.SetLabel(kHostileNames[state.range(0)]);
  for (auto _ : state) {
    std::string html = markdown::RenderTasks(text, "/team/app/-/blob/", "main", "/team/app", {});
    benchmark::DoNotOptimize(html);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// DenseRange includes both ends: 0 to 12 covers the 13 names, with 12 reaching the default case. A
// larger number would read past kHostileNames.
BENCHMARK(BM_RenderHostile)->DenseRange(0, 12)->Unit(benchmark::kMillisecond);

}  // namespace
