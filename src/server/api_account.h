// The account API (api_account.cpp): the caller's own account and the JSON shape of a user.
// Uses the API gateway (api.h) and store records.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "http/fwd.h"
#include "store/users.h"

namespace wendrix::server {

class Server;

// The user object: "id", "username", "avatar_url", "name" (trimmed), "bio", "created_at";
// "web_url" unless the address is empty; the full form adds "instance_admin" and "language".
// The provider's identity and administrator flag are never shown.
nlohmann::json userJSON(const store::User& u, std::string_view web_url, bool full);

// GET "/api/v1/user": the caller's full user object.
void apiGetUser(Server& srv, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
