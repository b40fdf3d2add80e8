// Walks tests/ci/cases: each NAME.yml is parsed as a pipeline file (its includes read from the
// same folder) and its findings and parsed records, as JSON, must equal NAME.json. With
// WENDRIX_UPDATE_CASES=1 in the environment the expected files are written instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/utf8.h"
#include "support/casefiles.h"
#include "support/testutil.h"
#include "testing.h"

namespace wendrix::ci {
namespace {

using nlohmann::ordered_json;

ordered_json text(const std::string& s) { return base::MakeValidUTF8(s); }

ordered_json list(const std::vector<std::string>& v) {
  ordered_json out = ordered_json::array();
  for (const std::string& s : v) out.push_back(text(s));
  return out;
}

ordered_json vars(const Vars& v) {
  ordered_json out = ordered_json::object();
  for (const auto& [k, val] : v) out[base::MakeValidUTF8(k)] = text(val);
  return out;
}

// Durations as whole seconds: the grammar has no smaller unit.
ordered_json duration(Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

ordered_json arg(const base::Arg& a) {
  if (a.IsText()) return text(a.Text());
  if (a.IsInt()) return a.Int();
  if (a.IsUint()) return a.Uint();
  return a.String();
}

ordered_json issues(const Issues& is) {
  ordered_json out = ordered_json::array();
  for (const Issue& i : is) {
    ordered_json args = ordered_json::array();
    for (const base::Arg& a : i.Args) args.push_back(arg(a));
    out.push_back({{"line", i.Line},
                   {"key", i.Key},
                   {"args", args},
                   {"warning", i.Warning},
                   {"text", text(i.Error())}});
  }
  return out;
}

ordered_json rules(const std::vector<Rule>& rs) {
  ordered_json out = ordered_json::array();
  for (const Rule& r : rs)
    out.push_back({{"If", text(r.If)},
                   {"Changes", list(r.Changes)},
                   {"Exists", list(r.Exists)},
                   {"When", r.When}});
  return out;
}

ordered_json cache(const Cache& c) { return {{"Key", text(c.Key)}, {"Paths", list(c.Paths)}}; }

ordered_json job(const Job& j) {
  ordered_json matrix = ordered_json::array();
  for (const MatrixSpec& m : j.Matrix) {
    ordered_json vals = ordered_json::array();
    for (const auto& v : m.Vals) vals.push_back(list(v));
    matrix.push_back({{"Keys", list(m.Keys)}, {"Vals", vals}});
  }
  ordered_json services = ordered_json::array();
  for (const Service& s : j.Services)
    services.push_back({{"Name", text(s.Name)},
                        {"Alias", text(s.Alias)},
                        {"Command", list(s.Command)},
                        {"Entrypoint", list(s.Entrypoint)},
                        {"Variables", vars(s.Variables)}});
  return {{"Name", text(j.Name)},
          {"Stage", text(j.Stage)},
          {"Image", text(j.Image)},
          {"Before", list(j.Before)},
          {"Script", list(j.Script)},
          {"After", list(j.After)},
          {"Needs", list(j.Needs)},
          {"Optional", list(j.Optional)},
          {"NeedsSet", j.NeedsSet},
          {"Variables", vars(j.Variables)},
          {"Artifacts",
           {{"Paths", list(j.Artifacts.Paths)}, {"ExpireIn", duration(j.Artifacts.ExpireIn)}}},
          {"Rules", rules(j.Rules)},
          {"AllowFailure", j.AllowFailure},
          {"When", text(j.When)},
          {"Timeout", duration(j.Timeout)},
          {"Tags", list(j.Tags)},
          {"Cache", cache(j.Cache)},
          {"ResourceGroup", text(j.ResourceGroup)},
          {"Only", list(j.Only)},
          {"Except", list(j.Except)},
          {"Retry", {{"Max", j.Retry.Max}, {"When", list(j.Retry.When)}}},
          {"Parallel", j.Parallel},
          {"Matrix", matrix},
          {"Services", services},
          {"Environment", {{"Name", text(j.Environment.Name)}, {"URL", text(j.Environment.URL)}}},
          {"Interruptible", j.Interruptible},
          {"DoNotInterrupt", j.DoNotInterrupt}};
}

ordered_json pipeline(const Pipeline& p) {
  ordered_json jobs = ordered_json::array();
  for (const Job& j : p.Jobs) jobs.push_back(job(j));
  return {{"Stages", list(p.Stages)},
          {"Variables", vars(p.Variables)},
          {"Image", text(p.Image)},
          {"Before", list(p.Before)},
          {"After", list(p.After)},
          {"Cache", cache(p.Cache)},
          {"Jobs", jobs},
          {"Workflow", rules(p.Workflow)}};
}

std::string render(std::string_view yaml, const std::string& dir) {
  IncludeReader read = [&dir](const std::string& path) { return base::ReadFile(dir + "/" + path); };
  IncludeBudget budget;
  Result<Parsed> parsed = parseBytes(yaml, read, {}, budget);
  ordered_json out;
  if (!parsed) {
    out["error"] = text(parsed.error().Text());
  } else {
    out["findings"] = issues(parsed->issues);
    out["pipeline"] = pipeline(parsed->pipeline);
  }
  return out.dump(1) + "\n";
}

TEST(PipelineCases, FindingsAndRecordsMatchExpectedFiles) {
  std::string dir = wendrix::testing::SourceDir() + "/tests/ci/cases";
  std::vector<std::string> names = wendrix::testing::CaseNames(dir, ".yml");
  ASSERT_GE(names.size(), 8u);
  const char* update = std::getenv("WENDRIX_UPDATE_CASES");
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto yaml = base::ReadFile(dir + "/" + name + ".yml");
    ASSERT_TRUE(yaml) << yaml.error().Text();
    std::string got = render(*yaml, dir);
    std::string path = dir + "/" + name + ".json";
    if (update && std::string(update) == "1") {
      ASSERT_TRUE(base::WriteFileAtomic(path, got));
      continue;
    }
    auto want = base::ReadFile(path);
    if (!want) {
      ADD_FAILURE() << "missing " << name << ".json; the output was:\n" << got;
      continue;
    }
    EXPECT_TRUE(*want == got) << wendrix::testing::LineDiff(*want, got);
  }
}

}  // namespace
}  // namespace wendrix::ci
