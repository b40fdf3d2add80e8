// The pipeline-file parser's steps, shared by its sources and exposed for their tests and for
// the steps built on them (templates, validation, job selection). Every step appends its
// findings to `out` in the order it makes them and returns what it could read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ci/ci.h"
#include "ci/node.h"

namespace re2 {
class RE2;
}

namespace wendrix::ci {

// Whether s is one of list's entries.
inline bool listed(const std::vector<std::string>& list, const std::string& s) {
  for (const std::string& e : list)
    if (e == s) return true;
  return false;
}

// The parser's working record of one job (or of the `default` section) before templates, the
// default and overlays are applied.
struct draft {
  Job job;
  std::set<std::string> present;     // Every key written (or taken over), known or not.
  std::vector<std::string> extends;  // Template names as written.
  int line = 1;                      // Of the job's mapping.
  bool resolved = false;             // Set once templates and the default are applied.
};

// The 13 top-level words: the top-level keys with a meaning of their own.
bool topLevelWord(std::string_view key);

// Limits on the includes of one pipeline file: past any of them an include is reported as
// unreadable, so no file can make a parse read without end.
inline constexpr int kMaxIncludeFiles = 100;              // Files read.
inline constexpr std::size_t kMaxIncludeDepth = 20;       // Nested includes.
inline constexpr std::size_t kMaxIncludeBytes = 1 << 20;  // Bytes of included text in all.

// What the includes of one parse have used so far.
struct IncludeBudget {
  int files = 0;
  std::size_t bytes = 0;
};

// Top level (pipeline.cpp).
struct Parsed {
  Pipeline pipeline;
  Issues issues;
};
// The whole parse of one file; chain holds the include paths being read, outermost first. The
// error is present only for broken YAML ("ci.err.yaml"), and then there are no findings.
Result<Parsed> parseBytes(std::string_view data, const IncludeReader& read,
                          const std::vector<std::string>& chain, IncludeBudget& budget);
// The second pass over a file's top-level mapping: stages, variables, image, default, scripts,
// cache, workflow and job drafts in file order, written into the pipeline that the includes
// began; then the check of a jobs map beside top-level jobs and the default's image.
struct TopLevel {
  std::vector<draft> drafts;
  draft def;
};
TopLevel parseTopLevel(const Node& root, Pipeline& p, Issues& out);
Result<Pipeline> parseInclude(const Node& n, const IncludeReader& read,
                              const std::vector<std::string>& chain, IncludeBudget& budget,
                              Issues& out);
// The path of one include entry and the node that wrote it; nothing when the entry has none.
struct IncludePath {
  std::string text;
  const Node* node;
};
std::optional<IncludePath> includeLocal(const Node& entry, Issues& out);
std::optional<std::string> cleanLocal(std::string_view text, const Node& n, Issues& out);
Pipeline mergePipeline(Pipeline base, Pipeline included);
draft parseDefault(const Node& n, Issues& out);
void overlayDefault(draft& current, const draft& parsed);
Job overlayJob(Job job, const draft& d);
std::vector<draft> parseJobMap(const Node& n, Issues& out);
// Templates and inheritance from the default (extends.cpp): every draft of the file resolved in
// place; a draft met again under an earlier draft's name is reported and left unresolved.
void applyExtends(std::vector<draft>& drafts, const draft& def, Issues& out);
// Copies into the target each inheritable key that the source has and the target lacks, and
// lays the target's variables over the source's; nothing without a source.
void inherit(draft& target, const draft* source);
// The final checks of a parsed file, which also complete its stage list and its jobs' stages,
// images and when (validate.cpp); the first cycle among the jobs' needs.
void validate(Pipeline& p, Issues& out);
std::optional<Issue> detectCycles(const std::vector<Job>& jobs);

// Job keywords (job.cpp).
draft parseJob(std::string_view name, const Node& n, Issues& out);
std::vector<std::string> scriptList(const Node& n, Issues& out);
std::vector<std::string> splitLines(std::string_view text);
std::optional<Vars> scalarMap(const Node& n, Issues& out);
bool parseBool(const Node& n, Issues& out);
std::optional<Duration> parseExpire(std::string_view text);
Duration durationOf(const Node& n, Issues& out);
Artifacts parseArtifacts(const Node& n, Issues& out);
Cache parseCache(const Node& n, Issues& out);
struct NeedsList {
  std::vector<std::string> names;
  std::vector<std::string> optional;
};
NeedsList parseNeeds(const Node& n, Issues& out);
std::vector<std::string> extendsOf(const Node& n, Issues& out);
std::optional<Issue> safeRel(std::string_view path);
// The keys whose values a job takes over whole from a template or the default, in the order
// they are visited; `variables` is merged instead.
inline constexpr std::string_view kInheritable[] = {
    "stage",     "image",          "before_script", "script",        "after_script", "needs",
    "artifacts", "rules",          "allow_failure", "when",          "timeout",      "tags",
    "cache",     "resource_group", "only",          "except",        "retry",        "parallel",
    "services",  "environment",    "interruptible", "doNotInterrupt"};
// Copies the field or fields that one of those keys stands for; any other key changes nothing.
void copyKey(std::string_view key, const Job& from, Job& to);
// A list of texts (`stages`, `tags`, `only`, `paths`, ...): "ci.err.list" for a value that is no
// list, "ci.err.listText" for each entry that is no text, which is left out.
std::vector<std::string> textList(const Node& n, Issues& out);
// An `image`: a text, or a mapping whose key "name" holds a text; nothing for any other form.
std::optional<std::string> imageOf(const Node& n);
// An image or service reference that could act as an option of the docker client, or be taken
// apart by it: one that begins with "-" or holds a control character or a blank.
bool refusedImage(std::string_view ref);

// Rules (rules.cpp).
std::vector<Rule> parseRules(const Node& n, Issues& out);
Result<bool> ruleMatch(const Vars& vars, Paths changed, Paths existing, const Rule& r);
// Whether every pattern matches at least one file, by equal text or as a pattern (glob.cpp).
bool allExist(const std::vector<std::string>& patterns, const std::vector<std::string>& files);
Result<bool> onlyExcept(const Vars& vars, bool admitted, const Job& j);
Result<bool> refListed(const std::vector<std::string>& list, std::string_view ref, bool tag,
                       bool mr);

// The regular expressions of rules and `only:`/`except:` (regex.cpp). The compiles within one
// PatternScope (the outermost one of a thread counts) share a budget and compile a pattern
// met again only once. Every entry point opens one for its own call (ParseIn, Lint, checkRule,
// evalRule, matches, Allow); job selection opens one around all its jobs, so a whole parse or a
// whole selection is bounded. Null with the engine's message when the pattern does not compile.
struct PatternScopeState;
class PatternScope {
 public:
  PatternScope();
  ~PatternScope();
  PatternScope(const PatternScope&) = delete;
  PatternScope& operator=(const PatternScope&) = delete;

