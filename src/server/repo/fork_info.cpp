// Fork facts for pages: the upstream and the visible forks.
#include "server/repo/fork_info.h"

#include "access/roles.h"
#include "server/core/server.h"
#include "store/forks.h"
#include "store/groups.h"
#include "store/members.h"

namespace wendrix::server {

bool canReadRepo(Server& srv, const base::Context& ctx, std::int64_t user_id,
                 const store::Repo& repo) {
  if (repo.Visibility == "public") return true;
  // A visitor has no role to look up, so what is not public stays hidden.
  if (user_id == 0) return false;
  auto role = store::EffectiveRole(*srv.Store, ctx, user_id, repo.ID);
  // A failed lookup counts as no role, so an error hides the repository instead of showing it.
  return role && role->CanRead();
}

std::vector<store::Repo> visibleForks(Server& srv, const base::Context& ctx, std::int64_t viewer_id,
                                      const store::Repo& repo) {
  auto ids = store::ForkIDs(*srv.Store, ctx, repo.ID);
  if (!ids || ids->empty()) return {};
  auto repos = store::ReposByIDs(*srv.Store, ctx, *ids);
  if (!repos) return {};
  std::vector<store::Repo> out;
  for (store::Repo& fork : *repos) {
    // Moved, not copied: the loaded list is dropped afterwards. Each fork that is not public costs
    // a role lookup for a signed-in viewer.
    if (canReadRepo(srv, ctx, viewer_id, fork)) out.push_back(std::move(fork));
  }
  return out;
}

std::vector<ForkTarget> forkTargets(Server& srv, const base::Context& ctx,
                                    const store::User& user) {
  std::vector<ForkTarget> out{{"", user.Username}};
  auto groups = store::ListGroups(*srv.Store, ctx, user.ID);
  if (!groups) return out;
  for (const store::Group& g : *groups) {
    auto role = store::GroupRole(*srv.Store, ctx, g.ID, user.ID);
    // A group whose role cannot be read is left out; the others stay.
    if (role && role->CanWriteCode()) out.push_back({g.Path, g.Path});
  }
  return out;
}

ForkInfo forkInfo(Server& srv, const base::Context& ctx, std::int64_t viewer_id,
                  const store::Repo& repo) {
  ForkInfo info;
  const std::int64_t upstream_id = store::ForkOf(*srv.Store, ctx, repo.ID).value_or(0);
  info.IsFork = upstream_id != 0;
  if (info.IsFork) {
    auto upstream = store::RepoByID(*srv.Store, ctx, upstream_id);
    // An upstream the viewer may not read stays empty while IsFork is still true.
    if (upstream && canReadRepo(srv, ctx, viewer_id, *upstream)) info.Upstream = *upstream;
  }
  // Counted after the filter: of 5 forks with 2 hidden from the viewer, 3 are told.
  info.Forks = static_cast<std::int64_t>(visibleForks(srv, ctx, viewer_id, repo).size());
  return info;
}

}  // namespace wendrix::server
