#include "server/core/push.h"

#include "base/log.h"
#include "gitrepo/read.h"

namespace wendrix::server {

Status postReceive(Server& srv, const base::Context& ctx, const std::string& dir,
                   const std::function<Status()>& op, const store::Repo& repo,
                   const store::User& user) {
  auto before = gitrepo::Refs(ctx, srv.Git, dir);
  TRY(op());
  // Without the refs before, every ref would look new: pipelines, push events and issue
  // closing for the whole history. The change itself was made, so it still succeeds.
  if (!before) {
    if (srv.Log) srv.Log->Error("post-receive", {base::ErrAttr(before.error())});
    return {};
  }
  auto after = gitrepo::Refs(ctx, srv.Git, dir);
  if (!after) {
    if (srv.Log) srv.Log->Error("post-receive", {base::ErrAttr(after.error())});
    return {};
  }
  if (srv.AfterRefs) srv.AfterRefs(repo, user, *before, *after);
  return {};
}

}  // namespace wendrix::server
