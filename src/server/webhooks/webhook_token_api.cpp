// The webhook token API.
#include "server/webhooks/webhook_token_api.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "access/roles.h"
#include "access/scopes.h"
#include "base/log.h"
#include "base/strings.h"
#include "http/request.h"
#include "http/response.h"
#include "server/core/api.h"
#include "server/core/api_door.h"
#include "server/core/api_fields.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "server/settings/save_webhook_record.h"
#include "server/settings/secret_choices.h"
#include "server/settings/secrets.h"
#include "server/settings/token_api.h"
#include "server/settings/webhook_body.h"
#include "store/groups.h"
#include "store/members.h"
#include "store/repos.h"
#include "store/store.h"

namespace wendrix::server {

namespace {

using ojson = nlohmann::ordered_json;

// Listing the secret names asks for the read class, creating or replacing a webhook for the write
// class.
constexpr auto kRead = access::ScopeClass::kAPIRead;
constexpr auto kWrite = access::ScopeClass::kAPIWrite;

// The scope of the path for a maintainer. A caller without a role on a private scope gets the
// same 404 as for a missing one, so the API tells nobody which private paths exist.
std::optional<store::Repo> webhookAPIRepo(Server& srv, http::ResponseWriter& w, http::Request& r,
                                          access::ScopeClass need) {
  // The token is checked before the path is looked up. webhookAPIUser gets the response writer,
  // and an empty result ends the request with nothing more written here.
  auto user = webhookAPIUser(srv, w, r, need);
  if (!user) return std::nullopt;
  auto repo = pathRepo(srv, r);
  if (!repo) {
    answerScopeRefusal(w, r, repo.error());
    return std::nullopt;
  }
  // The user is moved into the caller, so the local user must not be read after this line.
  apiCaller caller{callerKind::kPersonal, std::move(*user)};
  // Just the success of the role check matters; the role itself is not used. Its refusal goes
  // through the same function as a failed path lookup, which keeps the two kinds of answer in one
  // place.
  if (auto role = repoRole(srv, r, caller, *repo, access::kMaintainer); !role) {
    answerScopeRefusal(w, r, role.error());
    return std::nullopt;
  }
  return std::move(*repo);
}

std::optional<store::Group> webhookAPIGroup(Server& srv, http::ResponseWriter& w, http::Request& r,
                                            access::ScopeClass need) {
  // Follows the same steps as webhookAPIRepo, with the group's lookup and role check. A change to
  // the order or the refusals of one belongs in the other too.
  auto user = webhookAPIUser(srv, w, r, need);
  if (!user) return std::nullopt;
  auto group = pathGroup(srv, r);
  if (!group) {
    answerScopeRefusal(w, r, group.error());
    return std::nullopt;
  }
  apiCaller caller{callerKind::kPersonal, std::move(*user)};
  if (auto role = groupRole(srv, r, caller, *group, access::kMaintainer); !role) {
    answerScopeRefusal(w, r, role.error());
    return std::nullopt;
  }
  return std::move(*group);
}

void writeSecretChoices(http::ResponseWriter& w, const std::vector<SecretChoice>& choices) {
  // Starts as an explicit array, so a scope without secrets answers {"secrets":[]} and not null.
  // Each entry describes a choice by name, source and label and carries no secret value.
  ojson list = ojson::array();
  for (const SecretChoice& c : choices) {
    list.push_back(ojson{{"name", c.Name}, {"source", c.Source}, {"label", c.Label}});
  }
  writeSecretJSON(w, 200, ojson{{"secrets", std::move(list)}}, ClearValue::kNo);
}

// Create (id 0) or replace (the path's id) a webhook of the scope, answered {"id"}.
void writeWebhookSave(Server& srv, http::ResponseWriter& w, http::Request& r, store::ScopeKind kind,
                      std::int64_t scope_id, bool replace) {
  std::int64_t id = 0;
  if (replace) {
    // The path's id is read before the body, so an unreadable id is a 404 even when the JSON is
    // malformed too. When creating, id stays 0, which the save takes as a new webhook.
    auto parsed = idOf(r.PathValue("id"));
    if (!parsed) return http::WriteError(w, tr(r, "err.notFound"), 404);
    id = *parsed;
  }
  auto doc = readJSON(r);
  // Unreadable JSON and a body with wrong content are folded into one result, so the single check
  // below answers 400 for both. webhookBody runs only on a document that was read.
  auto body = doc ? webhookBody(*doc) : Result<WebhookBody>(Fail(errJSON()));
  if (!body) return http::WriteError(w, trErr(r, body.error()), 400);
  // The save checks no rights; the six handlers below obtain their scope from webhookAPIRepo or
  // webhookAPIGroup, which ask for a maintainer.
  auto saved =
      saveWebhookRecord(srv, r.Context(), kind, scope_id, id, base::Trim(body->Name), body->Def);
  if (!saved) {
    const Error& err = saved.error();
    // Tested before the logging below, so replacing a webhook the scope does not have is a plain
    // 404 and leaves no log entry.
    if (err.Is(store::ErrNotFound)) return http::WriteError(w, trErr(r, err), 404);
    // A localised error is a message meant for the caller, such as "err.pickEvent", and is not
    // logged. Others are, if there is a logger.
    if (!err.AsLocalised() && srv.Log)
      srv.Log->Error("request", {base::ErrAttr(err), {"path", r.Path()}});
    // A database failure is the server's fault and gives 500; any other refusal concerns the
    // definition sent and gives 400.
    return http::WriteError(w, trErr(r, err), dbFailed(err) ? 500 : 400);
  }
  // 201 marks a new webhook and 200 a replaced one. After a replacement the id is the one from the
  // path.
  writeSecretJSON(w, replace ? 200 : 201, ojson{{"id", *saved}}, ClearValue::kNo);
}

}  // namespace

// Offers the names a repository's webhook may use as its token; the group's version differs just
// in where the choices come from.
void repoWebhookSecrets(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto repo = webhookAPIRepo(srv, w, r, kRead);
  if (!repo) return;
  writeSecretChoices(w, repoSecretChoices(srv, r, *repo));
}

void repoWebhookAPI(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto repo = webhookAPIRepo(srv, w, r, kWrite);
  if (!repo) return;
  writeWebhookSave(srv, w, r, store::ScopeKind::kRepo, repo->ID, false);
}

// The same save as repoWebhookAPI; the final true makes it take the id from the path.
void repoWebhookUpdate(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto repo = webhookAPIRepo(srv, w, r, kWrite);
  if (!repo) return;
  writeWebhookSave(srv, w, r, store::ScopeKind::kRepo, repo->ID, true);
}

void groupWebhookSecrets(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto group = webhookAPIGroup(srv, w, r, kRead);
  if (!group) return;
  writeSecretChoices(w, groupSecretChoices(srv, r, *group));
}

void groupWebhookAPI(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto group = webhookAPIGroup(srv, w, r, kWrite);
  if (!group) return;
  writeWebhookSave(srv, w, r, store::ScopeKind::kGroup, group->ID, false);
}

// The group's id goes along with the path's webhook id, so a webhook of another scope is not found
// and not overwritten.
void groupWebhookUpdate(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto group = webhookAPIGroup(srv, w, r, kWrite);
  if (!group) return;
  writeWebhookSave(srv, w, r, store::ScopeKind::kGroup, group->ID, true);
}

}  // namespace wendrix::server
