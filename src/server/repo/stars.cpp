// Stars and the repository cards of listings.
#include "server/repo/stars.h"

#include "http/request.h"
#include "http/response.h"
#include "server/core/back.h"
#include "server/core/errors.h"
#include "server/core/pagefuncs.h"
#include "server/core/pipeline.h"
#include "server/core/server.h"
#include "server/repo/scope_guards.h"
#include "store/members.h"
#include "store/stars.h"

namespace wendrix::server {

// Keeps the star of a user on a repository and supplies star data to pages. A toggle reads the
// present state, writes its opposite and reports the new state; the web form wraps this with the
// repository guard, the form check and a redirect. Reads for pages treat a store failure as no
// stars, while the toggle passes it on as an error.
Result<bool> opToggleStar(Server& srv, const base::Context& ctx, const store::User& actor,
                          const store::Repo& repo) {
  auto role = store::EffectiveRole(*srv.Store, ctx, actor.ID, repo.ID);
  if (!role) return Fail(opError(500, role.error()));
  // Checked here again because API callers do not come through toggleStar's guard. ID 0 is a
  // visitor, who is refused even on a public repository.
  if (actor.ID == 0 || (role->Rank() < 1 && repo.Visibility != "public")) {
    return Fail(forbidden());
  }
  auto info = store::StarInfo(*srv.Store, ctx, actor.ID, {repo.ID});
  if (!info) return Fail(opError(400, info.error()));
  // Holds the state wanted: a repository already in Starred gives false, so SetStar takes the star
  // away.
  bool now = !info->Starred.contains(repo.ID);
  if (auto set = store::SetStar(*srv.Store, ctx, actor.ID, repo.ID, now); !set) {
    return Fail(opError(400, set.error()));
  }
  return now;
}

void toggleStar(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto a = repoGuard(srv, w, r, access::kReadonly);
  // The order matters: when the guard has refused, its answer is written and the form check must
  // not run after it.
  if (!a || !csrfOK(w, r)) return;
  std::string home = "/" + a->Repo.FullPath();
  auto starred = opToggleStar(srv, r.Context(), who(r).User, a->Repo);
  if (!srv.uiOK(w, r, home, starred ? Status{} : Status(Fail(starred.error())))) return;
  srv.redirect(w, r, localBack(r.Form().Get("back"), home), tr(r, "flash.star"), "");
}

StarState starState(Server& srv, const base::Context& ctx, std::int64_t user_id,
                    std::int64_t repo_id) {
  auto info = store::StarInfo(*srv.Store, ctx, user_id, {repo_id});
  if (!info) return {};
  StarState out;
  // A repository absent from Counts keeps the default of 0.
  if (auto it = info->Counts.find(repo_id); it != info->Counts.end()) out.Count = it->second;
  out.Starred = info->Starred.contains(repo_id);
  return out;
}

std::vector<RepoCard> repoCards(Server& srv, const base::Context& ctx, std::int64_t viewer_id,
                                const std::vector<store::Repo>& repos, const i18n::Lang& lang) {
  std::vector<RepoCard> out;
  // An empty listing returns before any store call.
  if (repos.empty()) return out;
  std::vector<std::int64_t> ids;
  for (const store::Repo& repo : repos) ids.push_back(repo.ID);
  auto info = store::StarInfo(*srv.Store, ctx, viewer_id, ids);
  std::string base(std::string_view(srv.Cfg.BaseURL));
  while (!base.empty() && base.back() == '/') base.pop_back();
  for (const store::Repo& repo : repos) {
    RepoCard card{.Repo = repo};
    // Tested for each card, so after a failed star lookup the cards still carry their address and
    // dates.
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
