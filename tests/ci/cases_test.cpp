// Walks tests/ci/cases: each NAME.yml is parsed as a pipeline file (its includes read from the
// same folder) and its findings and parsed records, as JSON, must equal NAME.json. Walks
// tests/ci/cases/select the same way: each NAME.yml is a pipeline file and, after a line
// "--- # run", the facts of one run and the job statuses the gate is asked about; the jobs that
// Select returns and the gate's decisions must equal NAME.json. With WENDRIX_UPDATE_CASES=1 in
// the environment the expected files are written instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/files.h"
#include "base/utf8.h"
#include "ci/vars.h"
#include "support/casefiles.h"
#include "support/testutil.h"
#include "testing.h"

namespace wendrix::ci {
namespace {

using nlohmann::ordered_json;

// nlohmann's dump throws on a string that is not valid UTF-8, so text is repaired before it enters
// the JSON.
ordered_json text(const std::string& s) { return base::MakeValidUTF8(s); }

// Starting from array() makes an empty list print as [] and not as null.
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

// Integers stay JSON numbers, so an argument that changes from number to text shows up as a
// difference.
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

// nlohmann builds an object from a brace list when each element is a pair that starts with a
// string; the nested braces in this file rely on it.
ordered_json cache(const Cache& c) { return {{"Key", text(c.Key)}, {"Paths", list(c.Paths)}}; }

// Lists the fields of a job by hand. A field added to Job must be added here too, or neither the
// expected files nor the check that Select leaves the pipeline alone will notice it. sparse also
// works on what this function returns.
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
  // ordered_json prints keys in the order they are inserted, so moving an entry changes every
  // expected file that holds it.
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

// The result has one of two shapes: a lone error when parsing fails outright, or the findings
// together with the pipeline.
std::string render(std::string_view yaml, const std::string& dir) {
  IncludeReader read = [&dir](const std::string& path) { return base::ReadFile(dir + "/" + path); };
  // A new budget for each case, so nothing spent on one carries over to the next.
  IncludeBudget budget;
  Result<Parsed> parsed = parseBytes(yaml, read, {}, budget);
  ordered_json out;
  if (!parsed) {
    out["error"] = text(parsed.error().Text());
  } else {
    out["findings"] = issues(parsed->issues);
    out["pipeline"] = pipeline(parsed->pipeline);
  }
  // One blank of indent per level and a final line break. The comparison is on bytes, so both are
  // part of the expected file.
  return out.dump(1) + "\n";
}

// Compares each case's output with its expected file, or writes the file when asked to.
void walkCases(const std::string& dir, std::size_t at_least,
               const std::function<std::string(const std::string&)>& render) {
  std::vector<std::string> names = wendrix::testing::CaseNames(dir, ".yml");
  // Without a lower bound, an emptied folder would give no names and the test would pass having
  // checked nothing.
  ASSERT_GE(names.size(), at_least);
  const char* update = std::getenv("WENDRIX_UPDATE_CASES");
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto yaml = base::ReadFile(dir + "/" + name + ".yml");
    // An unreadable case ends the walk, whereas a missing expected file is reported below and the
    // walk goes on.
    ASSERT_TRUE(yaml) << yaml.error().Text();
    std::string got = render(*yaml);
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
    // Compared inside EXPECT_TRUE so that a failure prints a line diff in place of two whole
    // documents.
    EXPECT_TRUE(*want == got) << wendrix::testing::LineDiff(*want, got);
  }
}

TEST(PipelineCases, FindingsAndRecordsMatchExpectedFiles) {
  std::string dir = wendrix::testing::SourceDir() + "/tests/ci/cases";
  walkCases(dir, 8, [&dir](const std::string& yaml) { return render(yaml, dir); });
}

// The run section of a selection case.
const Node* valueOf(const Node* map, std::string_view key) {
  // A null map is accepted, which lets callers nest lookups without checking each step.
  if (!map || !map->IsMapping()) return nullptr;
  for (std::size_t i = 0; i < map->Pairs(); ++i)
    if (map->KeyText(i) == key) return &map->Value(i);
  return nullptr;
}

std::string textOf(const Node* n, std::string fallback = "") {
  return n && n->IsText() ? n->text : fallback;
}

// No list and an empty list differ: nullopt becomes a null pointer for Select, while an empty list
// is passed as a pointer to an empty vector. An item that is not text keeps its place as an empty
// string.
std::optional<std::vector<std::string>> textsOf(const Node* n) {
  if (!n || !n->IsList()) return std::nullopt;
  std::vector<std::string> out;
  for (const Node* item : n->children) out.push_back(textOf(item));
  return out;
}

// The pairs of a mapping of texts, in file order.
std::vector<std::pair<std::string, std::string>> pairsOf(const Node* n) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!n || !n->IsMapping()) return out;
  for (std::size_t i = 0; i < n->Pairs(); ++i)
    out.emplace_back(std::string(n->KeyText(i)), textOf(&n->Value(i)));
  return out;
}

