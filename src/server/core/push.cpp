/*
 * Runs a change of refs between the optional hooks of the server's RefOrder, and skips each hook
 * that is not set.
 */
#include "server/core/push.h"

#include "gitrepo/ref_intent.h"

namespace wendrix::server {

Status postReceive(Server& srv, const std::function<Result<gitrepo::RefChanges>()>& op,
                   const store::Repo& repo, const store::User& user) {
  const RefOrder& o = refOrder(srv);
  // Held until the function returns, so it spans op, the hand-over and Resolve.
  const std::shared_ptr<void> own = o.Own ? o.Own(repo) : nullptr;
  Result<gitrepo::RefChanges> changed = [&] {
    // The scope ends with this lambda, so it listens only while op runs.
    const gitrepo::IntentScope heard([&](const gitrepo::RefChanges& c) {
      if (o.Intend) o.Intend(repo, user, c);
    });
    return op();
  }();
  if (changed && !changed->empty() && srv.AfterRefs)
    srv.AfterRefs(repo, user, changed->before, changed->after);
  // Runs after a failed op too, and after AfterRefs, so that what was handed on is already known.
  if (o.Resolve) o.Resolve(repo, user);
  if (!changed) return Fail(changed.error());
  return {};
}

RefOrder& refOrder(Server& srv) { return srv.area<RefOrder>(); }

bool refsPending(Server& srv, std::int64_t repo_id) {
  const RefOrder& o = refOrder(srv);
  return o.Pending && o.Pending(repo_id);
}

bool settleRefs(Server& srv, const base::Context& ctx, std::int64_t repo_id,
                const std::function<bool()>& enough) {
  const RefOrder& o = refOrder(srv);
  return !o.Settle || o.Settle(ctx, repo_id, enough);
}

void forgetRefs(Server& srv, const store::Repo& repo) {
  const RefOrder& o = refOrder(srv);
  if (o.Forget) o.Forget(repo);
}

}  // namespace wendrix::server
