// Avatars the program stores itself (avatars.cpp): "GET /users/{username}/avatar", the Entra
// ID profile photo refreshed at each sign-in, a normalised picture stored as a user's avatar
// (an uploaded one is never replaced by another source), its file, and the address a stored
// picture is served from. Uses store, auth, logo and the request pipeline.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/fwd.h"
#include "store/users.h"

namespace wendrix::server {

class Server;

// "/users/<username>/avatar": the one place that names the route of a stored picture.
std::string avatarURL(std::string_view username);

void userAvatar(Server& srv, http::ResponseWriter& w, http::Request& r);
store::User maybeRefreshEntraAvatar(Server& srv, const base::Context& ctx,
                                    std::string_view access_token, store::User user);
Status storeUserAvatar(Server& srv, const base::Context& ctx, std::string_view data,
                       std::string_view source, const store::User& user);
Result<std::string> userAvatarPath(const Server& srv, std::int64_t user_id);

}  // namespace wendrix::server
