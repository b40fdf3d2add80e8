// Artifacts: the files of earlier jobs placed into a workspace before a job, and a job's
// declared files stored on the data disk after it.
#include "store/ci/artifacts.h"

#include <chrono>
#include <map>
#include <set>

#include "base/fd.h"
#include "base/files.h"
#include "base/format.h"
#include "runner/folders.h"
#include "runner/runner.h"
#include "runner/workspace.h"

namespace wendrix::runner {

Status Runner::materialize(const base::Context& ctx, const std::string& dir,
                           const store::Pipeline& p, const store::Job& j) const {
  auto jobs = TRY(Rows->PipelineJobs(ctx, p.ID));
  std::set<std::string> wanted;
  if (j.NeedsSet) {
    wanted.insert(j.Needs.begin(), j.Needs.end());
  } else {
    // Stages rank by their first appearance in the job list.
    std::map<std::string, int> rank;
    for (const auto& other : jobs) rank.emplace(other.Stage, static_cast<int>(rank.size()));
    auto own = rank.find(j.Stage);
    int mine = own == rank.end() ? static_cast<int>(rank.size()) : own->second;
    for (const auto& other : jobs)
      if (rank[other.Stage] < mine) wanted.insert(other.Name);
  }
  for (const auto& other : jobs) {
    if (!wanted.count(other.Name) || !other.Succeeded) continue;
    for (const auto& path : other.ArtifactPaths) {
      auto stored = Rows->ArtifactPath(ctx, p.ID, other.Name, path);
      if (!stored) continue;
      // The row names the copy; only one inside the artifact folder, reached without a link,
      // is ever read.
      auto file = base::OpenStored(ArtifactsFolder(storage()), *stored);
      if (!file) return Fail(Errorf("artifact %s van %s: %w", path, other.Name, file.error()));
      auto placed = copyInside(*file, dir, path);
      if (!placed) return Fail(placed.error());
    }
  }
  return {};
}

Status Runner::collect(const base::Context& ctx, const std::string& dir,
                       const store::Job& j) const {
  std::optional<std::chrono::system_clock::time_point> expires;
  if (j.ArtifactExpire.count() > 0)
    expires = std::chrono::system_clock::now() +
              std::chrono::duration_cast<std::chrono::system_clock::duration>(j.ArtifactExpire);
  std::string folder = base::JoinPath(ArtifactsFolder(storage()), std::to_string(j.ID));
  if (!j.ArtifactPaths.empty()) {
    auto origin = TRY(store::JobOriginByID(*Store, ctx, j.ID));
    TRY(claimFolder(folder, jobMark(j.ID, origin.PipelineID, origin.PipelineCreatedAt)));
  }
  for (const auto& path : j.ArtifactPaths) {
    std::string dst = base::JoinPath(folder, path);
    // Absent, a folder, or a link that leads out of the workspace: all count as missing.
    if (!relativeInside(path)) return Fail(Errorf("artifact %s ontbreekt", path));
    auto size = copyOutside(dir, path, dst);
    if (!size) {
      if (size.error().Is(base::ErrNotExist) || size.error().Is(ErrOutside))
        return Fail(Errorf("artifact %s ontbreekt", path));
      return Fail(size.error());
    }
    TRY(Rows->AddArtifact(ctx, j.ID, path, dst, *size, expires));
  }
  return {};
}

}  // namespace wendrix::runner
