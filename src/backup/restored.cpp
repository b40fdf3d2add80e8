#include "backup/restored.h"

#include "base/files.h"
#include "names/names.h"
#include "store/outside.h"

namespace wendrix::backup {

bool StoredPathInside(std::string_view stored, std::string_view folder) {
  if (stored.empty() || folder.empty() || stored.find('\0') != std::string_view::npos) return false;
  if (base::CleanPath(stored) != stored) return false;
  const std::string root = base::AbsPath(folder);
  const std::string path = base::AbsPath(stored);
  return path.size() > root.size() + 1 && path.starts_with(root) && path[root.size()] == '/';
}

Status CheckRestoredDatabase(const std::string& db, const std::string& data_dir) {
  const store::OutsideNames n = TRY(store::ReadOutsideNames(db));
  for (const std::string& v : n.Usernames)
    if (!names::ValidUsername(v)) return Fail(Errorf("ongeldige gebruikersnaam %q", v));
  for (const std::string& v : n.GroupPaths)
    if (!names::ValidGroupPath(v)) return Fail(Errorf("ongeldig groepspad %q", v));
  for (const std::string& v : n.RepoNames)
    if (!names::ValidRepoName(v)) return Fail(Errorf("ongeldige repositorynaam %q", v));
  struct Stored {
    const std::vector<std::string>& paths;
    const char* column;
    const char* folder;
  };
  for (const Stored& s : {Stored{n.AssetPaths, "release_assets.storage_path", "releases"},
                          Stored{n.ArtifactPaths, "artifacts.storage_path", "artifacts"}}) {
    const std::string folder = data_dir.empty() ? "" : base::JoinPath(data_dir, s.folder);
    for (const std::string& v : s.paths)
      if (!StoredPathInside(v, folder))
        return Fail(Errorf("%s %q ligt niet in %s van de datadisk", s.column, v, s.folder));
  }
  return {};
}

}  // namespace wendrix::backup
