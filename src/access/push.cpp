#include "access/push.h"

#include "access/patterns.h"

namespace wendrix::access {
namespace {

constexpr std::string_view kTagsPrefix = "refs/tags/";
constexpr std::string_view kHeadsPrefix = "refs/heads/";

Error refuse(const char* key, std::string_view arg) {
  return Error::Localised(key, {base::Arg(arg)});
}

}  // namespace

Status AuthorizeUpdate(const Role& role, const std::vector<std::string>& branch_patterns,
                       const std::vector<std::string>& tag_patterns, std::string_view /*old_id*/,
                       std::string_view /*new_id*/, std::string_view ref) {
  if (role.Rank() < 3) return Fail(refuse("err.hook.nowrite", ref));

  if (ref.starts_with(kTagsPrefix)) {
    std::string_view tag = ref.substr(kTagsPrefix.size());
    if (tag.empty() || tag.starts_with('-') || tag.starts_with('/') || tag.ends_with('/') ||
        tag.find("..") != std::string_view::npos) {
      return Fail(refuse("err.tag", tag));
    }
    if (!BranchProtected(tag_patterns, tag) || role.Rank() == 4) return {};
    return Fail(refuse("err.hook.tag", tag));
  }

  // Notes, HEAD and other refs outside branches and tags are open to every writer.
  if (!ref.starts_with(kHeadsPrefix)) return {};

  std::string_view branch = ref.substr(kHeadsPrefix.size());
  if (branch.empty() || branch.find("..") != std::string_view::npos) {
    return Fail(refuse("err.hook.branch", branch));
  }
  bool prot = BranchProtected(branch_patterns, branch);
  if (!role.CanPushBranch(prot)) return Fail(refuse("err.hook.protected", branch));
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
