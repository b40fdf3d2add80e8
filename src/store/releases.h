// Release rows (releases.cpp): one release per repository and tag, with its asset files. The
// files on the data disk are the callers': creation records where they lie, deletion reports
// the paths of the rows it removed. Replacing a release is a deletion followed by a creation.
// Uses store, base and names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace wendrix::store {

class Store;

// One file of a release.
struct ReleaseAsset {
  std::string Name;         // The file name shown and downloaded; unique within the release.
  std::string StoragePath;  // The full path of the file on the data disk.
  std::int64_t Size = 0;    // Bytes.

  bool operator==(const ReleaseAsset&) const = default;
};

struct Release {
  std::int64_t ID = 0;
  std::int64_t RepoID = 0;
  std::string Tag;
  std::string CommitSHA;
  std::string Name;
  std::string Body;
  base::Time CreatedAt{};
  std::vector<ReleaseAsset> Assets;  // By name.
};

// The longest name of a release in characters, and its longest notes in bytes.
inline constexpr std::size_t kReleaseNameMax = 200;
inline constexpr std::size_t kReleaseBodyMax = 65536;

// The release with its assets, in one transaction. An author or job id of 0 is stored as none.
// "err.tag" or "err.tagChar" for a tag that is not valid and "err.releaseLong" for a name or
// notes over their limits (nothing written), "err.tagExists" when the repository has a
// release for the tag; a repeated asset name fails with the database's error and writes
// nothing. The new row's id is above every release id ever handed out, also those of releases
// deleted since (a release that replaces another, removed just before, gets an id of its own).
Result<std::int64_t> CreateRelease(Store& st, const base::Context& ctx, std::int64_t repo_id,
                                   std::string_view tag, std::string_view commit_sha,
                                   std::string_view name, std::string_view body,
                                   std::int64_t author_id, std::int64_t job_id,
                                   const std::vector<ReleaseAsset>& assets);
// Newest first, each with its assets.
Result<std::vector<Release>> ListReleases(Store& st, const base::Context& ctx,
                                          std::int64_t repo_id);
// ErrNotFound when the repository has no release for the tag.
Result<Release> ReleaseByTag(Store& st, const base::Context& ctx, std::int64_t repo_id,
                             std::string_view tag);
// Removes one asset row and returns its file's path; ErrNotFound when there is none.
Result<std::string> DeleteReleaseAsset(Store& st, const base::Context& ctx, std::int64_t release_id,
                                       std::string_view name);
// Removes the release and its asset rows; returns the removed assets' paths by asset name. An
// id that names no release removes nothing and returns an empty list.
Result<std::vector<std::string>> DeleteRelease(Store& st, const base::Context& ctx,
                                               std::int64_t release_id);
// The job a release was published from; 0 when none. A missing release is an error (not
// ErrNotFound).
Result<std::int64_t> ReleaseJobID(Store& st, const base::Context& ctx, std::int64_t release_id);
// The stored path of every asset of every repository.
Result<std::vector<std::string>> AllReleaseAssetPaths(Store& st, const base::Context& ctx);

}  // namespace wendrix::store
