// User avatars stored by the program itself (an Entra ID profile photo, or a picture the user
// uploaded): kept as "avatars/user-<id>" in the state directory and served from
// "/users/{username}/avatar".

#include "server/people/avatars.h"

#include <string>

#include "auth/entra.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "http/content.h"
#include "http/request.h"
#include "http/response.h"
#include "logo/logo.h"
#include "server/core/answer.h"
#include "server/core/errors.h"
#include "server/core/image_sniff.h"
#include "server/core/server.h"
#include "store/store.h"
#include "store/users.h"

namespace wendrix::server {

namespace {

// The media type of a stored picture that has none recorded, by the picture signatures
// (image_sniff.h); other bytes are plain text or binary data, never markup.
std::string sniffPicture(std::string_view d) {
  if (std::string mime = pictureType(d); !mime.empty()) return mime;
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

Result<std::string> userAvatarPath(const Server& srv, std::int64_t user_id) {
  if (srv.StateDir.empty()) return Fail(Error("geen state-map voor avatars"));
  return base::JoinPath(base::JoinPath(srv.StateDir, "avatars"), "user-" + std::to_string(user_id));
}

Status storeUserAvatar(Server& srv, const base::Context& ctx, std::string_view data,
                       std::string_view source, const store::User& user) {
  // A picture the user chose stays until the user changes it.
  if (user.AvatarSource == "upload" && source != "upload") return {};
  logo::Normalized pic = TRY(logo::Normalize(ctx, data));
  std::string path = TRY(userAvatarPath(srv, user.ID));
  TRY(base::MakeDirs(base::DirName(path), 0755));
  // Written beside and renamed over, so a reader sees the whole old or the whole new picture.
  TRY(base::WriteFileAtomic(path, pic.bytes, 0644));
  return store::SetUserAvatar(*srv.Store, ctx, user.ID, avatarURL(user.Username), source, pic.mime);
}

store::User maybeRefreshEntraAvatar(Server& srv, const base::Context& ctx,
                                    std::string_view access_token, store::User user) {
  auto* entra = dynamic_cast<auth::Entra*>(srv.Auth.get());
  if (!entra || base::TrimView(access_token).empty() || user.ID == 0) return user;
  auto photo = entra->FetchPhoto(ctx, access_token);
  if (!photo) {
    if (photo.error().Is(auth::ErrNoPhoto) && user.AvatarSource == "entra") {
      // The photo is gone: so is the avatar (the file stays, to be overwritten later).
      (void)store::SetUserAvatar(*srv.Store, ctx, user.ID, "", "", "");
      user.AvatarURL.clear();
      user.AvatarSource.clear();
      user.AvatarMIME.clear();
    }
    return user;
  }
  if (auto stored = storeUserAvatar(srv, ctx, *photo, "entra", user); !stored) {
    if (srv.Log)
      srv.Log->Info("entra avatar", {{"user", user.Username}, base::ErrAttr(stored.error())});
    return user;
  }
  auto fresh = store::UserByID(*srv.Store, ctx, user.ID);
  return fresh ? *fresh : user;
}

namespace {

// "GET /users/{username}/avatar" as load, check, act; a failure is not answered yet.
Status sendAvatar(Server& srv, http::ResponseWriter& w, http::Request& r) {
  store::User user =
      TRY(found(store::UserByUsername(*srv.Store, r.Context(), r.PathValue("username"))));
  // Only avatars the program stores itself are served here; provider pictures are linked.
  if (!user.AvatarURL.starts_with("/users/")) return Fail(notFound());
  auto path = userAvatarPath(srv, user.ID);
  if (!path) return Fail(notFound());
  auto content = http::OpenFileContent(*path);
  if (!content) return Fail(notFound());
  std::string mime = user.AvatarMIME;
  if (mime.empty()) {
    std::string head(static_cast<std::size_t>(std::min<std::int64_t>((*content)->Size(), 1445)),
                     '\0');
    auto n = (*content)->ReadAt(0, head.data(), head.size());
    if (!n) return Fail(notFound());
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
  return {};
}

}  // namespace

void userAvatar(Server& srv, http::ResponseWriter& w, http::Request& r) {
  if (auto sent = sendAvatar(srv, w, r); !sent) answerStatus(srv, w, r, sent.error());
}

}  // namespace wendrix::server
