// The runner management API rows.
#include "server/runners/runners_api.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "http/request.h"
#include "http/response.h"
#include "server/ci/ci_ops.h"
#include "server/core/answer.h"
#include "server/core/api.h"
#include "server/core/api_fields.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "server/repo/api_guard.h"
#include "server/runners/runners.h"
#include "store/ci/job_runs.h"
#include "store/ci/runners.h"
#include "store/members.h"
#include "store/repos.h"
#include "store/store.h"
#include "store/users.h"

namespace wendrix::server {

namespace {

using nlohmann::ordered_json;
using store::RunnerOwner;

// Answers the JSON calls that manage runners for three kinds of owner: a user, a group or the
// whole instance. The request's path and caller are first turned into an owner, and a call on one
// runner then also checks that the runner belongs to that owner. These helpers write the refusal
// themselves and return nothing, so a handler that gets nothing must stop without answering again.
// The settings calls serve reading and PUT in one handler: a PUT validates and saves, then falls
// through to the read, so the answer shows what the store now holds.
constexpr std::string_view kGlobalWarning =
    "A global runner receives jobs (code and that job's secrets) from every repository, public "
    "and private. Only register machines you fully trust.";

// An owner as the store's runner calls expect it: kind and ID belong together, since user 5 and
// group 5 are different owners. For global runners the ID is 0.
struct scope {
  RunnerOwner Kind = RunnerOwner::kUser;
  std::int64_t ID = 0;
};

// Whose runners the call is about; nothing when it has answered a refusal.
std::optional<scope> runnerScope(Server& srv, http::ResponseWriter& w, http::Request& r) {
  const store::User caller = apiUser(r);
  // The admin prefix is tested first, then a group in the path; what remains is the caller's own
  // scope. So "/api/v1/admin/runners/5" means runner 5 among the global ones, and a caller who
  // isn't an instance admin gets 403 before any runner is looked up.
  if (std::string_view(r.Path()).starts_with("/api/v1/admin/runners")) {
    if (!caller.InstanceAdmin) {
      writeAPIErr(srv, w, r, opError(403, Error::Localised("err.onlyAdmin")));
      return std::nullopt;
    }
    return scope{RunnerOwner::kGlobal, 0};
  }
  if (!r.PathValue("path").empty()) {
    auto g = apiGroup(srv, w, r, "maintainer");
    if (!g.OK) return std::nullopt;
    return scope{RunnerOwner::kGroup, g.Group.ID};
  }
  return scope{RunnerOwner::kUser, caller.ID};
}

// Keeps the checked owner beside its runner, because the store's update and revoke calls want the
// owner again along with the runner's ID.
struct scoped {
  scope Scope;
  store::Runner Runner;
};

// The scope's runner {id}; a runner of another owner reads as a missing one.
std::optional<scoped> scopedRunner(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto sc = runnerScope(srv, w, r);
  if (!sc) return std::nullopt;
  auto id = idOf(r.PathValue("id"));
  std::optional<store::Runner> found_runner;
  // An unreadable ID, a failed lookup, a revoked runner and a runner of another owner all leave
  // found_runner empty and end in the same not-found answer, so the reply doesn't reveal that a
  // foreign runner exists.
  if (id) {
    auto rn = store::RunnerByID(*srv.Store, r.Context(), *id);
    if (rn && !rn->Revoked && rn->OwnerKind == sc->Kind && rn->OwnerID == sc->ID)
      found_runner = std::move(*rn);
  }
  if (!found_runner) {
    writeAPIErr(srv, w, r, notFound());
    return std::nullopt;
  }
  return scoped{*sc, std::move(*found_runner)};
}

// Paused wins over everything, even when the runner is offline. Draining counts only while the
// runner is online: a draining runner that has lost contact reads "offline", and one that is
// paused and draining reads "paused".
std::string_view runnerStatus(const store::Runner& rn, bool online) {
  if (rn.Paused) return "paused";
  if (rn.Draining && online) return "draining";
  return online ? "online" : "offline";
}

ordered_json runnerJSON(const store::Runner& rn) {
  // Worked out once, so "status" and "online" in one answer can't disagree when the time limit
  // passes between two checks.
  const bool online = rn.Online(base::Now());
  return ordered_json{{"id", rn.ID},
                      {"name", rn.Name},
                      {"owner_kind", store::RunnerOwnerText(rn.OwnerKind)},
                      {"owner_id", rn.OwnerID},
                      {"status", runnerStatus(rn, online)},
                      {"online", online},
                      {"paused", rn.Paused},
                      {"draining", rn.Draining},
                      {"last_seen", rfcTime(rn.LastSeen)},
                      {"created_at", rfcTime(rn.CreatedAt)},
                      {"version", rn.Version}};
}

void answerRunner(Server& srv, http::ResponseWriter& w, http::Request& r,
                  const Result<store::Runner>& rn) {
  if (!rn) return writeAPIErr(srv, w, r, rn.error());
  writeJSON(w, 200, runnerJSON(*rn));
}

// Both pause and resume come here. The runner is checked before the body, so a caller without
// access gets that refusal and not a complaint about the body.
void setPaused(Server& srv, http::ResponseWriter& w, http::Request& r, bool paused) {
  auto s = scopedRunner(srv, w, r);
  if (!s) return;
  if (auto none = noBody(r); !none) return writeAPIErr(srv, w, r, none.error());
  // The unset name leaves the runner's name as it is; only the paused state changes.
  answerRunner(srv, w, r,
               store::UpdateRunner(*srv.Store, r.Context(), s->Scope.Kind, s->Scope.ID,
                                   s->Runner.ID, std::nullopt, paused));
}

// The user names of the group's opted-in members, in id order; users that are gone left out.
Result<ordered_json> optedInNames(Server& srv, const base::Context& ctx, std::int64_t group) {
  auto ids = TRY(store::RunnerOptIns(*srv.Store, ctx, group));
  ordered_json names = ordered_json::array();
  for (std::int64_t id : ids)
    if (auto u = store::UserByID(*srv.Store, ctx, id)) names.push_back(u->Username);
  return names;
}

}  // namespace

void apiRunners(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto sc = runnerScope(srv, w, r);
  if (!sc) return;
  auto list = store::ListRunners(*srv.Store, r.Context(), sc->Kind, sc->ID);
  if (!list) return writeAPIErr(srv, w, r, list.error());
  // Starts as an explicit array, so an owner without runners gets [] and not null.
  ordered_json out = ordered_json::array();
  for (const auto& rn : *list) out.push_back(runnerJSON(rn));
  writeJSON(w, 200, out);
}

void apiRunnerRegToken(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto sc = runnerScope(srv, w, r);
  if (!sc) return;
  if (auto none = noBody(r); !none) return writeAPIErr(srv, w, r, none.error());
  // The token belongs to the scope's owner, while the caller is recorded as its creator; for a
  // group or global token these differ.
  auto token =
      store::CreateRunnerRegToken(*srv.Store, r.Context(), sc->Kind, sc->ID, apiUser(r).ID);
  if (!token) return writeAPIErr(srv, w, r, token.error());
  const bool global = sc->Kind == RunnerOwner::kGlobal;
  writeJSON(w, 201,
            ordered_json{{"token", *token},
                         {"owner_kind", store::RunnerOwnerText(sc->Kind)},
                         {"owner_id", sc->ID},
                         {"expires_at", rfcTime(base::Now() + std::chrono::hours(24))},
                         {"warning", global ? kGlobalWarning : ""},
                         {"register", "wendrix-runner register --url " + srv.Cfg.BaseURL +
                                          " --token <token>"}});
}

void apiRunnerGet(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto s = scopedRunner(srv, w, r);
  if (!s) return;
  writeJSON(w, 200, runnerJSON(s->Runner));
}

// Changes just the fields the body names. A body with only "paused": true keeps the name, and one
// with only "name" keeps the paused state.
void apiRunnerPut(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto s = scopedRunner(srv, w, r);
  if (!s) return;
  auto body = readBody(r);
  if (!body) return writeAPIErr(srv, w, r, errJSON());
  auto name = bodyString(*body, "name");
  auto paused = bodyBool(*body, "paused");
  // Two layers are at work: the outer result fails when a field can't be read as its type, and the
  // inner optional is empty when the field wasn't given. Only the first is refused.
  if (!name || !paused) return writeAPIErr(srv, w, r, errJSON());
  std::optional<std::string_view> new_name;
  // Points into the string held by name, so name must stay alive until the store call returns.
  if (*name) new_name = **name;
  auto updated = store::UpdateRunner(*srv.Store, r.Context(), s->Scope.Kind, s->Scope.ID,
                                     s->Runner.ID, new_name, *paused);
  if (!updated) {
    // A name out of bounds is the caller's; any other failure the store's.
    const Error& e = updated.error();
    return writeAPIErr(srv, w, r, e.Is(store::ErrRunnerName) ? opError(400, e) : inputError(e));
  }
  writeJSON(w, 200, runnerJSON(*updated));
}

void apiRunnerPause(Server& srv, http::ResponseWriter& w, http::Request& r) {
  setPaused(srv, w, r, true);
}

void apiRunnerResume(Server& srv, http::ResponseWriter& w, http::Request& r) {
  setPaused(srv, w, r, false);
}

void apiRunnerDelete(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto s = scopedRunner(srv, w, r);
  if (!s) return;
  // revokeRunner checks the owner once more because the forms call it without scopedRunner. Unlike
  // the forms, the API lets the caller force; without force, protected jobs give a 409 that names
  // them.
  auto revoked =
      revokeRunner(srv, r.Context(), s->Scope.Kind, s->Scope.ID, s->Runner.ID, forceParam(r));
  if (!revoked) return writeAPIErr(srv, w, r, revoked.error());
  w.WriteHeader(204);
}

void apiRunnerJobs(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto s = scopedRunner(srv, w, r);
  if (!s) return;
  const base::Context& ctx = r.Context();
  // The clamp comes before the cast, so a huge number can't be cut to a wrong int: 5000 becomes
  // 1000, and a limit that can't be read counts as 0.
  const int limit = static_cast<int>(
      std::clamp<std::int64_t>(pathID(r.Query().Get("limit")).value_or(0), -1, 1000));
  auto jobs = store::RunnerJobs(*srv.Store, ctx, s->Runner.ID, limit);
  if (!jobs) return writeAPIErr(srv, w, r, jobs.error());
  const store::User caller = apiUser(r);
  ordered_json out = ordered_json::array();
  for (const auto& j : *jobs) {
    // The project starts as null and is filled in only for a caller who may see the repository. A
    // runner can serve repositories its manager has no access to, so managing it must not reveal
    // their paths.
    ordered_json o{{"id", j.JobID},
                   {"pipeline_id", j.PipelineID},
                   {"name", j.Name},
                   {"status", store::JobStatusText(j.Status)},
                   {"started_at", rfcTime(j.StartedAt)},
                   {"finished_at", rfcTime(j.FinishedAt)},
                   {"project", nullptr}};
    // A deleted repository or a failed role lookup leaves the project null and the address out,
    // but the job still appears in the list.
    if (auto repo = store::RepoByID(*srv.Store, ctx, j.RepoID)) {
      auto role = store::EffectiveRole(*srv.Store, ctx, caller.ID, repo->ID);
      // A public repository is shown whatever the caller's role; any other needs a role that can
      // read.
      if (role && (role->CanRead() || repo->Visibility == "public")) {
        o["project"] = repo->FullPath();
        o["web_url"] = srv.Cfg.BaseURL + "/" + repo->FullPath() + "/-/pipelines/" +
                       std::to_string(j.PipelineID) + "/jobs/" + std::to_string(j.JobID);
      }
    }
    out.push_back(std::move(o));
  }
  writeJSON(w, 200, out);
}

void apiUserRunnerSettings(Server& srv, http::ResponseWriter& w, http::Request& r) {
  const store::User caller = apiUser(r);
  if (r.Method() == "PUT") {
    auto body = readBody(r);
    std::optional<std::string> pref;
    if (body) {
      // A missing "preference" becomes an empty string, which the check below refuses along with
      // other unknown values; a body that can't be read leaves pref unset and gets the same error.
      if (auto p = bodyString(*body, "preference")) pref = p->value_or("");
    }
    if (!pref || (*pref != "own_first" && *pref != "builtin_first"))
      return writeAPIErr(srv, w, r, errJSON());
    // Returns only on failure; a saved PUT goes on to the shared answer, which reads the
    // preference back from the store.
    if (auto saved = store::SetUserRunnerPref(*srv.Store, r.Context(), caller.ID, *pref); !saved)
      return writeAPIErr(srv, w, r, saved.error());
  }
  writeJSON(w, 200,
            ordered_json{{"preference", store::RunnerPrefText(store::UserRunnerPref(
                                            *srv.Store, r.Context(), caller.ID))}});
}

void apiGroupRunnerSettings(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto g = apiGroup(srv, w, r, "maintainer");
  if (!g.OK) return;
  const base::Context& ctx = r.Context();
  if (r.Method() == "PUT") {
    auto body = readBody(r);
    std::optional<bool> first;
    if (body) {
      // Unlike the runner update, the field is required here: without "builtin_first" the optional
      // stays empty and the PUT is refused before anything is saved.
      if (auto b = bodyBool(*body, "builtin_first")) first = *b;
    }
    if (!first) return writeAPIErr(srv, w, r, errJSON());
    if (auto saved = store::SetGroupBuiltinFirst(*srv.Store, ctx, g.Group.ID, *first); !saved)
      return writeAPIErr(srv, w, r, saved.error());
  }
  // Read after a possible save, so a failure here answers with an error although the new option is
  // already stored.
  auto names = optedInNames(srv, ctx, g.Group.ID);
  if (!names) return writeAPIErr(srv, w, r, names.error());
  writeJSON(w, 200,
            ordered_json{{"builtin_first", store::GroupBuiltinFirst(*srv.Store, ctx, g.Group.ID)},
                         {"opted_in", std::move(*names)}});
}

void apiGroupRunnerOptIn(Server& srv, http::ResponseWriter& w, http::Request& r) {
  // Reading access to the group suffices, because the call changes only the caller's own opt-in:
  // the ID saved is the caller's and can't be chosen in the body.
  auto g = apiGroup(srv, w, r, "readonly");
  if (!g.OK) return;
  const base::Context& ctx = r.Context();
  const store::User caller = apiUser(r);
  if (r.Method() == "PUT") {
    auto body = readBody(r);
    std::optional<bool> on;
    if (body) {
      if (auto b = bodyBool(*body, "enabled")) on = *b;
    }
    if (!on) return writeAPIErr(srv, w, r, errJSON());
    if (auto saved = store::SetRunnerOptIn(*srv.Store, ctx, g.Group.ID, caller.ID, *on); !saved)
      return writeAPIErr(srv, w, r, saved.error());
  }
  auto ids = store::RunnerOptIns(*srv.Store, ctx, g.Group.ID);
  if (!ids) return writeAPIErr(srv, w, r, ids.error());
  // The state is read back from the group's opt-in list, so after a PUT the answer reflects what
  // was stored and not what was asked for. With IDs 3 and 8 in the list, caller 8 gets true and
  // caller 5 false.
  const bool enabled = std::find(ids->begin(), ids->end(), caller.ID) != ids->end();
  writeJSON(w, 200, ordered_json{{"enabled", enabled}, {"username", caller.Username}});
}

}  // namespace wendrix::server
