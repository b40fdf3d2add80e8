// The transfer of a group's ownership.
#include "server/admin/group_owner.h"

#include <string>

#include "http/request.h"
#include "server/admin/admin_ops.h"
#include "server/core/drafts.h"
#include "server/core/errors.h"
#include "server/core/pipeline.h"
#include "server/core/server.h"
#include "server/repo/scope_guards.h"

namespace wendrix::server {

// Ownership changes hands only after the group guard and then the CSRF check have passed. The
// guard's access record supplies the group for both the return path and opTransferGroup, which
// also gets the signed-in user and the typed confirmation.
void transferGroup(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto access = guardGroup(srv, w, r, "maintainer");
  if (!access || !csrfOK(w, r)) return;
  const std::string back = "/groups/" + access->Group.Path + "?tab=settings";
  // Only the username goes into the draft; the typed confirmation does not.
  keepDraft(r, "owner", {"username"});
  if (!srv.uiOK(w, r, back,
                opTransferGroup(srv, r.Context(), r.FormValue("username"), r.FormValue("confirm"),
                                who(r).User, access->Group)))
    return;
  srv.redirect(w, r, back, tr(r, "flash.owner"), "");
}

}  // namespace wendrix::server
