// A database file from outside the running installation (the one a restore archive brings),
// read for what it names on the data disk before anything trusts it: opened read-only, with
// nothing of its schema run, and only from plain tables. Uses base.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace wendrix::store {

// Every name and stored path the database holds that becomes part of a folder or file path.
struct OutsideNames {
  std::vector<std::string> Usernames;      // users.username
  std::vector<std::string> GroupPaths;     // groups.path
  std::vector<std::string> RepoNames;      // repos.name
  std::vector<std::string> AssetPaths;     // release_assets.storage_path
  std::vector<std::string> ArtifactPaths;  // artifacts.storage_path
};

// The names of the database at path, each value as its bytes (a NULL as empty text). A table
// the database lacks gives no names; one of these names that is a view, or anything but a
// table, fails, as does a file that is no database.
Result<OutsideNames> ReadOutsideNames(const std::string& path);

}  // namespace wendrix::store
