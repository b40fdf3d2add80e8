// The jobs of one pipeline run: which jobs take part, their parallel and matrix copies, and
// their order by stage.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "ci/parse.h"

namespace wendrix::ci {
namespace {


Error tooMany(std::int64_t count) {
  return Error::Localised("ci.err.parallel", {static_cast<long long>(count), kMaxParallel});
}

// A copy of the job with nothing left to copy, and the two variables that tell a copy which it
// is; they are written last, over the job's and the matrix's own.
Job copyOf(const Job& job, std::string name, std::size_t index, std::size_t total) {
  Job c = job;
  c.Name = std::move(name);
  c.Parallel = 0;
  c.Matrix.clear();
  c.Variables["CI_NODE_INDEX"] = std::to_string(index);
  c.Variables["CI_NODE_TOTAL"] = std::to_string(total);
  return c;
}

// Each entry replaced by the names of all copies of its job, unless its job has one copy of
// the same name (or is no job of the run).
std::vector<std::string> ontoCopies(
    const std::vector<std::string>& names,
    const std::unordered_map<std::string, std::vector<std::string>>& copies) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& n : names) {
    auto it = copies.find(n);
    if (it == copies.end() || (it->second.size() == 1 && it->second.front() == n)) {
      out.push_back(n);
    } else {
      out.insert(out.end(), it->second.begin(), it->second.end());
    }
  }
  return out;
}

}  // namespace

std::vector<matrixCombo> cartesian(const std::vector<std::string>& keys,
                                   const std::vector<std::vector<std::string>>& values) {
  std::vector<matrixCombo> combos;
  if (keys.empty()) return combos;
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (i >= values.size() || values[i].empty()) return combos;
  // A counter over the value lists whose last digit turns fastest.
  std::vector<std::size_t> digit(keys.size(), 0);
  while (true) {
    matrixCombo c;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      c.values.push_back(values[i][digit[i]]);
      c.vars[keys[i]] = values[i][digit[i]];
    }
    combos.push_back(std::move(c));
    std::size_t i = keys.size();
    while (i > 0 && ++digit[i - 1] == values[i - 1].size()) digit[--i] = 0;
    if (i == 0) return combos;
  }
}

Result<std::vector<Job>> expandOne(const Job& job) {
  std::vector<Job> copies;
  if (!job.Matrix.empty()) {
    // Counted before any combination is made, so no matrix can make more than the limit.
    std::int64_t total = matrixCopies(job.Matrix);
    if (total == 0 || total > kMaxParallel) return Fail(tooMany(total));
    std::vector<matrixCombo> combos;
    for (const MatrixSpec& m : job.Matrix) {
      std::vector<matrixCombo> more = cartesian(m.Keys, m.Vals);
      std::move(more.begin(), more.end(), std::back_inserter(combos));
    }
    for (std::size_t k = 0; k < combos.size(); ++k) {
      Job base = job;
      for (const auto& [name, value] : combos[k].vars) base.Variables[name] = value;
      std::string name = job.Name + ": [";
      for (std::size_t i = 0; i < combos[k].values.size(); ++i)
        name += (i ? ", " : "") + combos[k].values[i];
      name += "]";
      copies.push_back(copyOf(base, std::move(name), k + 1, combos.size()));
    }
    return copies;
  }
  if (job.Parallel < 2) {
    copies.push_back(job);
    return copies;
  }
  if (job.Parallel > kMaxParallel) return Fail(tooMany(job.Parallel));
  std::size_t n = static_cast<std::size_t>(job.Parallel);
  for (std::size_t k = 1; k <= n; ++k)
    copies.push_back(copyOf(job, base::Sprintf("%s %d/%d", job.Name, k, n), k, n));
  return copies;
}

Result<std::vector<Job>> expandJobs(const std::vector<Job>& jobs) {
  std::vector<Job> out;
  std::unordered_set<std::string> seen;
  std::unordered_map<std::string, std::vector<std::string>> copies;  // By the job's own name.
  for (const Job& job : jobs) {
    Result<std::vector<Job>> made = expandOne(job);
    if (!made) return Fail(Errorf("job %s: %w", job.Name, made.error()));
    std::vector<std::string>& names = copies[job.Name];
    names.clear();
    for (Job& c : *made) {
      if (!seen.insert(c.Name).second) return Fail(Error::Localised("ci.err.jobDup", {c.Name}));
      names.push_back(c.Name);
      out.push_back(std::move(c));
    }
  }
  for (Job& c : out) {
    c.Needs = ontoCopies(c.Needs, copies);
    c.Optional = ontoCopies(c.Optional, copies);
  }
  return out;
}

void byStage(const std::vector<std::string>& stages, std::vector<Job>& jobs) {
  if (stages.empty() || jobs.size() < 2) return;
  std::unordered_map<std::string_view, std::size_t> rank;
  for (std::size_t i = 0; i < stages.size(); ++i) rank.emplace(stages[i], i);
  auto rankOf = [&](const Job& j) {
    auto it = rank.find(j.Stage);
    return it == rank.end() ? stages.size() : it->second;
  };
  std::stable_sort(jobs.begin(), jobs.end(),
                   [&](const Job& a, const Job& b) { return rankOf(a) < rankOf(b); });
}

Result<std::vector<Job>> Pipeline::Select(const Vars& vars, Paths changed, Paths existing,
                                          bool admitted) const {
  PatternScope patterns;  // One budget for the patterns of every job.
  auto source = vars.find("CI_PIPELINE_SOURCE");
  if (!Workflow.empty() && source != vars.end() && source->second == "merge_request_event") {
    Result<bool> allowed = Allow(vars, changed, existing, admitted);
    admitted = allowed && *allowed;
  }

  std::vector<Job> selected;
  std::unordered_set<std::string> names;
  for (const Job& job : Jobs) {
    Result<Match> m = job.matches(vars, changed, existing, admitted);
    if (!m) return Fail(Errorf("job %s: %w", job.Name, m.error()));
    if (!m->Selected) continue;
    selected.push_back(job);
    selected.back().When = m->When.empty() ? "on_success" : m->When;
    names.insert(job.Name);
  }

  // A need on a job that is not part of the run stays unless it is optional; the gate fails
  // the job that keeps one.
  for (Job& job : selected) {
    std::vector<std::string> kept;
    for (std::string& need : job.Needs)
      if (names.count(need) || !listed(job.Optional, need)) kept.push_back(std::move(need));
    job.Needs = std::move(kept);
  }

  Result<std::vector<Job>> jobs = expandJobs(selected);
  if (!jobs) return jobs;
  byStage(Stages, *jobs);
  return jobs;
}

}  // namespace wendrix::ci
