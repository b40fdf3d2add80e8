// Stars and the repository cards of listings.
#include "server/stars.h"

#include "http/request.h"
#include "http/response.h"
#include "server/admin_ops.h"
#include "server/errors.h"
#include "server/pagefuncs.h"
#include "server/pipeline.h"
#include "server/scope_guards.h"
#include "server/server.h"
#include "store/stars.h"

namespace wendrix::server {

// Toggles a viewer's star on a repository and supplies star counts and states to single pages and
// listings. The toggle passes the repository guard and the form check before it writes, then
// redirects to the form's local return path or, failing that, the repository page. The read side
// asks the store for counts and the viewer's stars together and treats a repository without a
// count as having 0.
std::string localBack(std::string_view back, std::string_view fallback) {
  if (back.starts_with("/") && !back.starts_with("//") &&
      back.find("://") == std::string_view::npos) {
    return std::string(back);
  }
  return std::string(fallback);
}

void toggleStar(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto a = repoGuard(srv, w, r, access::kReadonly);
  // The order matters: the form check runs only once the guard has yielded a repository, and
  // nothing is written before both have passed.
  if (!a || !csrfOK(w, r)) return;
  std::string home = "/" + a->Repo.FullPath();
  auto starred = opToggleStar(srv, r.Context(), who(r).User, a->Repo);
  // A failed toggle is reported against the repository page and ends here, so the success message
  // below is never sent for it.
  if (!srv.uiOK(w, r, home, starred ? Status{} : Status(Fail(starred.error())))) return;
  srv.redirect(w, r, localBack(r.Form().Get("back"), home), tr(r, "flash.star"), "");
}

StarState starState(Server& srv, const base::Context& ctx, std::int64_t user_id,
                    std::int64_t repo_id) {
  auto info = store::StarInfo(*srv.Store, ctx, user_id, {repo_id});
  if (!info) return {};
  StarState out;
  if (auto it = info->Counts.find(repo_id); it != info->Counts.end()) out.Count = it->second;
  out.Starred = info->Starred.contains(repo_id);
  return out;
}

std::vector<RepoCard> repoCards(Server& srv, const base::Context& ctx, std::int64_t viewer_id,
                                const std::vector<store::Repo>& repos, const i18n::Lang& lang) {
  std::vector<RepoCard> out;
  if (repos.empty()) return out;
  // Ids are collected first so that a listing of 50 repositories costs one star query, not 50.
  std::vector<std::int64_t> ids;
  for (const store::Repo& repo : repos) ids.push_back(repo.ID);
  auto info = store::StarInfo(*srv.Store, ctx, viewer_id, ids);
  std::string base(std::string_view(srv.Cfg.BaseURL));
  while (!base.empty() && base.back() == '/') base.pop_back();
  for (const store::Repo& repo : repos) {
    RepoCard card{.Repo = repo};
    // Checked inside the loop so that a failed star query still yields complete cards, just
    // without stars.
    if (info) {
      if (auto it = info->Counts.find(repo.ID); it != info->Counts.end()) card.Stars = it->second;
      card.Starred = info->Starred.contains(repo.ID);
    }
    card.URL = base + "/" + repo.FullPath();
    card.When = i18n::FormatDate(lang, repo.CreatedAt);
    card.Pushed = pushedLabel(lang, repo.PushedAt);
    out.push_back(std::move(card));
  }
  return out;
}

}  // namespace wendrix::server
