// Logos of repositories and groups (logos.cpp): upload ("POST /{owner}/{repo}/-/logo",
// "POST /groups/{path}/logo"), storage as one file per owner in the state directory
// ("logos/repo-<id>", "logos/group-<id>": the bytes the picture normaliser returned, the MIME
// type in the owner's row) and serving ("GET" of the same addresses). The JSON API's logo
// endpoint uses storeLogo and serveLogo, link previews logoPath. Uses logo, store and the
// scope guards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/fwd.h"

namespace wendrix::server {

class Server;

// The largest logo part; reading stops one byte after it.
inline constexpr std::int64_t kMaxLogoBytes = 2 * 1024 * 1024;
// What the upload form's parser keeps in memory.
inline constexpr std::int64_t kLogoFormMemory = kMaxLogoBytes + 4 * 1024;

void repoLogo(Server& srv, http::ResponseWriter& w, http::Request& r);
void groupLogo(Server& srv, http::ResponseWriter& w, http::Request& r);
void uploadRepoLogo(Server& srv, http::ResponseWriter& w, http::Request& r);
void uploadGroupLogo(Server& srv, http::ResponseWriter& w, http::Request& r);

// The logo file of an owner (kind "repo" or "group"), or "err.logoStore" without a state
// directory.
Result<std::string> logoPath(const Server& srv, std::string_view kind, std::int64_t id);
// Stores the form's file "logo" for the owner and records its type: a localisable error
// ("err.logoRead", "err.logoBig", "err.logoType", "err.logoSVG", "err.logoStore"),
// logo::ErrBusy when the picture found no turn at the decode gate in time, or the store's
// error when the row update fails.
Status storeLogo(Server& srv, const base::Context& ctx, const http::MultipartForm& form,
                 std::string_view kind, std::int64_t id);
// The answer to a picture (logo, avatar or card) that found no turn at the decode gate: 503
// with Retry-After and "err.pictureBusy" in the caller's language, as {"message": ...} under
// /api/.
void answerPictureBusy(Server& srv, http::ResponseWriter& w, http::Request& r);
// Sends the stored logo, or 404 when there is none.
void serveLogo(Server& srv, http::ResponseWriter& w, http::Request& r, std::string_view kind,
               std::int64_t id, std::string_view mime);

}  // namespace wendrix::server