 private:
  PatternScopeState* state_ = nullptr;
};
std::shared_ptr<const re2::RE2> compilePattern(const std::string& pattern, std::string* error);

// Path patterns (glob.cpp): the regular expression a pattern becomes, and whether any of the
// patterns matches any of the paths.
std::string globRegexp(std::string_view pattern);
bool anyGlob(const std::vector<std::string>& patterns, const std::vector<std::string>& paths);

// Job selection (select.cpp). byStage orders the jobs by the position of their stage in the
// stage list (a stage missing from it last), keeping the order within a stage.
void byStage(const std::vector<std::string>& stages, std::vector<Job>& jobs);
// The copies of every job in order, with needs on copied jobs rewritten onto the copies.
Result<std::vector<Job>> expandJobs(const std::vector<Job>& jobs);
// The copies of one job: itself alone, its parallel copies, or one per matrix combination.
Result<std::vector<Job>> expandOne(const Job& job);
// One combination of a matrix entry: a value per key, in key order, and the same as variables.
struct matrixCombo {
  std::vector<std::string> values;
  Vars vars;
};
// The combinations of one matrix entry, the first key changing slowest; none when the entry
// has no keys or a key has no values.
std::vector<matrixCombo> cartesian(const std::vector<std::string>& keys,
                                   const std::vector<std::vector<std::string>>& values);

// Retry, parallel, matrix, services, environment and workflow (keywords.cpp).
std::vector<Rule> parseWorkflow(const Node& n, Issues& out);
Retry parseRetry(const Node& n, Issues& out);
int retryMax(const Node& n, Issues& out);
std::vector<std::string> retryWhen(const Node& n, Issues& out);
inline constexpr int kMaxParallel = 50;
struct ParallelSpec {
  int count = 0;
  std::vector<MatrixSpec> matrix;
};
ParallelSpec parseParallel(const Node& n, Issues& out);
std::vector<MatrixSpec> parseMatrix(const Node& n, Issues& out);
// The number of copies the matrix entries make together, saturating at the largest 64-bit
// value instead of wrapping.
std::int64_t matrixCopies(const std::vector<MatrixSpec>& matrix);
// The services of a job; a reference that refusedImage refuses gives "ci.err.noImage" with the
// job's name and the service is left out.
std::vector<Service> parseServices(const Node& n, std::string_view job, Issues& out);
std::string serviceAlias(std::string_view ref);
Environment parseEnvironment(const Node& n, Issues& out);

// Small shared helpers (job.cpp).
// White space removed at both ends: the ASCII kind and the Unicode space characters.
std::string_view trimSpace(std::string_view s);
bool isBlank(std::string_view s);
// A decimal integer with an optional sign that fits in 64 bits (nothing around it).
std::optional<std::int64_t> parseInt64(std::string_view s);
// Appends a finding.
void addIssue(Issues& out, const Node& at, std::string key, base::Args args = {});
void addIssue(Issues& out, int line, std::string key, base::Args args = {});
void addWarning(Issues& out, const Node& at, std::string key, base::Args args = {});

}  // namespace wendrix::ci
