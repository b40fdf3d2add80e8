// Questions about a repository's history: the recent history of every branch and tag with
// parent links (for the commit graph picture), whether one commit is an ancestor of another,
// whether merging two commits would conflict (git's in-memory merge, with the three-way form
// as the fallback for a git that lacks it), and a commit's committer time. Uses base.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace wendrix::gitrepo {

// One commit of the graph history.
struct GraphCommit {
  std::string SHA;
  std::string Short;  // The first 10 characters of SHA; empty when it is shorter.
  std::string Author;
  std::string Email;
  std::string Subject;
  std::int64_t Unix = 0;             // Author time in seconds since 1970.
  std::vector<std::string> Parents;  // In git's order; none for a root commit.

  bool operator==(const GraphCommit&) const = default;
};

enum class GraphRefKind { kBranch, kTag };
// "branch" or "tag".
std::string_view KindText(GraphRefKind k);

// A branch or tag label of the graph.
struct GraphRef {
  std::string Name;  // Without "refs/heads/" or "refs/tags/".
  std::string SHA;   // What the label sits on: an annotated tag's object, else the ref's id.
  GraphRefKind Kind = GraphRefKind::kBranch;

  bool operator==(const GraphRef&) const = default;
};

struct GraphHistoryResult {
  std::vector<GraphCommit> commits;  // Children before parents, else newest first.
  std::vector<GraphRef> refs;        // Branches, then tags, each by name.
};

// The most labels kept on one listed commit, and on commits outside the listed history.
inline constexpr std::size_t kGraphLabelsPerCommit = 8;
inline constexpr std::size_t kGraphLabelsOutside = 64;
// The newest limit commits reachable from any ref (40 when limit is 0 or less) and the branch
// and tag labels (branches first, each kind by name), at most kGraphLabelsPerCommit on each
// listed commit and kGraphLabelsOutside on others. A repository without commits or refs gives empty
// lists; a failure of either listing fails the call. Refs may point at commits outside the listed
// history.
Result<GraphHistoryResult> GraphHistory(const base::Context& ctx, std::string_view git,
                                        const std::string& dir, int limit);

// True when a is an ancestor of b (a commit is its own). False without running git when
// either is empty, and on any failure: git not answering never reads as "merged".
bool IsAncestor(const base::Context& ctx, std::string_view git, const std::string& dir,
                const std::string& a, const std::string& b);

// True when merging a and b would stop on a conflict. Uses "merge-tree --write-tree"; a git
// that does not know it is asked through conflictsLegacy instead. Another failure is
// "merge-tree: <run failure> (<git's output>)".
Result<bool> Conflicts(const base::Context& ctx, std::string_view git, const std::string& dir,
                       const std::string& a, const std::string& b);

// The three-way form: the merge base of a and b, then "merge-tree base a b", whose output
// names conflicts with "changed in both" or "CONFLICT".
Result<bool> conflictsLegacy(const base::Context& ctx, std::string_view git, const std::string& dir,
                             const std::string& a, const std::string& b);

// The committer date as git's "%cI" prints it, with the committer's own offset (such as
// 2024-05-01T12:30:00+02:00). "sha ontbreekt" for an empty id, "geen committer-tijd" when git
// prints nothing.
Result<std::string> CommitterTimestamp(const base::Context& ctx, std::string_view git,
                                       const std::string& dir, const std::string& commit);

}  // namespace wendrix::gitrepo
