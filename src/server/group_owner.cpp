// The transfer of a group's ownership.
#include "server/group_owner.h"

#include <string>

#include "http/request.h"
#include "server/admin_ops.h"
#include "server/errors.h"
#include "server/pipeline.h"
#include "server/scope_guards.h"
#include "server/server.h"

namespace wendrix::server {

// The guard admits from "maintainer" up; the stricter owner check and the typed confirmation sit
// in opTransferGroup, whose status uiOK judges. The flash and redirect are reached only after the
// transfer succeeded; a refusal at an earlier step just returns.
void transferGroup(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto access = guardGroup(srv, w, r, "maintainer");
  if (!access || !csrfOK(w, r)) return;
  const std::string back = "/groups/" + access->Group.Path + "?tab=settings";
  if (!srv.uiOK(w, r, back,
                opTransferGroup(srv, r.Context(), r.FormValue("username"), r.FormValue("confirm"),
                                who(r).User, access->Group)))
    return;
  srv.redirect(w, r, back, tr(r, "flash.owner"), "");
}

}  // namespace wendrix::server
