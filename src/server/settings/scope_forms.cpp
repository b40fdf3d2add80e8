// The settings forms of repositories and groups.
#include "server/settings/scope_forms.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "access/roles.h"
#include "base/strings.h"
#include "http/form.h"
#include "http/request.h"
#include "http/response.h"
#include "server/admin/admin_ops.h"
#include "server/core/answer.h"
#include "server/core/drafts.h"
#include "server/core/errors.h"
#include "server/core/pipeline.h"
#include "server/core/server.h"
#include "server/repo/scope_guards.h"
#include "store/kinds.h"
#include "store/repos.h"
#include "store/store.h"

namespace wendrix::server {

namespace {

// Handles the posted settings forms of repositories and groups, including members, protected
// branch patterns and deletion. Each handler resolves its scope through a guard and then checks
// the form token, and no operation runs until both have passed. Handlers that keep a draft do so
// before anything can refuse the input, so that the typed fields are on record when the browser is
// sent back. The operation's result then fills either the error or the notice of the redirect and
// leaves the other empty. The member handlers of both scopes share memberPost and memberRemove,
// told apart by the store's kind string alone.
std::string settingsPage(const store::Repo& repo) { return "/" + repo.FullPath() + "/-/settings"; }

std::string groupSettings(const store::Group& group) {
  return "/groups/" + group.Path + "?tab=settings";
}

// Anything other than kKindGroup counts as a repository, so a further kind string passed here
// would be treated as one without an error.
store::ScopeKind scopeOf(std::string_view kind) {
  return kind == store::kKindGroup ? store::ScopeKind::kGroup : store::ScopeKind::kRepo;
}

void memberPost(Server& srv, http::ResponseWriter& w, http::Request& r, std::string_view kind) {
  auto scope = adminScope(srv, w, r, kind);
  // The bare return relies on adminScope or csrfOK having answered the request already. The scope
  // is tested first because its ID and Back are read from here on.
  if (!scope || !csrfOK(w, r)) return;
  keepDraft(r, "member", {"username", "role"});
  // Two users go in: the form's username is the member being changed, while who(r).User is the one
  // acting.
  auto done = opSetMember(srv, r.Context(), scopeOf(kind), scope->ID, r.FormValue("username"),
                          who(r).User, r.FormValue("role"));
  if (!done) return srv.redirect(w, r, scope->Back, "", srv.commitProblem(r, &done.error()));
  srv.redirect(w, r, scope->Back, tr(r, "flash.memberSaved"), "");
}

void memberRemove(Server& srv, http::ResponseWriter& w, http::Request& r, std::string_view kind) {
  auto scope = adminScope(srv, w, r, kind);
  if (!scope || !csrfOK(w, r)) return;
  auto done = opRemoveMember(srv, r.Context(), scopeOf(kind), scope->ID, r.FormValue("username"),
                             who(r).User);
  if (!done) return srv.redirect(w, r, scope->Back, "", formError(srv, r, done.error()));
  // A group member's repository roles that the group gave go too; the notice counts them.
  const std::int64_t roles = *done;
  // A count of 0 gives the plain notice, 1 the singular text, and 3 the plural text with the
  // number 3 passed to it.
  const std::string notice =
      roles == 0
          ? tr(r, "flash.memberRemoved")
          : tr(r, roles == 1 ? "flash.memberRemovedRoles.one" : "flash.memberRemovedRoles.many",
               roles);
  srv.redirect(w, r, scope->Back, notice, "");
}

}  // namespace

// Collects the form in one RepoChange and hands it over in a single call. Description and CIPaused
// are assigned on every post; the other fields are assigned only under their conditions and
// otherwise stay as RepoChange initialises them.
void updateRepo(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto a = repoGuard(srv, w, r, access::kMaintainer);
  if (!a || !csrfOK(w, r)) return;
  const std::string back = settingsPage(a->Repo);
  // Kept before the day limit is parsed, since a bad limit redirects at once and never reaches the
  // operation.
  keepDraft(r, "repo-settings",
            {"description", "visibility", "release_visibility", "stale_manual_days", "ci_paused"});
  store::RepoChange change;
  // Taken without a Has check, so a form that posts here has to carry the current description
  // along.
  change.Description = r.FormValue("description");
  // A form without the choice keeps the visibility; a choice other than "public" or "private"
  // is refused.
  if (r.Form().Has("visibility")) change.Visibility = r.FormValue("visibility");
  // An empty or missing choice keeps the release visibility.
  if (std::string rv = r.FormValue("release_visibility"); !rv.empty())
    change.ReleaseVisibility = rv;
  // A form without the box resumes CI.
  change.CIPaused = r.FormValue("ci_paused") == "1";
  // A field missing from the form keeps the limit; an empty one means the instance setting.
  const std::string days = base::Trim(r.FormValue("stale_manual_days"));
  if (!days.empty() || r.Form().Has("stale_manual_days")) {
    // Here -1 stands for the instance setting. A field holding only blanks is trimmed to empty and
    // becomes -1, "30" becomes 30, and a missing field skips this block.
    auto n = days.empty() ? Result<std::int64_t>(-1) : http::FormInt(days);
    // Accepts -1 to 3650, both included: 0 and 3650 pass, while -2, 3651 and text that does not
    // parse are refused. A typed -1 means the same as an empty field. The failed parse is tested
    // first, because only a successful one has a number to read.
    if (!n || *n < -1 || *n > 3650) return srv.redirect(w, r, back, "", tr(r, "stale.err.days"));
    change.StaleManualDays = *n;
  }
  // Every field is checked before any is saved: a refused form changes nothing.
  auto done = opSaveRepoSettings(srv, r.Context(), std::move(change), a->Viewer, a->Repo);
  if (!done) return srv.redirect(w, r, back, "", srv.commitProblem(r, &done.error()));
  srv.redirect(w, r, back, tr(r, "flash.saved"), "");
}

void repoMemberPost(Server& srv, http::ResponseWriter& w, http::Request& r) {
  memberPost(srv, w, r, store::kKindRepo);
}
void repoMemberRemove(Server& srv, http::ResponseWriter& w, http::Request& r) {
  memberRemove(srv, w, r, store::kKindRepo);
}
void groupMemberPost(Server& srv, http::ResponseWriter& w, http::Request& r) {
  memberPost(srv, w, r, store::kKindGroup);
}
void groupMemberRemove(Server& srv, http::ResponseWriter& w, http::Request& r) {
  memberRemove(srv, w, r, store::kKindGroup);
}

// Passes the pattern on as typed, so its validation rests with opProtect. The kind is fixed to
// branches: this route cannot add a tag pattern.
void addProtected(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto a = repoGuard(srv, w, r, access::kMaintainer);
  if (!a || !csrfOK(w, r)) return;
  const std::string back = settingsPage(a->Repo) + "?tab=branches";
  keepDraft(r, "protect-branch", {"pattern"});
  auto done =
      opProtect(srv, r.Context(), r.FormValue("pattern"), PatternKind::kBranch, a->Viewer, a->Repo);
  if (!done) return srv.redirect(w, r, back, "", formError(srv, r, done.error()));
  srv.redirect(w, r, back, tr(r, "flash.branchOn"), "");
}

// The counterpart of addProtected. Both name PatternKind::kBranch and have to stay in step, so
// that what one adds the other can remove.
void removeProtected(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto a = repoGuard(srv, w, r, access::kMaintainer);
  if (!a || !csrfOK(w, r)) return;
  const std::string back = settingsPage(a->Repo) + "?tab=branches";
  // A pattern the repository does not have is gone already; a failing store is said so.
  auto done = opUnprotect(srv, r.Context(), r.FormValue("pattern"), PatternKind::kBranch, a->Viewer,
                          a->Repo);
  if (!done) return srv.redirect(w, r, back, "", srv.commitProblem(r, &done.error()));
  srv.redirect(w, r, back, tr(r, "flash.patternOff"), "");
}

// The typed confirmation is not compared here but handed to opDeleteRepo. Force::kNo is fixed, so
// this form cannot ask for a forced deletion.
void deleteRepo(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto a = repoGuard(srv, w, r, access::kMaintainer);
  if (!a || !csrfOK(w, r)) return;
  auto done =
      opDeleteRepo(srv, r.Context(), r.FormValue("confirm"), Force::kNo, a->Viewer, a->Repo);
  if (!done) {
    return srv.redirect(w, r, settingsPage(a->Repo), "", srv.commitProblem(r, &done.error()));
  }
  // The settings page went with the repository, so the notice is shown at the root.
  srv.redirect(w, r, "/", tr(r, "flash.repoDeleted"), "");
}

void saveGroup(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto g = guardGroup(srv, w, r, access::kMaintainer);
  if (!g || !csrfOK(w, r)) return;
  const std::string back = groupSettings(g->Group);
  keepDraft(r, "group-settings", {"description", "visibility", "default_role"});
  // A form without the choice keeps the visibility; a choice other than "public" or "private"
  // is refused.
  const std::string visibility =
      r.Form().Has("visibility") ? r.FormValue("visibility") : g->Group.Visibility;
  // This operation takes plain values, not a set of optional changes as opSaveRepoSettings does.
  // That is why a missing visibility was filled from the loaded group above; description and
  // default_role have no such fallback and are sent as the form gives them.
  auto done = opUpdateGroup(srv, r.Context(), r.FormValue("description"), visibility,
                            r.FormValue("default_role"), who(r).User, g->Group);
  if (!done) return srv.redirect(w, r, back, "", srv.commitProblem(r, &done.error()));
  srv.redirect(w, r, back, tr(r, "flash.saved"), "");
}

// Works like deleteRepo, with the confirmation again left to the operation, but the acting user
// comes from who(r) and there is no force argument.
void deleteGroup(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto g = guardGroup(srv, w, r, access::kMaintainer);
  if (!g || !csrfOK(w, r)) return;
  auto done = opDeleteGroup(srv, r.Context(), r.FormValue("confirm"), who(r).User, g->Group);
  if (!done) {
    return srv.redirect(w, r, groupSettings(g->Group), "", srv.commitProblem(r, &done.error()));
  }
  srv.redirect(w, r, "/", tr(r, "flash.groupDeleted"), "");
}

}  // namespace wendrix::server
