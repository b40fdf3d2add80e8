// The administration area's user list and the installation-administrator flag.
#include "server/admin/admin_users.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "http/request.h"
#include "http/response.h"
#include "server/admin/setup.h"
#include "server/core/answer.h"
#include "server/core/api.h"
#include "server/core/errors.h"
#include "server/core/pipeline.h"
#include "server/core/server.h"
#include "server/core/view.h"
#include "store/admins.h"
#include "store/store.h"
#include "tmpl/value.h"

namespace wendrix::server {

namespace {

using ojson = nlohmann::ordered_json;

// The form's id: a base-10 number, else 0, which matches no user.
std::int64_t parseID(std::string_view field) {
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), id);
  // from_chars stops at the first character that is not part of the number, so the end must be
  // checked too: "12" gives 12, while "12x", " 12", an empty field and a number too large for 64
  // bits all give 0.
  if (ec != std::errc() || end != field.data() + field.size()) return 0;
  return id;
}

// An API user object, members in alphabetical order.
ojson apiUserObject(const store::User& u) {
  // A user without a creation time gets null here instead of a formatted zero date.
  ojson created =
      base::IsZero(u.CreatedAt) ? ojson(nullptr) : ojson(base::FormatRFC3339(u.CreatedAt));
  // ordered_json keeps the members in the order written, so the alphabetical order depends on this
  // list; a new member has to be put in its place by hand.
  return ojson{{"admin", u.InstanceAdmin},
               {"created_at", std::move(created)},
               {"id", u.ID},
               {"username", u.Username}};
}

// Compact text on one line. Invalid UTF-8 in a string is replaced, where the library's default
// handler would throw.
std::string dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

}  // namespace

void adminHome(Server&, http::ResponseWriter& w, http::Request& r) {
  // When the guard refuses, the handler returns without writing anything more; the other page
  // handlers here rely on adminOnly in the same way.
  if (!adminOnly(w, r)) return;
  http::Redirect(w, r, "/admin/users", 302);
}

void adminStorage(Server&, http::ResponseWriter& w, http::Request& r) {
  if (!adminOnly(w, r)) return;
  http::Redirect(w, r, "/setup", 302);
}

void adminUsers(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto me = adminOnly(w, r);
  if (!me) return;
  auto users = store::ListUsers(*srv.Store, r.Context());
  if (!users) {
    answerStatus(srv, w, r, opError(500, users.error()));
    return;
  }
  tmpl::List rows;
  rows.reserve(users->size());
  // Self is true on the row of the administrator viewing the page, which lets the template treat
  // that row differently.
  for (const store::User& u : *users)
    rows.push_back(tmpl::Map{{"User", userValue(u)}, {"Self", u.ID == me->ID}});
  View v = srv.view(w, r, "title.admin");
  v.Page = "adminusers";
  v.Set("AdminUsers", std::move(rows));
  srv.render(w, "adminusers", std::move(v));
}

void adminUserRole(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto me = adminOnly(w, r);
  // Both checks come before any form field is used, and the request token is looked at only once
  // the caller is known to be an administrator.
  if (!me || !csrfOK(w, r)) return;
  const std::int64_t target = parseID(r.FormValue("id"));
  // Anything but exactly "1" is a revocation, a missing field and "true" included.
  const bool admin = r.FormValue("admin") == "1";
  auto changed = setAdmin(srv, r.Context(), *me, target, admin);
  if (!changed) {
    // Both outcomes redirect to the list, so reloading the page does not post the change again.
    // The error text goes in the last argument, the success text in the one before it.
    srv.redirect(w, r, "/admin/users", "", formError(srv, r, adminRoleErr(changed.error())));
    return;
  }
  srv.redirect(
      w, r, "/admin/users",
      tr(r, changed->InstanceAdmin ? "admin.ok.granted" : "admin.ok.revoked", changed->Username),
      "");
}

Result<store::User> setAdmin(Server& srv, const base::Context& ctx, const store::User& acting,
                             std::int64_t target_id, bool admin) {
  // The web form and the API both change the flag through this call. A refusal returns here,
  // before the log line, so the audit holds successful changes only.
  auto target = TRY(
      store::SetInstanceAdmin(*srv.Store, ctx, acting.ID, target_id,
                              admin ? store::AdminChange::kGrant : store::AdminChange::kRevoke));
  // The logger may be absent; the change then succeeds without an audit line.
  if (srv.Log)
    srv.Log->Info("admin audit", {{"action", admin ? "grant_admin" : "revoke_admin"},
                                  {"by", acting.Username},
                                  {"target", target.Username}});
  return target;
}

