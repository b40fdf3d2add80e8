// The group and project API.
#include "server/admin/api_projects.h"

#include <nlohmann/json.hpp>
#include <string>

#include "http/request.h"
#include "http/response.h"
#include "server/admin/admin_ops.h"
#include "server/core/answer.h"
#include "server/core/api.h"
#include "server/core/api_fields.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "server/repo/stars.h"
#include "store/members.h"
#include "store/repo_stale.h"

namespace wendrix::server {

namespace {

using json = nlohmann::json;

// Only the exact value "pushed" asks for sorting; any other value, or none, leaves the order the
// store returned.
bool sortPushed(const http::Request& r) { return r.Query().Get("sort") == "pushed"; }

}  // namespace

// Built from the row alone, without a store call, so the lists can use it for each item.
json projectJSON(const store::Repo& repo) {
  return json{{"id", repo.ID},
              {"path", repo.FullPath()},
              {"name", repo.Name},
              {"owner", repo.OwnerPath},
              {"description", repo.Description},
              {"visibility", repo.Visibility},
              {"default_branch", repo.DefaultBranch},
              {"release_visibility", repo.ReleaseVisibility},
              {"ci_paused", repo.CIPaused}};
}

json projectJSONFull(Server& srv, http::Request& r, const store::Repo& repo) {
  json j = projectJSON(repo);
  // This needs a store read per repository, so only the answers for a single project that is
  // fetched or changed include it; lists and creation do not. When the read fails the field is
  // left out and the rest is still answered.
  if (auto days = store::RepoStaleManualDays(*srv.Store, r.Context(), repo.ID)) {
    j["stale_manual_days"] = *days;
  }
  return j;
}

// Listing, creating, reading and changing a group all answer with this object, so a member altered
// here changes all four answers.
json groupJSON(const store::Group& g) {
  return json{{"id", g.ID},
              {"name", g.Name},
              {"path", g.Path},
              {"description", g.Description},
              {"visibility", g.Visibility},
              {"default_role", g.DefaultRole.Value()}};
}

// Expects a list already filtered for the caller and sorted, and only cuts the page from it. The
// total passed on is that of the whole list: a page of 20 out of 45 repositories still reports 45.
void writeProjects(Server&, http::ResponseWriter& w, http::Request& r,
                   const std::vector<store::Repo>& repos) {
  const Page p = pageQuery(r);
  json items = json::array();
  for (const store::Repo& repo : pageOf(repos, p)) items.push_back(projectJSON(repo));
  writePage(w, items, repos.size(), p);
}

void apiListGroups(Server& srv, http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  auto groups = store::ListGroups(*srv.Store, ctx, apiUser(r).ID);
  if (!groups) return writeAPIErr(srv, w, r, groups.error());
  // Sorting has to precede pageOf, or only the rows within one page would be in order. If the push
  // times cannot be read, the groups are answered in the store's order instead of failing the
  // request.
  if (sortPushed(r)) {
    if (auto times = store::GroupPushTimes(*srv.Store, ctx))
      store::SortGroupsByPush(*groups, *times);
  }
  const Page p = pageQuery(r);
  json items = json::array();
  for (const store::Group& g : pageOf(*groups, p)) items.push_back(groupJSON(g));
  writePage(w, items, groups->size(), p);
}

void apiCreateGroup(Server& srv, http::ResponseWriter& w, http::Request& r) {
  // The handlers with a body share this shape: TRY leaves the lambda at the first error, and
  // answerJSON alone writes the response, so nothing is sent before the outcome is known. The last
  // argument is the status for success.
  auto run = [&]() -> Result<json> {
    const json body = TRY(readBody(r));
    const auto name = TRY(bodyString(body, "name"));
    const auto description = TRY(bodyString(body, "description"));
    const auto role = TRY(bodyString(body, "default_role"));
    const auto visibility = TRY(bodyString(body, "visibility"));
    // A missing name, description or role becomes empty text for the operation to judge. The
    // visibility stays optional, because a field left out means private while an empty one is
    // refused.
    store::Group g =
        TRY(opCreateGroup(srv, r.Context(), name.value_or(""), description.value_or(""),
                          role.value_or(""), apiUser(r), visibility));
    return groupJSON(g);
  };
  answerJSON(srv, w, r, run(), 201);
}

void apiGetGroup(Server& srv, http::ResponseWriter& w, http::Request& r) {
  GroupGuard g = apiGroup(srv, w, r, access::kReadonly);
  if (!g.OK) return;
  writeJSON(w, 200, groupJSON(g.Group));
}

void apiPutGroup(Server& srv, http::ResponseWriter& w, http::Request& r) {
  // The guard loads the group as well as checking the role; when OK is false, the handler must
  // return without using g.Group or writing anything.
  GroupGuard g = apiGroup(srv, w, r, access::kMaintainer);
  if (!g.OK) return;
  auto run = [&]() -> Result<json> {
    const json body = TRY(readBody(r));
    // Fields left out are not filled in from the present row: a missing description or
    // default_role is passed as empty text, so a client should send the values it wants to keep.
    const auto description = TRY(bodyString(body, "description"));
    const auto visibility = TRY(bodyString(body, "visibility"));
    const auto role = TRY(bodyString(body, "default_role"));
    // A group that the body leaves without a visibility becomes private; any visibility other
    // than "public" or "private" is refused.
    TRY(opUpdateGroup(srv, r.Context(), description.value_or(""), visibility.value_or("private"),
                      role.value_or(""), apiUser(r), g.Group));
    // g.Group still holds the values from before the update, so the row is read again for the
    // answer. The path works as key because the update takes neither a name nor a path.
    return groupJSON(TRY(store::GroupByPath(*srv.Store, r.Context(), g.Group.Path)));
  };
  answerJSON(srv, w, r, run());
}

void apiDeleteGroup(Server& srv, http::ResponseWriter& w, http::Request& r) {
  GroupGuard g = apiGroup(srv, w, r, access::kMaintainer);
  if (!g.OK) return;
  auto run = [&]() -> Result<json> {
    const json body = TRY(readBody(r));
    const auto confirm = TRY(bodyString(body, "confirm"));
    // A body without "confirm" passes empty text, which leaves the decision to the operation.
    TRY(opDeleteGroup(srv, r.Context(), confirm.value_or(""), apiUser(r), g.Group));
    // The value is only a placeholder, since a 204 answer has no content.
    return json();
  };
  answerJSON(srv, w, r, run(), 204);
}

void apiTransferGroup(Server& srv, http::ResponseWriter& w, http::Request& r) {
  GroupGuard g = apiGroup(srv, w, r, access::kMaintainer);
  if (!g.OK) return;
  auto run = [&]() -> Result<json> {
    const json body = TRY(readBody(r));
    const auto username = TRY(bodyString(body, "username"));
    const auto confirm = TRY(bodyString(body, "confirm"));
    TRY(opTransferGroup(srv, r.Context(), username.value_or(""), confirm.value_or(""), apiUser(r),
                        g.Group));
    // Built from the path the guard loaded and the username as sent; the group is not read again
    // after the transfer.
    return json{{"path", g.Group.Path}, {"owner", username.value_or("")}};
  };
  answerJSON(srv, w, r, run());
}

void apiGroupProjects(Server& srv, http::ResponseWriter& w, http::Request& r) {
  GroupGuard g = apiGroup(srv, w, r, access::kReadonly);
  if (!g.OK) return;
  const base::Context& ctx = r.Context();
  auto repos = store::ReposByGroup(*srv.Store, ctx, g.Group.ID);
  if (!repos) return writeAPIErr(srv, w, r, repos.error());
  const std::int64_t me = apiUser(r).ID;
  // Access to the group does not reveal all of its repositories: each one is judged on its own.
  // Filtering comes before paging, so the total counts only what the caller may see.
  std::vector<store::Repo> kept;
  for (store::Repo& repo : *repos) {
    bool visible = repo.Visibility == "public";
    // User id 0 gets the public repositories only, with no role read. For any other user each
    // repository that is not public costs one role lookup.
    if (!visible && me != 0) {
      auto role = store::EffectiveRole(*srv.Store, ctx, me, repo.ID);
      // A failed lookup leaves the repository hidden rather than failing the list. Rank 1 is
      // enough to see it.
      visible = role && role->Rank() >= 1;
    }
    // The row is moved out of *repos, which must not be used for its contents after this loop.
    if (visible) kept.push_back(std::move(repo));
  }
  writeProjects(srv, w, r, kept);
}

void apiListProjects(Server& srv, http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  // ReposByIDs is not told who is asking, so limiting the list to what this user may see rests on
  // the ids fetched here.
  auto ids = store::ListRepoIDs(*srv.Store, ctx, apiUser(r).ID);
  if (!ids) return writeAPIErr(srv, w, r, ids.error());
  auto repos = store::ReposByIDs(*srv.Store, ctx, *ids);
  if (!repos) return writeAPIErr(srv, w, r, repos.error());
  // The whole list is sorted before writeProjects cuts the page, so the order holds across pages.
  if (sortPushed(r)) store::SortReposByPush(*repos);
  writeProjects(srv, w, r, *repos);
}

void apiCreateProject(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto run = [&]() -> Result<json> {
    const json body = TRY(readBody(r));
    const auto name = TRY(bodyString(body, "name"));
    const auto description = TRY(bodyString(body, "description"));
    const auto group = TRY(bodyString(body, "group"));
    const auto visibility = TRY(bodyString(body, "visibility"));
    const auto readme = TRY(bodyBool(body, "initialize_with_readme"));
    // Without "initialize_with_readme", or with false, the repository starts without the initial
    // commit. As in apiCreateGroup, the visibility is passed on still optional.
    store::Repo repo = TRY(opCreateRepo(
        srv, r.Context(), name.value_or(""), description.value_or(""), group.value_or(""),
        apiUser(r), visibility, readme.value_or(false) ? Readme::kInitialCommit : Readme::kNone));
    return projectJSON(repo);
  };
  answerJSON(srv, w, r, run(), 201);
}

void apiGetProject(Server& srv, http::ResponseWriter& w, http::Request& r) {
  RepoGuard g = apiRepo(srv, w, r, access::kReadonly);
  if (!g.OK) return;
  writeJSON(w, 200, projectJSONFull(srv, r, g.Repo));
}

void apiPutProject(Server& srv, http::ResponseWriter& w, http::Request& r) {
  RepoGuard g = apiRepo(srv, w, r, access::kMaintainer);
  if (!g.OK) return;
  auto run = [&]() -> Result<json> {
    const base::Context& ctx = r.Context();
    const store::User me = apiUser(r);
    // A field of the wrong type returns from one of these reads, before the settings operation is
    // called.
    const json body = TRY(readBody(r));
    const auto description = TRY(bodyString(body, "description"));
    const auto visibility = TRY(bodyString(body, "visibility"));
    const auto release = TRY(bodyString(body, "release_visibility"));
    const auto days = TRY(bodyInt(body, "stale_manual_days"));
    const auto branch = TRY(bodyString(body, "default_branch"));
    const auto paused = TRY(bodyBool(body, "ci_paused"));
    // Every field is judged before any is stored: a refused one changes nothing.
    store::RepoChange change;
    // The optionals are handed over as they are, unlike in apiPutGroup, so a field left out stays
    // unset instead of becoming a default: {"ci_paused":true} fills CIPaused and nothing else.
    change.Description = description;
    change.Visibility = visibility;
    change.ReleaseVisibility = release;
    change.StaleManualDays = days;
    change.DefaultBranch = branch;
    change.CIPaused = paused;
    TRY(opSaveRepoSettings(srv, ctx, std::move(change), me, g.Repo));
    // g.Repo is the row from before the save, so the answer needs a fresh read. Owner path and
    // name still find it, as neither is among the fields changed here.
    store::Repo now = TRY(store::RepoByPath(*srv.Store, ctx, g.Repo.OwnerPath, g.Repo.Name));
    return projectJSONFull(srv, r, now);
  };
  answerJSON(srv, w, r, run());
}

void apiDeleteProject(Server& srv, http::ResponseWriter& w, http::Request& r) {
  RepoGuard g = apiRepo(srv, w, r, access::kMaintainer);
  if (!g.OK) return;
  auto run = [&]() -> Result<json> {
    const json body = TRY(readBody(r));
    const auto confirm = TRY(bodyString(body, "confirm"));
    // Force is read from the query, not from the body, and only "true" or "1" count; "yes" or
    // "TRUE" delete without force, so a running doNotInterrupt job still refuses.
    const std::string force = r.Query().Get("force");
    TRY(opDeleteRepo(srv, r.Context(), confirm.value_or(""),
                     force == "true" || force == "1" ? Force::kYes : Force::kNo, apiUser(r),
                     g.Repo));
    return json();
  };
  answerJSON(srv, w, r, run(), 204);
}

void apiStar(Server& srv, http::ResponseWriter& w, http::Request& r) {
  RepoGuard g = apiRepo(srv, w, r, access::kReadonly);
  if (!g.OK) return;
  // A request with a body is refused before opToggleStar runs, so the refusal leaves the star as
  // it was.
  if (auto none = noBody(r); !none) return writeAPIErr(srv, w, r, none.error());
  auto starred = opToggleStar(srv, r.Context(), apiUser(r), g.Repo);
  if (!starred) return writeAPIErr(srv, w, r, starred.error());
  // The client learns the resulting state from this answer, since the request itself does not say
  // which state it wants.
  writeJSON(w, 200, json{{"starred", *starred}});
}

}  // namespace wendrix::server
