#include "server/core/push.h"

namespace wendrix::server {

Status postReceive(Server& srv, const std::function<Result<gitrepo::RefChanges>()>& op,
                   const store::Repo& repo, const store::User& user) {
  const gitrepo::RefChanges changed = TRY(op());
  if (!changed.empty() && srv.AfterRefs) srv.AfterRefs(repo, user, changed.before, changed.after);
  return {};
}

}  // namespace wendrix::server
