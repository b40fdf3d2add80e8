// The profile page, the short address, the trailing-slash redirects and commit authors.
#include "server/people.h"

#include <string>
#include <utility>

#include "base/crypto.h"
#include "base/format.h"
#include "base/strings.h"
#include "http/request.h"
#include "http/response.h"
#include "i18n/i18n.h"
#include "names/names.h"
#include "server/activity.h"
#include "server/avatars.h"
#include "server/pagefuncs.h"
#include "server/records.h"
#include "server/server.h"
#include "server/stars.h"
#include "server/view.h"
#include "store/members.h"
#include "store/store.h"

namespace wendrix::server {

namespace {

// Builds the profile page and its redirects, and turns git commits into rows that show a known
// user, a pusher or a generated picture. For a profile, the repositories and groups are first
// narrowed to what the viewer may see, and the same lists then supply both the card's numbers and
// the page's sections. For commits, presentCommits reads all pushers at once and passes each
// commit through oneCommit and finishCommit, with one email cache shared by the whole list.
void notFound404(http::ResponseWriter& w) { http::WriteError(w, "404 page not found", 404); }

std::string userPage(std::string_view name) { return "/users/" + std::string(name); }

}  // namespace

std::vector<store::Repo> ownedReposVisible(Server& srv, const base::Context& ctx,
                                           std::int64_t owner_id, std::int64_t viewer_id) {
  auto owned = store::ReposByOwner(*srv.Store, ctx, owner_id);
  if (!owned) return {};
  std::vector<store::Repo> out;
  // The result follows the order of visibleIDs, not that of the owner's list; each id is matched
  // back to its repository by a scan. A failed read above looks the same as owning nothing.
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
    // Public groups need no role lookup and are shown to signed-out viewers as well.
    if (g.Visibility == "public") {
      out.push_back(g);
      continue;
    }
    // Viewer 0 means nobody is signed in, so there is no role to look up. For the others, a role
    // that cannot be read hides the group.
    if (viewer_id == 0) continue;
    auto role = store::GroupRole(*srv.Store, ctx, g.ID, viewer_id);
    if (role && role->Rank() >= 1) out.push_back(g);
  }
  return out;
}

// Returns the lists along with the card, so the caller need not query them again. The contribution
// total is passed in because the caller has already computed the calendar, and Heading is left for
// the caller to set.
ProfileParts profileCard(Server& srv, http::Request& r, std::int64_t viewer_id,
                         std::int64_t contrib, const store::User& user) {
  const base::Context& ctx = r.Context();
  ProfileParts parts;
  parts.Repos = ownedReposVisible(srv, ctx, user.ID, viewer_id);
  parts.Groups = groupsVisible(srv, ctx, user.ID, viewer_id);
  ProfileCard& c = parts.Card;
  c.User = user;
  c.Name = base::Trim(user.DisplayName);
  if (c.Name.empty()) c.Name = user.Username;
  c.Since = i18n::FormatDate(langOf(r), user.CreatedAt);
  c.Bio = base::Trim(user.Bio);
  // userPage starts with a slash, so a base address ending in one would give "//users/ana".
  std::string base_url = srv.Cfg.BaseURL;
  while (base_url.ends_with('/')) base_url.pop_back();
  c.URL = base_url + userPage(user.Username);
  // Counts what this viewer may see, so two viewers can get different numbers for the same user.
  c.Repos = static_cast<std::int64_t>(parts.Repos.size());
  c.Groups = static_cast<std::int64_t>(parts.Groups.size());
  c.Contrib = contrib;
  // The test for 0 keeps a signed-out viewer from ever matching.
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

// Keeps the order of the weeks and of the days in them. Labels, tips and the total's text are
// copied as they come, so no language is needed here.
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
  // Lower-cased before the lookup, so "Ana" and "ana" open the same profile.
  std::string name = base::ToLower(base::Trim(r.PathValue("username")));
  auto user = store::UserByUsername(*srv.Store, ctx, name);
  if (!user) return notFound404(w);
  View v = srv.view(w, r, user->Username);
  v.Set("Profile", userValue(*user));
  const std::int64_t viewer = v.User ? v.User->ID : 0;
  // Listed for the viewer, not for the profile's user. A failed read hands the calendar an empty
  // list instead of failing the page.
  auto ids = store::ListRepoIDs(*srv.Store, ctx, viewer).value_or(std::vector<std::int64_t>{});
  activity::Calendar heat = heatmap(srv, ctx, user->ID, ids, v.Lang);
  ProfileParts parts = profileCard(srv, r, viewer, heat.Total, *user);
  // Has to be set before profileCardValue below, which copies the card into template values.
  parts.Card.Heading = "h1";
  v.Set("Heat", heatValue(heat));
  v.Set("Card", profileCardValue(parts.Card));
  v.Set("Repos", repoList(parts.Repos));
  tmpl::List cards;
  for (const RepoCard& c : repoCards(srv, ctx, viewer, parts.Repos, i18n::Parse(v.Lang))) {
    cards.push_back(cardValue(c));
  }
  v.Set("Cards", tmpl::Value(std::move(cards)));
  v.Set("Groups", groupList(parts.Groups));
  srv.render(w, "profile", std::move(v));
}

