// The transfer of a group's ownership.
#include "server/group_owner.h"

#include <optional>
#include <string>

#include "access/roles.h"
#include "base/strings.h"
#include "http/request.h"
#include "http/response.h"
#include "server/answer.h"
#include "server/errors.h"
#include "server/pipeline.h"
#include "server/server.h"
#include "store/members.h"
#include "store/store.h"

namespace wendrix::server {

namespace {

// The group of the path value "path" and the caller, who holds at least the role. Otherwise
// it has answered: 404 for an unknown group, 302 to "/login" for a visitor, 500 "err.rights"
// when the role cannot be read and 403 "err.forbidden" for a lower role.
struct GroupAccess {
  store::Group group;
  store::User user;
  access::Role role;
};
std::optional<GroupAccess> guardGroup(Server& srv, http::ResponseWriter& w, http::Request& r,
                                      const access::Role& min) {
  auto group = store::GroupByPath(*srv.Store, r.Context(), r.PathValue("path"));
  if (!group) {
    answerStatus(srv, w, r, lookupFailed(group.error()));
    return std::nullopt;
  }
  auto user = loginRequired(w, r);
  if (!user) return std::nullopt;
  auto role = store::GroupRole(*srv.Store, r.Context(), group->ID, user->ID);
  if (!role) {
    answerStatus(srv, w, r, opError(500, shownAs(role.error(), Error::Localised("err.rights"))));
    return std::nullopt;
  }
  if (!role->AtLeast(min)) {
    answerStatus(srv, w, r, opError(403, Error::Localised("err.forbidden")));
    return std::nullopt;
  }
  return GroupAccess{std::move(*group), std::move(*user), std::move(*role)};
}

}  // namespace

Status opTransferGroup(Server& srv, const base::Context& ctx, std::string_view username,
                       std::string_view confirm, const store::User& acting,
                       const store::Group& group) {
  if (group.OwnerID != acting.ID) return Fail(opError(403, Error::Localised("err.ownerOnly")));
  std::string name = base::ToLower(base::Trim(username));
  if (name.empty() || name != confirm)
    return Fail(opError(400, Error::Localised("err.ownerConfirm")));
  auto next = store::UserByUsername(*srv.Store, ctx, name);
  if (!next) {
    if (next.error().Is(store::ErrNotFound))
      return Fail(opError(400, Error::Localised("err.ownerMember")));
    return Fail(opError(500, next.error()));
  }
  if (auto moved = store::TransferGroupOwner(*srv.Store, ctx, group.ID, acting.ID, next->ID);
      !moved)
    return Fail(opError(400, moved.error()));
  return {};
}

void transferGroup(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto access = guardGroup(srv, w, r, access::Role("maintainer"));
  if (!access || !csrfOK(w, r)) return;
  const std::string back = "/groups/" + access->group.Path + "?tab=settings";
  if (!srv.uiOK(w, r, back,
                opTransferGroup(srv, r.Context(), r.FormValue("username"), r.FormValue("confirm"),
                                access->user, access->group)))
    return;
  srv.redirect(w, r, back, tr(r, "flash.owner"), "");
}

}  // namespace wendrix::server
