// User avatars stored by the program itself (an Entra ID profile photo, or a picture the user
// uploaded): kept as "avatars/user-<id>" in the state directory and served from
// "/users/{username}/avatar".

#include "server/avatars.h"

#include <string>

#include "auth/entra.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "http/content.h"
#include "http/request.h"
#include "http/response.h"
#include "logo/logo.h"
#include "server/server.h"
#include "store/store.h"
#include "store/users.h"

namespace wendrix::server {

namespace {

bool hasPrefix(std::string_view data, std::string_view p) { return data.substr(0, p.size()) == p; }

// The media type of a stored picture that has none recorded, by the picture signatures of
// the WHATWG MIME sniffing standard; other bytes are plain text or binary data, never markup.
std::string sniffPicture(std::string_view d) {
  if (hasPrefix(d, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (hasPrefix(d, "\xff\xd8\xff")) return "image/jpeg";
  if (hasPrefix(d, "GIF87a") || hasPrefix(d, "GIF89a")) return "image/gif";
  if (d.size() >= 14 && hasPrefix(d, "RIFF") && d.substr(8, 6) == "WEBPVP") return "image/webp";
  if (hasPrefix(d, std::string_view("\0\0\1\0", 4)) ||
      hasPrefix(d, std::string_view("\0\0\2\0", 4)))
    return "image/x-icon";
  if (hasPrefix(d, "BM")) return "image/bmp";
  for (unsigned char c : d.substr(0, 1445)) {
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace

std::string avatarURL(std::string_view username) {
  return "/users/" + std::string(username) + "/avatar";
}

Result<std::string> Server::userAvatarPath(std::int64_t user_id) const {
  if (StateDir.empty()) return Fail(Error("geen state-map voor avatars"));
  return base::JoinPath(base::JoinPath(StateDir, "avatars"), "user-" + std::to_string(user_id));
}

Status Server::storeUserAvatar(const base::Context& ctx, std::string_view data,
                               std::string_view source, const store::User& user) {
  // A picture the user chose stays until the user changes it.
  if (user.AvatarSource == "upload" && source != "upload") return {};
  logo::Normalized pic = TRY(logo::Normalize(data));
  std::string path = TRY(userAvatarPath(user.ID));
  TRY(base::MakeDirs(base::DirName(path), 0755));
  // Written beside and renamed over, so a reader sees the whole old or the whole new picture.
  TRY(base::WriteFileAtomic(path, pic.bytes, 0644));
  return store::SetUserAvatar(*Store, ctx, user.ID, avatarURL(user.Username), source, pic.mime);
}

store::User Server::maybeRefreshEntraAvatar(const base::Context& ctx, std::string_view access_token,
                                            store::User user) {
  auto* entra = dynamic_cast<auth::Entra*>(Auth.get());
  if (!entra || base::TrimView(access_token).empty() || user.ID == 0) return user;
  auto photo = entra->FetchPhoto(ctx, access_token);
  if (!photo) {
    if (photo.error().Is(auth::ErrNoPhoto) && user.AvatarSource == "entra") {
      // The photo is gone: so is the avatar (the file stays, to be overwritten later).
      (void)store::SetUserAvatar(*Store, ctx, user.ID, "", "", "");
      user.AvatarURL.clear();
      user.AvatarSource.clear();
      user.AvatarMIME.clear();
    }
    return user;
  }
  if (auto stored = storeUserAvatar(ctx, *photo, "entra", user); !stored) {
    if (Log) Log->Info("entra avatar", {{"user", user.Username}, base::ErrAttr(stored.error())});
    return user;
  }
  auto fresh = store::UserByID(*Store, ctx, user.ID);
  return fresh ? *fresh : user;
}

void Server::userAvatar(http::ResponseWriter& w, http::Request& r) {
  auto user = store::UserByUsername(*Store, r.Context(), r.PathValue("username"));
  // Only avatars the program stores itself are served here; provider pictures are linked.
  if (!user || !user->AvatarURL.starts_with("/users/")) return http::NotFound(w, r);
  auto path = userAvatarPath(user->ID);
  if (!path) return http::NotFound(w, r);
  auto content = http::OpenFileContent(*path);
  if (!content) return http::NotFound(w, r);
  std::string mime = user->AvatarMIME;
  if (mime.empty()) {
    std::string head(static_cast<std::size_t>(std::min<std::int64_t>((*content)->Size(), 1445)),
                     '\0');
    auto n = (*content)->ReadAt(0, head.data(), head.size());
    if (!n) return http::NotFound(w, r);
    head.resize(*n);
    mime = sniffPicture(head);
  }
  w.Header().Set("Content-Type", mime);
  w.Header().Set("Cache-Control", "private, max-age=60");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  // A stored drawing runs nothing and loads nothing, even when opened on its own.
  if (mime == "image/svg+xml") {
    w.Header().Set("Content-Security-Policy", std::string(logo::kSVGContentSecurityPolicy));
  }
  http::ServeContent(w, r, mime, **content, base::Time{});
}

}  // namespace wendrix::server
