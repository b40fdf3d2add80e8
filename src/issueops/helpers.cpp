// The issue helpers: paths, visibility, assignable users and name resolution.
#include "issueops/helpers.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "base/utf8.h"
#include "issueops/text.h"
#include "store/store.h"
#include "store/users.h"

namespace wendrix::issueops {

namespace {

// The set detects repeats while the vector keeps the order of first appearance: 4, 9, 4 gives 4,
// 9.
void addOnce(std::vector<std::int64_t>& ids, std::unordered_set<std::int64_t>& seen,
             std::int64_t id) {
  if (seen.insert(id).second) ids.push_back(id);
}

// A failed read adds nobody instead of failing the caller. Pending members and entries without a
// user id or name are skipped. An entry that is already present under the same name is replaced.
void addMembers(std::map<std::string, store::Member>& by_name,
                const Result<std::vector<store::Member>>& members) {
  if (!members) return;
  for (const store::Member& m : *members) {
    if (m.Pending || m.UserID == 0 || m.Username.empty()) continue;
    by_name[m.Username] = m;
  }
}

}  // namespace

std::string issuePath(std::int64_t number, const store::Repo& repo) {
  return "/" + repo.OwnerPath + "/" + repo.Name + "/-/issues/" + std::to_string(number);
}

// A confidential issue is shown to those who may triage and to its author. The test for 0 keeps a
// viewer without an id from matching an issue whose AuthorID is 0.
bool issueVisible(const store::Issue& issue, const access::Role& role, std::int64_t viewer_id) {
  if (!issue.Confidential || role.CanTriageIssue()) return true;
  return viewer_id != 0 && viewer_id == issue.AuthorID;
}

// Sources are read in turn and the later one wins: a repository member entry replaces the
// maintainer entry made for an owning user, and a group's entry replaces the repository's. Sources
// that cannot be read are left out, so the list may be shorter but the call does not fail.
std::vector<store::Member> issueCandidates(store::Store& st, const base::Context& ctx,
                                           const store::Repo& repo) {
  // Keyed by user name; std::map keeps them in byte order.
  std::map<std::string, store::Member> by_name;
  if (repo.OwnerKind == store::RepoOwner::kUser) {
    if (auto owner = store::UserByID(st, ctx, repo.OwnerID); owner && !owner->Username.empty()) {
      by_name[owner->Username] = store::Member{owner->ID, owner->Username, owner->AvatarURL,
                                               access::Role(access::kMaintainer), false};
    }
  }
  addMembers(by_name, store::ListMembers(st, ctx, store::ScopeKind::kRepo, repo.ID));
  if (repo.OwnerKind == store::RepoOwner::kGroup) {
    addMembers(by_name, store::ListMembers(st, ctx, store::ScopeKind::kGroup, repo.OwnerID));
  }
  std::vector<store::Member> out;
  out.reserve(by_name.size());
  for (auto& [name, m] : by_name) out.push_back(std::move(m));
  return out;
}

// Stops at the first name that is invalid or cannot be found. Blank names are skipped, and names
// are trimmed before the lookup, so "bug" and " bug " yield one id.
Result<std::vector<std::int64_t>> resolveLabels(store::Store& st, const base::Context& ctx,
                                                std::int64_t repo_id,
                                                const std::vector<std::string>& names) {
  std::vector<std::int64_t> ids;
  std::unordered_set<std::int64_t> seen;
  for (const std::string& raw : names) {
    std::string_view name = base::TrimUnicodeSpace(raw);
    if (name.empty()) continue;
    TRY(store::ValidLabelName(name));
    auto label = store::LabelByName(st, ctx, repo_id, name);
    if (!label) {
      // Only a label that does not exist gets the "missing" message; other store errors pass
      // through unchanged, so a failed read is not reported as a wrong name.
      if (label.error().Is(store::ErrNotFound)) {
        return Fail(Error::Localised("err.labelMissing", {std::string(name)}));
      }
      return Fail(label.error());
    }
    addOnce(ids, seen, label->ID);
  }
  return ids;
}

Result<std::vector<std::int64_t>> resolveAssignees(store::Store& st, const base::Context& ctx,
                                                   const std::vector<std::string>& names,
                                                   const store::Repo& repo) {
  std::vector<std::int64_t> ids;
  bool any = std::any_of(names.begin(), names.end(),
                         [](const std::string& n) { return !base::TrimUnicodeSpace(n).empty(); });
  // With no names left, as after removing the last assignee, the result is an empty list and the
  // members are not read.
  if (!any) return ids;
  std::map<std::string, std::int64_t> candidates;
  for (const store::Member& m : issueCandidates(st, ctx, repo)) candidates[m.Username] = m.UserID;
  std::unordered_set<std::int64_t> seen;
  for (const std::string& raw : names) {
    std::string_view name = raw;
    // "@Ann" loses its "@", is lowered to "ann" and is then looked up under that key.
    if (name.starts_with("@")) name.remove_prefix(1);
    // Stored user names are lower case, so the input's case does not matter.
    std::string lower = detail::lowerText(base::TrimUnicodeSpace(name));
    if (lower.empty()) continue;
    auto it = candidates.find(lower);
    // One unknown name fails the whole list, and the message shows it in its lowered form.
    if (it == candidates.end()) return Fail(Error::Localised("err.assignee", {lower}));
    addOnce(ids, seen, it->second);
  }
  return ids;
}

// A blank title gives 0, the value for no milestone. Unlike in resolveLabels, each lookup failure
// becomes the same localised error, whatever its cause.
Result<std::int64_t> resolveMilestone(store::Store& st, const base::Context& ctx,
                                      std::int64_t repo_id, std::string_view title) {
  std::string_view t = base::TrimUnicodeSpace(title);
  if (t.empty()) return 0;
  auto ms = store::MilestoneByTitle(st, ctx, repo_id, t);
  if (!ms) return Fail(Error::Localised("err.milestone"));
  return ms->ID;
}

}  // namespace wendrix::issueops
