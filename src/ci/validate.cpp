// The final checks of a parsed file: stages, job names, images, scripts, paths and needs, with
// a search for a cycle among the needs; and the completion of the stage list, the images and
// the when of every job. The pipeline keeps no lines for its jobs, so every finding is on line 1.
#include <unordered_map>
#include <unordered_set>

#include "ci/parse.h"

namespace wendrix::ci {
namespace {

bool badJobName(std::string_view name) {
  return name.empty() || name.find_first_of(" \t\n/\\") != std::string_view::npos;
}


void addSafeRel(Issues& out, const std::string& path) {
  if (std::optional<Issue> is = safeRel(path)) out.push_back(std::move(*is));
}

}  // namespace

void validate(Pipeline& p, Issues& out) {
  if (p.Jobs.empty()) {
    addIssue(out, 1, "ci.err.noJobs");
    return;
  }

  std::unordered_set<std::string> stages;
  for (const std::string& s : p.Stages) {
    if (s.empty()) {
      addIssue(out, 1, "ci.err.stageEmpty");
    } else if (!stages.insert(s).second) {
      addIssue(out, 1, "ci.err.stageDup", {s});
    }
  }
  if (p.Stages.empty()) {
    for (Job& j : p.Jobs) {
      if (j.Stage.empty()) j.Stage = "test";
      if (stages.insert(j.Stage).second) p.Stages.push_back(j.Stage);
    }
  }

  std::unordered_set<std::string> names;
  for (Job& j : p.Jobs) {
    if (badJobName(j.Name)) {
      addIssue(out, 1, "ci.err.jobName", {j.Name});
      continue;
    }
    names.insert(j.Name);
    if (j.Stage.empty()) {
      addIssue(out, 1, "ci.err.jobStage", {j.Name});
    } else if (!stages.count(j.Stage)) {
      addIssue(out, 1, "ci.err.stageUnknown", {j.Name, j.Stage});
    }
    if (j.Image.empty()) j.Image = p.Image;
    // A reference that the docker client could take for an option, or split, is refused too.
    if (isBlank(j.Image) || refusedImage(j.Image)) addIssue(out, 1, "ci.err.noImage", {j.Name});
    if (j.Script.empty()) addIssue(out, 1, "ci.err.noScript", {j.Name});
    for (const std::string& line : j.Script)
      if (isBlank(line)) addIssue(out, 1, "ci.err.emptyLine", {j.Name});
    for (const std::string& path : j.Artifacts.Paths) addSafeRel(out, path);
    for (const std::string& path : j.Cache.Paths) addSafeRel(out, path);
    if (j.When.empty()) j.When = "on_success";
  }

  for (const Job& j : p.Jobs) {
    for (const std::string& need : j.Needs) {
      if (!names.count(need) && !listed(j.Optional, need))
        addIssue(out, 1, "ci.err.needUnknown", {j.Name, need});
      if (need == j.Name) addIssue(out, 1, "ci.err.needSelf", {j.Name});
    }
  }

  if (std::optional<Issue> cycle = detectCycles(p.Jobs)) out.push_back(std::move(*cycle));
}

std::optional<Issue> detectCycles(const std::vector<Job>& jobs) {
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < jobs.size(); ++i) index.emplace(jobs[i].Name, i);
  enum class Mark { kUnvisited, kInProgress, kDone };
  std::vector<Mark> mark(jobs.size(), Mark::kUnvisited);

  // A depth-first walk with its own stack, so a long chain of needs cannot exhaust the thread's
  // stack: each frame is a job in progress and the position of its next need.
  struct Frame {
    std::size_t job;
    std::size_t next;
  };
  std::vector<Frame> stack;
  for (std::size_t start = 0; start < jobs.size(); ++start) {
    if (mark[start] == Mark::kDone) continue;
    mark[start] = Mark::kInProgress;
    stack.push_back(Frame{start, 0});
    while (!stack.empty()) {
      Frame& f = stack.back();
      const std::vector<std::string>& needs = jobs[f.job].Needs;
      if (f.next == needs.size()) {
        mark[f.job] = Mark::kDone;
        stack.pop_back();
        continue;
      }
      auto it = index.find(needs[f.next++]);
      if (it == index.end()) continue;
      std::size_t to = it->second;
      if (mark[to] == Mark::kInProgress) return Issue{1, "ci.err.cycle", {jobs[to].Name}, false};
      if (mark[to] == Mark::kUnvisited) {
        mark[to] = Mark::kInProgress;
        stack.push_back(Frame{to, 0});
      }
    }
  }
  return std::nullopt;
}

}  // namespace wendrix::ci
