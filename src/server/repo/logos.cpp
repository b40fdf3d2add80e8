// Logo upload, storage and serving.
#include "server/repo/logos.h"

#include <optional>

#include "base/files.h"
#include "http/content.h"
#include "http/multipart.h"
#include "http/request.h"
#include "http/response.h"
#include "logo/logo.h"
#include "server/core/answer.h"
#include "server/core/api.h"
#include "server/core/errors.h"
#include "server/core/pipeline.h"
#include "server/core/server.h"
#include "server/core/view.h"
#include "server/repo/repo_guard.h"
#include "server/repo/scope_guards.h"
#include "store/members.h"
#include "store/repos.h"
#include "store/store.h"

namespace wendrix::server {

namespace {

// Larger uploads than this are refused by the form parser as a whole, so no request can fill
// the temporary folder; anything between the logo limit and this gets "err.logoBig".
constexpr std::int64_t kLogoFileCap = 16 * 1024 * 1024;

// The multipart form of an upload with its token checked; otherwise answered with 400.
std::optional<http::MultipartForm> readUpload(http::ResponseWriter& w, http::Request& r) {
  // The parser gets two bounds: how much of the form it holds in memory and how large a file part
  // may grow. A logo of exactly 2,097,152 bytes fits in the 2,101,248 bytes of memory, with 4,096
  // to spare for the rest of the form.
  http::MultipartLimits limits;
  limits.max_memory = kLogoFormMemory;
  limits.max_file_bytes = kLogoFileCap;
  auto form = http::ReadMultipartForm(r, limits);
  if (!form) {
    http::WriteError(w, tr(r, "err.badForm"), 400);
    return std::nullopt;
  }
  // The check takes the parsed form, so it has to follow the parse; it must still come before the
  // form is returned, since the callers store the picture without a further check.
  if (!csrfValue(w, r, *form)) return std::nullopt;
  return std::move(*form);
}

// Ends an upload in one of three ways. The busy case has to be tested first: the general branch
// below would turn it into a redirect with an error message instead of a 503.
void finishUpload(Server& srv, http::ResponseWriter& w, http::Request& r, std::string_view back,
                  const Status& stored) {
  if (!stored && stored.error().Is(logo::ErrBusy)) return answerPictureBusy(srv, w, r);
  if (!stored) return srv.redirect(w, r, back, "", formError(srv, r, stored.error()));
  srv.redirect(w, r, back, tr(r, "flash.logo"), "");
}

}  // namespace

void answerPictureBusy(Server& srv, http::ResponseWriter& w, http::Request& r) {
  // Headers have to be set before either writer below starts the response.
  w.Header().Set("Retry-After", "10");
  if (std::string_view(r.Path()).starts_with("/api/")) {
    return writeAPIErr(srv, w, r, opError(503, Error::Localised("err.pictureBusy")));
  }
  http::WriteError(w, tr(r, "err.pictureBusy"), 503);
}

Result<std::string> logoPath(const Server& srv, std::string_view kind, std::int64_t id) {
  // With an empty state directory the join below would no longer lead into a folder set aside for
  // the server's data.
  if (srv.StateDir.empty()) return Fail(Error::Localised("err.logoStore"));
  // Kind and id together make the name, so repository 42 and group 42 get "repo-42" and
  // "group-42". The picture's type is not part of it, so a new logo of another type replaces the
  // old file.
  return base::JoinPath(base::JoinPath(srv.StateDir, "logos"),
                        std::string(kind) + "-" + std::to_string(id));
}

Status storeLogo(Server& srv, const base::Context& ctx, const http::MultipartForm& form,
                 std::string_view kind, std::int64_t id) {
  const http::FormFile* file = form.File("logo");
  if (!file) return Fail(Error::Localised("err.logoRead"));
  // Exactly 2 MiB passes, one byte more does not. The size is checked first, so an oversized part
  // is refused without being read.
  if (file->size > kMaxLogoBytes) return Fail(Error::Localised("err.logoBig"));
  auto data = file->ReadAll(kMaxLogoBytes + 1);
  if (!data) return Fail(Error::Localised("err.logoRead"));
  // Nothing is on disk yet when a picture is refused here. The error is passed on as it is, so
  // that finishUpload can still recognise logo::ErrBusy.
  logo::Normalized pic = TRY(logo::Normalize(ctx, *data));
  std::string path = TRY(logoPath(srv, kind, id));
  if (!base::MakeDirs(base::DirName(path), 0755) || !base::WriteFileAtomic(path, pic.bytes, 0644)) {
    return Fail(Error::Localised("err.logoStore"));
  }
  // The row comes last: for a first logo, serveLogo finds an empty type and answers 404 until the
  // file is in place.
  return store::SetLogoMIME(*srv.Store, ctx, kind, id, pic.mime);
}

void serveLogo(Server& srv, http::ResponseWriter& w, http::Request& r, std::string_view kind,
               std::int64_t id, std::string_view mime) {
  if (mime.empty()) return http::NotFound(w, r);
  auto path = logoPath(srv, kind, id);
  if (!path) return http::NotFound(w, r);
  auto content = http::OpenFileContent(*path);
  if (!content) return http::NotFound(w, r);
  w.Header().Set("Content-Type", std::string(mime));
  // Only the viewer's own browser may keep the picture, as the owner may not be public. After a
  // new upload it may show the old one for up to 60 seconds.
  w.Header().Set("Cache-Control", "private, max-age=60");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  // A stored drawing runs nothing and loads nothing, even when opened on its own.
  if (mime == "image/svg+xml") {
    w.Header().Set("Content-Security-Policy", std::string(logo::kSVGContentSecurityPolicy));
  }
  http::ServeContent(w, r, mime, **content, base::Time{});
}

void repoLogo(Server& srv, http::ResponseWriter& w, http::Request& r) {
  // A visitor may see the logo of a repository whose releases alone are public.
  auto repo = store::RepoByPath(*srv.Store, r.Context(), r.PathValue("owner"), r.PathValue("repo"));
  if (repo && repo->Visibility != "public" && !isCrawler(r)) {
    const principal& p = who(r);
    // Someone not signed in has no row to look up and is judged with the empty role.
    auto role = p.OK ? store::EffectiveRole(*srv.Store, r.Context(), p.User.ID, repo->ID)
                     : Result<access::Role>(access::Role());
    if (role && releaseOnly(*role, *repo)) {
      return serveLogo(srv, w, r, "repo", repo->ID, repo->LogoMIME);
    }
  }
  // Whatever the branch above did not serve, including a failed lookup of repository or role, is
  // decided here. The guard has the response writer, so nothing more is written when it refuses.
  auto a = repoGuard(srv, w, r, access::kReadonly);
  if (!a) return;
  serveLogo(srv, w, r, "repo", a->Repo.ID, a->Repo.LogoMIME);
}

void groupLogo(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto g = guardGroup(srv, w, r, access::kReadonly);
  if (!g) return;
  serveLogo(srv, w, r, "group", g->Group.ID, g->Group.LogoMIME);
}

void uploadRepoLogo(Server& srv, http::ResponseWriter& w, http::Request& r) {
  // The guard runs before the body is read, so an upload from someone below maintainer is not
  // parsed at all.
  auto a = repoGuard(srv, w, r, access::kMaintainer);
  if (!a) return;
  auto form = readUpload(w, r);
  if (!form) return;
  // storeLogo runs while the arguments are evaluated, so its outcome is known when finishUpload
  // starts. The address is a temporary that finishUpload only views; it lives until the call
  // returns.
  finishUpload(srv, w, r, "/" + a->Repo.FullPath() + "/-/settings",
               storeLogo(srv, r.Context(), *form, "repo", a->Repo.ID));
}

void uploadGroupLogo(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto g = guardGroup(srv, w, r, access::kMaintainer);
  if (!g) return;
  auto form = readUpload(w, r);
  if (!form) return;
  finishUpload(srv, w, r, "/groups/" + g->Group.Path + "?tab=settings",
               storeLogo(srv, r.Context(), *form, "group", g->Group.ID));
}

}  // namespace wendrix::server
