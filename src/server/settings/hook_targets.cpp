// The copy dialog's targets.
#include "server/settings/hook_targets.h"

#include <algorithm>

#include "http/request.h"
#include "server/admin/admin_ops.h"
#include "server/core/pipeline.h"
#include "server/core/server.h"
#include "store/groups.h"
#include "store/repos.h"

namespace wendrix::server {

std::vector<HookTarget> hookTargets(Server& srv, http::Request& r) {
  std::vector<HookTarget> out;
  const principal& p = who(r);
  if (!p.OK) return out;
  const base::Context& ctx = r.Context();
  // A listing that fails only leaves its part out; the dialog still offers what the other one
  // found.
  if (auto groups = store::ListGroups(*srv.Store, ctx, p.User.ID)) {
    for (const store::Group& g : *groups) {
      // The listed groups are narrowed by the same rights check that opCreateWebhook makes, so a
      // group for which it fails is not offered.
      if (!manageScope(srv, ctx, store::ScopeKind::kGroup, g.ID, p.User)) continue;
      out.push_back({"group:" + g.Path, g.Path, true});
    }
  }
  // Kept apart from the groups so that the sort below orders the repositories alone and the groups
  // stay in front.
  std::vector<HookTarget> projects;
  // One query for every repository the user maintains, however many the user may see.
  if (auto repos = store::ListMaintainedRepos(*srv.Store, ctx, p.User.ID)) {
    for (const store::Repo& repo : *repos)
      projects.push_back({"project:" + repo.FullPath(), repo.FullPath(), false});
  }
  std::sort(projects.begin(), projects.end(),
            [](const HookTarget& a, const HookTarget& b) { return a.Label < b.Label; });
  out.insert(out.end(), projects.begin(), projects.end());
  return out;
}

}  // namespace wendrix::server
