// The landing page, the dashboard, the "new" page and the slug preview.
#include "server/people/dashboard.h"

#include <charconv>

#include "base/log.h"
#include "base/strings.h"
#include "http/request.h"
#include "http/response.h"
#include "names/names.h"
#include "server/core/errors.h"
#include "server/core/pipeline.h"
#include "server/core/records.h"
#include "server/core/server.h"
#include "server/core/view.h"
#include "server/people/create.h"
#include "server/people/people.h"
#include "server/repo/activity.h"
#include "server/repo/repo_guard.h"
#include "store/members.h"
#include "store/store.h"
#include "tmpl/tmpl.h"

namespace wendrix::server {

namespace {

// The cards of the repositories whose releases alone are public to the viewer, highest id
// first; nothing on a failure.
std::vector<store::Repo> releaseOnlyRepos(Server& srv, const base::Context& ctx,
                                          std::int64_t user_id) {
  // Both lookups may fail without failing the page: the caller then shows an empty list. Each row
  // passes through releaseOnlyCard before it reaches a template.
  auto ids = store::ListReleaseOnlyRepoIDs(*srv.Store, ctx, user_id);
  if (!ids) return {};
  auto repos = store::ReposByIDs(*srv.Store, ctx, *ids);
  if (!repos) return {};
  std::vector<store::Repo> cards;
  cards.reserve(repos->size());
  for (const store::Repo& repo : *repos) cards.push_back(releaseOnlyCard(repo));
  return cards;
}

// The first value of the query key, "" when absent.
std::string query(const http::Request& r, std::string_view key) { return r.Query().Get(key); }

void landing(Server& srv, http::ResponseWriter& w, http::Request& r) {
  View v = srv.view(w, r, "");
  v.Title.clear();
  std::vector<store::Repo> repos;
  // User id 0 stands for a visitor without an account, also when a signed-in crawler is sent here.
  // A failed lookup leaves the list empty and the page is still shown.
  if (auto ids = store::ListRepoIDs(*srv.Store, r.Context(), 0)) {
    if (auto got = store::ReposByIDs(*srv.Store, r.Context(), *ids)) repos = std::move(*got);
  }
  store::SortReposByPush(repos);
  v.Set("Repos", repoList(repos));
  v.Set("ReleaseRepos", repoList(releaseOnlyRepos(srv, r.Context(), 0)));
  srv.render(w, "home", std::move(v));
}

// The overview's short form of a list: the first entries and how many were left out.
template <class T>
std::vector<T> firstOf(const std::vector<T>& all, std::int64_t* more) {
  // With ten entries or fewer the count is left untouched, so the caller must start it at 0.
  // Twelve entries give the first ten and a count of 2.
  if (all.size() <= kDashOverview) return all;
  *more = static_cast<std::int64_t>(all.size() - kDashOverview);
  return std::vector<T>(all.begin(), all.begin() + kDashOverview);
}

void overviewFailed(Server& srv, http::ResponseWriter& w, http::Request& r, const Error& err) {
  // The cause goes to the log only; the visitor gets the translated general message with status
  // 500.
  if (srv.Log) srv.Log->Error("request", {base::ErrAttr(err), {"path", r.Path()}});
  http::WriteError(w, tr(r, "err.overview"), 500);
}

void dashboard(Server& srv, http::ResponseWriter& w, http::Request& r, const store::User& user) {
  const base::Context& ctx = r.Context();
  // The ids are kept beside the loaded rows, because the calendar below is computed from them.
  auto ids = store::ListRepoIDs(*srv.Store, ctx, user.ID);
  if (!ids) return overviewFailed(srv, w, r, ids.error());
  auto repos = store::ReposByIDs(*srv.Store, ctx, *ids);
  if (!repos) return overviewFailed(srv, w, r, repos.error());
  store::SortReposByPush(*repos);

  // "/?all=repos" is sent on to "/?tab=repos". The value is compared with the two known words
  // first, so no other query text can end up in the redirect address.
  if (std::string all = query(r, "all"); all == "repos" || all == "groups") {
    return http::Redirect(w, r, "/?tab=" + all, 303);
  }
  std::string tab = query(r, "tab");
  // An unknown tab falls back to the empty name, which is the overview.
  if (tab != "repos" && tab != "groups") tab.clear();

  auto groups = store::ListGroups(*srv.Store, ctx, user.ID);
  if (!groups) return overviewFailed(srv, w, r, groups.error());
  // The push times only decide the order: without them the groups stay in the order the store
  // gave.
  if (auto times = store::GroupPushTimes(*srv.Store, ctx)) store::SortGroupsByPush(*groups, *times);

  View v = srv.view(w, r, "nav.dashboard");
  v.Title = tr(r, "nav.dashboard");
  v.Page = "dashboard";
  v.Set("DashTab", tab);
  // The counts are those of the full lists, taken before paging or shortening.
  v.Set("DashRepoN", static_cast<std::int64_t>(repos->size()));
  v.Set("DashGroupN", static_cast<std::int64_t>(groups->size()));
  std::int64_t more_repos = 0, more_groups = 0;
  // The open tab gets a page of 50 and the other list its first ten; the overview shortens both.
  // As the tab has one value, dashPage runs at most once, so its page keys in the model always
  // belong to the open tab.
  v.Set("Repos", repoList(tab == "repos" ? dashPage(v, r, *repos) : firstOf(*repos, &more_repos)));
  v.Set("Groups",
        groupList(tab == "groups" ? dashPage(v, r, *groups) : firstOf(*groups, &more_groups)));
  // Set after the two lists, as firstOf fills the counts; a paged list leaves its count at 0.
  v.Set("MoreRepos", more_repos);
  v.Set("MoreGroups", more_groups);
  v.Set("ReleaseRepos", repoList(releaseOnlyRepos(srv, ctx, user.ID)));
  // The calendar over every repository of the list, unpaged, and the user's own card; both on
  // every tab, shown on the overview.
  activity::Calendar heat = heatmap(srv, ctx, user.ID, *ids, v.Lang);
  // Needs the calendar's total, so the calendar is computed first.
  ProfileParts parts = profileCard(srv, r, user.ID, heat.Total, user);
  parts.Card.Heading = "h2";
  v.Set("Heat", heatValue(heat));
  v.Set("Card", profileCardValue(parts.Card));
  srv.render(w, "dashboard", std::move(v));
}

}  // namespace

template <class T>
std::vector<T> dashPage(View& v, const http::Request& r, const std::vector<T>& all) {
  // Division rounded up: 120 entries give 169 / 50 = 3 pages. An empty list would give 0 and is
  // raised to 1, so page numbers always start at 1.
  std::int64_t pages = std::max<std::int64_t>(
      1, static_cast<std::int64_t>((all.size() + kDashPageSize - 1) / kDashPageSize));
  std::int64_t page = 1;
  std::string text = r.Query().Get("page");
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be a number: "2x", an empty value or a number too large for 64 bits leaves
  // page 1. With 3 pages, "999" is held to 3.
  if (ec == std::errc() && end == text.data() + text.size() && n > 0) page = std::min(n, pages);
  v.Set("DashPage", page);
  v.Set("DashPages", pages);
  // 0 means that there is no such neighbour page.
  v.Set("DashPrev", page > 1 ? page - 1 : 0);
  v.Set("DashNext", page < pages ? page + 1 : 0);
  // Page 3 of 120 entries runs from 100 up to 120, the end being held to the list's size. As the
  // page never exceeds the page count, the range is empty only for an empty list.
  std::size_t from = static_cast<std::size_t>(page - 1) * kDashPageSize;
  std::size_t to = std::min(from + kDashPageSize, all.size());
  if (from >= to) return {};
  return std::vector<T>(all.begin() + static_cast<std::ptrdiff_t>(from),
                        all.begin() + static_cast<std::ptrdiff_t>(to));
}

// The template's body is in this source file, so other files can link only against the types named
// here; a new entry type needs its own line.
template std::vector<store::Repo> dashPage(View&, const http::Request&,
                                           const std::vector<store::Repo>&);
template std::vector<store::Group> dashPage(View&, const http::Request&,
                                            const std::vector<store::Group>&);

void home(Server& srv, http::ResponseWriter& w, http::Request& r) {
  const principal& p = who(r);
  // A crawler sees the landing page, as the page model carries no user for it.
  if (!p.OK || isCrawler(r)) return landing(srv, w, r);
  dashboard(srv, w, r, p.User);
}

void newPage(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto user = loginRequired(w, r);
  if (!user) return;
  // A failed group lookup still opens the page, with no groups to choose from.
  auto groups = store::ListGroups(*srv.Store, r.Context(), user->ID);
  View v = srv.view(w, r, "title.new");
  v.Page = "new";
  v.Set("Groups", groupList(groups ? *groups : std::vector<store::Group>{}));
  srv.render(w, "new", std::move(v));
}

std::string publicHost(std::string_view base_url) {
  std::string_view u = base::TrimView(base_url);
  std::size_t scheme = u.find("://");
  // Without a scheme there is no telling where the host starts, so the result is empty.
  if (scheme == std::string_view::npos || scheme == 0) return "";
  std::string_view rest = u.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return std::string(rest);
}

PreviewOwner previewOwnerRef(Server& srv, http::Request& r, const store::User& user) {
  PreviewOwner self{store::RepoOwner::kUser, user.ID, user.Username};
  std::string candidate = base::Trim(r.Query().Get("owner"));
  // The user's own name is settled here, before any group is looked up.
  if (candidate.empty() || candidate == user.Username) return self;
  auto group = store::GroupByPath(*srv.Store, r.Context(), candidate);
  if (!group) return self;
  auto role = store::GroupRole(*srv.Store, r.Context(), group->ID, user.ID);
  // An unknown group, a failed lookup and a group without a role for the user all give the user's
  // own namespace, so the preview does not tell them apart.
  if (!role || role->Rank() == 0) return self;
  return {store::RepoOwner::kGroup, group->ID, group->Path};
}

void slugPreview(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto user = loginRequired(w, r);
  if (!user) return;
  std::string kind = r.Query().Get("kind");
  std::string name = r.Query().Get("name");
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  // Every outcome past the login check is a 200; a name that cannot be used shows as empty texts
  // with "available" false.
  auto answer = [&](std::string_view slug, std::string_view url, bool available) {
    w.WriteHeader(200);
    (void)w.Write("{\"name\":" + tmpl::JSONString(slug) + ",\"url\":" + tmpl::JSONString(url) +
                  ",\"available\":" + (available ? "true" : "false") + "}\n");
  };
  auto slug = names::Slug(kind, name);
  if (base::TrimView(name).empty() || !slug) return answer("", "", false);
  // The address comes from base_url alone, never from the request's Host header.
  std::string host = publicHost(srv.Cfg.BaseURL);
  Result<bool> taken = true;
  std::string url;
  if (kind == "repo") {
    PreviewOwner owner = previewOwnerRef(srv, r, *user);
    url = host + "/" + owner.Path + "/" + *slug;
    // Whether a repository name is free depends on the owner, so the check uses the same owner as
    // the address shown.
    taken = store::SlugTaken(*srv.Store, r.Context(), "repo", *slug, owner.Kind, owner.ID);
  } else {
    // Any kind other than "repo" that names::Slug accepts is previewed as a group, whose address
    // carries no owner.
    url = host + "/groups/" + *slug;
    taken = store::SlugTaken(*srv.Store, r.Context(), "group", *slug, store::RepoOwner::kUser,
                             user->ID);
  }
  // Free only when the lookup succeeded and found nothing: a failed lookup counts as not
  // available.
  answer(*slug, url, taken && !*taken);
}

}  // namespace wendrix::server
