// The creation forms and their modal answer.
#include "server/people/create.h"

#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "http/request.h"
#include "http/response.h"
#include "server/admin/admin_ops.h"
#include "server/core/answer.h"
#include "server/core/drafts.h"
#include "server/core/errors.h"
#include "server/core/pipeline.h"
#include "server/core/server.h"
#include "tmpl/tmpl.h"

namespace wendrix::server {

namespace {

// What the form sent for the field, or nothing when it left the field out.
std::optional<std::string> formChoice(const http::Values& f, std::string_view key) {
  // A field sent empty comes back as an empty string, so the create operation can tell it from one
  // that was not sent at all.
  if (!f.Has(key)) return std::nullopt;
  return f.Get(key);
}

}  // namespace

bool wantsModal(const http::Request& r) { return r.Header().Get("X-Wendrix") == "modal"; }

// JSONString writes the quotes around each text itself, so the pieces are joined without any.
void writeModal(http::ResponseWriter& w, int status, std::string_view error, bool ok,
                std::string_view url) {
  // The header is set before WriteHeader, which sends the status and headers on their way.
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write("{\"error\":" + tmpl::JSONString(error) + ",\"ok\":" + (ok ? "true" : "false") +
                ",\"url\":" + tmpl::JSONString(url) + "}\n");
}

void finishCreate(Server& srv, http::ResponseWriter& w, http::Request& r, std::string_view path,
                  std::string_view notice) {
  // The script gets the path as data in a 200 answer and not as a 303; the notice goes only with
  // the redirect.
  if (wantsModal(r)) return writeModal(w, 200, "", true, path);
  srv.redirect(w, r, path, notice, "");
}

void failCreate(Server& srv, http::ResponseWriter& w, http::Request& r, std::string_view message) {
  if (wantsModal(r)) return writeModal(w, 400, message, false, "");
  srv.redirect(w, r, "/new", "", message);
}

void createRepo(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto user = loginRequired(w, r);
  // Both checks write their own answer when they refuse, so the handler only returns.
  if (!user || !csrfOK(w, r)) return;
  // Runs before the operation, so the typed fields are handed over whether the creation succeeds
  // or fails.
  keepDraft(r, "new-repo", {"name", "description", "group", "visibility"});
  const http::Values& f = r.Form();
  auto repo = opCreateRepo(srv, r.Context(), f.Get("name"), f.Get("description"), f.Get("group"),
                           *user, formChoice(f, "visibility"), Readme::kNone);
  if (!repo) {
    // Refused rights are a plain page, for the modal as well.
    if (statusOf(repo.error()) == 403) return answerStatus(srv, w, r, repo.error());
    // Any other failure becomes a 400 in the modal or a redirect to the form, whatever status the
    // error itself carries.
    return failCreate(srv, w, r, formError(srv, r, repo.error()));
  }
  finishCreate(srv, w, r, "/" + repo->FullPath(), tr(r, "flash.repoCreated"));
}

void createGroup(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto user = loginRequired(w, r);
  if (!user || !csrfOK(w, r)) return;
  keepDraft(r, "new-group", {"name", "description", "default_role", "visibility"});
  const http::Values& f = r.Form();
  auto group = opCreateGroup(srv, r.Context(), f.Get("name"), f.Get("description"),
                             f.Get("default_role"), *user, formChoice(f, "visibility"));
  // Refused rights take this way too; only createRepo answers a 403 with a page of its own.
  if (!group) return failCreate(srv, w, r, formError(srv, r, group.error()));
  finishCreate(srv, w, r, "/groups/" + group->Path, tr(r, "flash.groupCreated"));
}

}  // namespace wendrix::server
