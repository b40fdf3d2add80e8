/*
 * Derives the folders for release assets and artifacts from the server's current storage path on
 * each call, and opens a stored path below the folder the caller passes in.
 */
#include "server/core/stored_files.h"

#include <cerrno>

#include "base/files.h"
#include "runner/folders.h"
#include "server/core/server.h"

namespace wendrix::server {

std::string releasesFolder(Server& srv) {
  const std::string storage = srv.StoragePath();
  return storage.empty() ? "" : base::JoinPath(base::AbsPath(storage), "releases");
}

std::string artifactsFolder(Server& srv) {
  const std::string storage = srv.StoragePath();
  return storage.empty() ? "" : runner::ArtifactsFolder(storage);
}

Result<base::Fd> openStoredFile(Server& srv, const std::string& folder, const std::string& path,
                                const base::Attr& row) {
  // Without a storage path the folder is "", which must not reach OpenStored; the caller gets
  // ENOENT, and nothing is logged.
  if (folder.empty()) return Fail(base::SysError("open", path, ENOENT));
  auto file = base::OpenStored(folder, path);
  if (!file && !file.error().Is(base::ErrNotExist) && srv.Log)
    srv.Log->Warn("opgeslagen bestand niet geopend", {row, base::ErrAttr(file.error())});
  return file;
}

}  // namespace wendrix::server
