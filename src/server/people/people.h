// People (people.cpp): the public profile "/users/{username}" with its card, calendar,
// repositories and groups as far as the viewer may see them, the short address "/{name}", the
// trailing-slash redirects of profile and group addresses. Uses store, activity, i18n and the
// page model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "activity/activity.h"
#include "base/context.h"
#include "http/fwd.h"
#include "store/groups.h"
#include "store/repos.h"
#include "store/users.h"
#include "tmpl/value.h"

namespace wendrix::server {

class Server;

void profile(Server& srv, http::ResponseWriter& w, http::Request& r);
void userShort(Server& srv, http::ResponseWriter& w, http::Request& r);
void trimSlash(Server& srv, http::ResponseWriter& w, http::Request& r);

// The card that introduces a person on the profile page and the dashboard.
struct ProfileCard {
  store::User User;
  std::string Name;     // The display name, or the user name when that is blank.
  std::string Since;    // The creation date in the request's language; empty for none.
  std::string Bio;      // Trimmed.
  std::string URL;      // Absolute address of the profile.
  std::string Heading;  // "h1" on the profile, "h2" on the dashboard: the caller's.
  std::int64_t Repos = 0;
  std::int64_t Groups = 0;
  std::int64_t Contrib = 0;  // The calendar's total.
  bool Own = false;          // The viewer is this user.
};
struct ProfileParts {
  ProfileCard Card;
  std::vector<store::Repo> Repos;    // The user's own repositories the viewer may see.
  std::vector<store::Group> Groups;  // The user's groups the viewer may see.
};
ProfileParts profileCard(Server& srv, http::Request& r, std::int64_t viewer_id,
                         std::int64_t contrib, const store::User& user);
// The repositories the user owns (not through groups), in the store's push order, that the
// viewer (0: visitor) may see; a failed read gives none.
std::vector<store::Repo> ownedReposVisible(Server& srv, const base::Context& ctx,
                                           std::int64_t owner_id, std::int64_t viewer_id);
// The user's groups: public ones, and others where the signed-in viewer has a role.
std::vector<store::Group> groupsVisible(Server& srv, const base::Context& ctx, std::int64_t user_id,
                                        std::int64_t viewer_id);

// The page values of a card and a calendar.
tmpl::Value profileCardValue(const ProfileCard& card);
tmpl::Value heatValue(const activity::Calendar& cal);

}  // namespace wendrix::server
