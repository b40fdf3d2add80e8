// The pipeline file "wend-ci-cd.yml": its records (pipeline, job and the small records inside a
// job), the parser with its findings by line (ParseIn for planning, Lint for the editor), local
// includes, templates and the default section, the rule expressions of `if:`, path patterns,
// the decisions that rules, `only:`/`except:` and workflow rules take for one pipeline run, the
// jobs of one run with their parallel and matrix copies (Select), and whether a stored job may
// start (Gate). The predefined variables, expansion and masking are in ci/vars.h.
// Uses base and i18n; yaml-cpp and RE2 stay inside its sources.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace wendrix::ci {

// Variables by name: a pipeline's or a job's own, and the predefined ones that rules read.
using Vars = std::map<std::string, std::string>;

// Signed count of nanoseconds.
using Duration = std::chrono::nanoseconds;

// One finding of the parser. Line counts from 1 (1 for whole-file findings); Key is a message
// key of "ci.err." (an error) or "ci.warn." (a warning) whose text Args fill.
struct Issue {
  int Line = 1;
  std::string Key;
  base::Args Args;
  bool Warning = false;

  // The English message with its arguments, without the line.
  std::string Error() const;
  bool operator==(const Issue&) const = default;
};
using Issues = std::vector<Issue>;

struct Artifacts {
  std::vector<std::string> Paths;  // Relative to the job's workspace.
  Duration ExpireIn{0};            // 0: the stored artifacts do not expire.
};

struct Cache {
  std::string Key;  // Empty: the default key.
  std::vector<std::string> Paths;
};

struct Retry {
  int Max = 0;                    // 0 to 2; 0 retries nothing.
  std::vector<std::string> When;  // Failure-reason words; empty: every reason.
};

// One entry of `parallel: matrix:`: variable names and, per name, its values.
struct MatrixSpec {
  std::vector<std::string> Keys;
  std::vector<std::vector<std::string>> Vals;
};

struct Service {
  std::string Name;   // The image.
  std::string Alias;  // The name on the job's network.
  std::vector<std::string> Command;
  std::vector<std::string> Entrypoint;
  Vars Variables;
};

struct Environment {
  std::string Name;
  std::string URL;
};

// One entry of a `rules:` list of a job or of `workflow:`.
struct Rule {
  std::string If;  // The condition, trimmed; empty when absent.
  std::vector<std::string> Changes;
  std::vector<std::string> Exists;
  std::string When;  // Empty, or "always", "manual", "on_failure", "on_success", "never".
};

// Lists of repository paths that `changes:` and `exists:` read; null stands for a list that is
// absent, which is not the same as an empty one.
using Paths = const std::vector<std::string>*;

// The outcome of trying one job for a pipeline run.
struct Match {
  bool Selected = false;
  std::string When;  // The effective when; empty when no rule matched.
};

struct Job {
  std::string Name;
  std::string Stage;
  std::string Image;
  std::vector<std::string> Before;
  std::vector<std::string> Script;
  std::vector<std::string> After;
  std::vector<std::string> Needs;     // Every named job, optional ones included.
  std::vector<std::string> Optional;  // The needs that may be missing from a run.
  bool NeedsSet = false;  // The job has `needs:`: it waits for exactly Needs, not for stages.
  Vars Variables;
  ci::Artifacts Artifacts;
  std::vector<Rule> Rules;
  bool AllowFailure = false;
  std::string When;
  Duration Timeout{0};  // 0: the runner's default limit applies.
  std::vector<std::string> Tags;
  ci::Cache Cache;
  std::string ResourceGroup;
  std::vector<std::string> Only;
  std::vector<std::string> Except;
  ci::Retry Retry;
  int Parallel = 0;  // 0 or 1 to 50; 0 in matrix form.
  std::vector<MatrixSpec> Matrix;
  std::vector<Service> Services;
  ci::Environment Environment;
  bool Interruptible = false;   // A newer pipeline on the ref may cancel it.
  bool DoNotInterrupt = false;  // Nothing stops it halfway unless forced.

  // Whether the job takes part in a run with these predefined variables and file lists; admitted
  // is true only for a merge-request pipeline that workflow rules let through. A rule that cannot
  // be evaluated is the error.
  Result<Match> matches(const Vars& vars, Paths changed, Paths existing, bool admitted) const;
};

// A parsed pipeline file.
struct Pipeline {
  std::vector<std::string> Stages;
  Vars Variables;  // Of the included files first, then the file's own.
  std::string Image;
  std::vector<std::string> Before;
  std::vector<std::string> After;
  ci::Cache Cache;
  std::vector<Job> Jobs;  // Runnable jobs; templates (names beginning with ".") never.
  Issues Warnings;        // Set by ParseIn alone.
  std::vector<Rule> Workflow;

  // Whether the workflow rules let a pipeline be created.
  Result<bool> Allow(const Vars& vars, Paths changed, Paths existing, bool admitted) const;

  // The jobs of one run, in stage order: each selected job with its effective when, its needs
  // on unselected jobs dropped where they are optional, and its parallel or matrix copies in
  // its place (needs on a copied job name every copy). Planning passes admitted false; a
  // merge-request pipeline is admitted when workflow rules let it through. Fails with the
  // first rule that cannot be evaluated or the first job that cannot be copied, as "job NAME:
  // cause", or with "ci.err.jobDup" for a copy name met twice.
  Result<std::vector<Job>> Select(const Vars& vars, Paths changed, Paths existing,
                                  bool admitted) const;
};

// Whether a stored job may start, from the statuses of the jobs it waits for: its needs when it
// has `needs:`, otherwise every job of an earlier stage.
enum class Decision {
  kReady,  // It may start (a manual job may be played).
  kWait,   // A job it waits for has not settled.
  kSkip,   // It will not run: an earlier failure, or a skipped need.
  kFail,   // It needs a job that is not part of the pipeline.
};
std::string_view DecisionText(Decision d);  // "ready", "wait", "skip", "fail".
// The stored status of each job of a pipeline by name; a name missing reads as the empty text.
using Statuses = std::map<std::string, std::string>;
// jobs holds every job of the pipeline with Name, Stage, Needs, Optional, NeedsSet,
// AllowFailure and When; job is one of them.
Decision Gate(const std::vector<Job>& jobs, const Statuses& statuses, const Job& job);

// The merge-request facts of a merge-request pipeline; planning fills it.
struct MRInfo {
  std::int64_t ID = 0;
  std::int64_t IID = 0;  // The merge request's number in its project.
  std::string Title;
  std::string SourceBranch;
  std::string TargetBranch;
  std::string ProjectPath;
  std::string ProjectURL;
  std::string TargetSHA;
};

// Reads an included file: a path relative to the repository root, already cleaned. Any failure
// is reported as "cannot read include"; its text is not kept. An empty function fails every read.
using IncludeReader = std::function<Result<std::string>(const std::string& path)>;

// Parses the file for a pipeline. Fails with "ci.err.yaml" for broken YAML (here or in an
// include) or with the first error finding; otherwise the pipeline carries its warnings.
Result<Pipeline> ParseIn(std::string_view data, const IncludeReader& read);

// Every finding of the parse, in order; broken YAML gives the one finding "ci.err.yaml" on line 1.
Issues Lint(std::string_view data, const IncludeReader& read);

// Checks the form of an `if:` expression with every variable undefined.
Status checkRule(std::string_view expr);
// Evaluates an `if:` expression.
Result<bool> evalRule(std::string_view expr, const Vars& vars);

// Whether a `changes:`/`exists:` pattern matches a repository path.
bool Glob(std::string_view pattern, std::string_view path);

}  // namespace wendrix::ci
