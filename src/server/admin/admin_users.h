// The administration area: its entry points, the user list and the installation-administrator
// flag granted and revoked on the web and through the JSON API. Nobody revokes their own flag
// and one administrator always remains (the store enforces both in one transaction); every
// change writes an "admin audit" log line. Uses store (admins), the page model and the
// administrator guard of setup.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/fwd.h"
#include "store/users.h"

namespace wendrix::server {

class Server;

// GET "/admin" and "/admin/": to the user list. GET "/admin/storage": to the setup page.
void adminHome(Server& srv, http::ResponseWriter& w, http::Request& r);
void adminStorage(Server& srv, http::ResponseWriter& w, http::Request& r);
// GET "/admin/users": every user by name. POST "/admin/users/role" (fields "id", "admin";
// only "1" grants).
void adminUsers(Server& srv, http::ResponseWriter& w, http::Request& r);
void adminUserRole(Server& srv, http::ResponseWriter& w, http::Request& r);

// The shared change: the acting user grants or revokes the flag of the target; the target as
// stored afterwards. Logs "admin audit" with action, by and target on success.
Result<store::User> setAdmin(Server& srv, const base::Context& ctx, const store::User& acting,
                             std::int64_t target_id, bool admin);
// The localisable error a person sees for a failed change: "admin.err.self",
// "admin.err.last", or "admin.err.user" for anything else.
Error adminRoleErr(const Error& err);

// The JSON API's rows for the caller the gateway authenticated (api.h): GET
// "/api/v1/admin/users" and PUT "/api/v1/admin/users/{username}/admin".
void apiAdminUsers(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiAdminUserRole(Server& srv, http::ResponseWriter& w, http::Request& r);

// What the API rows answer, as JSON text.
// GET "/api/v1/admin/users": the users by name as an array of {"admin", "created_at", "id",
// "username"}. PUT "/api/v1/admin/users/{username}/admin" with the body {"admin": bool}: the
// target after the change. Failures carry their status: 403 "err.forbidden" for a caller who
// is not an administrator, 400 "admin.err.body", 404 "admin.err.user", 403 for revoking
// oneself and 409 for any other refused change.
Result<std::string> adminUsersJSON(Server& srv, const base::Context& ctx,
                                   const store::User& caller);
Result<std::string> adminUserRoleJSON(Server& srv, const base::Context& ctx,
                                      const store::User& caller, std::string_view username,
                                      std::string_view body);

}  // namespace wendrix::server
