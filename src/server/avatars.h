// Avatars the program stores itself (avatars.cpp): the address a stored picture is served
// from. The handlers are the Server's.
#pragma once

#include <string>
#include <string_view>

namespace wendrix::server {

// "/users/<username>/avatar": the one place that names the route of a stored picture.
std::string avatarURL(std::string_view username);

}  // namespace wendrix::server
