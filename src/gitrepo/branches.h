// Branches of a bare repository: the listing with tip commits, ahead and behind counts
// against a base, creating, deleting and renaming branches, and choosing the default branch.
// Branch refs are written straight into the bare repository, not pushed, so the pre-receive
// hook is not involved: who may do what, and the name rules, are the callers' decision, but
// for one rule of the repository's own: a branch never takes a tag's name. Names and revisions
// follow "--end-of-options", so neither can act as an option. Uses base.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "gitrepo/read.h"
#include "gitrepo/ref_changes.h"

namespace wendrix::gitrepo {

// Every branch with its tip's id, subject and creator date, in git's order (by ref name).
Result<std::vector<BranchTip>> BranchTips(const base::Context& ctx, std::string_view git,
                                          const std::string& dir);

struct AheadBehindCounts {
  std::int64_t ahead = 0;   // Commits only in the branch.
  std::int64_t behind = 0;  // Commits only in the base.
};
// The counts of base...branch; output git prints in another shape gives zeros.
Result<AheadBehindCounts> AheadBehind(const base::Context& ctx, std::string_view git,
                                      const std::string& dir, const std::string& base_rev,
                                      const std::string& branch);

// A new branch at the commit the revision reads (ResolveRevision: its commit, its branch before
// its tag, then its parent steps; nothing else);
// git's text on failure (also for a branch that exists). A name a tag has is refused with
// "err.branchIsTag", here as when renaming: a branch and a tag never share a name. Each write
// reports the refs it moved, as it moved them.
Result<RefChanges> CreateBranch(const base::Context& ctx, std::string_view git,
                                const std::string& dir, const std::string& name,
                                const std::string& revision);
// Deletes the branch, merged or not, only while it still names what was read just before (a
// branch another push moved in between fails with git's text).
Result<RefChanges> DeleteBranch(const base::Context& ctx, std::string_view git,
                                const std::string& dir, const std::string& name);
// Moves the branch's id to the new name in one ref transaction (a new name that exists, or an
// old branch moved in between, fails with git's text); HEAD follows when it named the branch.
Result<RefChanges> RenameBranch(const base::Context& ctx, std::string_view git,
                                const std::string& dir, const std::string& old_name,
                                const std::string& new_name);
// Points HEAD at refs/heads/<name>; "leeg branch" for an empty name, without running git.
// Callers test the branch with HasBranch first.
Status SetHEAD(const base::Context& ctx, std::string_view git, const std::string& dir,
               const std::string& name);

}  // namespace wendrix::gitrepo
