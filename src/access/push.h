// The push policy: whether each ref update of a push is allowed for a role, given the
// protected branch and tag patterns. The pre-receive hook applies it without calling the
// server; refusals are localisable errors whose English text reaches the git client.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "access/roles.h"
#include "base/error.h"

namespace wendrix::access {

// One line of a push: old and new object id (40 hex digits, all zeros for a missing ref) and
// the full ref name, such as "refs/heads/main".
struct RefUpdate {
  std::string old_id;
  std::string new_id;
  std::string ref;
};

// The decision for one ref update. The ids take no part in it (creating, fast-forwarding,
// force-pushing and deleting a ref are judged alike) but for one rule: a branch or tag named
// like one of git's own refs (names::GitsOwnRefName), like another ref (names::NamesAnotherRef)
// or like a full object id (names::SpellsObjectID) may be deleted, never made or moved; so may a
// ref outside branches and tags that git's lookup of a missing branch's or tag's full name would
// take in its place ("refs/refs/…", "refs/remotes/refs/…"). Refusals: "err.hook.nowrite" (below
// developer; the full ref name), "err.tag" / "err.hook.tag" (the tag name), "err.hook.branch" /
// "err.branchName" / "err.hook.protected" (the branch name); those names get the texts the website
// and the API give them ("err.branchName", "err.tag"); "err.refName" (the full ref name) for such
// another ref. A ref outside branches and tags whose name (X of "refs/X", "refs/remotes/X" and
// "refs/remotes/X/HEAD", as git's lookup of X finds them) a protected branch or tag pattern covers
// needs a maintainer, as that branch or tag would: "err.hook.protectedRef" (the full ref name).
Status AuthorizeUpdate(const Role& role, const std::vector<std::string>& branch_patterns,
                       const std::vector<std::string>& tag_patterns, std::string_view old_id,
                       std::string_view new_id, std::string_view ref);

// The decision for a whole push: "err.hook.empty" for no updates, otherwise the first refusal
// in the order given.
Status AuthorizeUpdates(const Role& role, const std::vector<std::string>& branch_patterns,
                        const std::vector<std::string>& tag_patterns,
                        const std::vector<RefUpdate>& updates);

// A repository's branch and tag names (without "refs/heads/" and "refs/tags/").
struct RefNames {
  std::unordered_set<std::string> branches;
  std::unordered_set<std::string> tags;
};

// A branch and a tag never share a name: git's order for a short name prefers the tag, so in
// every clone such a tag would stand in for the branch. Judged on the names the repository
// holds with the push's own creations added: a tag that the push makes or moves while a branch
// of its name is there is refused with "err.tagIsBranch", a branch that it makes while a tag of
// its name is there with "err.branchIsTag" (both with the name). A deletion in the same push
// frees no name, since git may refuse it after the judgement and apply the rest (the branch
// HEAD names; a ref another push moved meanwhile): the name changes kind in two pushes.
// Deleting either stays possible, and so does moving a branch that is already there, should
// both exist from before this rule. The first refusal in the order given. Refs outside
// branches and tags take no part: no name reads them.
Status RefuseSharedNames(const std::vector<RefUpdate>& updates, const RefNames& existing);
// Whether the push makes a branch or makes or moves a tag: only then does the rule above need
// the repository's names.
bool NeedsRefNames(const std::vector<RefUpdate>& updates);
// The names of the branches the push makes and of the tags it makes or moves (without
// "refs/heads/" and "refs/tags/"), each once, in the order given: the names the rule above
// judges, which no other change may make of another kind meanwhile.
std::vector<std::string> NamesMade(const std::vector<RefUpdate>& updates);

}  // namespace wendrix::access