void userShort(Server& srv, http::ResponseWriter& w, http::Request& r) {
  std::string name = base::ToLower(base::Trim(r.PathValue("name")));
  // The order matters: the store pointer is tested before it is used, and a malformed name is
  // turned away without a query.
  if (srv.Store == nullptr || !names::ValidUsername(name) ||
      !store::UserByUsername(*srv.Store, r.Context(), name)) {
    return notFound404(w);
  }
  // Temporary, so browsers normally ask again the next time, unlike the permanent 301 in
  // trimSlash.
  http::Redirect(w, r, userPage(name), 302);
}

void trimSlash(Server&, http::ResponseWriter& w, http::Request& r) {
  std::string path = r.RawPath();
  while (path.ends_with('/')) path.pop_back();
  // "/ana/app//" becomes "/ana/app", while a path of slashes alone is emptied by the loop and
  // needs this to be a path again. The query is put back below, so "?tab=2" survives the redirect.
  if (path.empty()) path = "/";
  if (!r.RawQuery().empty()) path += "?" + r.RawQuery();
  http::Redirect(w, r, path, 301);
}

// Remembers hits in cache and unknown emails in misses, so each distinct email reaches the store
// at most once while the caller keeps the two. Without misses, a list full of commits by one
// unknown author would query again for every row.
std::optional<store::User> userForEmail(Server& srv, const base::Context& ctx,
                                        std::string_view email, EmailCache& cache,
                                        EmailMisses& misses) {
  if (srv.Store == nullptr) return std::nullopt;
  // Both collections use this form as their key, so spellings that differ in case or outer blanks
  // share one entry.
  std::string key = base::ToLower(base::Trim(email));
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  if (misses.contains(key)) return std::nullopt;
  auto user = store::UserByGitEmail(*srv.Store, ctx, key);
  if (user) {
    cache.emplace(key, *user);
  } else {
    misses.insert(key);
  }
  return user;
}

// Picks the person to show in a fixed order: the user owning the commit's email, else the pusher,
// else the raw author name set at the start. Only the email match fills Who and WhoURL; the other
// cases leave them to finishCommit.
CommitRow oneCommit(Server& srv, const base::Context& ctx, std::string_view lang, EmailCache& cache,
                    EmailMisses& misses, const gitrepo::Commit& c, const store::Pusher& pusher) {
  CommitRow row;
  row.SHA = c.SHA;
  row.Short = c.Short;
  row.Author = c.Author;
  row.Date = c.Date;
  row.Subject = c.Subject;
  row.Body = c.Body;
  row.When = i18n::Ago(i18n::Parse(lang), c.Unix);
  row.Initial = initialOf(c.Author);
  if (auto user = userForEmail(srv, ctx, c.Email, cache, misses)) {
    row.Author = user->Username;
    row.Who = base::Trim(user->DisplayName);
    if (row.Who.empty()) row.Who = user->Username;
    row.UserURL = row.WhoURL = userPage(user->Username);
    row.Avatar = user->AvatarURL;
    row.Initial = initialOf(user->Username);
  } else if (pusher.UserID != 0 && !pusher.Username.empty()) {
    row.Author = pusher.Username;
    row.UserURL = userPage(pusher.Username);
    row.Avatar = pusher.AvatarURL;
    row.Initial = initialOf(pusher.Username);
    std::string raw = base::Trim(c.Author);
    // An author "Build Bot" pushed by "ana" shows ana as Author, with RawName "Build Bot" and
    // PushedBy "ana". An author "Ana" is the same name apart from case, so nothing extra is shown.
    if (!raw.empty() && base::ToLower(raw) != base::ToLower(pusher.Username)) {
      row.RawName = raw;
      row.PushedBy = pusher.Username;
    }
  }
  // Passes the commit's own author, not row.Author, which may by now hold the pusher's name.
  return finishCommit(c.Email, c.Author, std::move(row));
}

// Fills the gaps left by the caller. Who falls back to the trimmed author and then to row.Author;
// a Who already set is kept.
CommitRow finishCommit(std::string_view email, std::string_view author, CommitRow row) {
  if (base::Trim(row.Who).empty()) {
    row.Who = base::Trim(author);
    if (row.Who.empty()) row.Who = row.Author;
  }
  // Only rows without a profile link get a generated picture. It is keyed by email, so a person
  // committing under two names keeps one picture; without an email, Who is the key.
  if (row.WhoURL.empty()) {
    std::string key = base::Trim(email);
    row.Ident = identiconSVG(key.empty() ? row.Who : key);
  }
  return row;
}

