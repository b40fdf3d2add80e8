// Release and release file deletion: the operations, the file removal and their forms and API
// rows.
#include "server/releases/release_delete.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "http/form.h"
#include "http/request.h"
#include "http/response.h"
#include "server/core/api.h"
#include "server/core/errors.h"
#include "server/core/pipeline.h"
#include "server/core/server.h"
#include "server/core/stored_files.h"
#include "server/releases/release_access.h"
#include "server/repo/refops.h"
#include "store/members.h"
#include "store/releases.h"
#include "store/store.h"

namespace wendrix::server {

namespace {

std::string releasesBack(const store::Repo& repo) { return "/" + repo.FullPath() + "/-/releases"; }

// The repository of an API deletion; JSON 404 when it does not exist or cannot be read. Who
// may delete is releaseAdmin's to decide.
std::optional<store::Repo> apiRepoForDelete(Server& srv, http::ResponseWriter& w,
                                            http::Request& r) {
  auto repo = store::RepoByPath(*srv.Store, r.Context(), r.PathValue("owner"), r.PathValue("repo"));
  if (!repo) {
    writeAPIErr(srv, w, r, notFound());
    return std::nullopt;
  }
  return std::move(*repo);
}

void answerDeleted(Server& srv, http::ResponseWriter& w, http::Request& r, const Status& done) {
  if (!done) return writeAPIErr(srv, w, r, done.error());
  w.WriteHeader(204);
}

}  // namespace

Status releaseAdmin(Server& srv, const base::Context& ctx, const store::User& actor,
                    const store::Repo& repo) {
  if (actor.ID == 0) return Fail(opError(401, Error::Localised("err.apiAuth")));
  if (actor.InstanceAdmin) return {};
  auto role = store::EffectiveRole(*srv.Store, ctx, actor.ID, repo.ID);
  // The cause goes to the log; the caller reads only that the rights could not be read.
  if (!role) return Fail(opError(500, shownAs(role.error(), Error::Localised("err.rights"))));
  // Releases the actor may not see answer as a release that does not exist.
  if (!canSeeReleases(*role, repo)) return Fail(notFound());
  if (!role->AtLeast(access::Role(access::kMaintainer))) return Fail(forbidden());
  return {};
}

Status opDeleteReleaseAsset(Server& srv, const base::Context& ctx, std::string_view tag,
                            std::string_view name, const store::User& actor,
                            const store::Repo& repo) {
  TRY(releaseAdmin(srv, ctx, actor, repo));
  auto rel = store::ReleaseByTag(*srv.Store, ctx, repo.ID, tag);
  if (!rel) return Fail(notFound(rel.error()));
  auto path = store::DeleteReleaseAsset(*srv.Store, ctx, rel->ID, name);
  if (!path) return Fail(notFound(path.error()));
  removeAssetFile(srv, *path);
  return {};
}

Status opDeleteRelease(Server& srv, const base::Context& ctx, std::string_view tag,
                       releaseTag tag_too, const store::User& actor, const store::Repo& repo) {
  TRY(releaseAdmin(srv, ctx, actor, repo));
  auto rel = store::ReleaseByTag(*srv.Store, ctx, repo.ID, tag);
  if (!rel) return Fail(notFound(rel.error()));
  auto paths = store::DeleteRelease(*srv.Store, ctx, rel->ID);
  if (!paths) return Fail(opError(500, paths.error()));
  // Only once the rows are gone for good, so a failure before never leaves rows without files.
  for (const std::string& path : *paths) removeAssetFile(srv, path);
  if (tag_too == releaseTag::kDelete) TRY(opDeleteTag(srv, ctx, actor, repo, tag));
  return {};
}

void removeAssetFile(Server& srv, const std::string& path) {
  const std::string folder = releasesFolder(srv);
  if (path.empty() || folder.empty()) return;
  // A row that points outside the releases folder, or through a link, loses its row only: such
  // a file is never ours. The tag's folder (or a staging folder) goes after its last file.
  auto removed = base::RemoveStored(folder, path);
  if (!removed && srv.Log)
    srv.Log->Warn("release-bestand niet verwijderd", {{"path", base::Arg(path)},
                                                       base::ErrAttr(removed.error())});
}

void uiDeleteRelease(Server& srv, http::ResponseWriter& w, http::Request& r) {
  releaseGuard g = guardReleases(srv, w, r);
  if (!g.OK) return;
  if (!csrfOK(w, r)) return;
  const std::string back = releasesBack(g.Repo);
  const releaseTag tag_too =
      r.FormValue("delete_tag") == "1" ? releaseTag::kDelete : releaseTag::kKeep;
  Status done = opDeleteRelease(srv, r.Context(), r.PathValue("tag"), tag_too, g.Who.User, g.Repo);
  if (!srv.uiOK(w, r, back, done)) return;
  srv.redirect(w, r, back, tr(r, "rel.deleted"), "");
}

void uiDeleteReleaseAsset(Server& srv, http::ResponseWriter& w, http::Request& r) {
  releaseGuard g = guardReleases(srv, w, r);
  if (!g.OK) return;
  if (!csrfOK(w, r)) return;
  const std::string back = releasesBack(g.Repo);
  const std::string tag = r.PathValue("tag");
  Status done =
      opDeleteReleaseAsset(srv, r.Context(), tag, r.PathValue("name"), g.Who.User, g.Repo);
  if (!srv.uiOK(w, r, back, done)) return;
  srv.redirect(w, r, back + "#" + http::PathEscape(tag), tr(r, "rel.assetDeleted"), "");
}

void apiDeleteRelease(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto repo = apiRepoForDelete(srv, w, r);
  if (!repo) return;
  const releaseTag tag_too =
      r.Query().Get("delete_tag") == "true" ? releaseTag::kDelete : releaseTag::kKeep;
  answerDeleted(srv, w, r,
                opDeleteRelease(srv, r.Context(), r.PathValue("tag"), tag_too, apiUser(r), *repo));
}

void apiDeleteReleaseAsset(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto repo = apiRepoForDelete(srv, w, r);
  if (!repo) return;
  answerDeleted(srv, w, r,
                opDeleteReleaseAsset(srv, r.Context(), r.PathValue("tag"), r.PathValue("name"),
                                     apiUser(r), *repo));
}

}  // namespace wendrix::server
