// The web forms of merge requests.
#include "server/mr/mr_forms.h"

#include <algorithm>
#include <limits>

#include "access/roles.h"
#include "desctpl/desctpl.h"
#include "http/form.h"
#include "http/request.h"
#include "http/response.h"
#include "server/core/api_fields.h"
#include "server/core/drafts.h"
#include "server/core/errors.h"
#include "server/core/pipeline.h"
#include "server/core/server.h"
#include "server/mr/mr_ops.h"
#include "store/merge_requests.h"

namespace wendrix::server {

namespace {

std::string mrsPage(const store::Repo& repo) {
  return "/" + repo.OwnerPath + "/" + repo.Name + "/-/merge-requests";
}

// Browsers leave an unticked checkbox out of the form, so a missing field reads as false.
bool ticked(http::Request& r, std::string_view key) { return r.FormValue(key) == "1"; }

// Clamps before narrowing, so a number too large for int stays at the limit instead of wrapping:
// 3000000000 becomes 2147483647. A missing field gives 0.
int formLine(http::Request& r, std::string_view key) {
  return static_cast<int>(std::clamp<std::int64_t>(formInt(r, key), std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

}  // namespace

std::optional<MRForm> mrForm(Server& srv, http::ResponseWriter& w, http::Request& r,
                             std::string_view need) {
  MRForm f;
  f.g = guard(srv, w, r, need);
  if (!f.g.ok) return std::nullopt;
  const std::string segment = r.PathValue("number");
  auto number = pathID(segment);
  if (!number) {
    http::NotFound(w, r);
    return std::nullopt;
  }
  if (!csrfOK(w, r)) return std::nullopt;
  f.number = *number;
  // The raw path segment goes into the address only after it has parsed as a number.
  f.back = mrsPage(f.g.repo) + "/" + segment;
  return f;
}

std::int64_t formInt(http::Request& r, std::string_view key) {
  return pathID(r.FormValue(key)).value_or(0);
}

void createMR(Server& srv, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(srv, w, r, access::kDeveloper);
  if (!g.ok) return;
  if (!csrfOK(w, r)) return;
  const base::Context& ctx = r.Context();
  const std::string source = safeRev(r.FormValue("source"), "");
  // A target that is not given falls back to the repository's default branch, while the source has
  // no fallback but the empty string.
  const std::string target = safeRev(r.FormValue("target"), g.repo.DefaultBranch);
  // A refused request goes back to its form, with what was typed into it.
  const std::string form = mrsPage(g.repo) + "/new?source=" + http::QueryEscape(source) +
                           "&target=" + http::QueryEscape(target);
  // Kept before the operation runs, since a refusal below redirects to the form; dropped again
  // once the merge request exists.
  keepDraft(r, "mr",
            {"title", "description", "draft", "remove_source_branch", "squash",
             "squash_commit_message", "template"});
  const std::string description = desctpl::Expand(r.FormValue("description"), source, target,
                                                  mrVars(srv, ctx, source, target, g.repo));
  // Gets the description with its placeholders already expanded, using the same source and target
  // that are passed on here.
  auto mr = opCreateMR(srv, ctx, g.user, g.repo, r.FormValue("title"), description, source, target,
                       ticked(r, "draft"));
  if (!srv.uiOK(w, r, form, mr ? Status{} : Status(Fail(mr.error())))) return;
  // The merge request exists by now; a failure to store its options is still reported, and
  // the form is not offered again.
  forgetDraft(r);
  const std::string back = mrsPage(g.repo);
  // The options are stored under the new merge request's ID, so this can only follow the creation
  // and is a separate write that may fail on its own. The error then leads to the list, as sending
  // the form again would ask for a second merge request.
  Status options =
      store::SetMergeOptions(*srv.Store, ctx, mr->ID, ticked(r, "remove_source_branch"),
                             ticked(r, "squash"), r.FormValue("squash_commit_message"));
  if (!srv.uiOK(w, r, back, options)) return;
  srv.redirect(w, r, back + "/" + std::to_string(mr->Number), tr(r, "flash.mrOpened"), "");
}

void createNote(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto f = mrForm(srv, w, r, access::kReadonly);
  if (!f) return;
  // The path field tells a line note from a general one, and each kind has its own draft name.
  keepDraft(r, r.FormValue("path").empty() ? "mr-note" : "mr-line-note",
            {"body", "parent", "path", "line_start", "line_end"});
  // A general note has an empty path and leaves out the line fields, which arrive as 0; a missing
  // parent is 0 as well.
  auto note = opAddNote(srv, r.Context(), f->g.user, f->g.repo, f->number, r.FormValue("body"),
                        r.FormValue("path"), formLine(r, "line_start"), formLine(r, "line_end"),
                        formInt(r, "parent"));
  if (!srv.uiOK(w, r, f->back, note ? Status{} : Status(Fail(note.error())))) return;
  srv.redirect(w, r, f->back, tr(r, "flash.note"), "");
}

void closeMR(Server& srv, http::ResponseWriter& w, http::Request& r) {
  // The guard asks only for read access, so any narrower rule on who may close is up to opCloseMR,
  // which gets the user.
  auto f = mrForm(srv, w, r, access::kReadonly);
  if (!f) return;
  Status done = opCloseMR(srv, r.Context(), f->g.user, f->g.repo, f->number, false);
  if (!srv.uiOK(w, r, f->back, done)) return;
  srv.redirect(w, r, f->back, tr(r, "flash.closed"), "");
}

}  // namespace wendrix::server
