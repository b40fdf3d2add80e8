// The account API (api_account.cpp): the caller's own profile, language, personal access
// tokens, SSH keys and export; other users' profiles as far as the caller may see them; the
// storage path for installation administrators. The handlers change state only through the
// account and storage operations the pages use (account.h, lang.h, admin_ops.h). Also the
// JSON shapes of a user, a token, an SSH key and a profile's repository and group entries.
// Uses the API gateway (api.h) and store records.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "http/fwd.h"
#include "store/groups.h"
#include "store/repos.h"
#include "store/sshkeys.h"
#include "store/tokens.h"
#include "store/users.h"

namespace wendrix::server {

class Server;

// The user object: "id", "username", "avatar_url", "name" (trimmed), "bio", "created_at";
// "web_url" unless the address is empty; the full form adds "instance_admin" and "language".
// The provider's identity and administrator flag are never shown.
nlohmann::json userJSON(const store::User& u, std::string_view web_url, bool full);
// The token object; "token" only with the clear text of a token just issued.
nlohmann::json tokenJSON(const store::TokenInfo& t, const std::optional<std::string>& text);
nlohmann::json keyJSON(const store::SSHKey& k);
// A profile's short repository and group entries, in the given order.
nlohmann::json repoBriefs(const Server& srv, const std::vector<store::Repo>& repos);
nlohmann::json groupBriefs(const Server& srv, const std::vector<store::Group>& groups);

// GET and PUT "/api/v1/user".
void apiGetUser(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiPutUser(Server& srv, http::ResponseWriter& w, http::Request& r);
// GET "/api/v1/user/export".
void apiExport(Server& srv, http::ResponseWriter& w, http::Request& r);
// GET "/api/v1/users/{username}".
void apiUserByName(Server& srv, http::ResponseWriter& w, http::Request& r);
// "/api/v1/user/tokens" and "/api/v1/user/tokens/{id}".
void apiListTokens(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiCreateToken(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiDeleteToken(Server& srv, http::ResponseWriter& w, http::Request& r);
// "/api/v1/user/keys" and "/api/v1/user/keys/{id}".
void apiListKeys(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiAddKey(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiDeleteKey(Server& srv, http::ResponseWriter& w, http::Request& r);
// GET and PUT "/api/v1/admin/storage".
void apiAdminStorage(Server& srv, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
