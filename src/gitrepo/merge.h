// Work that spans repositories or needs a working tree: copying a repository into a fork,
// pushing and fetching one branch between a fork and its upstream, and merging one branch into
// another in a scratch clone, pushed back through the target's pre-receive hook with the
// merging user's role. Who may fork or merge, and what follows, is the callers' decision. Uses
// base, the bare repositories of bare.h and the scratch clones of commit.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "gitrepo/ref_changes.h"

namespace wendrix::gitrepo {

// PushBranch's answer when the remote branch has commits the pushed one lacks ("not
// fast-forward"); compare with Is().
extern const Error ErrNotFastForward;

// Makes dst a bare copy of src with every branch and tag, no remote, and the settings and hook
// of a repository made by Init. On failure dst may remain partly made; the caller removes it.
Status Fork(std::string_view git, const std::string& src, const std::string& dst,
            const std::string& hook_program);

// Pushes refs/heads/<branch> of the repository to the same branch of the remote repository's
// folder, not forced, with env as git's whole environment (the remote's hook reads the push
// variables from it). ErrNotFastForward when the remote has commits the branch lacks, or moved
// while this ran; any other failure classified by classifyGit. Reports the remote's branch as
// it moved (nothing when it was there already).
Result<RefChanges> PushBranch(const base::Context& ctx, std::string_view git,
                              const std::string& dir, const std::string& remote,
                              const std::string& branch, const base::Env& env);

// Copies refs/heads/<src_branch> of the source repository to refs/heads/<dst_branch> of the
// repository, forced, without tags; "err.branchIsTag" when it would make the destination
// beside a tag of its name, git's text on any other failure (also when the destination moved
// while this ran). Reports the destination as it moved (nothing when it was there already).
Result<RefChanges> FetchBranch(const base::Context& ctx, std::string_view git,
                               const std::string& src, const std::string& dir,
                               const std::string& src_branch, const std::string& dst_branch);

struct MergeRequest {
  bool squash = false;      // One plain commit instead of a merge commit.
  std::string source;       // Branch merged from, in the same repository.
  std::string target;       // Branch merged into.
  std::string name, email;  // Author and committer.
  std::string message;
  std::string role;  // The merging user's role, judged by the hook.
  std::vector<std::string> protected_branches;
};

// Merges source into target in a clone inside the scratch folder (which the caller removes)
// and pushes the target. Without squash a merge commit is made even when the target could be
// fast-forwarded. Errors: "edit.badBranch" for a target that could act as an option,
// "err.mergeConflict" when the merge stops (a conflict, a missing source), classifyGit of
// "doelbranch <target>: <git's text>" when the target cannot be checked out, else classifyGit
// of the failure ("edit.same" for a squash that changes nothing, "edit.protected" when the
// hook refuses). Nothing changes in the repository unless the push succeeds, and it succeeds only
// while the target is where the clone found it; then the target's move is reported.
Result<RefChanges> Merge(const base::Context& ctx, std::string_view git, const std::string& dir,
                         const std::string& scratch, const MergeRequest& req);

}  // namespace wendrix::gitrepo
