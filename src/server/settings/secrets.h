// CI secrets on the settings pages (secrets.cpp): the fields of the secret panel (template
// "secretpanel", script "/assets/secrets.js") that the secrets tab of a repository and the
// settings tab of a group show, and the panel's form routes for either scope: save (create,
// edit a visible secret, replace a write-only one), reveal as JSON, remove. Only maintainers
// pass; the forms talk to the store directly. Also secretStatus, the status of a secret
// failure that the secrets API shares. Uses store (secrets), the settings guards of the repo
// area and the request pipeline.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "http/fwd.h"
#include "store/kinds.h"
#include "store/repos.h"

namespace wendrix::server {

class Server;
struct View;

// 500 for a failure of the database; 404 for the store's not-found error anywhere in the
// chain; 400 for an error that is not localisable; 409 for "err.secretExists" and
// "err.secretVisible", 403 for "err.secretHidden", 400 for any other key.
int secretStatus(const Error& err);

// A secret answer of the forms and the secrets API: the status, "Content-Type:
// application/json" and the JSON text with a line feed ("<", ">" and "&" as \u escapes). An
// answer that holds a clear value is marked "Cache-Control: no-store", so no browser or proxy
// keeps it.
enum class ClearValue { kNo, kYes };
void writeSecretJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& body,
                     ClearValue clear);

// The panel's fields of a settings page: Secrets (the scope's secrets by name; the page sets
// it for maintainers only) and, for a repository, Inherited (the group secrets it inherits).
// A list that cannot be read leaves its part of the panel out.
void secretPanel(Server& srv, const base::Context& ctx, View& v, store::ScopeKind kind,
                 std::int64_t id, const store::Repo* repo);

// "POST /{owner}/{repo}/-/secrets", "POST /{owner}/{repo}/-/secrets/reveal" and
// "POST /{owner}/{repo}/-/secrets/delete".
void repoSecret(Server& srv, http::ResponseWriter& w, http::Request& r);
void repoSecretReveal(Server& srv, http::ResponseWriter& w, http::Request& r);
void repoSecretDelete(Server& srv, http::ResponseWriter& w, http::Request& r);
// "POST /groups/{path}/secrets", "POST /groups/{path}/secrets/reveal" and
// "POST /groups/{path}/secrets/delete".
void groupSecret(Server& srv, http::ResponseWriter& w, http::Request& r);
void groupSecretReveal(Server& srv, http::ResponseWriter& w, http::Request& r);
void groupSecretDelete(Server& srv, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