std::vector<CommitRow> presentCommits(Server& srv, const base::Context& ctx, std::int64_t repo_id,
                                      const std::vector<gitrepo::Commit>& commits,
                                      std::string_view lang) {
  std::vector<std::string> shas;
  for (const gitrepo::Commit& c : commits) {
    if (!c.SHA.empty()) shas.push_back(c.SHA);
  }
  store::PusherMap pushers;
  // One read covers the whole list. Without a store, a repository id or any SHA it is skipped, and
  // the rows are still built, just without pushers.
  if (srv.Store != nullptr && repo_id != 0 && !shas.empty()) {
    pushers = store::PushersBySHA(*srv.Store, ctx, repo_id, shas).value_or(store::PusherMap{});
  }
  // Both live for this call only, so a changed email is seen on the next one. Fifty commits from
  // two emails cost at most two lookups.
  EmailCache cache;
  EmailMisses misses;
  std::vector<CommitRow> rows;
  rows.reserve(commits.size());
  for (const gitrepo::Commit& c : commits) {
    auto p = pushers.find(c.SHA);
    // An empty Pusher stands for an unknown one and fails the test in oneCommit, which then keeps
    // the raw author.
    rows.push_back(oneCommit(srv, ctx, lang, cache, misses, c,
                             p == pushers.end() ? store::Pusher{} : p->second));
  }
  return rows;
}

// Ident is the one field passed on as ready HTML. finishCommit fills it from identiconSVG, which
// writes only coordinates and palette colours, so no commit text gets into the markup; that has to
// stay so. The Pipe fields are not set by oneCommit or finishCommit.
tmpl::Value commitRowValue(const CommitRow& row) {
  return tmpl::Value(tmpl::Map{{"SHA", row.SHA},
                               {"Short", row.Short},
                               {"Author", row.Author},
                               {"Who", row.Who},
                               {"Date", row.Date},
                               {"Subject", row.Subject},
                               {"Body", row.Body},
                               {"When", row.When},
                               {"UserURL", row.UserURL},
                               {"WhoURL", row.WhoURL},
                               {"Avatar", row.Avatar},
                               {"Initial", row.Initial},
                               {"RawName", row.RawName},
                               {"PushedBy", row.PushedBy},
                               {"Ident", tmpl::TrustedHtml(row.Ident)},
                               {"PipeID", row.PipeID},
                               {"PipeStatus", row.PipeStatus},
                               {"PipeLabel", row.PipeLabel},
                               {"PipeDuration", row.PipeDuration},
                               {"PipeStages", stageViewsValue(row.PipeStages)},
                               {"PipeLive", row.PipeLive},
                               {"PipeFailed", row.PipeFailed}});
}

// Draws a 5 by 5 picture that depends only on the key, ignoring case and outer blanks. The first
// digest byte picks the colour and the next fifteen decide the cells, well within the 32 bytes of
// SHA-256.
std::string identiconSVG(std::string_view key) {
  static constexpr std::string_view kPalette[] = {"#1f6feb", "#146c43", "#9f2d2d", "#8a5a00",
                                                  "#6f42c1", "#0f766e", "#b45309"};
  const std::string digest = base::Sha256(base::ToLower(base::Trim(key)));
  // The cast matters: a plain char may be negative, which would make the palette index below
  // negative too.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(digest[i]); };
  // The 7 is the number of palette entries and has to change with it. A byte of 16 gives 16 % 7 =
  // 2, the third colour.
  const std::string_view colour = kPalette[byte(0) % 7];
  std::string svg = R"(<svg class="avatar ident" viewBox="0 0 5 5" aria-hidden="true">)"
                    R"(<rect width="5" height="5" fill="#eef2f7"/>)";
  auto cell = [&](int x, int y) {
    svg += base::Sprintf(R"(<rect x="%d" y="%d" width="1" height="1" fill="%s"/>)", x, y, colour);
  };
  bool any = false;
  std::size_t next = 1;
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 3; ++x) {
      // Takes one byte per cell, row by row, and an even byte fills the cell. The increment sits
      // in the test so that skipped cells use up their byte as well.
      if ((byte(next++) & 1) != 0) continue;
      any = true;
      cell(x, y);
      // Mirrors columns 0 and 1 onto 4 and 3; column 2 is the axis and is drawn once.
      if (x < 2) cell(4 - x, y);
    }
  }
  // Fifteen odd bytes would leave only the background, so the centre cell is filled instead.
  if (!any) cell(2, 2);
  svg += "</svg>";
  return svg;
}

}  // namespace wendrix::server
