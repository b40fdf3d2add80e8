// A push's first branch as the default of a repository whose default branch it did not bring.
#include "server/git/first_branch.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/log.h"
#include "gitrepo/branches.h"
#include "gitrepo/read.h"
#include "names/names.h"
#include "store/patterns.h"
#include "store/repos.h"

namespace wendrix::server {

namespace {

constexpr std::string_view kBranchRefs = "refs/heads/";

// Each git call of the step is quick; one that hangs must not hold the push.
constexpr auto kFirstBranchLimit = std::chrono::seconds(60);

bool isBranch(const std::string& ref) {
  return ref.starts_with(kBranchRefs) && ref.size() > kBranchRefs.size();
}

// A branch the default may be: one the name rules take. A branch git takes but the rules
// refuse ("fé") may be pushed, never made the default, and so never counts as the repository's
// first.
bool usable(std::string_view name) { return names::ValidBranch(name).has_value(); }

// The branches the push created, by name; empty when a usable branch was there before it,
// since the repository then had a first branch.
std::set<std::string> createdBranches(const RefMap& before, const RefMap& after) {
  for (const auto& [ref, id] : before) {
    if (isBranch(ref) && !gitrepo::allZero(id) && usable(ref.substr(kBranchRefs.size()))) return {};
  }
  std::set<std::string> created;
  for (const auto& [ref, id] : after) {
    if (isBranch(ref) && !gitrepo::allZero(id)) created.insert(ref.substr(kBranchRefs.size()));
  }
  return created;
}

// The configured default branch's name, then "main", then the first by name.
std::string pick(const std::set<std::string>& names, const std::string& configured) {
  if (!configured.empty() && names.contains(configured)) return configured;
  if (names.contains("main")) return "main";
  return *names.begin();
}

void logFailure(Server& srv, const store::Repo& repo, const Error& err) {
  if (srv.Log) srv.Log->Error("default branch", {base::ErrAttr(err), {"repo", repo.FullPath()}});
}

// The branch to make the default, or none: the usable pushed ones, when the repository has no
// other usable branch. Which branches the push made comes from its own updates; the one look at
// the refs asks whether the repository has any usable branch besides them. One that another
// push made meanwhile counts as there before, so two first pushes at once leave the default
// alone. With no usable branch the default stays as it is, missing.
std::optional<std::string> chosen(Server& srv, const base::Context& ctx, const std::string& dir,
                                  const std::set<std::string>& created, const store::Repo& repo) {
  auto branches = gitrepo::Branches(ctx, srv.Git, dir);
  if (!branches) {
    logFailure(srv, repo, branches.error());
    return std::nullopt;
  }
  std::set<std::string> candidates;
  for (const std::string& name : *branches) {
    if (!usable(name)) continue;
    if (!created.contains(name)) return std::nullopt;
    candidates.insert(name);
  }
  if (candidates.empty()) return std::nullopt;
  return pick(candidates, srv.Cfg.Git.DefaultBranch);
}

}  // namespace

bool mayBeFirstBranchPush(Server& srv, const store::Repo& repo) {
  if (base::IsZero(repo.PushedAt)) return true;
  auto dir = repoDir(srv, repo);
  if (!dir) return false;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kFirstBranchLimit);
  // The default branch, the one look a repository that has branches needs; then any usable
  // branch.
  bool none = false;
  if (!gitrepo::HasBranch(ctx, srv.Git, *dir, repo.DefaultBranch)) {
    auto branches = gitrepo::Branches(ctx, srv.Git, *dir);
    none = branches && std::none_of(branches->begin(), branches->end(),
                                    [](const std::string& name) { return usable(name); });
  }
  cancel();
  return none;
}

store::Repo adoptFirstBranch(Server& srv, const store::Repo& repo, const RefMap& before,
                             const RefMap& after) {
  const std::set<std::string> created = createdBranches(before, after);
  if (created.empty() || created.contains(repo.DefaultBranch) || !srv.Store) return repo;
  const std::string dir = repoDir(srv, repo).value_or("");
  if (dir.empty()) return repo;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kFirstBranchLimit);
  const std::optional<std::string> name = chosen(srv, ctx, dir, created, repo);
  Status done;
  if (name) {
    done = store::AddProtected(*srv.Store, ctx, repo.ID, *name);
    if (done) done = gitrepo::SetHEAD(ctx, srv.Git, dir, *name);
    if (done) done = store::SetDefaultBranch(*srv.Store, ctx, repo.ID, *name);
  }
  cancel();
  if (!name) return repo;
  if (!done) {
    logFailure(srv, repo, done.error());
    return repo;
  }
  store::Repo now = repo;
  now.DefaultBranch = *name;
  refsChanged(srv, now);  // HEAD moved: what was read for it goes with it.
  return now;
}

}  // namespace wendrix::server
