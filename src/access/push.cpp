#include "access/push.h"

#include "access/patterns.h"
#include "names/names.h"

namespace wendrix::access {
namespace {

constexpr std::string_view kTagsPrefix = "refs/tags/";
constexpr std::string_view kHeadsPrefix = "refs/heads/";
constexpr std::string_view kRefsPrefix = "refs/";

Error refuse(const char* key, std::string_view arg) {
  return Error::Localised(key, {base::Arg(arg)});
}

// A branch or tag named like one of git's own refs, like another ref (a full ref name,
// "heads/…", "tags/…", "remotes/…") or like a full object id (which reads as that object)
// makes that name ambiguous in every clone and on every page that takes a ref's name, so a push
// may not make or move one; deleting one that is there (made before this rule) stays possible. The
// website and the API refuse the same names.
bool makesAmbiguousName(std::string_view name, std::string_view new_id) {
  const bool deletes = !new_id.empty() && new_id.find_first_not_of('0') == std::string_view::npos;
  return !deletes && (names::GitsOwnRefName(name) || names::NamesAnotherRef(name) ||
                      names::SpellsObjectID(name));
}

// The all-zero id of a missing ref (and the empty text).
bool missing(std::string_view id) { return id.find_first_not_of('0') == std::string_view::npos; }

// A ref outside branches and tags that git's lookup of a missing ref's full name reaches: for
// "refs/heads/x" it tries "refs/refs/heads/x" and "refs/remotes/refs/heads/x" (and below that
// one "HEAD") before it gives up. Such a ref stands in for a branch or tag wherever the server
// or a client names one by its full name while it is missing.
bool readsForAFullName(std::string_view ref) {
  return ref.starts_with("refs/refs/") || ref.starts_with("refs/remotes/refs/");
}

// The names git's own lookup of a name finds a ref outside branches and tags by: X for
// "refs/X", and for "refs/remotes/X" and "refs/remotes/X/HEAD" X as well. The server reads no
// such ref for a name, but a client or tool that fetched every ref would.
std::vector<std::string_view> namesGitReadsFor(std::string_view ref) {
  std::vector<std::string_view> out;
  if (!ref.starts_with(kRefsPrefix)) return out;
  std::string_view name = ref.substr(kRefsPrefix.size());
  if (name.empty()) return out;
  out.push_back(name);
  constexpr std::string_view kRemotes = "remotes/";
  if (name.starts_with(kRemotes) && name.size() > kRemotes.size()) {
    std::string_view remote = name.substr(kRemotes.size());
    out.push_back(remote);
    constexpr std::string_view kHead = "/HEAD";
    if (remote.size() > kHead.size() && remote.ends_with(kHead))
      out.push_back(remote.substr(0, remote.size() - kHead.size()));
  }
  return out;
}

// Whether a protected branch or tag pattern covers a name the ref outside branches and tags
// is found by.
bool coveredByProtection(std::string_view ref, const std::vector<std::string>& branch_patterns,
                         const std::vector<std::string>& tag_patterns) {
  for (std::string_view name : namesGitReadsFor(ref)) {
    if (BranchProtected(branch_patterns, name) || BranchProtected(tag_patterns, name)) return true;
  }
  return false;
}

}  // namespace

Status AuthorizeUpdate(const Role& role, const std::vector<std::string>& branch_patterns,
                       const std::vector<std::string>& tag_patterns, std::string_view /*old_id*/,
                       std::string_view new_id, std::string_view ref) {
  if (role.Rank() < 3) return Fail(refuse("err.hook.nowrite", ref));

  if (ref.starts_with(kTagsPrefix)) {
    std::string_view tag = ref.substr(kTagsPrefix.size());
    if (tag.empty() || tag.starts_with('-') || tag.starts_with('/') || tag.ends_with('/') ||
        tag.find("..") != std::string_view::npos || makesAmbiguousName(tag, new_id)) {
      return Fail(refuse("err.tag", tag));
    }
    if (!BranchProtected(tag_patterns, tag) || role.Rank() == 4) return {};
    return Fail(refuse("err.hook.tag", tag));
  }

  // Notes, HEAD and other refs outside branches and tags are open to every writer, but for
  // those that would stand in for a missing branch or tag named in full, and those whose name a
  // protected pattern covers, which only who may make that branch or tag may write: no other
  // writer puts her commit under a protected name before its branch exists.
  if (!ref.starts_with(kHeadsPrefix)) {
    if (readsForAFullName(ref) && !missing(new_id)) return Fail(refuse("err.refName", ref));
    if (role.Rank() < 4 && coveredByProtection(ref, branch_patterns, tag_patterns))
      return Fail(refuse("err.hook.protectedRef", ref));
    return {};
  }

  std::string_view branch = ref.substr(kHeadsPrefix.size());
  if (branch.empty() || branch.find("..") != std::string_view::npos) {
    return Fail(refuse("err.hook.branch", branch));
  }
  // Refused with the text the website and the API give such a name.
  if (makesAmbiguousName(branch, new_id)) return Fail(refuse("err.branchName", branch));
  bool prot = BranchProtected(branch_patterns, branch);
  if (!role.CanPushBranch(prot)) return Fail(refuse("err.hook.protected", branch));
  return {};
}

std::vector<std::string> NamesMade(const std::vector<RefUpdate>& updates) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const RefUpdate& u : updates) {
    if (missing(u.new_id)) continue;
    std::string name;
    if (u.ref.starts_with(kTagsPrefix))
      name = u.ref.substr(kTagsPrefix.size());
    else if (u.ref.starts_with(kHeadsPrefix) && missing(u.old_id))
      name = u.ref.substr(kHeadsPrefix.size());
    else
      continue;
    if (seen.insert(name).second) out.push_back(std::move(name));
  }
  return out;
}

bool NeedsRefNames(const std::vector<RefUpdate>& updates) { return !NamesMade(updates).empty(); }

Status RefuseSharedNames(const std::vector<RefUpdate>& updates, const RefNames& existing) {
  // A name the push deletes still counts: git may refuse the deletion after the hook (the
  // branch HEAD names, a ref another push moved meanwhile) and apply the rest.
  RefNames after = existing;
  for (const RefUpdate& u : updates) {
    if (missing(u.new_id)) continue;
    if (u.ref.starts_with(kHeadsPrefix))
      after.branches.insert(u.ref.substr(kHeadsPrefix.size()));
    else if (u.ref.starts_with(kTagsPrefix))
      after.tags.insert(u.ref.substr(kTagsPrefix.size()));
  }
  for (const RefUpdate& u : updates) {
    if (missing(u.new_id)) continue;
    if (u.ref.starts_with(kTagsPrefix)) {
      std::string tag = u.ref.substr(kTagsPrefix.size());
      if (after.branches.contains(tag)) return Fail(refuse("err.tagIsBranch", tag));
    } else if (u.ref.starts_with(kHeadsPrefix)) {
      if (!missing(u.old_id)) continue;
      std::string branch = u.ref.substr(kHeadsPrefix.size());
      if (after.tags.contains(branch)) return Fail(refuse("err.branchIsTag", branch));
    }
  }
  return {};
}

Status AuthorizeUpdates(const Role& role, const std::vector<std::string>& branch_patterns,
                        const std::vector<std::string>& tag_patterns,
                        const std::vector<RefUpdate>& updates) {
  if (updates.empty()) return Fail(Error::Localised("err.hook.empty"));
  for (const RefUpdate& u : updates) {
    TRY(AuthorizeUpdate(role, branch_patterns, tag_patterns, u.old_id, u.new_id, u.ref));
  }
  return {};
}

}  // namespace wendrix::access
