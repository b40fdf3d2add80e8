// The group page.
#include "server/settingspages/group_page.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "access/roles.h"
#include "base/strings.h"
#include "http/form.h"
#include "http/request.h"
#include "server/core/pipeline.h"
#include "server/core/records.h"
#include "server/core/server.h"
#include "server/core/view.h"
#include "server/mr/approvals.h"
#include "server/people/people.h"
#include "server/repo/activity.h"
#include "server/repo/scope_guards.h"
#include "server/repo/stars.h"
#include "server/runners/runners.h"
#include "server/settings/secret_choices.h"
#include "server/settings/secrets.h"
#include "server/settingspages/scope_parts.h"
#include "store/members.h"
#include "store/store.h"

namespace wendrix::server {

namespace {

// The group's repositories the viewer may read: the public ones, and for a signed-in viewer
// those the store lists as readable for them (one query for every repository, not a role
// lookup per repository). A failing query leaves the public ones.
std::vector<store::Repo> readableRepos(Server& srv, const base::Context& ctx,
                                       const std::vector<store::Repo>& all, std::int64_t viewer) {
  // A viewer of 0 means nobody is signed in. The query is then skipped and the set stays empty,
  // which leaves the public repositories only.
  std::unordered_set<std::int64_t> readable;
  if (viewer != 0) {
    if (auto ids = store::ListRepoIDs(*srv.Store, ctx, viewer)) {
      readable.insert(ids->begin(), ids->end());
    }
  }
  std::vector<store::Repo> out;
  for (const store::Repo& repo : all) {
    // Either condition is enough: a public repository passes even if the store did not list it.
    // The order of the input is kept.
    if (repo.Visibility == "public" || readable.contains(repo.ID)) out.push_back(repo);
  }
  return out;
}

// The settings tab's own fields; every list that cannot be read stays empty.
void settingsTabFields(Server& srv, http::ResponseWriter& w, http::Request& r, View& v,
                       const store::Group& group, const std::vector<store::Member>& members) {
  const base::Context& ctx = r.Context();
  // The null repository marks a group scope, which has no inherited secrets to show.
  secretPanel(srv, ctx, v, store::ScopeKind::kGroup, group.ID, nullptr);
  webhookSection(srv, r, v, "settings", store::ScopeKind::kGroup, group.ID,
                 groupSecretChoices(srv, r, group));
  fillGroupApproval(srv, r, v, group);
  fillGroupRunners(srv, w, r, v, group);
  // Compares with the group's owner and not the role: a maintainer who is not the owner sees this
  // tab, but gets no candidates.
  const bool owner = v.User && v.User->ID == group.OwnerID;
  v.Set("IsOwner", owner);
  if (owner) {
    tmpl::List candidates;
    for (const store::Member& m : members) {
      // Leaves out pending memberships, rows without a user ID and the present owner, so only
      // active members with an account are offered.
      if (m.Pending || m.UserID == 0 || m.UserID == group.OwnerID) continue;
      candidates.push_back(tmpl::Value(m.Username));
    }
    v.Set("Candidates", tmpl::Value(std::move(candidates)));
  }
}

}  // namespace

void sortGroupRepos(std::vector<store::Repo>& repos, std::string_view sort, std::string_view dir) {
  // The direction is not used on this path.
  if (sort != "name") return store::SortReposByPush(repos);
  const bool desc = dir == "desc";
  // Names are compared in lower case, so "App" and "app" count as equal and the stable sort keeps
  // their incoming order. Descending swaps the operands instead of negating the result, because a
  // comparator that returns true for equal names would break the sort's requirements.
  std::stable_sort(repos.begin(), repos.end(), [desc](const store::Repo& a, const store::Repo& b) {
    const std::string na = base::ToLower(a.Name), nb = base::ToLower(b.Name);
    return desc ? nb < na : na < nb;
  });
}

void groupPage(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto access = guardGroup(srv, w, r, access::kReadonly);
  if (!access) return;
  const store::Group& group = access->Group;
  const base::Context& ctx = r.Context();
  View v = srv.view(w, r, group.Name);
  v.Page = "group";
  v.Set("Wide", true);
  v.Set("Group", groupValue(group));
  v.Set("Role", access->Role.Value());
  const int rank = access->Role.Rank();
  const bool admin = rank >= access::Role(access::kMaintainer).Rank();
  v.Set("CanAdmin", admin);
  std::string tab = r.Query().Get("tab");
  // Any unknown or forbidden tab becomes the empty one, which shows the list. The code below tests
  // only the tab's name and not the rank again, so this line is what keeps members and settings
  // from viewers without the role.
  if (!(tab == "members" && rank >= 1) && !(tab == "settings" && admin)) tab.clear();
  v.Set("Tab", tab);

  const std::int64_t viewer = v.User ? v.User->ID : 0;
  auto all = store::ReposByGroup(*srv.Store, ctx, group.ID).value_or(std::vector<store::Repo>{});
  std::vector<store::Repo> repos = readableRepos(srv, ctx, all, viewer);
  const std::string query = base::Trim(r.Query().Get("q"));
  // Direction and sort are reduced to known words, so arbitrary query text does not reach the
  // template through them.
  const std::string dir = r.Query().Get("dir") == "desc" ? "desc" : "asc";
  const std::string sort = r.Query().Get("sort") == "name" ? "name" : "pushed";
  if (!query.empty()) {
    const std::string needle = base::ToLower(query);
    // Matches the text anywhere in the name, ignoring case: "api" keeps "My-API" and drops "docs".
    std::erase_if(repos, [&](const store::Repo& repo) {
      return base::ToLower(repo.Name).find(needle) == std::string::npos;
    });
  }
  // Sorted before the cards and the repository list are built, so both follow the same order.
  sortGroupRepos(repos, sort, dir);
  v.Set("Query", query);
  // The search text as it goes into the list's own links.
  v.Set("QueryArg", http::QueryEscape(query));
  v.Set("SortDir", dir);
  v.Set("SortBy", sort);
  v.Set("FlipDir", dir == "desc" ? "asc" : "desc");
  tmpl::List cards;
  for (const RepoCard& c : repoCards(srv, ctx, viewer, repos, langOf(r))) {
    cards.push_back(cardValue(c));
  }
  v.Set("Cards", tmpl::Value(std::move(cards)));
  v.Set("GroupRepoCount", static_cast<std::int64_t>(all.size()));
  if (tab.empty()) {
    // The calendar is computed only for the list view, from the repositories that remain after the
    // read filter and the search.
    v.Set("Heat", heatValue(heatmap(srv, ctx, 0, visibleIDs(srv, ctx, viewer, repos), v.Lang)));
  }
  v.Set("Repos", repoList(repos));

  // Members are read once for either tab, and the settings tab reuses them for its transfer
  // candidates. A failed read shows an empty list.
  if (!tab.empty()) {
    auto members = store::ListMembers(*srv.Store, ctx, store::ScopeKind::kGroup, group.ID)
                       .value_or(std::vector<store::Member>{});
    v.Set("Members", memberList(members, group.OwnerID));
    if (tab == "settings") settingsTabFields(srv, w, r, v, group, members);
  }
  // The view is moved away here, so every field must be set before this line.
  srv.render(w, "group", std::move(v));
}

}  // namespace wendrix::server
