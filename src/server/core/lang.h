// The language switch of every page (lang.cpp): "POST /-/lang" stores the choice for a
// signed-in user and in a cookie for a visitor, then goes back. Uses store, i18n, langpick and
// the request pipeline.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/fwd.h"

namespace wendrix::server {

class Server;

void switchLang(Server& srv, http::ResponseWriter& w, http::Request& r);
// Stores the normalised code as the user's language and gives it; a store failure has status
// 400.
Result<std::string> opSetLanguage(Server& srv, const base::Context& ctx, std::int64_t user_id,
                                  std::string_view code);

}  // namespace wendrix::server