// Only two store errors keep a meaning of their own; the rest, database failures included, share
// one text. A caller that needs the cause must look at the original error, as adminUserRoleJSON
// does for its status.
Error adminRoleErr(const Error& err) {
  if (err.Is(store::ErrAdminSelf)) return Error::Localised("admin.err.self");
  if (err.Is(store::ErrAdminLast)) return Error::Localised("admin.err.last");
  return Error::Localised("admin.err.user");
}

Result<std::string> adminUsersJSON(Server& srv, const base::Context& ctx,
                                   const store::User& caller) {
  // The API does not pass through adminOnly, so the flag is tested here before any user is read.
  if (!caller.InstanceAdmin) return Fail(forbidden());
  auto users = store::ListUsers(*srv.Store, ctx);
  if (!users) return Fail(opError(500, users.error()));
  // Starting from an array rather than a null value makes an empty list come out as [].
  ojson out = ojson::array();
  for (const store::User& u : *users) out.push_back(apiUserObject(u));
  return dump(out);
}

Result<std::string> adminUserRoleJSON(Server& srv, const base::Context& ctx,
                                      const store::User& caller, std::string_view username,
                                      std::string_view body) {
  if (!caller.InstanceAdmin) return Fail(forbidden());
  const Error badBody = opError(400, Error::Localised("admin.err.body"));
  // Unset is kept apart from false: {"admin":false} revokes, whereas {}, {"admin":null} and an
  // empty body leave it unset and end in 400 instead of revoking by accident.
  std::optional<bool> admin;
  if (!base::TrimView(body).empty()) {
    // With exceptions off, malformed text gives a discarded value, which the next line refuses
    // together with arrays and plain values.
    ojson j = ojson::parse(body, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) return Fail(badBody);
    if (auto it = j.find("admin"); it != j.end() && !it->is_null()) {
      // Nothing is converted: 1 and "true" are refused like any other value that is not a boolean.
      if (!it->is_boolean()) return Fail(badBody);
      admin = it->get<bool>();
    }
  }
  if (!admin) return Fail(badBody);
  // The user is looked up only after the body has passed, so a bad body answers 400 even when the
  // name is unknown.
  auto target = store::UserByUsername(*srv.Store, ctx, base::TrimView(username));
  if (!target) {
    if (target.error().Is(store::ErrNotFound))
      return Fail(opError(404, Error::Localised("admin.err.user")));
    return Fail(opError(500, target.error()));
  }
  auto changed = setAdmin(srv, ctx, caller, target->ID, *admin);
  if (!changed) {
    int status = changed.error().Is(store::ErrAdminSelf) ? 403 : 409;
    return Fail(opError(status, WithText(changed.error().Text(), adminRoleErr(changed.error()))));
  }
  return dump(apiUserObject(*changed));
}

void apiAdminUsers(Server& srv, http::ResponseWriter& w, http::Request& r) {
  answerJSONText(srv, w, r, adminUsersJSON(srv, r.Context(), apiUser(r)));
}

void apiAdminUserRole(Server& srv, http::ResponseWriter& w, http::Request& r) {
  const store::User caller = apiUser(r);
  // The lambda is called on the spot, so each early return becomes the one result that
  // answerJSONText writes.
  answerJSONText(srv, w, r, [&]() -> Result<std::string> {
    // adminUserRoleJSON tests this again; testing it here first gives other callers 403 before
    // their body is read.
    if (!caller.InstanceAdmin) return Fail(forbidden());
    auto body = readJSON(r);
    if (!body) return Fail(opError(400, Error::Localised("admin.err.body")));
    // The parsed body is turned back into text because adminUserRoleJSON parses text itself. A
    // null body is passed as empty text, which it refuses with 400.
    return adminUserRoleJSON(srv, r.Context(), caller, r.PathValue("username"),
                             body->is_null() ? "" : body->dump());
  }());
}

}  // namespace wendrix::server
