// The profile page, the short address and the trailing-slash redirects.
#include "server/people/people.h"

#include <string>
#include <utility>

#include "base/crypto.h"
#include "base/format.h"
#include "base/strings.h"
#include "http/request.h"
#include "http/response.h"
#include "i18n/i18n.h"
#include "names/names.h"
#include "server/core/pagefuncs.h"
#include "server/core/records.h"
#include "server/core/server.h"
#include "server/core/view.h"
#include "server/people/avatars.h"
#include "server/repo/activity.h"
#include "server/repo/stars.h"
#include "store/members.h"
#include "store/store.h"

namespace wendrix::server {

namespace {

// A missing store, a failed lookup and an unknown user all get this same answer, so the visitor
// cannot tell them apart.
void notFound404(http::ResponseWriter& w) { http::WriteError(w, "404 page not found", 404); }

}  // namespace

// Asks visibleIDs which of the owned repositories the viewer may see, then turns those ids back
// into records. The result takes the order of the ids: owned 7, 4, 9 with visible 7, 9 gives
// records 7 and 9. An id that matches no owned record adds nothing.
std::vector<store::Repo> ownedReposVisible(Server& srv, const base::Context& ctx,
                                           std::int64_t owner_id, std::int64_t viewer_id) {
  auto owned = store::ReposByOwner(*srv.Store, ctx, owner_id);
  if (!owned) return {};
  std::vector<store::Repo> out;
  for (std::int64_t id : visibleIDs(srv, ctx, viewer_id, *owned)) {
    for (const store::Repo& r : *owned) {
      if (r.ID == id) out.push_back(r);
    }
  }
  return out;
}

std::vector<store::Group> groupsVisible(Server& srv, const base::Context& ctx, std::int64_t user_id,
                                        std::int64_t viewer_id) {
  auto groups = store::ListGroups(*srv.Store, ctx, user_id);
  if (!groups) return {};
  std::vector<store::Group> out;
  for (const store::Group& g : *groups) {
    if (g.Visibility == "public") {
      out.push_back(g);
      continue;
    }
    // A visitor (0) has no role to read, so only public groups remain.
    if (viewer_id == 0) continue;
    auto role = store::GroupRole(*srv.Store, ctx, g.ID, viewer_id);
    // A role that cannot be read hides the group instead of failing the whole page, as does a rank
    // below 1.
    if (role && role->Rank() >= 1) out.push_back(g);
  }
  return out;
}

// The lists are filtered for the viewer first and the counts taken from them, so the card does not
// reveal how much is hidden. Heading stays empty here: the caller sets it before profileCardValue
// copies the card. The lists return with the card, so the page need not read them again.
ProfileParts profileCard(Server& srv, http::Request& r, std::int64_t viewer_id,
                         std::int64_t contrib, const store::User& user) {
  const base::Context& ctx = r.Context();
  ProfileParts parts;
  parts.Repos = ownedReposVisible(srv, ctx, user.ID, viewer_id);
  parts.Groups = groupsVisible(srv, ctx, user.ID, viewer_id);
  ProfileCard& c = parts.Card;
  c.User = user;
  // A display name of spaces only trims to empty and falls back to the user name.
  c.Name = base::Trim(user.DisplayName);
  if (c.Name.empty()) c.Name = user.Username;
  c.Since = i18n::FormatDate(langOf(r), user.CreatedAt);
  c.Bio = base::Trim(user.Bio);
  // Slashes at the end of the configured address go first, or the joined address would hold a
  // double slash.
  std::string base_url = srv.Cfg.BaseURL;
  while (base_url.ends_with('/')) base_url.pop_back();
  c.URL = base_url + userPage(user.Username);
  c.Repos = static_cast<std::int64_t>(parts.Repos.size());
  c.Groups = static_cast<std::int64_t>(parts.Groups.size());
  c.Contrib = contrib;
  // The test for 0 keeps a visitor from matching a user record whose ID was never set.
  c.Own = viewer_id != 0 && viewer_id == user.ID;
  return parts;
}

tmpl::Value profileCardValue(const ProfileCard& c) {
  return tmpl::Value(tmpl::Map{{"User", userValue(c.User)},
                               {"Name", c.Name},
                               {"Since", c.Since},
                               {"Bio", c.Bio},
                               {"URL", c.URL},
                               {"Heading", c.Heading},
                               {"Repos", c.Repos},
                               {"Groups", c.Groups},
                               {"Contrib", c.Contrib},
                               {"Own", c.Own}});
}

// Each week's days are collected first and moved into that week, so a template loops over weeks
// and, inside, over days.
tmpl::Value heatValue(const activity::Calendar& cal) {
  tmpl::List weeks;
  for (const activity::Week& w : cal.Weeks) {
    tmpl::List days;
    for (const activity::Day& d : w.Days) {
      days.push_back(tmpl::Value(tmpl::Map{{"Off", d.Off}, {"Level", d.Level}, {"Tip", d.Tip}}));
    }
    weeks.push_back(
        tmpl::Value(tmpl::Map{{"Days", tmpl::Value(std::move(days))}, {"Label", w.Label}}));
  }
  return tmpl::Value(tmpl::Map{{"Weeks", tmpl::Value(std::move(weeks))},
                               {"Total", cal.Total},
                               {"TotalText", cal.TotalText}});
}

void profile(Server& srv, http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  if (srv.Store == nullptr) return notFound404(w);
  std::string name = base::ToLower(base::Trim(r.PathValue("username")));
  auto user = store::UserByUsername(*srv.Store, ctx, name);
  if (!user) return notFound404(w);
  View v = srv.view(w, r, user->Username);
  v.Set("Profile", userValue(*user));
  const std::int64_t viewer = v.User ? v.User->ID : 0;
  // When the ids cannot be read the calendar gets an empty list and the page still renders.
  auto ids = store::ListRepoIDs(*srv.Store, ctx, viewer).value_or(std::vector<std::int64_t>{});
  activity::Calendar heat = heatmap(srv, ctx, user->ID, ids, v.Lang);
  // The calendar has to exist before the card, which shows its total as Contrib.
  ProfileParts parts = profileCard(srv, r, viewer, heat.Total, *user);
  parts.Card.Heading = "h1";
  v.Set("Heat", heatValue(heat));
  v.Set("Card", profileCardValue(parts.Card));
  v.Set("Repos", repoList(parts.Repos));
  tmpl::List cards;
  // The cards are built from the list already filtered for the viewer, not from a new read.
  for (const RepoCard& c : repoCards(srv, ctx, viewer, parts.Repos, i18n::Parse(v.Lang))) {
    cards.push_back(cardValue(c));
  }
  v.Set("Cards", tmpl::Value(std::move(cards)));
  v.Set("Groups", groupList(parts.Groups));
  srv.render(w, "profile", std::move(v));
}

void userShort(Server& srv, http::ResponseWriter& w, http::Request& r) {
  std::string name = base::ToLower(base::Trim(r.PathValue("name")));
  // The order counts: the null test guards the lookup, and a malformed name is refused before it
  // reaches the store.
  if (srv.Store == nullptr || !names::ValidUsername(name) ||
      !store::UserByUsername(*srv.Store, r.Context(), name)) {
    return notFound404(w);
  }
  // A temporary redirect, since user names can change and a browser may keep a permanent one.
  http::Redirect(w, r, userPage(name), 302);
}

void trimSlash(Server&, http::ResponseWriter& w, http::Request& r) {
  std::string path = r.RawPath();
  while (path.ends_with('/')) path.pop_back();
  if (path.empty()) path = "/";
  // The query is put back by hand because the path comes without it: "/users/anna//" with "tab=1"
  // becomes "/users/anna?tab=1".
  if (!r.RawQuery().empty()) path += "?" + r.RawQuery();
  http::Redirect(w, r, path, 301);
}

}  // namespace wendrix::server