// A job with only the fields that differ from those of a job that sets nothing.
ordered_json sparse(const Job& j) {
  // Built once, by the same function as the job itself, so both objects have the same keys.
  static const ordered_json kEmpty = job(Job{});
  ordered_json out = job(j);
  // Walks kEmpty because erasing from out while iterating over it would invalidate the iterator.
  // Nested objects are compared whole: a job with Retry.Max 2 keeps Retry with its When. Name
  // stays in any case, to tell the jobs apart.
  for (auto it = kEmpty.begin(); it != kEmpty.end(); ++it)
    if (it.key() != "Name" && out[it.key()] == it.value()) out.erase(it.key());
  return out;
}

std::string renderSelection(const std::string& input) {
  constexpr std::string_view kRun = "\n--- # run\n";
  std::size_t cut = input.find(kRun);
  // The + 1 leaves the line break with the pipeline file: for "a: 1\n--- # run\nref: x" cut is 4,
  // the file is "a: 1\n" and the run text is "ref: x". Without the marker the whole input is the
  // pipeline.
  std::string file = input.substr(0, cut == std::string::npos ? input.size() : cut + 1);
  std::string run_text = cut == std::string::npos ? "" : input.substr(cut + kRun.size());
  // The node pointers below come from run_tree, which therefore has to live until the function
  // ends. With no root, each lookup gives its fallback.
  auto run_tree = Decode(run_text);
  const Node* run_doc = run_tree ? run_tree->Root() : nullptr;

  RunInfo run;
  run.SHA = "0123456789abcdef0123456789abcdef01234567";
  run.Ref = textOf(valueOf(run_doc, "ref"), "refs/heads/main");
  run.Source = textOf(valueOf(run_doc, "source"));
  run.DefaultBranch = "main";
  run.Title = "A commit";
  run.ProjectPath = "ann/garden";
  run.ProjectURL = "https://wendrix.example/ann/garden";
  run.APIURL = "https://wendrix.example/api/v1";
  // The mr key alone sets run.MR: without a mapping under it, the source branch is empty and the
  // target is main.
  if (const Node* mr = valueOf(run_doc, "mr")) {
    run.MR = MRInfo{.ID = 17,
                    .IID = 4,
                    .Title = "A change",
                    .SourceBranch = textOf(valueOf(mr, "source")),
                    .TargetBranch = textOf(valueOf(mr, "target"), "main"),
                    .ProjectPath = run.ProjectPath,
                    .ProjectURL = run.ProjectURL,
                    .TargetSHA = "89abcdef0123456789abcdef0123456789abcdef"};
  }
  Vars vars = Variables(run);
  // Laid over the variables derived from the run, so a case can replace one of them.
  for (auto& [name, value] : pairsOf(valueOf(run_doc, "variables"))) vars[name] = value;
  std::optional<std::vector<std::string>> changed = textsOf(valueOf(run_doc, "changed"));
  std::optional<std::vector<std::string>> files = textsOf(valueOf(run_doc, "files"));

  ordered_json out;
  ordered_json findings = ordered_json::array();
  // Runs before the parse below, so a file that fails to parse still has its findings in the
  // output.
  for (const std::string& line : testing::Lines(Lint(file, nullptr)))
    findings.push_back(text(line));
  out["findings"] = findings;
  Result<Pipeline> p = ParseIn(file, nullptr);
  if (!p) {
    out["error"] = text(p.error().Text());
    return out.dump(1) + "\n";
  }
  // Copied before Select so that the pipeline can be compared with its earlier state.
  Pipeline before = *p;
  Result<std::vector<Job>> jobs =
      p->Select(vars, changed ? &*changed : nullptr, files ? &*files : nullptr, false);
  EXPECT_EQ(pipeline(*p), pipeline(before)) << "Select changed the pipeline";
  if (!jobs) {
    const Error::LocalisedPart* part = jobs.error().AsLocalised();
    out["error"] = text(jobs.error().Text());
    out["key"] = part ? part->key : "";
    return out.dump(1) + "\n";
  }
  out["stages"] = list(p->Stages);
  ordered_json selected = ordered_json::array();
  for (const Job& j : *jobs) selected.push_back(sparse(j));
  out["jobs"] = selected;

  ordered_json gates = ordered_json::array();
  const Node* gate_list = valueOf(run_doc, "gates");
  // Both arms of the conditional yield a vector, so a missing list gives zero rounds and gates
  // prints as [].
  for (const Node* g :
       gate_list && gate_list->IsList() ? gate_list->children : std::vector<const Node*>{}) {
    Statuses statuses;
    ordered_json given = ordered_json::object();
    for (auto& [name, status] : pairsOf(valueOf(g, "statuses"))) {
      statuses[name] = status;
      given[name] = status;
    }
    ordered_json decisions = ordered_json::object();
    // Each selected job is put to Gate, also those with no status in this round.
    for (const Job& j : *jobs) decisions[j.Name] = DecisionText(Gate(*jobs, statuses, j));
    gates.push_back(
        {{"name", textOf(valueOf(g, "name"))}, {"statuses", given}, {"decisions", decisions}});
  }
  out["gates"] = gates;
  return out.dump(1) + "\n";
}

TEST(SelectionCases, SelectedJobsAndGatesMatchExpectedFiles) {
  walkCases(wendrix::testing::SourceDir() + "/tests/ci/cases/select", 5, renderSelection);
}

}  // namespace
}  // namespace wendrix::ci
