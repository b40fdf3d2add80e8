// Rendering a page of 10,000 table rows whose every value needs escaping, in HTML text, a quoted
// attribute and a URL.
#include <benchmark/benchmark.h>

#include <string>

#include "tmpl/tmpl.h"

namespace {

using namespace wendrix;

// "row" is a template of its own, called once for each entry of Rows, so the cost of 10,000
// template calls is measured too. Title lands both in an attribute and in text, Name both in the
// URL's path and in text, and Tab in the query.
const char* kPage = R"({{define "row"}}<tr class="{{if .Odd}}odd{{end}}">
  <td><a href="/{{.Owner}}/{{.Name}}?tab={{.Tab}}" title="{{.Title}}">{{.Name}}</a></td>
  <td>{{.Title}}</td><td>{{printf "%d" .Stars}}</td>
</tr>{{end}}
{{- define "page"}}<!DOCTYPE html>
<html lang="en"><head><title>{{.Title}}</title></head><body>
<table>{{range .Rows}}{{template "row" .}}{{end}}</table>
</body></html>{{end}})";

tmpl::Value pageData() {
  tmpl::List rows;
  rows.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    // The class is empty for row 0 and "odd" for row 1, so both outcomes of the condition are
    // rendered equally often.
    rows.push_back(tmpl::Map{{"Owner", "ann & <bob>"},
                             {"Name", "repo \"" + std::to_string(i) + "\""},
                             {"Tab", "a&b c"},
                             {"Title", "<script>alert('" + std::to_string(i) + "')</script>"},
                             {"Stars", i},
                             {"Odd", i % 2 == 1}});
  }
  return tmpl::Map{{"Title", "Rows & more"}, {"Rows", std::move(rows)}};
}

void BM_RenderEscapedRows(benchmark::State& state) {
  tmpl::Source src{"page.html", kPage};
  // Parsing and building the data happen before the loop, so only rendering is timed.
  auto set = tmpl::Set::Parse(std::span(&src, 1));
  if (!set) {
    state.SkipWithError(set.error().Text().c_str());
    return;
  }
  tmpl::Value data = pageData();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A new string each time, so the timing includes growing it to the full page.
    std::string out;
    auto st = set->Execute(out, "page", data);
    if (!st) {
      state.SkipWithError(st.error().Text().c_str());
      return;
    }
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  // Each iteration renders the same data, so the last size times the iterations is the total: 3 MB
  // over 20 iterations would count as 60 MB.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderEscapedRows)->Unit(benchmark::kMillisecond);

}  // namespace
