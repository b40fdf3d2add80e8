// The text functions every CI job depends on: the predefined variables of a pipeline run, the
// splitting of refs and project paths, the ref slug, the expansion of `$NAME` references, and
// the masking of secret values in log text. All are pure and safe from any thread.
// Uses base.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ci/ci.h"

namespace wendrix::ci {

// A byte of a variable name: an ASCII letter, a digit or "_".
inline bool nameByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The facts of one pipeline run; every text may be empty.
struct RunInfo {
  std::string SHA;         // The full commit id.
  std::string Ref;         // "refs/heads/NAME", "refs/tags/NAME" or a bare name.
  std::string RefName;     // Read only together with a RefKind.
  std::string RefKind;     // "branch" or "tag"; empty: both come from Ref.
  std::string Title;       // The commit's subject.
  std::string CommitTime;  // Strict ISO 8601 with offset, as git reports it.
  std::string DefaultBranch;
  std::string Source;  // "push", "web", "api", "merge_request_event"; empty counts as "push".
  std::string ProjectPath;
  std::string ProjectURL;
  std::string APIURL;
  std::int64_t PipelineID = 0;  // 0 while the pipeline is being planned.
  std::optional<MRInfo> MR;     // Only for a merge-request pipeline.
};

// The predefined variables of the run (CI_COMMIT_*, CI_PIPELINE_*, CI_PROJECT_*, and
// CI_MERGE_REQUEST_* with a merge request); the caller may add to them.
Vars Variables(const RunInfo& run);

// A full ref as its short name and kind ("branch" or "tag"); anything that is no tag or branch
// ref is a branch of its whole text.
struct RefParts {
  std::string name;
  std::string kind;
};
RefParts SplitRef(std::string_view ref);

// A project path split at its last "/" into namespace and name.
struct ProjectParts {
  std::string space;
  std::string name;
};
ProjectParts splitProject(std::string_view path);

// Lower-case letters and digits, every other run of characters one "-", none at either end.
std::string slug(std::string_view text);

// `$NAME` and `${NAME}` replaced by their values; a missing name expands to nothing.
std::string Expand(std::string_view text, const Vars& vars);

// The values of the flagged names, with the references inside them expanded recursively (names
// that are not flagged are inserted as they are). A reference to a missing name, or one that
// would close a cycle, stays as written; "$$" stands for "$". The names are visited in sorted
// order, so a cycle always resolves the same way.
Vars ExpandVariables(const Vars& vars, const std::map<std::string, bool>& flags);

// Every occurrence of a value of 8 bytes or more that is not blank replaced by "[MASKED]",
// longest values first. A value of several lines is also masked line by line, since job logs
// are written, and searched, one line at a time.
std::string Mask(std::string_view text, const std::vector<std::string>& values);

}  // namespace wendrix::ci
