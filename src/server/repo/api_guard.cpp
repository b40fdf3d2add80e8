#include "server/repo/api_guard.h"

#include <utility>

#include "http/request.h"
#include "server/core/api.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "store/groups.h"
#include "store/members.h"

namespace wendrix::server {

RepoGuard apiRepo(Server& srv, http::ResponseWriter& w, http::Request& r, std::string_view need) {
  const base::Context& ctx = r.Context();
  auto repo = store::RepoByPath(*srv.Store, ctx, r.PathValue("owner"), r.PathValue("repo"));
  if (!repo) {
    writeAPIErr(srv, w, r, notFound());
    return {};
  }
  auto role = store::EffectiveRole(*srv.Store, ctx, apiUser(r).ID, repo->ID);
  if (!role) {
    writeAPIErr(srv, w, r, opError(500, role.error()));
    return {};
  }
  access::Role have = *role;
  if (have.Rank() == 0) {
    if (access::Role job = jobRole(r, repo->ID); job.Rank() > 0) have = job;
  }
  if (have.Rank() == 0 && repo->Visibility != "public") {
    writeAPIErr(srv, w, r, notFound());
    return {};
  }
  const access::Role needed(need);
  if (needed.Rank() > 1 && have.Rank() < needed.Rank()) {
    writeAPIErr(srv, w, r, forbidden());
    return {};
  }
  return {have, true, std::move(*repo)};
}

GroupGuard apiGroup(Server& srv, http::ResponseWriter& w, http::Request& r, std::string_view need) {
  const base::Context& ctx = r.Context();
  auto group = store::GroupByPath(*srv.Store, ctx, r.PathValue("path"));
  if (!group) {
    writeAPIErr(srv, w, r, notFound());
    return {};
  }
  auto role = store::GroupRole(*srv.Store, ctx, group->ID, apiUser(r).ID);
  if (!role) {
    writeAPIErr(srv, w, r, opError(500, role.error()));
    return {};
  }
  if (role->Rank() == 0 && group->Visibility != "public") {
    writeAPIErr(srv, w, r, notFound());
    return {};
  }
  if (need.empty() || need == access::kReadonly) return {true, std::move(*group)};
  if (role->Rank() < access::Role(need).Rank()) {
    writeAPIErr(srv, w, r, forbidden());
    return {};
  }
  return {true, std::move(*group)};
}

}  // namespace wendrix::server
