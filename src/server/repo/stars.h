// Stars of repositories (stars.cpp): the star toggle "POST /{owner}/{repo}/-/star"
// (toggleStar), a repository's star count with the viewer's star (starState) and the
// repository cards of listings (repoCards), with the star operation the API shares. Uses store,
// i18n and the request pipeline.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "http/fwd.h"
#include "i18n/i18n.h"
#include "server/core/records.h"
#include "store/repos.h"
#include "store/users.h"

namespace wendrix::server {

class Server;

void toggleStar(Server& srv, http::ResponseWriter& w, http::Request& r);
// Flips the actor's star; true when the repository is starred now. The web form and the API
// call it.
Result<bool> opToggleStar(Server& srv, const base::Context& ctx, const store::User& actor,
                          const store::Repo& repo);

struct StarState {
  std::int64_t Count = 0;
  bool Starred = false;
};
// A failure of the store gives 0 and false.
StarState starState(Server& srv, const base::Context& ctx, std::int64_t user_id,
                    std::int64_t repo_id);

// One card per repository in the given order; the counts come from one store call, whose
// failure leaves every count at 0 and every star off.
std::vector<RepoCard> repoCards(Server& srv, const base::Context& ctx, std::int64_t viewer_id,
                                const std::vector<store::Repo>& repos, const i18n::Lang& lang);

}  // namespace wendrix::server
