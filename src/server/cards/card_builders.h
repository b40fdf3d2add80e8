// Link previews: the card of each kind of page, from what the store and git say of it (the
// card module composes the texts, card/builders.h). Every builder degrades instead of failing:
// a record that cannot be read gives the repository card (the site card for groups and users),
// a detail that cannot be read is left out, a confidential issue or a group that is not public
// gives the locked card. Each git read behind a card has card::kGitReadLimit, and what it read
// is held while the repository's refs stand (held_facts.h), so a card asked again runs no git:
// its store reads alone are made again. Uses card, the store, the repository area's cached
// reads, guards and logos, and the CI area's display status.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "card/card.h"
#include "card/urls.h"

namespace wendrix::http {
class Values;
}
namespace wendrix::store {
struct Repo;
}

namespace wendrix::server {

class Server;

// The builders take the card's three URLs as the card selection formed them (social.h).
card::Render repoCard(Server& s, const base::Context& ctx, const card::URLs& urls,
                      const store::Repo& repo);
// path: the file's path in the repository as the link has it; values: the page's query (rev,
// L); fragment: the link's fragment (a line selector wins over L).
card::Render fileCard(Server& s, const base::Context& ctx, std::string_view path,
                      const http::Values& values, std::string_view fragment,
                      const store::Repo& repo, const card::URLs& urls);
card::Render commitCard(Server& s, const base::Context& ctx, std::string_view id,
                        const card::URLs& urls, const store::Repo& repo);
card::Render mrCard(Server& s, const base::Context& ctx, std::int64_t number,
                    const card::URLs& urls, const store::Repo& repo);
card::Render issueCard(Server& s, const base::Context& ctx, std::int64_t number,
                       const card::URLs& urls, const store::Repo& repo);
card::Render pipeCard(Server& s, const base::Context& ctx, std::int64_t id, const card::URLs& urls,
                      const store::Repo& repo);
card::Render releaseCard(Server& s, const base::Context& ctx, const card::URLs& urls,
                         const store::Repo& repo);
// The release list's card of a repository whose releases alone may be public: repo is the
// reduced record (releaseOnlyCard), avatar possibly empty.
card::Render releaseCardOnly(Server& s, const base::Context& ctx, const card::URLs& urls,
                             const store::Repo& repo, std::string avatar);
card::Render groupCard(Server& s, const base::Context& ctx, std::string_view group_path,
                       const card::URLs& urls);
card::Render userCard(Server& s, const base::Context& ctx, std::string_view username,
                      const card::URLs& urls);

// The repository's logo as a card avatar, else its group's; a user's avatar never. Empty when
// neither has a PNG, JPEG or GIF logo that decodes.
std::string avatarForRepo(Server& s, const base::Context& ctx, const store::Repo& repo);
// The stored logo of an owner (kind "repo" or "group") as PNG, or empty: only PNG, JPEG and
// GIF logos are read, and a file that cannot be read or decoded gives empty.
std::string readLogo(Server& s, std::string_view kind, std::int64_t id, std::string_view mime);

}  // namespace wendrix::server
