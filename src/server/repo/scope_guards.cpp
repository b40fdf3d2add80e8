// The scope guards of group and repository settings.
#include "server/repo/scope_guards.h"

#include "http/request.h"
#include "http/response.h"
#include "server/core/answer.h"
#include "server/core/errors.h"
#include "server/core/pipeline.h"
#include "server/core/server.h"
#include "server/core/view.h"
#include "server/repo/repo_guard.h"
#include "store/members.h"
#include "store/store.h"

namespace wendrix::server {

namespace {

// The viewer as the guards see it: nobody for a crawler, whatever the session says.
const store::User* viewerOf(const http::Request& r) {
  // The pointer borrows from the request's principal; null stands for both a visitor and a
  // crawler, which the callers need not tell apart to check a role.
  const principal& p = who(r);
  if (!p.OK || isCrawler(r)) return nullptr;
  return &p.User;
}

void refuse(Server& srv, http::ResponseWriter& w, http::Request& r, int status,
            std::string_view key) {
  answerStatus(srv, w, r, opError(status, Error::Localised(std::string(key))));
}

void toLogin(http::ResponseWriter& w, http::Request& r) { http::Redirect(w, r, "/login", 302); }

}  // namespace

std::optional<GroupAccess> guardGroup(Server& srv, http::ResponseWriter& w, http::Request& r,
                                      std::string_view min_role) {
  auto group = store::GroupByPath(*srv.Store, r.Context(), r.PathValue("path"));
  if (!group) {
    // Only a real "not found" becomes 404; other store failures are 500, so an outage does not
    // look like a missing group.
    if (!group.error().Is(store::ErrNotFound)) {
      answerStatus(srv, w, r, opError(500, group.error()));
    } else {
      http::NotFound(w, r);
    }
    return std::nullopt;
  }
  const store::User* viewer = viewerOf(r);
  // Stays empty when there is no viewer, and its rank of 0 then fails the rank checks below
  // without a special case.
  access::Role role;
  if (viewer) {
    auto got = store::GroupRole(*srv.Store, r.Context(), group->ID, viewer->ID);
    if (!got) {
      refuse(srv, w, r, 500, "err.rights");
      return std::nullopt;
    }
    role = *got;
  }
  // Visibility counts only in this branch. For a higher minimum, a public group gives no advantage
  // and the rank alone decides.
  if (min_role == access::kReadonly) {
    if (role.Rank() >= 1 || group->Visibility == "public") return GroupAccess{role, *group};
    // A crawler gets the card that names nothing, as for a private repository; a visitor learns
    // nothing of the group.
    if (isCrawler(r)) {
      writeLockedCard(srv, w, r);
    } else if (viewer) {
      refuse(srv, w, r, 403, "err.forbidden");
    } else {
      http::NotFound(w, r);
    }
    return std::nullopt;
  }
  // A crawler has no viewer either, so it is sent to the login page here instead of getting the
  // card.
  if (!viewer) {
    toLogin(w, r);
    return std::nullopt;
  }
  if (role.Rank() < access::Role(min_role).Rank()) {
    refuse(srv, w, r, 403, "err.forbidden");
    return std::nullopt;
  }
  return GroupAccess{role, *group};
}

std::optional<RepoAccess> repoGuard(Server& srv, http::ResponseWriter& w, http::Request& r,
                                    std::string_view min_role) {
  // Unlike guardGroup, this path never leads to the login page: a visitor asking for a higher role
  // gets 403 on a public repository. The answer is already written when ok is false.
  Guarded g = guard(srv, w, r, min_role);
  if (!g.ok) return std::nullopt;
  return RepoAccess{.Viewer = g.user, .Repo = g.repo, .Role = g.role};
}

std::optional<AdminScope> adminScope(Server& srv, http::ResponseWriter& w, http::Request& r,
                                     std::string_view kind) {
  // Any other text, a misspelt kind included, takes the repository path and so needs {owner} and
  // {repo} in the route rather than {path}.
  if (kind == "group") {
    auto g = guardGroup(srv, w, r, access::kMaintainer);
    if (!g) return std::nullopt;
    return AdminScope{g->Group.ID, "/groups/" + g->Group.Path + "?tab=members"};
  }
  auto a = repoGuard(srv, w, r, access::kMaintainer);
  if (!a) return std::nullopt;
  return AdminScope{a->Repo.ID, "/" + a->Repo.FullPath() + "/-/settings?tab=members"};
}

}  // namespace wendrix::server
