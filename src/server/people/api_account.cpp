// The account API: the caller's own account, other users' profiles and the storage path.
#include "server/people/api_account.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "base/strings.h"
#include "http/request.h"
#include "http/response.h"
#include "server/admin/admin_ops.h"
#include "server/core/answer.h"
#include "server/core/api.h"
#include "server/core/api_fields.h"
#include "server/core/errors.h"
#include "server/core/lang.h"
#include "server/core/pipeline.h"
#include "server/core/server.h"
#include "server/people/account.h"
#include "server/people/people.h"
#include "server/repo/activity.h"

namespace wendrix::server {

namespace {

using json = nlohmann::json;

// Answers the JSON API for the caller's account, tokens, SSH keys and export, for the profiles of
// other users and for the storage path. Handlers that change something wrap their work in a
// lambda, where TRY leaves with the first error, and answerJSON turns the result or error into the
// response. Changes to the account go through the same op functions as the settings forms, so both
// follow the same rules. The JSON builders are kept apart from the handlers and fix which fields a
// client sees.
std::string profileURL(const Server& srv, const store::User& u) {
  return absURL(srv.Cfg.BaseURL, "/users/" + u.Username);
}

// The stored comma-separated scopes as a sorted list without blanks or repeats.
json scopeList(std::string_view stored) {
  // The set both sorts and drops repeats: "b, a,,b" becomes ["a","b"].
  std::set<std::string> scopes;
  for (std::string_view part : base::Split(stored, ",")) {
    std::string s = base::Trim(part);
    if (!s.empty()) scopes.insert(std::move(s));
  }
  // An empty stored value means the default scope, so clients get it by name instead of an empty
  // list.
  if (scopes.empty()) scopes.insert("api");
  return json(std::vector<std::string>(scopes.begin(), scopes.end()));
}

// Answers one page of a list built whole.
void answerPage(http::ResponseWriter& w, http::Request& r, const std::vector<json>& all) {
  // The total handed to writePage is the size of the whole list, not of the page, so a client can
  // work out how many pages there are.
  const Page p = pageQuery(r);
  json items = json::array();
  for (const json& item : pageOf(all, p)) items.push_back(item);
  writePage(w, items, all.size(), p);
}

}  // namespace

// The full form adds the admin flag and the language, and is meant for the account's owner:
// apiUserByName asks for it only when the viewer is that user. An empty web_url leaves the field
// out altogether.
json userJSON(const store::User& u, std::string_view web_url, bool full) {
  json j = {
      {"id", u.ID},
      {"username", u.Username},
      {"avatar_url", u.AvatarURL},
      {"name", base::Trim(u.DisplayName)},
      {"bio", u.Bio},
      {"created_at", rfcTime(u.CreatedAt)},
  };
  if (!web_url.empty()) j["web_url"] = web_url;
  if (full) {
    j["instance_admin"] = u.InstanceAdmin;
    j["language"] = u.Language;
  }
  return j;
}

// The text is given only right after creation; without it the "token" field is absent, not null.
json tokenJSON(const store::TokenInfo& t, const std::optional<std::string>& text) {
  json j = {
      {"id", t.ID},
      {"name", t.Name},
      {"prefix", t.Prefix},
      {"scopes", scopeList(t.Scopes)},
      {"created_at", rfcTime(t.CreatedAt)},
      {"last_used_at", rfcTime(t.LastUsedAt)},
      {"expires_at", rfcTime(t.ExpiresAt)},
  };
  if (text) j["token"] = *text;
  return j;
}

json keyJSON(const store::SSHKey& k) {
  return json{{"id", k.ID},
              {"name", k.Name},
              {"key", k.PublicKey},
              {"fingerprint", k.Fingerprint},
              {"created_at", rfcTime(k.CreatedAt)}};
}

json repoBriefs(const Server& srv, const std::vector<store::Repo>& repos) {
  // Starting from an array makes an empty list come out as [] and not null. groupBriefs does the
  // same.
  json out = json::array();
  for (const store::Repo& repo : repos) {
    out.push_back(json{{"id", repo.ID},
                       {"name", repo.Name},
                       {"path", repo.FullPath()},
                       {"description", repo.Description},
                       {"visibility", repo.Visibility},
                       {"web_url", absURL(srv.Cfg.BaseURL, "/" + repo.FullPath())}});
  }
  return out;
}

// Group addresses carry the "/groups/" prefix, while a repository's path follows the base address
// directly.
json groupBriefs(const Server& srv, const std::vector<store::Group>& groups) {
  json out = json::array();
  for (const store::Group& g : groups) {
    out.push_back(json{{"id", g.ID},
                       {"name", g.Name},
                       {"path", g.Path},
                       {"description", g.Description},
                       {"visibility", g.Visibility},
                       {"web_url", absURL(srv.Cfg.BaseURL, "/groups/" + g.Path)}});
  }
  return out;
}

void apiGetUser(Server& srv, http::ResponseWriter& w, http::Request& r) {
  const store::User me = apiUser(r);
  answerJSON(srv, w, r, userJSON(me, profileURL(srv, me), true));
}

void apiPutUser(Server& srv, http::ResponseWriter& w, http::Request& r) {
  // Each field is optional: an absent one keeps its stored value, while an empty string replaces
  // it. A body of {"bio":""} clears the biography and leaves name and language alone.
  auto run = [&]() -> Result<json> {
    const base::Context& ctx = r.Context();
    const store::User me = apiUser(r);
    const json body = TRY(readBody(r));
    const auto language = TRY(bodyString(body, "language"));
    const auto name = TRY(bodyString(body, "name"));
    const auto bio = TRY(bodyString(body, "bio"));
    // The profile is judged before the language is stored: a refused field changes nothing.
    if (name || bio) {
      // Only the verdict is used here; opSetProfile cleans the texts again when it saves them. The
      // missing half is filled from the current user, so the pair is judged as it would be stored.
      if (auto clean = cleanProfile(name.value_or(me.DisplayName), bio.value_or(me.Bio)); !clean)
        return Fail(opError(400, clean.error()));
    }
    if (language) TRY(opSetLanguage(srv, ctx, me.ID, *language));
    if (name || bio) {
      TRY(opSetProfile(srv, ctx, name.value_or(me.DisplayName), bio.value_or(me.Bio), me));
    }
    // me was loaded before the changes, so the answer is built from a fresh read.
    const store::User now = TRY(store::UserByID(*srv.Store, ctx, me.ID));
    return userJSON(now, profileURL(srv, now), true);
  };
  answerJSON(srv, w, r, run());
}

// Sends the finished text instead of a json value, which keeps the layout that opExport gave it.
void apiExport(Server& srv, http::ResponseWriter& w, http::Request& r) {
  // The document ends in a line break, which the writer adds itself.
  std::string doc = opExport(srv, r.Context(), apiUser(r), base::Now());
  if (doc.ends_with('\n')) doc.pop_back();
  writeJSONText(w, 200, doc);
}

void apiUserByName(Server& srv, http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  // An unknown name and a failed lookup both answer 404.
  auto user = store::UserByUsername(*srv.Store, ctx, r.PathValue("username"));
  if (!user) return writeAPIErr(srv, w, r, notFound());
  const std::int64_t viewer = apiUser(r).ID;
  // These are the repositories listed for the viewer, not for the user being looked at. If the
  // read fails, the calendar is built with an empty list.
  auto ids = store::ListRepoIDs(*srv.Store, ctx, viewer).value_or(std::vector<std::int64_t>{});
  const activity::Calendar heat = heatmap(srv, ctx, user->ID, ids, langOf(r).Code());
  // Needs the calendar's total for the card, so the heatmap has to come first.
  ProfileParts parts = profileCard(srv, r, viewer, heat.Total, *user);
  json j = userJSON(*user, parts.Card.URL, viewer == user->ID);
  // Repositories and groups are counted after the visibility filter, so two viewers can get
  // different numbers for the same user.
  j["counts"] = json{{"repos", static_cast<std::int64_t>(parts.Repos.size())},
                     {"groups", static_cast<std::int64_t>(parts.Groups.size())},
                     {"contributions", heat.Total}};
  j["repos"] = repoBriefs(srv, parts.Repos);
  j["groups"] = groupBriefs(srv, parts.Groups);
  writeJSON(w, 200, j);
}

void apiListTokens(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto tokens = store::ListTokens(*srv.Store, r.Context(), apiUser(r).ID);
  // Unlike the settings page, which shows an empty list, a failed read is reported, so a client
  // cannot mistake it for an account without tokens.
  if (!tokens) return writeAPIErr(srv, w, r, tokens.error());
  std::vector<json> all;
  // Lists carry no token text, only the prefix and the other details.
  for (const store::TokenInfo& t : *tokens) all.push_back(tokenJSON(t, std::nullopt));
  answerPage(w, r, all);
}

void apiCreateToken(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto run = [&]() -> Result<json> {
    const json body = TRY(readBody(r));
    const auto name = TRY(bodyString(body, "name"));
    const auto scopes = TRY(bodyStrings(body, "scopes"));
    const auto expires = TRY(bodyString(body, "expires_at"));
    // Stays zero when expires_at is absent or empty, which opIssueToken takes as no expiry. Text
    // that is not an RFC 3339 time is refused before a token is issued.
    base::Time at{};
    if (expires && !expires->empty()) {
      auto parsed = base::ParseRFC3339(*expires);
      if (!parsed) return Fail(opError(400, Error::Localised("err.tokenExpired")));
      at = *parsed;
    }
    auto issued = TRY(opIssueToken(srv, r.Context(), name.value_or(""),
                                   scopes.value_or(std::vector<std::string>{}), apiUser(r), at));
    // The plain token is part of this answer only; the token list leaves it out, so the client has
    // to keep it now.
    return tokenJSON(issued.Info, issued.Token);
  };
  answerJSON(srv, w, r, run(), 201);
}

void apiDeleteToken(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto run = [&]() -> Result<json> {
    // A path that holds no valid id gets the same 404 as a token that is not the caller's.
    auto id = idOf(r.PathValue("id"));
    if (!id) return Fail(notFound());
    TRY(opRevokeToken(srv, r.Context(), *id, apiUser(r)));
    // There is nothing to return, and status 204 means an answer without a body.
    return json();
  };
  answerJSON(srv, w, r, run(), 204);
}

void apiListKeys(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto keys = store::ListSSHKeys(*srv.Store, r.Context(), apiUser(r).ID);
  // Reports a failed read, as apiListTokens does.
  if (!keys) return writeAPIErr(srv, w, r, keys.error());
  std::vector<json> all;
  for (const store::SSHKey& k : *keys) all.push_back(keyJSON(k));
  answerPage(w, r, all);
}

void apiAddKey(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto run = [&]() -> Result<json> {
    const json body = TRY(readBody(r));
    const auto name = TRY(bodyString(body, "name"));
    const auto key = TRY(bodyString(body, "key"));
    // An absent name or key is passed on as empty text, leaving the refusal to the operation and
    // the store.
    TRY(opAddSSH(srv, r.Context(), name.value_or(""), key.value_or(""), apiUser(r)));
    // opAddSSH returns only a status, so the answer repeats the name as sent; the new key's id and
    // fingerprint are found in the key list.
    return json{{"name", name.value_or("")}};
  };
  answerJSON(srv, w, r, run(), 201);
}

void apiDeleteKey(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto run = [&]() -> Result<json> {
    auto id = idOf(r.PathValue("id"));
    if (!id) return Fail(notFound());
    // The caller's user goes along, so a key registered by another account is not removed.
    TRY(opRemoveSSH(srv, r.Context(), *id, apiUser(r)));
    return json();
  };
  answerJSON(srv, w, r, run(), 204);
}

void apiAdminStorage(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto run = [&]() -> Result<json> {
    // Checked ahead of the method, so even reading the path takes an instance admin.
    if (!apiUser(r).InstanceAdmin) return Fail(opError(403, Error::Localised("err.forbidden")));
    // Any method other than GET goes on to change the path, so the routes decide which ones arrive
    // here.
    if (r.Method() == "GET") return json{{"path", srv.StoragePath()}};
    const json body = TRY(readBody(r));
    const auto path = TRY(bodyString(body, "path"));
    StorageChoice choice = TRY(opSetStorage(srv, path.value_or("")));
    // The path comes from the operation's result, not from the request, and "free" is the free
    // space of that disk.
    return json{
        {"path", choice.Disk.path}, {"moved", choice.Moved}, {"free", choice.Disk.space.free}};
  };
  answerJSON(srv, w, r, run());
}

}  // namespace wendrix::server
