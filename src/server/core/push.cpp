#include "server/core/push.h"

#include "base/log.h"
#include "gitrepo/read.h"

namespace wendrix::server {

Status postReceive(Server& srv, const base::Context& ctx, const std::string& dir,
                   const std::function<Status()>& op, const store::Repo& repo,
                   const store::User& user) {
  RefMap before = gitrepo::Refs(ctx, srv.Git, dir).value_or(RefMap{});
  TRY(op());
  auto after = gitrepo::Refs(ctx, srv.Git, dir);
  if (!after) {
    if (srv.Log) srv.Log->Error("post-receive", {base::ErrAttr(after.error())});
    return {};
  }
  if (srv.AfterRefs) srv.AfterRefs(repo, user, before, *after);
  return {};
}

}  // namespace wendrix::server
