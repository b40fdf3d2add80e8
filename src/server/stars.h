// Stars of repositories (stars.cpp): the star toggle "POST /{owner}/{repo}/-/star"
// (toggleStar), a repository's star count with the viewer's star (starState) and the
// repository cards of listings (repoCards). Uses the administration operations, store, i18n
// and the request pipeline.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "http/fwd.h"
#include "i18n/i18n.h"
#include "store/repos.h"

namespace wendrix::server {

class Server;

void toggleStar(Server& srv, http::ResponseWriter& w, http::Request& r);

struct StarState {
  std::int64_t Count = 0;
  bool Starred = false;
};
// A failure of the store gives 0 and false.
StarState starState(Server& srv, const base::Context& ctx, std::int64_t user_id,
                    std::int64_t repo_id);

// One repository in a listing.
struct RepoCard {
  store::Repo Repo;
  std::int64_t Stars = 0;
  bool Starred = false;  // Whether the viewer starred it.
  std::string URL;       // Absolute address of the repository page, from base_url.
  std::string When;      // The creation date in the viewer's language.
  std::string Pushed;    // The last-push label.
};
// One card per repository in the given order; the counts come from one store call, whose
// failure leaves every count at 0 and every star off.
std::vector<RepoCard> repoCards(Server& srv, const base::Context& ctx, std::int64_t viewer_id,
                                const std::vector<store::Repo>& repos, const i18n::Lang& lang);

// The return target of a form's "back" field: a local path (beginning with "/", not with "//",
// and without "://" anywhere), else the fallback.
std::string localBack(std::string_view back, std::string_view fallback);

}  // namespace wendrix::server
