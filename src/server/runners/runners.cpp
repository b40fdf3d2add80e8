// The runner forms of the account page, a group's settings and the admin page, and the page
// fillers that list runners.
#include "server/runners/runners.h"

#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "http/request.h"
#include "http/response.h"
#include "secretbox/secretbox.h"
#include "server/admin/setup.h"
#include "server/ci/ci_ops.h"
#include "server/core/answer.h"
#include "server/core/api_fields.h"
#include "server/core/cookies.h"
#include "server/core/drafts.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "server/core/view.h"
#include "server/repo/scope_guards.h"
#include "store/ci/jobs.h"
#include "store/store.h"

namespace wendrix::server {

namespace {

using store::RunnerOwner;

// Serves the browser side of runner management: forms that change runners or settings, and the
// fillers that put the same data on the pages. A form handler passes a guard for access and the
// CSRF token, makes its store call and ends in a redirect that carries a notice or an error. A new
// registration token travels from form to page in a short-lived sealed cookie, so it appears
// neither in the redirect's address nor in its texts. The cookie's path ties both ends together:
// the form and the filler must name the same one. Revocation goes through one shared function that
// can refuse while protected jobs run.
constexpr int kOnceSeconds = 120;
constexpr std::string_view kAccountPath = "/settings";
constexpr std::string_view kAccountBack = "/settings#runners";
constexpr std::string_view kAdminPath = "/admin";
// The page to return to lies below kAdminPath, so a cookie set for "/admin" is sent with the
// request for "/admin/runner". The fragment stays in the browser and takes no part in cookie
// matching.
constexpr std::string_view kAdminBack = "/admin/runner#global";

std::string groupPath(const store::Group& g) { return "/groups/" + g.Path; }
std::string groupBack(const store::Group& g) { return groupPath(g) + "?tab=settings#runners"; }

// The form's "id"; anything that is no id is 0, which no runner has.
std::int64_t formID(http::Request& r) { return idOf(r.FormValue("id")).value_or(0); }

// The end of a form whose store call failed or succeeded.
void done(Server& srv, http::ResponseWriter& w, http::Request& r, std::string_view back,
          const Status& result, std::string_view notice_key) {
  // The redirect takes a notice and then an error; one of them is left empty here. On failure the
  // notice key isn't looked up, so callers that already hold an error may pass an empty key.
  if (!result) return srv.redirect(w, r, back, "", formError(srv, r, result.error()));
  srv.redirect(w, r, back, tr(r, notice_key), "");
}

// The owner and the creator are separate: a group's token belongs to the group, a global one to
// owner 0, while the creator is the signed-in person.
void makeToken(Server& srv, http::ResponseWriter& w, http::Request& r, RunnerOwner kind,
               std::int64_t owner_id, std::int64_t creator, std::string_view cookie_path,
               std::string_view back) {
  auto token = store::CreateRunnerRegToken(*srv.Store, r.Context(), kind, owner_id, creator);
  if (!token) return done(srv, w, r, back, Fail(token.error()), "");
  // Must come before the redirect, because the cookie is a header of that same answer.
  setRunnerOnce(srv, w, cookie_path, *token);
  done(srv, w, r, back, {}, "runner.tokenMade");
}

// Passes false for force, so a form can't revoke a runner past its protected jobs; the refusal
// naming them becomes the redirect's error text.
void revokeForm(Server& srv, http::ResponseWriter& w, http::Request& r, RunnerOwner kind,
                std::int64_t owner_id, std::string_view back) {
  auto revoked = revokeRunner(srv, r.Context(), kind, owner_id, formID(r), false);
  if (!revoked) return srv.redirect(w, r, back, "", revokeErr(r, revoked.error()));
  srv.redirect(w, r, back, tr(r, "runner.revoked"), "");
}

// The login check runs first and the CSRF check only if it passed, so at most one of them answers.
// An empty result means the answer is already written and the caller must just return.
std::optional<store::User> formUser(http::ResponseWriter& w, http::Request& r) {
  auto user = loginRequired(w, r);
  if (!user || !csrfOK(w, r)) return std::nullopt;
  return user;
}

// The role is the least one the group's guard accepts. As in formUser, empty means the request has
// been answered.
std::optional<GroupAccess> groupForm(Server& srv, http::ResponseWriter& w, http::Request& r,
                                     std::string_view role) {
  auto g = guardGroup(srv, w, r, role);
  if (!g || !csrfOK(w, r)) return std::nullopt;
  return g;
}

// Guards the forms on global runners. The two that change a runner need only the yes or no; the
// token form also uses the admin's ID as creator.
std::optional<store::User> globalRunnerGuard(http::ResponseWriter& w, http::Request& r) {
  auto admin = adminOnly(w, r);
  if (!admin || !csrfOK(w, r)) return std::nullopt;
  return admin;
}

}  // namespace

// The caller passes one time for the whole list, so all rows are judged online or offline at the
// same instant.
std::vector<RunnerView> runnerViews(const std::vector<store::Runner>& runners, base::Time now) {
  std::vector<RunnerView> out;
  out.reserve(runners.size());
  for (const auto& rn : runners) {
    // Filled by position, so the order must follow the fields of RunnerView. LastSeen and
    // CreatedAt are both times, and swapping them would still compile.
    out.push_back(RunnerView{rn.ID, rn.Name, rn.Online(now), rn.LastSeen, rn.CreatedAt, rn.Version,
                             rn.Paused, rn.Draining});
  }
  return out;
}

// The keys are what a template looks up, so renaming one means changing the templates that read
// it.
tmpl::Value runnerViewsValue(const std::vector<RunnerView>& views) {
  return tmpl::ListOf(views, [](const RunnerView& v) {
    return tmpl::Value(tmpl::Map{{"ID", v.ID},
                                 {"Name", v.Name},
                                 {"Online", v.Online},
                                 {"LastSeen", v.LastSeen},
                                 {"Created", v.Created},
                                 {"Version", v.Version},
                                 {"Paused", v.Paused},
                                 {"Draining", v.Draining}});
  });
}

// The cookie holds the token sealed with the instance key, so the browser's store never keeps
// a usable registration token in the clear.
void setRunnerOnce(Server& srv, http::ResponseWriter& w, std::string_view path,
                   std::string_view token) {
  auto sealed = secretbox::SealText(srv.Store->key(), token);
  if (!sealed) {
    if (srv.Log) srv.Log->Error("runner token cookie", {base::ErrAttr(sealed.error())});
    return;
  }
  writeCookie(srv, w, kRunnerOnceCookie, *sealed, {.max_age = kOnceSeconds}, path);
}

// Writes headers, so it has to run before the page's body is sent. The path must equal the one
// given to setRunnerOnce, since a browser treats the same name under another path as a different
// cookie.
std::string takeRunnerOnce(Server& srv, http::ResponseWriter& w, const http::Request& r,
                           std::string_view path) {
  std::string sealed = cookieVal(r, kRunnerOnceCookie);
  if (sealed.empty()) return "";
  // Cleared before the value is opened, so a cookie that doesn't open is dropped too instead of
  // coming back with the next request.
  writeCookie(srv, w, kRunnerOnceCookie, "", {.max_age = -1}, path);
  auto token = secretbox::OpenText(srv.Store->key(), sealed);
  if (!token) return "";
  w.Header().Set("Cache-Control", "no-store");
  return *token;
}

// Shared by the forms and the API. A missing runner, a revoked one and one of another owner give
// the same not-found error, so a caller can't tell which it was.
Status revokeRunner(Server& srv, const base::Context& ctx, RunnerOwner kind, std::int64_t owner_id,
                    std::int64_t runner_id, bool force) {
  // The runner must be the owner's before anything about its jobs is told: a refusal names
  // jobs, and only those who manage the runner may learn them.
  auto runner = TRY(store::RunnerByID(*srv.Store, ctx, runner_id));
  if (runner.Revoked || runner.OwnerKind != kind || runner.OwnerID != owner_id)
    return Fail(store::ErrNotFound);
  // Looked up even when forced, so a failing lookup stops a forced revocation as well. Force only
  // skips the refusal below: with two protected jobs running, force false gives a 409 naming both
  // and force true goes on to revoke.
  auto guarded = TRY(store::RunnerProtectedJobs(*srv.Store, ctx, runner.ID));
  if (!guarded.empty() && !force) {
    return Fail(opError(409, Error::Localised("err.dniRunnerRevoke", {jobNames(guarded)})));
  }
  return store::RevokeRunner(*srv.Store, ctx, kind, owner_id, runner.ID);
}

std::string revokeErr(const http::Request& r, const Error& err) {
  // Only the 409 carries a text meant for the user; other errors, a failed store call among them,
  // show as a missing runner.
  if (statusOf(err) == 409) return trErr(r, err);
  return tr(r, "runner.missing");
}

void fillUserRunners(Server& srv, http::ResponseWriter& w, http::Request& r, View& v,
                     const store::User& user) {
  const base::Context& ctx = r.Context();
  // A failed listing shows as an empty list, so the rest of the account page can still be drawn.
  auto runners = store::ListRunners(*srv.Store, ctx, RunnerOwner::kUser, user.ID)
                     .value_or(std::vector<store::Runner>{});
  v.Set("RunnerList", runnerViewsValue(runnerViews(runners, base::Now())));
  v.Set("RunnerPref",
        std::string(store::RunnerPrefText(store::UserRunnerPref(*srv.Store, ctx, user.ID))));
  // Reading the token also clears its cookie, so a reload of the page shows the section without
  // it.
  v.Set("NewRunnerToken", takeRunnerOnce(srv, w, r, kAccountPath));
}

void fillGroupRunners(Server& srv, http::ResponseWriter& w, http::Request& r, View& v,
                      const store::Group& group) {
  const base::Context& ctx = r.Context();
  auto runners = store::ListRunners(*srv.Store, ctx, RunnerOwner::kGroup, group.ID)
                     .value_or(std::vector<store::Runner>{});
  v.Set("RunnerList", runnerViewsValue(runnerViews(runners, base::Now())));
  v.Set("BuiltinFirst", store::GroupBuiltinFirst(*srv.Store, ctx, group.ID));
  // A visitor without a login counts as ID 0, which keeps the comparison below free of a special
  // case.
  const std::int64_t viewer = who(r).OK ? who(r).User.ID : 0;
  bool opted = false;
  tmpl::List names;
  for (std::int64_t id :
       store::RunnerOptIns(*srv.Store, ctx, group.ID).value_or(std::vector<std::int64_t>{})) {
    // Tested before the name lookup, so the viewer's own switch doesn't depend on that lookup. An
    // ID whose user can't be loaded is just left out of the names.
    if (id == viewer) opted = true;
    if (auto u = store::UserByID(*srv.Store, ctx, id)) names.push_back(tmpl::Value(u->Username));
  }
  v.Set("RunnerOptIn", opted);
  v.Set("OptInNames", tmpl::Value(std::move(names)));
  v.Set("GroupPath", group.Path);
  v.Set("NewRunnerToken", takeRunnerOnce(srv, w, r, groupPath(group)));
}

void userRunnerToken(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto user = formUser(w, r);
  if (!user) return;
  makeToken(srv, w, r, RunnerOwner::kUser, user->ID, user->ID, kAccountPath, kAccountBack);
}

void userRunnerDelete(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto user = formUser(w, r);
  if (!user) return;
  revokeForm(srv, w, r, RunnerOwner::kUser, user->ID, kAccountBack);
}

void userRunnerPref(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto user = formUser(w, r);
  if (!user) return;
  keepDraft(r, "runner-pref", {"pref"});
  // The form's raw value goes to the store, and the status it returns decides between
  // "flash.saved" and an error text.
  done(srv, w, r, kAccountBack,
       store::SetUserRunnerPref(*srv.Store, r.Context(), user->ID, r.FormValue("pref")),
       "flash.saved");
}

void groupRunnerToken(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto g = groupForm(srv, w, r, "maintainer");
  if (!g) return;
  // The maintainer guard has already passed, so who(r) gives the person recorded as creator. The
  // cookie path is the bare group path; the tab and fragment belong only to the redirect.
  makeToken(srv, w, r, RunnerOwner::kGroup, g->Group.ID, who(r).User.ID, groupPath(g->Group),
            groupBack(g->Group));
}

void groupRunnerDelete(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto g = groupForm(srv, w, r, "maintainer");
  if (!g) return;
  revokeForm(srv, w, r, RunnerOwner::kGroup, g->Group.ID, groupBack(g->Group));
}

void groupRunnerOptions(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto g = groupForm(srv, w, r, "maintainer");
  if (!g) return;
  keepDraft(r, "runner-options", {"builtin_first"});
  done(srv, w, r, groupBack(g->Group),
       store::SetGroupBuiltinFirst(*srv.Store, r.Context(), g->Group.ID,
                                   r.FormValue("builtin_first") == "1"),
       "flash.saved");
}

void groupRunnerOptIn(Server& srv, http::ResponseWriter& w, http::Request& r) {
  // Reading access is enough, because the switch only concerns the member's own runners. groupForm
  // has checked the CSRF token already, so only the login is left to check.
  auto g = groupForm(srv, w, r, "readonly");
  if (!g) return;
  // A visitor of a public group passes the group's guard but has no account to lend runners of.
  auto user = loginRequired(w, r);
  if (!user) return;
  done(srv, w, r, groupBack(g->Group),
       store::SetRunnerOptIn(*srv.Store, r.Context(), g->Group.ID, user->ID,
                             r.FormValue("on") == "1"),
       "flash.saved");
}

void globalRunnerToken(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto admin = globalRunnerGuard(w, r);
  if (!admin) return;
  // Global runners have no owning user or group; 0 stands in as owner ID and must be the same in
  // the delete and update forms.
  makeToken(srv, w, r, RunnerOwner::kGlobal, 0, admin->ID, kAdminPath, kAdminBack);
}

void globalRunnerDelete(Server& srv, http::ResponseWriter& w, http::Request& r) {
  if (!globalRunnerGuard(w, r)) return;
  revokeForm(srv, w, r, RunnerOwner::kGlobal, 0, kAdminBack);
}

void globalRunnerUpdate(Server& srv, http::ResponseWriter& w, http::Request& r) {
  if (!globalRunnerGuard(w, r)) return;
  // The rename form of one runner; its pause button sends no name.
  if (r.PostForm().Has("name")) keepDraft(r, "runner-" + r.FormValue("id"), {"name"});
  std::string name = base::Trim(r.FormValue("name"));
  std::string paused = r.FormValue("paused");
  // An unset optional tells the store to leave that field alone. A name of spaces trims to nothing
  // and changes nothing; paused "1" pauses, another non-empty value resumes, and an absent one
  // keeps the state. new_name only points into name, which must live until the store call returns.
  std::optional<std::string_view> new_name;
  if (!name.empty()) new_name = name;
  std::optional<bool> new_paused;
  if (!paused.empty()) new_paused = paused == "1";
  auto updated = store::UpdateRunner(*srv.Store, r.Context(), RunnerOwner::kGlobal, 0, formID(r),
                                     new_name, new_paused);
  // The store gives back the updated runner, but done wants a bare status, so only success or the
  // error is passed on.
  done(srv, w, r, kAdminBack, updated ? Status{} : Status(Fail(updated.error())), "flash.saved");
}

}  // namespace wendrix::server
